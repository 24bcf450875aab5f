// Conventions shared by every report step: the collection directory, report
// files created without following planted links, the header, the host line,
// the separator, file copies and the name-ending rule of directory scans.
#pragma once

#include <cstdio>
#include <string>

#include "lan/tools/diagnostics/handles.h"

namespace sitediag {

inline constexpr const char* kCollectionDir = "/tmp/OrvantideDiagnostic/";
inline constexpr const char* kSeparator = "\n---------------------\n\n";

// kCollectionDir + name.
std::string reportPath(const char* name);

// Creates path afresh for writing: any old name is removed first and the file
// is made exclusively without following links, so nothing planted under the
// name is written through. Returns -1 with errno on failure.
int createFresh(const std::string& path, mode_t mode = 0666);

// Opens report `name` in the collection directory, created afresh or (append)
// opened for appending (only a regular file of ours with one link). On failure
// writes "File open error for %s, continuing...\n" to standard output.
File openReport(const char* name, bool append = false);

// The current local time in ctime form and a blank line.
void writeHeader(FILE* report);
// The system identification and a blank line, or the uname error line.
void writeHostLine(FILE* report);

// Copies src byte for byte to dest; errors go into report.
void copyFile(const char* src, const char* dest, FILE* report);

// Copies the stream's remaining bytes to report.
void copyStream(FILE* in, FILE* report);

// A name qualifies when the first occurrence of suffix ends it.
bool nameEndsWith(const char* name, const char* suffix);

// Status-query existence test: any kind of file counts.
bool pathExists(const char* path);

}  // namespace sitediag

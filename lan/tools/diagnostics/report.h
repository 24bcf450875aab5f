// Conventions shared by every report step: the collection directory, report
// files created without following planted links, the header, the host line,
// the separator, file copies and the name-ending rule of directory scans.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/child.h"
#include "lan/tools/diagnostics/handles.h"

namespace sitediag {


// kCollectionDir + name.
std::string reportPath(const char* name);

// Everything sitediag writes is for root alone, whatever the umask.
inline constexpr mode_t kFileMode = 0600;
inline constexpr mode_t kDirMode = 0700;

// Creates path afresh for writing, with mode kFileMode exactly: any old name
// is removed first and the file is made exclusively without following links,
// so nothing planted under the name is written through. Returns -1 with errno.
int createFresh(const std::string& path);

// A stream over ::openRegular, for reading: anything but a regular file (a
// FIFO, a device, a directory) is refused without blocking: nullptr with errno.
File openRegularStream(const char* path);

// Opens report `name` in the collection directory, created afresh or (append)
// opened for appending (only a regular file of ours with one link). On failure
// writes "File open error for %s, continuing...\n" to standard output.
File openReport(const char* name, bool append = false);

// The current local time in ctime form and a blank line.
void writeHeader(FILE* report);
// The system identification and a blank line, or the uname error line.
void writeHostLine(FILE* report);

// What a copy changes on its way: the whole text in, the text to write out.
using CopyTransform = std::string (*)(const std::string& text);

// Copies src to dest, byte for byte or through transform; errors go into
// report. A source over limit bytes keeps its tail (copyTail), and the
// current step records the copy as cut. A transform needs the whole text, so
// such a source is not cut but withheld: dest holds kCopyWithheld alone and
// every byte counts as cut (the configuration's proxy password could sit
// across any cut).
void copyFile(const char* src, const char* dest, FILE* report, CopyTransform transform = nullptr,
              uint64_t limit = Limits::kCopyTail);

// How a bounded copy went: the bytes left out of the source's start (0 when
// it is whole), and an errno value when the copy is short.
struct TailCopy {
  uint64_t cut = 0;
  int error = 0;
};

// Streams the regular file open as in to out through one fixed buffer: all
// of it when it holds at most limit bytes, otherwise its last limit bytes
// from the first line start within the first read, ended by the cut line
// (kCopyCutLead, the count, kCopyCutRest) on a line of its own. The window is
// taken from the size at the start; bytes appended past it while the copy
// runs wait for the next collection.
TailCopy copyTail(int in, int out, uint64_t limit);

// Marks the current step failed for a copy not made (err: errno); a
// source (src non-null) that is missing or not a regular file is no failure.
void noteCopyFailure(const char* src, const char* dest, int err);

// Leaves an empty marker file at dest (what a copy of /dev/null leaves);
// errors go into report as copyFile writes them.
void makeMarker(const char* dest, FILE* report);

// The entry's type as a directory scan judges it: the type the directory
// reports, or, where the file system reports none (DT_UNKNOWN), the type
// lstat gives for dir + "/" + name. DT_UNKNOWN when neither is known.
unsigned char entryType(const std::string& dir, const dirent* e);
// The same, for an entry of the open directory dirFd.
unsigned char entryTypeAt(int dirFd, const dirent* e);

// Copies the stream's remaining bytes to report.
void copyStream(FILE* in, FILE* report);

// A name qualifies when the first occurrence of suffix ends it.
bool nameEndsWith(const char* name, const char* suffix);

// Status-query existence test: any kind of file counts.
bool pathExists(const char* path);

}  // namespace sitediag

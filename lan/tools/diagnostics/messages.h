// sitediag's messages for a person: one line on standard error that starts
// with the program's name, printed around the progress line (erased first,
// drawn again after), and the report lines that scripts have always read on
// standard output, printed the same way.
#pragma once

#include <cstdio>

namespace sitediag {

// What every line of sitediag's own on standard error starts with.
inline constexpr const char* kMessagePrefix = "sitediag: ";

// "sitediag: " and the text, as one line on standard error.
void sayError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, only when standard error is a terminal: a hint that scripts
// never see.
void sayNote(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same as sayError when the display ends next (the program, or the
// run's closing line): the progress line is not drawn again.
void sayFinalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line that scripts have always read, on `to` exactly as formatted
// (newline included, no prefix).
void sayLegacyLine(FILE* to, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace sitediag

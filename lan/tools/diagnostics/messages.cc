/*
 * Formats each message into one string, erases the progress line, writes the string to the stream
 * and draws the progress line again unless the message is final. The four entry points differ only
 * in stream, prefix and redraw, and sayNote also checks whether standard error is a terminal.
 */
#include "lan/tools/diagnostics/messages.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "lan/tools/diagnostics/progress.h"

namespace sitediag {
namespace {

// The whole line is made first and written with one call: standard error
// is unbuffered, and a child may write there meanwhile.
__attribute__((format(printf, 2, 0))) std::string formatted(const char* prefix, const char* format, va_list args) {
  va_list again;
  // The measuring call uses up args, so the copy feeds the second call.
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  std::string text = prefix;
  if (n > 0) {
    const size_t at = text.size();
    // One byte more for the NUL that vsnprintf writes, cut off again after the call.
    text.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, format, again);
    text.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

__attribute__((format(printf, 4, 0))) void say(FILE* to, const char* prefix, bool redraw, const char* format,
                                                va_list args) {
  std::string line = formatted(prefix, format, args);
  // Only prefixed messages get a newline; legacy lines bring their own.
  if (*prefix) line += '\n';
  progressClear();
  fputs(line.c_str(), to);
  if (redraw) progressRedraw();
}

}  // namespace

void sayError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say(stderr, kMessagePrefix, true, format, args);
  va_end(args);
}

void sayNote(const char* format, ...) {
  if (!isatty(STDERR_FILENO)) return;
  va_list args;
  va_start(args, format);
  say(stderr, kMessagePrefix, true, format, args);
  va_end(args);
}

void sayFinalError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say(stderr, kMessagePrefix, false, format, args);
  va_end(args);
}

void sayLegacyLine(FILE* to, const char* format, ...) {
  va_list args;
  va_start(args, format);
  say(to, "", true, format, args);
  va_end(args);
}

}  // namespace sitediag

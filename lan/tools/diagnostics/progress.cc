/*
 * Keeps one status line on standard error in a file-level State. progressShow starts a step,
 * progressChild and progressTick redraw when the command or its whole seconds change,
 * progressClear erases the line before other output, progressRedraw restores it, and
 * progressFinish replaces it with a closing line. All drawing goes through draw, which formats
 * with progressText and skips writes that repeat the text already on screen.
 */
#include "lan/tools/diagnostics/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "lan/tools/diagnostics/clock.h"

namespace sitediag {
namespace {

struct State {
  bool active = false;  // a step is being shown
  bool drawn = false;   // the line is on screen now
  int number = 0, total = 0;
  std::string words, child;
  double childStart = 0;
  // -1 while no command runs, so any elapsed second counted later differs from it.
  int shownSeconds = -1;
  std::string shownText;
};

State state;

void draw() {
  int secs = state.child.empty() ? -1 : static_cast<int>(monotonicSeconds() - state.childStart);
  std::string text = progressText(state.number, state.total, state.words.c_str(),
                                  state.child.empty() ? nullptr : state.child.c_str(), secs);
  state.shownSeconds = secs;
  // shownSeconds is set before this check, so progressTick stops asking for a redraw even when the
  // text is unchanged, as in a command's first second.
  if (state.drawn && text == state.shownText) return;
  // Carriage return, the text, then erase whatever a longer line left.
  fprintf(stderr, "\r%s\033[K", text.c_str());
  fflush(stderr);
  state.drawn = true;
  state.shownText = text;
}

}  // namespace

const char* progressText(int number, int total, const char* words, const char* name, int seconds) {
  // The returned pointer stays valid only until the next call, and text past 511 bytes is
  // truncated.
  static char buf[512];
  if (name && seconds >= 1)
    snprintf(buf, sizeof buf, "[%d/%d] %s (%s, %d s)", number, total, words, name, seconds);
  else
    snprintf(buf, sizeof buf, "[%d/%d] %s", number, total, words);
  return buf;
}

void progressShow(int number, int total, const char* words) {
  if (!isatty(STDERR_FILENO)) return;
  state.active = true;
  state.number = number;
  state.total = total;
  state.words = words;
  state.child.clear();
  draw();
}

void progressChild(const char* name) {
  if (!state.active) return;
  state.child = name ? name : "";
  state.childStart = monotonicSeconds();
  // A line erased by progressClear stays erased until progressRedraw.
  if (state.drawn) draw();
}

void progressTick() {
  if (!state.drawn || state.child.empty()) return;
  if (static_cast<int>(monotonicSeconds() - state.childStart) != state.shownSeconds) draw();
}

void progressClear() {
  if (!state.drawn) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  state.drawn = false;
}

void progressRedraw() {
  if (!state.active || state.drawn) return;
  // What was printed in between shows first, when standard output is the terminal too.
  fflush(stdout);
  draw();
}

void progressFinish(const char* text) {
  if (!state.active) return;
  progressClear();
  state.active = false;
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
}

bool progressShown() { return state.drawn; }

}  // namespace sitediag

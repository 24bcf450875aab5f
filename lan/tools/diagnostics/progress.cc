#include "lan/tools/diagnostics/progress.h"

#include <unistd.h>

#include <cstdio>

namespace sitediag {
namespace {

bool shown = false;

}  // namespace

void progressShow(int number, int total, const char* name) {
  if (!isatty(STDERR_FILENO)) return;
  // Carriage return, the text, then erase whatever a longer line left.
  fprintf(stderr, "\r[%d/%d] %s\033[K", number, total, name);
  fflush(stderr);
  shown = true;
}

void progressClear() {
  if (!shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  shown = false;
}

}  // namespace sitediag

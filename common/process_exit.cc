#include "common/process_exit.h"

#include <unistd.h>

#include <cstdio>

bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

void exitSkippingTeardown(int status) {
  if (sanitizedBuild()) return;
  // What exit() would still have written: a stream closed already (stdout
  // after stdoutWritten) is no longer in the list fflush(nullptr) walks.
  fflush(nullptr);
  _exit(status);
}

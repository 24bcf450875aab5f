// sitediag: collects the host's state for the maker's support into
// /tmp/OrvantideDiag.tgz. Meant to be run by root.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/std_streams.h"
#include "lan/tools/diagnostics/driver.h"
#include "lan/tools/diagnostics/messages.h"

namespace {

// A reader that leaves early (`| head -1`) must not end the run where it
// stands (between the daemon's stop and its start, say): the write fails
// with EPIPE instead, which the check at exit lets pass. A handler, not
// SIG_IGN, so that the commands sitediag runs get the default back.
void onBrokenPipe(int) {}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: the lock file must never become standard output.
  if (int err = sanitiseStdFds(); err != 0) {
    sitediag::sayError("cannot open /dev/null: %s", strerror(err));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
  int status = sitediag::sitediagMain(argc, argv);
  // Lost output (the prompt, the notice, --help, --version) is no success;
  // a status that already says more (no archive, the daemon down) stays.
  if (!stdoutWritten("sitediag") && status == 0) status = 1;
  return status;
}

#include "common/std_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int sanitiseStdFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (got < 0) return errno;
    if (got != fd) {  // a lower descriptor was closed too; it is filled on its own turn
      int moved = dup2(got, fd);
      int err = errno;
      close(got);
      if (moved < 0) return err;
    }
  }
  return 0;
}

namespace {

// A pipe whose reader has gone: its write end polls as an error. Used when
// the stream lost a write earlier and no longer holds its errno.
bool readerGone(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

}  // namespace

int closeStdout() {
  errno = 0;
  bool lost = ferror(stdout) != 0;
  int lostErr = errno;
  if (fflush(stdout) != 0) {
    lost = true;
    lostErr = errno;
  }
  if (lost && lostErr != EPIPE && readerGone(STDOUT_FILENO)) lostErr = EPIPE;
  if (fclose(stdout) != 0 && !lost) {
    lost = true;
    lostErr = errno;
  }
  if (!lost || lostErr == EPIPE) return 0;
  return lostErr ? lostErr : EIO;
}

bool stdoutWritten(const char* program) {
  int err = closeStdout();
  if (err == 0) return true;
  fprintf(stderr, "%s: write error on standard output: %s\n", program, strerror(err));
  return false;
}

#include "common/std_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace {

// Runs body in a child (it changes the process's descriptors) and returns
// its exit status; a failed expectation in the child shows as a non-zero one.
int inChild(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool isDevNull(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

}  // namespace

// Each closed standard descriptor gets /dev/null, turned against its use, and
// the next open lands above 2.
TEST(StdStreams, ClosedDescriptorsAreFilledAgainstTheirUse) {
  for (int mask = 1; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(inChild([mask] {
                for (int fd = 0; fd <= 2; ++fd)
                  if (mask & (1 << fd)) close(fd);
                if (sanitiseStdFds() != 0) return 10;
                for (int fd = 0; fd <= 2; ++fd) {
                  if (!(mask & (1 << fd))) continue;
                  if (!isDevNull(fd)) return 11;
                  int mode = fcntl(fd, F_GETFL) & O_ACCMODE;
                  if (mode != (fd == 0 ? O_WRONLY : O_RDONLY)) return 12;
                }
                int next = open("/dev/null", O_RDONLY);
                return next > 2 ? 0 : 13;
              }),
              0);
  }
}

// A program started with stdout closed: its output is a failure, not silence.
TEST(StdStreams, OutputToAClosedStdoutIsAFailure) {
  EXPECT_EQ(inChild([] {
              close(1);
              sanitiseStdFds();
              printf("the configuration\n");
              return closeStdout() == EBADF ? 0 : 1;
            }),
            0);
}

TEST(StdStreams, FullDiskIsAFailureAndSaysSo) {
  EXPECT_EQ(inChild([] {
              int full = open("/dev/full", O_WRONLY);
              if (full < 0 || dup2(full, 1) < 0) return 2;
              int null = open("/dev/null", O_WRONLY);
              dup2(null, 2);
              printf("the configuration\n");
              return stdoutWritten("prog") ? 1 : 0;
            }),
            0);
}

// A reader that left early is no error, whether the loss surfaced at the
// final flush or in an earlier write that filled the buffer.
TEST(StdStreams, AReaderThatLeftIsNoError) {
  for (size_t bytes : {size_t{10}, size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(inChild([bytes] {
                signal(SIGPIPE, SIG_IGN);
                int p[2];
                if (pipe(p) != 0) return 2;
                close(p[0]);
                dup2(p[1], 1);
                close(p[1]);
                for (size_t i = 0; i < bytes; ++i) putchar('x');
                return closeStdout();
              }),
              0);
  }
}

TEST(StdStreams, NothingWrittenIsFine) {
  EXPECT_EQ(inChild([] {
              close(1);
              sanitiseStdFds();
              return closeStdout();
            }),
            0);
}

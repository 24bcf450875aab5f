#include "common/process_exit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/std_streams.h"

namespace {

struct Ended {
  int status = -1;
  std::string out;  // what the child's stdout and its atexit handler delivered
};

int teardownFd = -1;  // the atexit handler's own copy of the pipe

// Runs the end of a run in a child whose stdout is a pipe (fully buffered,
// as under a script) and which registered an atexit handler that writes
// "teardown". closeFirst: stdout is checked and closed before the exit, as
// a program does.
Ended endInChild(bool closeFirst) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], STDOUT_FILENO);
    teardownFd = p[1];
    atexit([] { dprintf(teardownFd, "teardown\n"); });
    printf("result\n");
    if (closeFirst && !stdoutWritten("test")) _exit(9);
    exitSkippingTeardown(3);
    exit(4);  // sanitizer builds: the caller's teardown, then its status
  }
  close(p[1]);
  Ended e;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) e.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return e;
}

}  // namespace

// The buffered result reaches the pipe either way; the libraries' teardown
// (an atexit handler here) runs only in sanitizer builds, which go on to
// their own exit().
TEST(ProcessExit, BufferedOutputArrivesAndTeardownRunsOnlyUnderSanitizers) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst);
    Ended e = endInChild(closeFirst);
    EXPECT_NE(e.out.find("result\n"), std::string::npos) << e.out;
    EXPECT_EQ(e.out.find("teardown\n") != std::string::npos, sanitizedBuild()) << e.out;
    EXPECT_EQ(e.status, sanitizedBuild() ? 4 : 3);
  }
}

// The build's own word against the sanitizer runtimes actually loaded.
TEST(ProcessExit, SanitizedBuildMatchesTheLoadedRuntime) {
  bool loaded = dlsym(RTLD_DEFAULT, "__asan_init") != nullptr || dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
  EXPECT_EQ(sanitizedBuild(), loaded);
}

#include "common/child_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace {

ChildSpec shell(const std::string& script) {
  ChildSpec job;
  job.argv = {"/bin/sh", "-c", script};
  job.captureOutput = true;
  return job;
}

TEST(ChildRunnerTest, HowChildrenEnd) {
  using End = ChildResult::End;
  const struct Case {
    const char* name;
    ChildSpec job;
    int timeoutMs;
    End end;
    int code;  // status, signal or errno value
    const char* output;
  } cases[] = {
      {"exit", shell("printf out; exit 3"), 10000, End::Exited, 3, "out"},
      {"signal", shell("kill -9 $$"), 10000, End::Signaled, SIGKILL, ""},
      // The output is read to its end, so a full pipe never stalls the child.
      {"much output", shell("head -c 200000 /dev/zero"), 10000, End::Exited, 0, nullptr},
      {"stdin is /dev/null", shell("cat; test -c /dev/stdin && echo null"), 10000, End::Exited, 0, "null\n"},
      {"exec failure", ChildSpec{{"/nonexistent/command"}, true, true, false, false, 64}, 10000, End::ExecFailed,
       ENOENT, ""},
      // The child ends at once; the grandchild holds the output and ignores
      // TERM, so only the KILL after the grace period ends it.
      {"timeout with a grandchild", shell("trap '' TERM; (trap '' TERM; sleep 30) & echo started"), 300,
       End::TimedOut, 0, "started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    ASSERT_EQ(child.start(c.job), 0);
    const pid_t group = child.pid();
    const auto began = std::chrono::steady_clock::now();
    ChildResult r;
    ASSERT_EQ(child.wait(c.timeoutMs, 200, &r), 0);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(static_cast<int>(r.end), static_cast<int>(c.end));
    const int code = c.end == End::Exited ? r.status : c.end == End::Signaled ? r.signal : r.error;
    EXPECT_EQ(code, c.code);
    if (c.output) {
      EXPECT_EQ(r.output, c.output);
    }
    EXPECT_LT(took, std::chrono::seconds(8));
    // Nothing of the group is left, once whoever inherited the grandchild
    // has reaped it.
    for (int i = 0; i < 500 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::kill(-group, 0), -1);
    EXPECT_EQ(child.pid(), -1);
  }
}

TEST(ChildRunnerTest, OutputBeyondTheCapIsCountedNotKept) {
  ChildSpec job = shell("head -c 100000 /dev/zero; echo err >&2");
  job.outputCap = 10;
  job.stderrToOutput = true;
  ChildProcess child;
  ASSERT_EQ(child.start(job), 0);
  ChildResult r;
  ASSERT_EQ(child.wait(10000, 0, &r), 0);
  EXPECT_EQ(r.output, std::string(10, '\0'));
  EXPECT_EQ(r.outputBytes, 100004u);
}

TEST(ChildRunnerTest, DestructorStopsAndReaps) {
  pid_t pid;
  {
    ChildProcess child;
    ASSERT_EQ(child.start(shell("sleep 30")), 0);
    pid = child.pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildRunnerTest, ForwarderIsScopedAndReachesTheGroup) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  ChildProcess child;
  ASSERT_EQ(child.start(shell("echo ready; sleep 30")), 0);
  ChildResult r;
  {
    SignalForwarder forward(child.pid());
    ASSERT_TRUE(forward.active());
    SignalForwarder second(child.pid());
    EXPECT_FALSE(second.active());
    ASSERT_EQ(::raise(SIGTERM), 0);  // this process lives on; the child gets it
    ASSERT_EQ(child.wait(10000, 0, &r), 0);
  }
  EXPECT_EQ(r.end, ChildResult::End::Signaled);
  EXPECT_EQ(r.signal, SIGTERM);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace

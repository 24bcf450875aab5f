/*
 * Runs real /bin/sh children through ChildProcess and SignalForwarder and checks how each ends,
 * where its output and input go, and how the process group is left. Each case calls start(), then
 * wait(); the pid read after start() names the process group, because ownGroup is on by default.
 * Many cases end by probing that group with kill(-group, 0) until nothing answers. The signal
 * tests raise signals in this very process, so a forwarder must exist before the raise, and the
 * handler read afterwards must match the one read before. The test whose process dies of its
 * signal forks first, so that the death belongs to a child it can wait for.
 */
#include "common/child_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace {

// Only captureOutput changes from the defaults, so stdin is /dev/null, the child gets its own
// group and 64 KiB of output is kept.
ChildSpec shell(const std::string& script) {
  ChildSpec job;
  job.argv = {"/bin/sh", "-c", script};
  job.captureOutput = true;
  return job;
}

TEST(ChildRunnerTest, HowChildrenEnd) {
  using End = ChildResult::End;
  // The expected code is read from status, signal or error according to end; for TimedOut it is
  // error, which stays 0. The exec-failure case fills ChildSpec by position (argv, nullStdin,
  // ownGroup, captureOutput false, stderrToOutput false, cap 64), so nothing is captured and its
  // output is empty.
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
    // With setpgid(0, 0) in the child, its pid is its group id, so this value still names the
    // group after wait() has reaped the child.
    const pid_t group = child.pid();
    const auto began = std::chrono::steady_clock::now();
    ChildResult r;
    // A 200 ms grace between TERM and KILL; in the timeout case the 300 ms deadline plus that
    // grace comes to about half a second, far below the 8 s bound checked below.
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
    // Signal 0 sends nothing and only tests whether any member of the group exists, so -1 means
    // none is left; the loop above allows up to 500 × 10 ms = 5 s for an orphaned grandchild to be
    // reaped.
    EXPECT_EQ(::kill(-group, 0), -1);
    // Once wait() has reaped the child, pid() reads -1.
    EXPECT_EQ(child.pid(), -1);
  }
}

TEST(ChildRunnerTest, OutputBeyondTheCapIsCountedNotKept) {
  ChildSpec job = shell("head -c 100000 /dev/zero; echo err >&2");
  job.outputCap = 10;
  // Both streams share the output pipe: 100000 zero bytes plus "err\n" make outputBytes 100004,
  // while the cap keeps only the first 10, all of them zero bytes.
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
  // The child was still sleeping when the object went out of scope. Under WNOHANG, a child that
  // still exists would make waitpid return 0 or its pid, so ECHILD shows the destructor both
  // stopped it and reaped it.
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
    // Made while the first forwarder lives, this one stays inert, so the raise below is forwarded
    // once.
    SignalForwarder second(child.pid());
    EXPECT_FALSE(second.active());
    ASSERT_EQ(::raise(SIGTERM), 0);  // this process lives on; the child gets it
    // The child's sleep 30 has no trap, so the forwarded TERM is what ends it, well inside the 10
    // s limit.
    ASSERT_EQ(child.wait(10000, 0, &r), 0);
  }
  EXPECT_EQ(r.end, ChildResult::End::Signaled);
  EXPECT_EQ(r.signal, SIGTERM);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  // Equal handlers show the forwarder's destructor put back what was installed before it.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Runs job to its end; took is how long wait() needed.
ChildResult runToEnd(const ChildSpec& job, std::chrono::steady_clock::duration* took = nullptr) {
  ChildProcess child;
  ChildResult r;
  const auto began = std::chrono::steady_clock::now();
  // failedCall() names the call whose errno start() returned, and is printed only on failure.
  EXPECT_EQ(child.start(job), 0) << child.failedCall();
  // EXPECT rather than ASSERT, because a gtest ASSERT cannot stand in a function that returns a
  // value; r is returned either way.
  EXPECT_EQ(child.wait(10000, 200, &r), 0);
  if (took) *took = std::chrono::steady_clock::now() - began;
  return r;
}

TEST(ChildRunnerTest, WhereAndHowTheCommandRuns) {
  using End = ChildResult::End;
  TestDir dir("where");
  const std::string missing = (dir / "no-such-dir").string();
  // Both variables are set in this process to show what reaches the child and what cLocale
  // replaces; they are unset after the loop.
  ASSERT_EQ(::setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
  ASSERT_EQ(::setenv("CHILD_RUNNER_KEPT", "kept", 1), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool searchPath;
    std::string dir;
    bool cLocale;
    End end;
    int code;
    const char* output;
  };
  // Running a directory through execve gives EACCES. With searchPath off, "sh" is a path relative
  // to the working directory, where no such file exists, so ENOENT. The count of LC_ALL= lines
  // being 1 shows that cLocale replaces our LC_ALL rather than adding a second one, and the kept
  // variable shows the rest of the environment goes through unchanged.
  const Case cases[] = {
      {"working directory", {"/bin/sh", "-c", "pwd"}, true, dir.path(), false, End::Exited, 0, nullptr},
      {"working directory missing", {"/bin/sh", "-c", "pwd"}, true, missing, false, End::ChdirFailed, ENOENT, ""},
      {"not a program", {dir.path()}, false, "", false, End::ExecFailed, EACCES, ""},
      {"found on PATH", {"sh", "-c", "echo found"}, true, "", false, End::Exited, 0, "found\n"},
      {"by path: no PATH lookup", {"sh", "-c", "echo found"}, false, "", false, End::ExecFailed, ENOENT, ""},
      {"our locale", {"/bin/sh", "-c", "echo $LC_ALL $CHILD_RUNNER_KEPT"}, true, "", false, End::Exited, 0,
       "de_DE.UTF-8 kept\n"},
      {"LC_ALL=C", {"/bin/sh", "-c", "echo $LC_ALL $CHILD_RUNNER_KEPT; env | grep -c ^LC_ALL="}, false, "", true,
       End::Exited, 0, "C kept\n1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSpec job;
    job.argv = c.argv;
    job.captureOutput = true;
    job.searchPath = c.searchPath;
    job.dir = c.dir;
    job.cLocale = c.cLocale;
    ChildResult r = runToEnd(job);
    EXPECT_EQ(static_cast<int>(r.end), static_cast<int>(c.end));
    EXPECT_EQ(c.end == End::Exited ? r.status : r.error, c.code);
    // A case without expected text is the working-directory one; its pwd output is matched against
    // the directory's canonical path, with symbolic links resolved, followed by a newline.
    EXPECT_EQ(r.output, c.output ? c.output : std::filesystem::canonical(dir.path()).string() + "\n");
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("CHILD_RUNNER_KEPT");
}

TEST(ChildRunnerTest, OutputToGivenDescriptors) {
  TestDir dir("fds");
  const struct Case {
    const char* name;
    bool stderrToOutput;
    bool stderrFd;
    const char* out;
    const char* err;
  } cases[] = {
      {"stdout only", false, false, "out\n", ""},
      {"2>&1", true, false, "out\nerr\n", ""},
      {"each its own", false, true, "out\n", "err\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // O_CLOEXEC keeps these numbers out of the child; it gets the files only through stdoutFd and
    // stderrFd.
    UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ChildSpec job;
    // Without the redirection the test's own stderr would get "err".
    job.argv = {"/bin/sh", "-c", c.stderrFd || c.stderrToOutput ? "echo out; echo err >&2" : "echo out"};
    job.stdoutFd = out.get();
    // In "2>&1" no stderr file is given and standard error follows standard output into the out
    // file, so the err file stays empty.
    job.stderrFd = c.stderrFd ? err.get() : -1;
    job.stderrToOutput = c.stderrToOutput;
    ChildResult r = runToEnd(job);
    EXPECT_EQ(r.end, ChildResult::End::Exited);
    EXPECT_EQ(readFileText(dir / "out"), c.out);
    EXPECT_EQ(readFileText(dir / "err"), c.err);
  }
}

TEST(ChildRunnerTest, StandardInputFromAGivenDescriptor) {
  int p[2];
  // Both ends get O_CLOEXEC, so the pipe's own descriptor numbers do not survive exec.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd readEnd(p[0]), writeEnd(p[1]);
  ASSERT_EQ(write(writeEnd.get(), "handed over\n", 12), 12);
  // Closing the write end before wait() lets cat see end of file after the 12 bytes, instead of
  // waiting on the pipe.
  writeEnd.reset();
  // Only descriptor 0 carries the pipe into the child.
  ChildSpec job = shell("cat; if [ -e /proc/$$/fd/" + std::to_string(readEnd.get()) +
                        " ]; then echo leaked; else echo only0; fi");
  // The script looks for the read end's number in its own descriptor table; finding none shows the
  // pipe arrived on descriptor 0 alone.
  job.stdinFd = readEnd.get();
  ChildResult r = runToEnd(job);
  EXPECT_EQ(r.end, ChildResult::End::Exited);
  EXPECT_EQ(r.output, "handed over\nonly0\n");
}

TEST(ChildRunnerTest, StreamsArriveAsWrittenAndTheTickKeepsTime) {
  struct Chunk {
    char stream;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Chunk> chunks;
  int ticks = 0;
  ChildSpec job;
  // Standard error has a pipe of its own, yet its chunk still arrives between the two
  // standard-output chunks. The 2.5 s of silence before it gives onTick at least two turns at once
  // a second.
  job.argv = {"/bin/sh", "-c", "echo out; sleep 2.5; echo err >&2; sleep 0.3; echo more"};
  job.onOutput = [&chunks](const char* p, size_t n) {
    chunks.push_back({'o', std::string(p, n), std::chrono::steady_clock::now()});
  };
  job.onErrorOutput = [&chunks](const char* p, size_t n) {
    chunks.push_back({'e', std::string(p, n), std::chrono::steady_clock::now()});
  };
  job.onTick = [&ticks] { ++ticks; };
  const auto began = std::chrono::steady_clock::now();
  ChildResult r = runToEnd(job);
  EXPECT_EQ(r.end, ChildResult::End::Exited);
  EXPECT_EQ(r.output, "");  // streamed, not captured
  // Only the output pipe is counted: "out\n" and "more\n" make 9 bytes, and "err\n" went through
  // the error pipe.
  EXPECT_EQ(r.outputBytes, 9u);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(std::string(1, chunks[0].stream) + chunks[0].text, "oout\n");
  EXPECT_EQ(std::string(1, chunks[1].stream) + chunks[1].text, "eerr\n");
  EXPECT_EQ(std::string(1, chunks[2].stream) + chunks[2].text, "omore\n");
  EXPECT_LT(chunks[0].at - began, std::chrono::seconds(2));  // not held until the end
  EXPECT_GE(ticks, 2);  // 2.5 s of silence: at least once a second
}

TEST(ChildRunnerTest, PipesEndWithTheChildOrAtTheirEnd) {
  // The child ends at once; the grandchild keeps the pipe and writes later.
  const struct Case {
    bool endsWithChild;
    const char* output;
    bool waitsForGrandchild;
  } cases[] = {{true, "early\n", false}, {false, "early\nlate\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endsWithChild);
    std::string seen;
    ChildSpec job;
    job.argv = {"/bin/sh", "-c", "(sleep 1.5; echo late) & echo early"};
    job.onOutput = [&seen](const char* p, size_t n) { seen.append(p, n); };
    // The background subshell keeps the inherited pipe open for 1.5 s after the shell exits. With
    // pipesEndWithChild, wait() empties the pipe once the child is gone and returns early with
    // "early" only. Otherwise it reads until the subshell closes the pipe, so "late" arrives and
    // the wait lasts at least 1.5 s.
    job.pipesEndWithChild = c.endsWithChild;
    std::chrono::steady_clock::duration took;
    ChildResult r = runToEnd(job, &took);
    EXPECT_EQ(r.end, ChildResult::End::Exited);
    EXPECT_EQ(seen, c.output);
    EXPECT_EQ(took >= std::chrono::milliseconds(1500), c.waitsForGrandchild);
  }
}

// A forwarder that asks first: a signal held back leaves the child running,
// one let through stops the group (KILL for what ignores it), and the
// process lives on either way.
TEST(ChildRunnerTest, ForwarderThatAsksFirst) {
  // Static, so that the lambda captures nothing and converts to the plain function pointer that
  // Decide holds; volatile sig_atomic_t, because decide runs inside a signal handler.
  static volatile sig_atomic_t seen = 0;
  seen = 0;
  auto decide = [](int) -> bool {
    seen = seen + 1;
    // The first call returns false (held back), the second true (let through).
    return seen >= 2;
  };
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
  ChildProcess child;
  // The shell ignores INT and TERM and its background sleep inherits that, so the INT that is let
  // through cannot end them; only the KILL after the 200 ms grace does. "went on" shows the
  // held-back signal left the child running.
  ChildSpec job = shell("trap '' INT TERM; echo ready; sleep 1; echo went on; sleep 30 & wait");
  ASSERT_EQ(child.start(job), 0);
  ChildResult r;
  {
    SignalForwarder forward(child.pid(), SignalForwarder::Decide{200, decide});
    ASSERT_TRUE(forward.active());
    ASSERT_EQ(::raise(SIGINT), 0);  // held back
    // 1.5 s lets the child get past its 1 s sleep and write "went on" before the second signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(::kill(child.pid(), 0), 0);
    ASSERT_EQ(::raise(SIGINT), 0);  // let through: ignored by the group, so KILLed after the grace
    ASSERT_EQ(child.wait(10000, 0, &r), 0);
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(r.end, ChildResult::End::Signaled);
  // KILL rather than INT, because the group ignored the forwarded INT.
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.output, "ready\nwent on\n");
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A forwarded signal that ends the process: the group is stopped (KILL for
// what ignores the signal), the cleanup runs, and the process dies of the
// signal; a signal ignored beforehand stays ignored.
TEST(ChildRunnerTest, ForwarderThatEndsTheProcess) {
  TestDir dir("end");
  // Read by the cleanup, which may make only async-signal-safe calls.
  static char marker[512];
  // The path is copied into a static buffer before the fork, so the cleanup needs only open and
  // write, with nothing allocated.
  std::snprintf(marker, sizeof marker, "%s", (dir / "cleaned").c_str());
  const std::string groupFile = (dir / "group").string();
  // The forwarder ends the process that owns it, so it runs in a forked process and this one
  // checks how that process died.
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    ::signal(SIGHUP, SIG_IGN);
    ChildProcess child;
    ChildSpec job;
    job.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 30 & wait"};
    // Exit codes 2 and 3 mark a failed start and a process that outlived the raise; either one
    // fails the WIFSIGNALED check below.
    if (child.start(job) != 0) ::_exit(2);
    // The group id goes to a file, because the parent has no other way to learn it from the forked
    // process.
    writeFileText(groupFile, std::to_string(child.pid()));
    // The lambda converts to ThenEnd's cleanup pointer. It writes the signal number as one byte to
    // the marker file, using only async-signal-safe calls.
    SignalForwarder forward(child.pid(), {200, [](int sig) {
                                            const char got = static_cast<char>(sig);
                                            int fd = ::open(marker, O_WRONLY | O_CREAT, 0600);
                                            (void)!::write(fd, &got, 1);
                                            ::close(fd);
                                          }});
    ::raise(SIGHUP);   // ignored before: stays ignored, nothing happens
    ::raise(SIGTERM);  // the process ends here
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // One byte equal to SIGTERM shows the cleanup ran once, for the signal that ended the process,
  // and not for the ignored SIGHUP.
  EXPECT_EQ(readFileText(marker), std::string(1, static_cast<char>(SIGTERM)));
  const pid_t group = static_cast<pid_t>(std::atoi(readFileText(groupFile).c_str()));
  ASSERT_GT(group, 0);
  // The group's members can outlive the tester until whoever inherits them reaps them, so the
  // probe waits up to 5 s.
  for (int i = 0; i < 500 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(::kill(-group, 0), -1);  // the child that ignored TERM and its sleep are gone
}

}  // namespace

/*
 * Tests the child runner from outside: how runCapture and runChild record a child's end, the
 * reason kept when a child cannot start, the head-and-tail cap on captured output, the time limit
 * that stops a whole process group, the masking of the secret argument, and RemoveOnInterrupt's
 * cleanup and handler restoration. Each test works in its own TestDir and reads back the files a
 * run left there.
 */
#include "lan/tools/diagnostics/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/temp_file.h"
#include "lan/tools/diagnostics/handles.h"
#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace sitediag {
namespace {

// A process that is gone or only a zombie waiting for its reaper.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name in parentheses may itself hold spaces or ')', so the last ')' is found; the
  // state letter is two characters past it, after one space. An unreadable stat file means the
  // process is gone.
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(RunCapture, HowAChildEndedIsRecorded) {
  // The first case writes to both streams, so one file holding "out\nerr\n" shows that standard
  // error is merged after standard output. In the second the shell kills itself, so no exit code
  // is recorded.
  struct Case { const char* script; ChildEnd end; int code; int sig; const char* out; };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", ChildEnd::Exited, 3, 0, "out\nerr\n"},
      {"kill -USR1 $$", ChildEnd::Signaled, 0, SIGUSR1, ""},
      {"echo $LC_ALL", ChildEnd::Exited, 0, 0, "C\n"},
  };
  TestDir dir("capture");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Command job;
    job.argv = {"/bin/sh", "-c", c.script};
    job.limitSeconds = 10;
    File out(fopen((dir / "out").c_str(), "w"));
    CommandResult r = runCapture(job, out.get());
    // Closing the stream flushes what runCapture wrote before the file is read back.
    out.reset();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.signal, c.sig);
    EXPECT_EQ(readFileText(dir / "out"), c.out);
  }
  Command missing;
  // A missing program inside the test directory: the fork succeeds and exec fails, so the reason
  // names exec, not fork.
  missing.argv = {std::string(dir / "no-such-program")};
  missing.limitSeconds = 10;
  File out(fopen((dir / "out").c_str(), "w"));
  CommandResult r = runCapture(missing, out.get());
  EXPECT_EQ(r.end, ChildEnd::NotStarted);
  EXPECT_EQ(notStartedReason(r), "exec failed: No such file or directory");
}

TEST(RunCapture, ChildrenThatCannotStartSayWhy) {
  // With the descriptors used up, no pipe can be made: the reason is kept.
  TestDir dir("nofile");
  File out(fopen((dir / "out").c_str(), "w"));
  std::vector<int> held;
  // Opens /dev/null until open fails for lack of descriptors; the 100000 bound keeps the loop
  // finite under a very high limit.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0 && held.size() < 100000;) held.push_back(fd);
  Command job;
  job.argv = {"/bin/true"};
  job.limitSeconds = 10;
  // Leave one descriptor: runCapture's pipe needs two.
  close(held.back());
  held.pop_back();
  CommandResult r = runCapture(job, out.get());
  // The descriptors are released before the expectations so the rest of the test process can open
  // files again.
  for (int fd : held) close(fd);
  EXPECT_EQ(r.end, ChildEnd::NotStarted);
  EXPECT_EQ(notStartedReason(r), "pipe failed: Too many open files");
}

TEST(CappedOutput, KeepsHeadAndTailAndCountsTheCut) {
  // head 4, tail 6, fed in the pieces given.
  struct Case { std::vector<std::string> pieces; std::string want; uint64_t cut; };
  // Worked example, the third case: 13 bytes arrive; the head keeps "ab\nc", which does not end a
  // line, so a newline is added before the cut line; the tail keeps "ghijkl"; 13 - 4 - 6 = 3 bytes
  // ("def") are cut. In the last case, 1006 - 4 - 6 = 996.
  const Case cases[] = {
      {{""}, "", 0},
      {{"0123456789"}, "0123456789", 0},                          // exactly head + tail: all kept
      {{"ab\n", "c", "defghijkl"}, "ab\nc\n" + cutLine(3) + "ghijkl", 3},
      {{"abc\n0123456789xyz\n"}, "abc\n" + cutLine(8) + "89xyz\n", 8},  // the head ends a line
      {{std::string(1000, 'x'), "\nlast\n"}, "xxxx\n" + cutLine(996) + "\nlast\n", 996},
  };
  TestDir dir("cap");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    File out(fopen((dir / "out").c_str(), "w"));
    CappedOutput capped(out.get(), 4, 6);
    // Summed from the pieces, to show that total() also counts the dropped bytes.
    uint64_t total = 0;
    for (const auto& p : c.pieces) {
      capped.add(p.data(), p.size());
      total += p.size();
    }
    capped.finish();
    out.reset();
    EXPECT_EQ(readFileText(dir / "out"), c.want);
    EXPECT_EQ(capped.total(), total);
    EXPECT_EQ(capped.cut(), c.cut);
  }
}

TEST(RunCapture, AFloodingChildIsCappedAndCounted) {
  TestDir dir("flood");
  Command job;
  // 64 MiB of 'y' lines, then one last line.
  job.argv = {"/bin/sh", "-c", "yes | head -c 67108864; echo; echo last"};
  job.limitSeconds = 60;
  File out(fopen((dir / "out").c_str(), "w"));
  CommandResult r = runCapture(job, out.get());
  out.reset();
  // 64 MiB from head, 1 for the bare echo's newline, 5 for "last\n"; kept is 4 MiB + 12 MiB, so 48
  // MiB + 6 bytes are cut.
  const uint64_t total = 67108864 + 1 + 5;
  const uint64_t kept = Limits::kOutputHead + Limits::kOutputTail;
  EXPECT_EQ(r.end, ChildEnd::Exited);
  EXPECT_TRUE(r.captured);
  EXPECT_EQ(r.outputBytes, total);
  EXPECT_EQ(r.outputCut, total - kept);
  std::string text = readFileText(dir / "out");
  // The "y\n" pairs make the 4 MiB head end on a newline, so no newline is added and the file is
  // exactly the kept bytes plus one cut line.
  EXPECT_EQ(text.size(), kept + cutLine(total - kept).size());
  EXPECT_EQ(text.substr(Limits::kOutputHead, cutLine(total - kept).size()), cutLine(total - kept));
  // The last eight bytes: the end of the yes stream, the bare echo's newline, then "last\n".
  EXPECT_EQ(text.substr(text.size() - 8), "y\n\nlast\n");
}

TEST(RunCapture, StopsTheWholeGroupAtTheLimit) {
  // The first ends at TERM; the second ignores it and needs the KILL. Each
  // leaves a grandchild in its group, which must go with it.
  struct Case { const char* script; int sig; };
  // Each script echoes its background sleep's pid first. The first shell dies at TERM while
  // waiting; the second ignores TERM, so its end is recorded with KILL after the grace.
  const Case cases[] = {{"sleep 100 & echo $!; echo partial; wait", SIGTERM},
                        {"trap '' TERM; sleep 100 & echo $!; while :; do sleep 1; done", SIGKILL}};
  TestDir dir("limit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Command job;
    job.argv = {"/bin/sh", "-c", c.script};
    job.limitSeconds = 1;
    File out(fopen((dir / "out").c_str(), "w"));
    CommandResult r = runCapture(job, out.get());
    out.reset();
    EXPECT_EQ(r.end, ChildEnd::TimedOut);
    EXPECT_EQ(r.signal, c.sig);
    EXPECT_GE(r.seconds, 1.0);
    // At least the 1 s limit, and below the limit plus the grace plus 2 s of slack.
    EXPECT_LT(r.seconds, 1.0 + Limits::kGrace + 2);
    std::string text = readFileText(dir / "out");
    // atoi reads only the first line: the grandchild's pid from $!.
    pid_t grandchild = static_cast<pid_t>(atoi(text.c_str()));
    ASSERT_GT(grandchild, 0) << text;
    // Polls up to 50 times 20 ms, since the grandchild may still be dying when runCapture returns;
    // gone() counts a zombie as gone.
    for (int i = 0; i < 50 && !gone(grandchild); ++i) usleep(20000);
    EXPECT_TRUE(gone(grandchild));
    // The time-out line follows the child's partial output in the same file.
    EXPECT_NE(text.find("/bin/sh -c " + std::string(c.script) + " did not finish within 1 s; stopped\n"),
              std::string::npos)
        << text;
  }
}

TEST(ShownArgv, TheSecretIsMaskedInEveryText) {
  Command job;
  // The password holds a quote and a backslash; secretArg 2 points at it, and both the shown
  // vector and the time-out line carry the mask instead.
  job.argv = {"/etc/orvantide/bin/orvaControl", "--ControlPassword", "s3cret\"\\", "--GetDaemonVersion"};
  job.secretArg = 2;
  job.limitSeconds = 90;
  EXPECT_EQ(shownArgv(job), (std::vector<std::string>{"/etc/orvantide/bin/orvaControl", "--ControlPassword",
                                                      "********", "--GetDaemonVersion"}));
  EXPECT_EQ(timeoutLine(job),
            "/etc/orvantide/bin/orvaControl --ControlPassword ******** --GetDaemonVersion did not finish "
            "within 90 s; stopped");
}

TEST(RemoveOnInterrupt, RemovesSaysAndEndsThenHandsTheSignalsBack) {
  TestDir dir("interrupt");
  const std::string target = (dir / "archive").string();
  // Standard error goes to a file, so that the message can be read.
  const std::string errPath = (dir / "err").string();
  // The signal ends the process that raises it, so the guard is exercised in a forked child and
  // the test reads its status and files. Exit 4 means the file could not be made; exit 3 means the
  // SIGHUP did not end the child.
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    TempFile unfinishedFile;
    if (unfinishedFile.create(target) != 0) _exit(4);
    RemoveOnInterrupt unfinished("removed\n");
    raise(SIGHUP);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Only the standard error file remains: the unfinished archive was removed.
  EXPECT_EQ(left, std::vector<std::string>{"err"});
  EXPECT_EQ(readFileText(errPath), "removed\n");

  // A child's run puts the guard's handler back, and the guard the one before it.
  struct sigaction before {}, guarded {}, afterChild {}, after {};
  // The second half runs in the test process itself and compares SIGINT's handler before the
  // guard, under it, after a child's run and after keep().
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  {
    RemoveOnInterrupt unfinished("removed\n");
    ASSERT_EQ(sigaction(SIGINT, nullptr, &guarded), 0);
    EXPECT_NE(guarded.sa_handler, before.sa_handler);
    Command job;
    job.argv = {"/bin/true"};
    job.limitSeconds = 10;
    EXPECT_EQ(runChild(job).end, ChildEnd::Exited);
    ASSERT_EQ(sigaction(SIGINT, nullptr, &afterChild), 0);
    EXPECT_EQ(afterChild.sa_handler, guarded.sa_handler);
    unfinished.keep();
  }
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(RunChild, AWorkingDirectoryThatCannotBeEnteredIsNotAnExecFailure) {
  TestDir dir("chdir");
  const std::string missing = (dir / "missing").string();
  Command job;
  job.argv = {"/bin/true"};
  job.limitSeconds = 10;
  // A missing working directory: the reason must name chdir, not exec.
  job.dir = missing.c_str();
  CommandResult r = runChild(job);
  EXPECT_EQ(r.end, ChildEnd::NotStarted);
  EXPECT_EQ(notStartedReason(r), "chdir failed: No such file or directory");
}

}  // namespace
}  // namespace sitediag

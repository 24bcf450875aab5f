#include "lan/tools/diagnostics/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lan/tools/diagnostics/handles.h"
#include "common/test_dir.h"
#include "tests/file_text.h"

namespace sitediag {
namespace {

// A process that is gone or only a zombie waiting for its reaper.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(RunCapture, HowAChildEndedIsRecorded) {
  struct Case { const char* script; ChildEnd end; int code; int sig; const char* out; };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", ChildEnd::Exited, 3, 0, "out\nerr\n"},
      {"kill -USR1 $$", ChildEnd::Signaled, 0, SIGUSR1, ""},
      {"echo $LC_ALL", ChildEnd::Exited, 0, 0, "C\n"},
  };
  TestDir dir("capture");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildSpec job;
    job.argv = {"/bin/sh", "-c", c.script};
    job.limitSeconds = 10;
    File out(fopen((dir / "out").c_str(), "w"));
    ChildResult r = runCapture(job, out.get());
    out.reset();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.signal, c.sig);
    EXPECT_EQ(readFileText(dir / "out"), c.out);
  }
  ChildSpec missing;
  missing.argv = {std::string(dir / "no-such-program")};
  missing.limitSeconds = 10;
  File out(fopen((dir / "out").c_str(), "w"));
  EXPECT_EQ(runCapture(missing, out.get()).end, ChildEnd::NotStarted);
}

TEST(RunCapture, StopsTheWholeGroupAtTheLimit) {
  // The first ends at TERM; the second ignores it and needs the KILL. Each
  // leaves a grandchild in its group, which must go with it.
  struct Case { const char* script; int sig; };
  const Case cases[] = {{"sleep 100 & echo $!; echo partial; wait", SIGTERM},
                        {"trap '' TERM; sleep 100 & echo $!; while :; do sleep 1; done", SIGKILL}};
  TestDir dir("limit");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildSpec job;
    job.argv = {"/bin/sh", "-c", c.script};
    job.limitSeconds = 1;
    File out(fopen((dir / "out").c_str(), "w"));
    ChildResult r = runCapture(job, out.get());
    out.reset();
    EXPECT_EQ(r.end, ChildEnd::TimedOut);
    EXPECT_EQ(r.signal, c.sig);
    EXPECT_GE(r.seconds, 1.0);
    EXPECT_LT(r.seconds, 1.0 + Limits::kGrace + 2);
    std::string text = readFileText(dir / "out");
    pid_t grandchild = static_cast<pid_t>(atoi(text.c_str()));
    ASSERT_GT(grandchild, 0) << text;
    for (int i = 0; i < 50 && !gone(grandchild); ++i) usleep(20000);
    EXPECT_TRUE(gone(grandchild));
    EXPECT_NE(text.find("/bin/sh -c " + std::string(c.script) + " did not finish within 1 s; stopped\n"),
              std::string::npos)
        << text;
  }
}

TEST(ShownArgv, TheSecretIsMaskedInEveryText) {
  ChildSpec job;
  job.argv = {"/etc/orvantide/bin/orvaControl", "--ControlPassword", "s3cret\"\\", "--GetDaemonVersion"};
  job.secretArg = 2;
  job.limitSeconds = 90;
  EXPECT_EQ(shownArgv(job), (std::vector<std::string>{"/etc/orvantide/bin/orvaControl", "--ControlPassword",
                                                      "********", "--GetDaemonVersion"}));
  EXPECT_EQ(timeoutLine(job),
            "/etc/orvantide/bin/orvaControl --ControlPassword ******** --GetDaemonVersion did not finish "
            "within 90 s; stopped");
}

}  // namespace
}  // namespace sitediag

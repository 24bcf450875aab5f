#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "runtime/log_internal.h"
#include "common/result_code.h"
#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace fs = std::filesystem;

namespace {

class LogRotateTest : public ::testing::Test {
 protected:
  // Opens the log and sets the limit to `slack` bytes past the start line.
  LogHandle open(int64_t slack) {
    LogHandle log = nullptr;
    EXPECT_EQ(logOpen(&log, 0, 64, 1, path_.c_str()), RC_OK);
    startLine_ = readFileText(path_);
    log->sizeLimit = static_cast<uint32_t>(static_cast<int64_t>(startLine_.size()) + slack);
    return log;
  }
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string n = e.path().filename().string();
      if (n.rfind("control.log_", 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TestDir dir_;
  std::string path_ = dir_.path() + "/control.log";
  std::string startLine_;
};

const std::regex kTruncated("<logTruncated>[0-9]{16}: 4\\.0\\.0\\.29 4\\.0\\.0\\.29 revision: 7554</logTruncated>\n");

}  // namespace

TEST_F(LogRotateTest, RotatesOnceTheFileHasReachedTheLimit) {
  struct Case {
    int64_t slack;
    bool rotated;
  };
  for (const Case& c : {Case{0, true}, Case{-1, true}, Case{1, false}}) {
    SCOPED_TRACE(c.slack);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    LogHandle log = open(c.slack);
    logMessage(LVL_ERROR, log, "r1");
    logClose(log);
    std::string text = readFileText(path_);
    auto names = copies();
    if (!c.rotated) {
      EXPECT_TRUE(names.empty());
      EXPECT_EQ(text.rfind(startLine_, 0), 0u);
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("control\\.log_[0-9]{16}")));
    EXPECT_EQ(readFileText(dir_.path() + "/" + names[0]), startLine_);
    std::smatch m;
    std::string head = text.substr(0, text.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(head, kTruncated)) << head;
    EXPECT_NE(text.find(">r1</logmessage>\n<logend>"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(stat((dir_.path() + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(LogRotateTest, LimitZeroNeverRotates) {
  LogHandle log = open(0);
  log->sizeLimit = 0;
  for (int i = 0; i < 500; ++i) logMessage(LVL_ERROR, log, "record %d", i);
  logClose(log);
  EXPECT_TRUE(copies().empty());
  EXPECT_GT(fs::file_size(path_), 500u * 20);
}

TEST_F(LogRotateTest, KeepsTheTwoNewestCopiesByChangeTime) {
  // Created (so changed) in this order: 3, 1, 5, 2, 4; the oldest three go.
  for (const char* n : {"3", "1", "5", "2", "4"}) {
    std::ofstream(path_ + "_" + n) << "old " << n << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A large first record reaches the limit; the second one rotates, and the
  // limit stays far above what follows (including the error records about
  // copies that earlier passes deleted).
  LogHandle log = open(2000);
  logMessage(LVL_ERROR, log, "%s", std::string(2000, 'x').c_str());
  logMessage(LVL_ERROR, log, "r2");
  logClose(log);
  auto names = copies();
  ASSERT_EQ(names.size(), 3u);
  // Sorted: the new copy's 16-digit time sorts before "_2" and "_4".
  EXPECT_EQ(names[1], "control.log_2");
  EXPECT_EQ(names[2], "control.log_4");
  EXPECT_EQ(readFileText(dir_.path() + "/" + names[0]).rfind(startLine_, 0), 0u);
  EXPECT_EQ(readFileText(path_).find("<logTruncated>"), 0u);
}

TEST_F(LogRotateTest, EveryRotationLeavesAtMostThreeCopies) {
  LogHandle log = open(0);
  for (int i = 0; i < 40; ++i) {
    logMessage(LVL_ERROR, log, "r%d", i);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // distinct copy names
  }
  logClose(log);
  EXPECT_EQ(copies().size(), 3u);
  std::string text = readFileText(path_);
  EXPECT_TRUE(std::regex_search(text, std::regex("^<logTruncated>[^\n]*\n<logmessage[^\n]*>r39</logmessage>\n<logend>"))) << text;
}

TEST_F(LogRotateTest, OldCopiesAreJudgedByTheirOwnNameNeverFollowed) {
  // The oldest "copies" are a link to a root-only file and a FIFO: the
  // rotation neither blocks on the FIFO nor touches the link's target, and
  // removes both names as the oldest.
  const std::string victim = dir_.path() + "/shadow";
  { std::ofstream(victim) << "root only\n"; }
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(symlink(victim.c_str(), (path_ + "_1").c_str()), 0);
  ASSERT_EQ(mkfifo((path_ + "_2").c_str(), 0600), 0);
  for (const char* n : {"3", "4"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ofstream(path_ + "_" + n) << "old " << n << "\n";
  }
  // The victim changes last: judged by its time, the link would look newest.
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  // One rotation, as in KeepsTheTwoNewestCopiesByChangeTime.
  LogHandle log = open(2000);
  logMessage(LVL_ERROR, log, "%s", std::string(2000, 'x').c_str());
  logMessage(LVL_ERROR, log, "r2");
  logClose(log);
  auto names = copies();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], "control.log_3");
  EXPECT_EQ(names[2], "control.log_4");
  EXPECT_EQ(readFileText(victim), "root only\n");
}

// A link at the name of the new copy is refused with a syslog message: see
// the "links" scenario of tests/e2e/log, in a sandbox with its own /dev/log.

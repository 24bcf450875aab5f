/*
 * Drives the log through real files in a per-test directory and reads each file back after
 * logClose. That call drains the queue, so every accepted record is on disk. Covered are the
 * start, record and end lines, level masks, records that the memory pools send through the trace
 * sink, the no-op log when the level is off, long labels and bodies, order on close, the log
 * thread's late start, concurrent producers, and setting the mode through a descriptor.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log_internal.h"
#include "runtime/mem_pool.h"
#include "common/result_code.h"
#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace {

// std::getline drops each '\n', so a record whose body holds newlines spans several entries here.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// TestDir gives every test its own directory; path_ is the log's name inside it.
class LogTest : public ::testing::Test {
 protected:
  TestDir dir_;
  std::string path_ = dir_.path() + "/control.log";
};

}  // namespace

TEST_F(LogTest, StartRecordEndLinesAndHeaderFormats) {
  LogHandle log = nullptr;
  // Level 4 or more sets mask 63, so entry and exit records pass as well as the four plain levels.
  ASSERT_EQ(logOpen(&log, 0, 16, 4, path_.c_str()), RC_OK);
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(logSetLabel("orvaControl", log), RC_OK);
  EXPECT_EQ(logMessage(LVL_ENTRY, log, "%s: %d", "mod.cc", 12), RC_OK);
  // LVL_EXIT | LVL_ERROR is 33; entry is tested before exit, so gress reads "out".
  EXPECT_EQ(logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", "mod.cc", 40, -3000), RC_OK);
  EXPECT_EQ(logMessage(LVL_INFO, log, "plain"), RC_OK);
  EXPECT_EQ(logClose(log), RC_OK);

  auto lines = linesOf(readFileText(path_));
  // Five lines: the start line, three records, the end line.
  ASSERT_EQ(lines.size(), 5u);
  const std::string hdr = "thid=[0-9]+, pid=" + std::to_string(getpid()) + ">";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("<logstart>[0-9]{16}: 4\\.0\\.0\\.29 revision: 7554</logstart>")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("<logmessage type=\"orvaControl\" gress=\"in\" loglevel=16 " + hdr + "mod.cc: 12</logmessage>")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("<logmessage type=\"orvaControl\" gress=\"out\" loglevel=33 " + hdr +
                                                    "mod.cc: 40\\(-3000\\)</logmessage>")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("<logmessage type=\"orvaControl\" gress=\"none\" loglevel=4 " + hdr + "plain</logmessage>")))
      << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("<logend>[0-9]{16}</logend>"))) << lines[4];
}

// The mask is (1 << level) − 1 below level 4, and 63 from there on. Configured 1 gives mask 1, so
// of the calls only 1, 3, 9 and 33 are written. Configured 2 gives mask 3 and adds 2 and 34.
// Configured 3 gives mask 7 and adds 4 and 36. Configured 4 and 9 both give 63 and write every
// call.
TEST_F(LogTest, LevelMasksSelectRecords) {
  // Levels written per configured level, out of a fixed set of calls.
  struct Case {
    int32_t configured;
    std::vector<int32_t> written;
  };
  const std::vector<int32_t> calls = {1, 2, 3, 4, 8, 9, 16, 32, 33, 34, 36};
  const Case cases[] = {
      {1, {1, 3, 9, 33}},
      {2, {1, 2, 3, 9, 33, 34}},
      {3, {1, 2, 3, 4, 9, 33, 34, 36}},
      {4, calls},
      {9, calls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    // The log is opened without truncation and writes at the end, so an earlier case's file would
    // otherwise still hold its records.
    unlink(path_.c_str());
    LogHandle log = nullptr;
    ASSERT_EQ(logOpen(&log, 0, 64, c.configured, path_.c_str()), RC_OK);
    // A masked-out call is not a failure: it returns RC_OK too.
    for (int32_t level : calls) EXPECT_EQ(logMessage(level, log, "m"), RC_OK);
    logClose(log);
    std::vector<int32_t> got;
    std::regex levelRe("loglevel=([0-9]+) ");
    for (const auto& line : linesOf(readFileText(path_))) {
      std::smatch m;
      if (std::regex_search(line, m, levelRe)) got.push_back(std::stoi(m[1]));
    }
    EXPECT_EQ(got, c.written);
  }
}

// At level 4 the pool's entry (16) and exit (32) traces all appear: two for the create, two for
// the destroy, then entry and a failing exit 33 for the null create. At level 3 the mask is 7, so
// only 33, which carries bit 1, passes.
TEST_F(LogTest, RecordsOfTheFloorBelowArriveMaskedByLevel) {
  // The pools trace through the sink the log registers: their records are
  // the log's own, and the level masks them alike.
  for (int32_t configured : {3, 4}) {
    SCOPED_TRACE(configured);
    unlink(path_.c_str());
    LogHandle log = nullptr;
    ASSERT_EQ(logOpen(&log, 0, 64, configured, path_.c_str()), RC_OK);
    apr_pool_t* pool = nullptr;
    ASSERT_EQ(memPoolCreate(&pool, nullptr, 0, log), RC_OK);
    EXPECT_EQ(memPoolDestroy(&pool, log), RC_OK);
    EXPECT_EQ(memPoolCreate(nullptr, nullptr, 0, log), RC_INVALID_PARAM);
    logClose(log);
    std::vector<std::string> got;
    const std::regex recordRe("loglevel=([0-9]+) thid=[0-9]+, pid=[0-9]+>(mem_pool\\.cc: [0-9]+(\\(-?[0-9]+\\))?)</logmessage>$");
    for (const auto& line : linesOf(readFileText(path_))) {
      std::smatch m;
      // Digits become N so that line numbers and result codes in the pool's records do not tie the
      // expectation to its source.
      if (std::regex_search(line, m, recordRe))
        got.push_back(m[1].str() + " " + std::regex_replace(m[2].str(), std::regex("[0-9]+"), "N"));
    }
    const std::vector<std::string> want =
        configured == 4 ? std::vector<std::string>{"16 mem_pool.cc: N", "32 mem_pool.cc: N", "16 mem_pool.cc: N",
                                                   "32 mem_pool.cc: N", "16 mem_pool.cc: N", "33 mem_pool.cc: N(-N)"}
                        : std::vector<std::string>{"33 mem_pool.cc: N(-N)"};
    EXPECT_EQ(got, want);
  }
}

TEST_F(LogTest, LevelZeroOpensNothingAndEveryCallIsANoOp) {
  for (int32_t level : {0, -3}) {
    // Preset to a non-null value to show that logOpen clears the handle; every later call then
    // accepts the null handle as "no log".
    LogHandle log = reinterpret_cast<LogHandle>(1);
    EXPECT_EQ(logOpen(&log, 100, 8, level, path_.c_str()), RC_OK);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(logSetLabel("x", log), RC_OK);
    EXPECT_EQ(logMessage(LVL_ERROR, log, "x"), RC_OK);
    EXPECT_EQ(logClose(log), RC_OK);
  }
  // With logging off, no file is created at the path.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// Failures that report to syslog are covered end to end in the sandbox,
// which has its own /dev/log.
TEST_F(LogTest, NullPathIsRefused) {
  LogHandle log = reinterpret_cast<LogHandle>(1);
  // A level that enables logging but no path gives RC_LOG_FILE and still a null handle.
  EXPECT_EQ(logOpen(&log, 0, 8, 2, nullptr), RC_LOG_FILE);
  EXPECT_EQ(log, nullptr);
}

// The record is sized before it is formatted, so a 100000-character label and a 200000-character
// body come out whole. Passing the body through "%s" keeps its "%d" literal.
TEST_F(LogTest, LongLabelAndMultilineMessageStayWholeInOneRecord) {
  const std::string label(100000, 'L');
  std::string body = "\nfirst line\n";
  body += std::string(200000, 'b');
  body += "\n%d literal percent\n";
  LogHandle log = nullptr;
  ASSERT_EQ(logOpen(&log, 0, 8, 4, path_.c_str()), RC_OK);
  ASSERT_EQ(logSetLabel("first", log), RC_OK);
  ASSERT_EQ(logSetLabel(label.c_str(), log), RC_OK);
  // A null label is refused and the previous label stays, as the record's type shows.
  EXPECT_EQ(logSetLabel(nullptr, log), RC_LOG_HEADER);
  ASSERT_EQ(logMessage(LVL_INFO, log, "%s", body.c_str()), RC_OK);
  logClose(log);
  std::string text = readFileText(path_);
  std::string want = "<logmessage type=\"" + label + "\" gress=\"none\" loglevel=4 ";
  size_t at = text.find(want);
  ASSERT_NE(at, std::string::npos);
  // The body starts after the '>' that ends the header, past the thid and pid fields.
  size_t bodyAt = text.find('>', at + want.size()) + 1;
  // 14 is the length of "</logmessage>\n".
  EXPECT_EQ(text.substr(bodyAt, body.size() + 14), body + "</logmessage>\n");
}

TEST_F(LogTest, CloseWritesEveryQueuedRecordInOrderBeforeTheEndLine) {
  LogHandle log = nullptr;
  // A queue of 256 holds all 200 records, so none are dropped while the writer is stalled.
  ASSERT_EQ(logOpen(&log, 0, 256, 1, path_.c_str()), RC_OK);
  // Hold the file's user mutex so that the log thread stalls on record 0
  // while the rest pile up in the queue.
  apr_thread_mutex_t* fileMutex = log->worker->userMutex;
  // logLock takes this user mutex before the flock, so holding it stalls the log thread on its
  // first record.
  apr_thread_mutex_lock(fileMutex);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(logMessage(LVL_ERROR, log, "rec %d", i), RC_OK);
  // logClose runs on its own thread because it needs the same mutex; the pause lets it start
  // stopping the log thread before the mutex is released.
  std::thread closer([log] { logClose(log); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  apr_thread_mutex_unlock(fileMutex);
  closer.join();

  auto lines = linesOf(readFileText(path_));
  // 202 lines: the start line, 200 records in order, the end line.
  ASSERT_EQ(lines.size(), 202u);
  std::regex recRe(".*>rec ([0-9]+)</logmessage>");
  for (int i = 0; i < 200; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 1], m, recRe)) << lines[i + 1];
    EXPECT_EQ(std::stoi(m[1]), i);
  }
  EXPECT_EQ(lines.back().rfind("<logend>", 0), 0u);
}

TEST_F(LogTest, TheLogThreadStartsWithTheFirstQueuedRecord) {
  LogHandle log = nullptr;
  ASSERT_EQ(logOpen(&log, 0, 8, 1, path_.c_str()), RC_OK);
  // The worker thread is still null here: at level 1 the mask is 1, so the LVL_INFO record is
  // masked out and starts nothing.
  EXPECT_EQ(log->worker->thread, nullptr);
  EXPECT_EQ(logMessage(LVL_INFO, log, "masked out"), RC_OK);
  EXPECT_EQ(log->worker->thread, nullptr);
  EXPECT_EQ(logMessage(LVL_ERROR, log, "first"), RC_OK);
  EXPECT_NE(log->worker->thread, nullptr);
  EXPECT_EQ(logMessage(LVL_ERROR, log, "second"), RC_OK);
  logClose(log);
  auto lines = linesOf(readFileText(path_));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[1].find(">first</logmessage>"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(">second</logmessage>"), std::string::npos) << lines[2];

  // Nothing queued: no thread at all, and the file still opens and ends.
  unlink(path_.c_str());
  // No record is ever queued, so no thread is started, yet close still writes the end line.
  ASSERT_EQ(logOpen(&log, 0, 8, 1, path_.c_str()), RC_OK);
  logClose(log);
  lines = linesOf(readFileText(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("<logend>", 0), 0u);
}

TEST_F(LogTest, ManyThreadsLogWholeRecords) {
  // The producers race to start the log thread with their first records.
  LogHandle log = nullptr;
  // Four producers × 250 records is 1000, well below the queue length of 4096; with the start and
  // end lines that makes 1002 lines.
  ASSERT_EQ(logOpen(&log, 0, 4096, 1, path_.c_str()), RC_OK);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([log, t] {
      for (int i = 0; i < 250; ++i) logMessage(LVL_ERROR, log, "t%d r%d", t, i);
    });
  for (auto& p : producers) p.join();
  logClose(log);
  auto lines = linesOf(readFileText(path_));
  ASSERT_EQ(lines.size(), 1002u);
  // With no label set the type is empty; matching every line whole shows that records never
  // interleave.
  std::regex recRe("<logmessage type=\"\" gress=\"none\" loglevel=1 thid=[0-9]+, pid=[0-9]+>t[0-3] r[0-9]+</logmessage>");
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], recRe)) << lines[i];
}

TEST_F(LogTest, ModeIsSetThroughADescriptorNeverThroughALink) {
  // A root-only file elsewhere, and what may stand at the log's name.
  const std::string victim = dir_.path() + "/shadow";
  enum class At { Nothing, File, LinkToVictim, Fifo };
  struct Case {
    const char* name;
    At at;
    bool openLog;  // the mode goes through the open log's descriptor
    int rc;
    // 0 means nothing is checked at the log's name.
    mode_t logMode;  // of the file at the log's name, when one is there
  };
  const Case cases[] = {
      {"file, no log", At::File, false, RC_OK, 0664},
      {"file, open log", At::File, true, RC_OK, 0664},
      {"nothing there", At::Nothing, false, RC_CHMOD, 0},
      {"link, no log", At::LinkToVictim, false, RC_CHMOD, 0},
      {"fifo, no log", At::Fifo, false, RC_OK, 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    { std::ofstream(victim) << "root only\n"; }
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    if (c.at == At::File) {
      std::ofstream(path_) << "old\n";
      ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
    }
    if (c.at == At::LinkToVictim) {
      ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    }
    if (c.at == At::Fifo) {
      ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }
    LogHandle log = nullptr;
    if (c.openLog) {
      ASSERT_EQ(logOpen(&log, 0, 8, 2, path_.c_str()), RC_OK);
    }
    EXPECT_EQ(logSetMode(log, path_.c_str(), 0664), c.rc);
    // In the cases without an open log, log is null and logClose does nothing.
    logClose(log);
    struct stat st;
    if (c.logMode) {
      // lstat looks at the name itself, not at anything it might point to.
      ASSERT_EQ(lstat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.logMode);
    }
    // In every case the file elsewhere keeps its mode and its contents.
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFileText(victim), "root only\n");
  }
}

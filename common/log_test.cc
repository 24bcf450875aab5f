/*
 * Checks the text a log writes by opening it on a fresh file, labelling it, writing three messages
 * with different level flags, and closing it. It then matches each line of the file against a
 * pattern: a start line, one line per message, and an end line.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/result_code.h"
#include "common/test_dir.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  TestDir dir_;
  // dir_ is declared before path_, so the directory exists when path_ is built from it, and each
  // test gets a file that no other test has written.
  std::string path_ = dir_.path() + "/control.log";
};

}  // namespace

TEST_F(LogTest, StartRecordEndLinesAndHeaderFormats) {
  LogHandle log = nullptr;
  ASSERT_EQ(logOpen(&log, 0, 16, 4, path_.c_str()), RC_OK);
  ASSERT_NE(log, nullptr);
  ASSERT_EQ(logSetLabel("orvaControl", log), RC_OK);
  EXPECT_EQ(logMessage(LVL_ENTRY, log, "%s: %d", "mod.cc", 12), RC_OK);
  EXPECT_EQ(logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", "mod.cc", 40, -3000), RC_OK);
  EXPECT_EQ(logMessage(LVL_INFO, log, "plain"), RC_OK);
  EXPECT_EQ(logClose(log), RC_OK);

  // logClose must already have written the end line, so exactly five lines are expected: start,
  // three messages, end.
  auto lines = linesOf(readFile(path_));
  ASSERT_EQ(lines.size(), 5u);
  // Every message header ends with the writer's thread id and this process's pid; the thread id
  // varies, so only its digits are matched.
  const std::string hdr = "thid=[0-9]+, pid=" + std::to_string(getpid()) + ">";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("<logstart>[0-9]{16}: 4\\.0\\.0\\.29 revision: 7554</logstart>")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("<logmessage type=\"orvaControl\" gress=\"in\" loglevel=16 " + hdr + "mod.cc: 12</logmessage>")))
      << lines[1];
  // Combined flags give one header: LVL_EXIT | LVL_ERROR is expected as loglevel=33 with gress
  // out, while LVL_INFO alone, with neither entry nor exit flag, gives gress none.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("<logmessage type=\"orvaControl\" gress=\"out\" loglevel=33 " + hdr +
                                                    "mod.cc: 40\\(-3000\\)</logmessage>")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(
      lines[3], std::regex("<logmessage type=\"orvaControl\" gress=\"none\" loglevel=4 " + hdr + "plain</logmessage>")))
      << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("<logend>[0-9]{16}</logend>"))) << lines[4];
}

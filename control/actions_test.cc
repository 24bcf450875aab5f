/*
 * Checks formatDaemonTime and the zone name GetTZ prints under chosen TZ values, each restored
 * afterwards by ScopedTz. It also checks that writeHandoverFile writes the password and a newline
 * as a 0600 file, replaces it leaving nothing else behind, and refuses links, a directory and
 * another user's file without touching their targets or echoing the password. Finally it checks
 * which options and --DryRun uses the parameter checks accept.
 */
#include "control/actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a std::string, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // Unsets TZ when none was set, so the environment returns to having no TZ rather than an empty
    // one. The tzset calls make localtime see each change.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(FormatDaemonTime, CtimeLayoutInLocalTime) {
  struct Case {
    const char* tz;
    uint64_t usec;
    const char* want;
  };
  // The 999999 microseconds show that fractions are dropped from the shown seconds. The EST5EDT
  // cases fall in standard time in February (five hours behind UTC) and in daylight time in July
  // (four hours behind).
  const Case cases[] = {
      {"UTC0", 0, "Thu Jan 01 00:00:00 1970"},
      {"UTC0", 1000000000ull * 1000000 + 999999, "Sun Sep 09 01:46:40 2001"},
      {"EST5EDT,M3.2.0,M11.1.0", 1234567890ull * 1000000, "Fri Feb 13 18:31:30 2009"},
      {"EST5EDT,M3.2.0,M11.1.0", 1751371200ull * 1000000, "Tue Jul 01 08:00:00 2025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ScopedTz tz(c.tz);
    std::string got = formatDaemonTime(c.usec);
    EXPECT_EQ(got, c.want);
    // 24 characters: the fixed ctime layout, without a trailing newline.
    EXPECT_EQ(got.size(), 24u);
  }
}

TEST(GetTZ, NamesTheZoneThatTzSelects) {
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"XST-3", "XST"},
      {"AAA3BBB,J1/0,J365/25", "BBB"},  // daylight saving all year
      {"UTC0", "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    testing::internal::CaptureStdout();
    // Null args and log: zoneResult reads neither. The captured line is the zone name plus a
    // newline.
    EXPECT_EQ(GetTZ(nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.want) + "\n");
  }
}

TEST(WriteHandoverFile, WritesPasswordAndNewlineMode0600) {
  TestDir dir;
  std::string path = dir.path() + "/file4DaemonCron";
  std::string why;
  // With umask 0 the 0600 check shows the mode comes from the code, not from masking; the umask is
  // then set to 022.
  umask(0);
  // A password full of shell characters must come back byte for byte.
  ASSERT_EQ(writeHandoverFile(path.c_str(), "p$w 'x\";rm -rf", &why), 0) << why;
  umask(022);
  EXPECT_EQ(readFileText(path), "p$w 'x\";rm -rf\n");
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second run replaces the content, and leaves nothing else behind.
  ASSERT_EQ(writeHandoverFile(path.c_str(), "second", &why), 0) << why;
  EXPECT_EQ(readFileText(path), "second\n");
  int entries = 0;
  // Exactly one entry: the new file was renamed onto the name, and no temporary file is left
  // behind.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteHandoverFile, RefusesPlantedLinksAndLeavesTheirTargetsAlone) {
  TestDir dir;
  std::string target = dir.path() + "/victim";
  std::ofstream(target) << "keep\n";
  std::string path = dir.path() + "/file4DaemonCron";
  std::string why;

  // A symbolic link, then a hard link (link count 2), then a directory each sit at the name. All
  // are refused, the victim keeps its text, and why never contains the password.
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(writeHandoverFile(path.c_str(), "secret", &why), -3003);
  EXPECT_EQ(why, "not a regular file");
  unlink(path.c_str());

  ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(writeHandoverFile(path.c_str(), "secret", &why), -3003);
  EXPECT_EQ(why, "has other links");
  unlink(path.c_str());

  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(writeHandoverFile(path.c_str(), "secret", &why), -3003);
  rmdir(path.c_str());

  EXPECT_EQ(readFileText(target), "keep\n");
  EXPECT_EQ(why.find("secret"), std::string::npos);
}

TEST(WriteHandoverFile, RefusesAFileOfAnotherUser) {
  // Giving the file to another owner needs root; 65534 here only needs to differ from the root
  // user's id.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TestDir dir;
  std::string path = dir.path() + "/file4DaemonCron";
  std::ofstream(path) << "theirs\n";
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  std::string why;
  EXPECT_EQ(writeHandoverFile(path.c_str(), "secret", &why), -3003);
  EXPECT_EQ(why, "owned by another user");
  EXPECT_EQ(readFileText(path), "theirs\n");
}

TEST(WriteHandoverFile, ReportsAMissingDirectoryWithoutThePassword) {
  TestDir dir;
  std::string why;
  std::string path = dir.path() + "/no/such/dir/file4DaemonCron";
  // lstat's ENOENT passes the check, so the failure comes from creating the new file and carries
  // strerror's text.
  EXPECT_EQ(writeHandoverFile(path.c_str(), "secret", &why), -3003);
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
  EXPECT_EQ(why.find("secret"), std::string::npos);
}

TEST(ActionParamsPresent, AddUserAndDeleteUserNeedTheirValues) {
  ControlArgs a;
  a.action = ControlAction::AddUser;
  EXPECT_FALSE(actionParamsPresent(a));
  a.addUserName = strdup("bob");
  // The name alone is enough for DeleteUser but not for AddUser, which also needs the password.
  EXPECT_FALSE(actionParamsPresent(a));
  a.action = ControlAction::DeleteUser;
  EXPECT_TRUE(actionParamsPresent(a));
  a.addUserPass = strdup("pw");
  a.action = ControlAction::AddUser;
  EXPECT_TRUE(actionParamsPresent(a));
  a.action = ControlAction::GetTZ;
  EXPECT_TRUE(actionParamsPresent(a));
}

TEST(ActionParamsPresent, MissingOptionsByNameAndDryRunOnlyWithWriteConfig) {
  ControlArgs a;
  a.action = ControlAction::AddUser;
  EXPECT_EQ(missingActionParams(a), (std::vector<std::string>{"--AddUserName", "--AddUserPass"}));
  a.action = ControlAction::DeleteUser;
  EXPECT_EQ(missingActionParams(a), (std::vector<std::string>{"--AddUserName"}));
  a.dryRun = true;
  // With dryRun set, every action except WriteConfig is refused, even ReadConfig and GetTZ, which
  // need nothing else.
  for (ControlAction act : {ControlAction::ReadConfig, ControlAction::AddUser, ControlAction::GetTZ}) {
    a.action = act;
    EXPECT_FALSE(actionTakesDryRun(act));
    EXPECT_FALSE(actionParamsPresent(a));
  }
  a.action = ControlAction::WriteConfig;
  EXPECT_TRUE(actionParamsPresent(a));
}

}  // namespace

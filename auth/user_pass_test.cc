/*
 * Tests the password-file reader and the whole control login against files that the tests write
 * byte by byte into a scratch directory. Table-driven cases send user names, passwords and broken
 * file layouts through controlLogin and check the exact code each one yields. Other tests drive
 * the store's steps one at a time, deny access to the directory, and start a login while a shell
 * holding the file's flock rewrites it.
 */
#include "auth/user_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/control_login.h"
#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;

// MD5-crypt hashes come from openssl, not from the code under test.
std::string md5crypt(const std::string& salt, const std::string& password) {
  // The salt and password are wrapped in single quotes for the shell. The fixed values used here
  // contain no quote.
  std::string cmd = "openssl passwd -1 -salt '" + salt + "' '" + password + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = "";
  if (p) {
    if (!fgets(buf, sizeof buf, p)) buf[0] = '\0';
    pclose(p);
  }
  std::string h = buf;
  if (!h.empty() && h.back() == '\n') h.pop_back();
  // MD5-crypt output is "$1$", 8 salt characters, "$" and 22 more, which makes 34 in all: the
  // length the reader requires.
  EXPECT_EQ(h.size(), 34u) << cmd;
  return h;
}

std::string record(const std::string& name, const std::string& hash) {
  // Appending '\0' adds the name's terminator. The string is then zero-padded to 74 bytes and
  // given the newline, making 75. Anything longer than 74 is cut.
  std::string r = name + '\0' + hash;
  r.resize(74, '\0');
  r.push_back('\n');
  return r;
}

std::string passwordFile(int32_t count, const std::vector<std::string>& records) {
  // The count's four bytes are copied in host order, which is how the reader takes them.
  std::string f(reinterpret_cast<const char*>(&count), sizeof count);
  for (const auto& r : records) f += r;
  return f;
}

class UserPassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The hashes are made once per suite, since each costs an openssl run.
    adminHash = new std::string(md5crypt("abcdefgh", "secret"));
    otherHash = new std::string(md5crypt("12345678", "other"));
  }
  static void TearDownTestSuite() {
    delete adminHash;
    delete otherHash;
  }
  void SetUp() override {
    dir = scratch.path();
    path = (dir / "orvawd").string();
  }
  void write(const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // The whole login against the file in dir.
  int login(const char* user, const char* password) {
    // controlLogin appends "orvawd" with no separator, hence the trailing slash.
    return controlLogin((dir.string() + "/").c_str(), user, password, nullptr);
  }

  static std::string* adminHash;
  static std::string* otherHash;
  TestDir scratch{"userpass"};
  fs::path dir;
  std::string path;
};
std::string* UserPassTest::adminHash = nullptr;
std::string* UserPassTest::otherHash = nullptr;

TEST_F(UserPassTest, LoginAgainstRecords) {
  // 38 is the longest name that fits: 38 + 1 terminator + 34 hash + 1 terminator = 74 bytes before
  // the newline.
  std::string a38(38, 'a');
  // adminX comes first, so a lookup that accepted a prefix would stop on the wrong record.
  write(passwordFile(4, {record("adminX", *otherHash), record("admin", *adminHash), record("bob", *otherHash),
                         record(a38, *adminHash)}) +
        "trailing bytes are ignored");
  const struct {
    const char* user;
    const char* password;
    int rc;
  } cases[] = {
      {"admin", "secret", 0},  // after a longer name with the same prefix
      {"admin", "Secret", -5033},
      {"admin", "", -5033},
      {"admin", nullptr, -5033},
      {"bob", "other", 0},
      {"adminX", "other", 0},
      {"adm", "secret", -5049},
      {"carol", "secret", -5049},
      {"", "secret", -5049},
      {a38.c_str(), "secret", 0},  // the longest name a record can hold
      {nullptr, "secret", -5032},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user ? c.user : "(null)");
    EXPECT_EQ(login(c.user, c.password), c.rc);
  }
  // A 50-character name passes the length limit and fails only because no record has it. At 51 it
  // is refused before any record is looked at.
  EXPECT_EQ(login(std::string(50, 'z').c_str(), "x"), -5049);
  EXPECT_EQ(login(std::string(51, 'z').c_str(), "x"), -5032);
}

TEST_F(UserPassTest, BrokenFiles) {
  std::string rec = record("admin", *adminHash);
  // Each case rewrites the file and expects the code of the first check it fails. With count 0 the
  // record is present but not counted, so admin is not found. INT32_MAX records would need far
  // more bytes than the file holds.
  const struct {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"0 bytes", "", -5014},
      {"short count", std::string("\1\0", 2), -5014},
      {"count 0", passwordFile(0, {rec}), -5049},
      {"count above records", passwordFile(2, {rec}), -5011},
      {"half a record", passwordFile(1, {rec.substr(0, 40)}), -5011},
      {"negative count", passwordFile(-1, {rec}), -5014},
      {"most negative count", passwordFile(INT32_MIN, {}), -5014},
      {"huge count", passwordFile(INT32_MAX, {rec}), -5011},
      {"33-character hash", passwordFile(1, {record("admin", adminHash->substr(0, 33))}), -5049},
      {"35-character hash", passwordFile(1, {record("admin", *adminHash + "x")}), -5049},
      {"hash without terminator", passwordFile(1, {"admin" + std::string(1, '\0') + std::string(68, 'h') + "\n"}),
       -5049},
      {"name without terminator", passwordFile(1, {std::string(74, 'a') + "\n"}), -5049},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.bytes);
    EXPECT_EQ(login("admin", "secret"), c.rc);
  }
}

TEST_F(UserPassTest, MissingFileAndStoreSteps) {
  EXPECT_EQ(login("admin", "secret"), -5012);  // no file: nothing is created
  EXPECT_FALSE(fs::exists(path));

  UserPassStore* s = nullptr;
  ASSERT_EQ(createOrvaPass(path.c_str(), &s, nullptr), 0);
  // stat fails with ENOENT here, giving -5016, while the login above reported -5012 from its own
  // earlier stat.
  EXPECT_EQ(readUserPass(s, nullptr), -5016);
  // The file is opened read-only without O_CREAT, so locking a missing file fails at the open and
  // nothing appears.
  EXPECT_EQ(lockUserPass(s, nullptr), -5012);
  // The failed lock left no open file, so unlocking reports -5008.
  EXPECT_EQ(unlockUserPass(s, nullptr), -5008);
  write(passwordFile(1, {record("admin", *adminHash)}));
  ASSERT_EQ(readUserPass(s, nullptr), 0);
  EXPECT_EQ(s->count, 1);
  const char* rec = nullptr;
  ASSERT_EQ(findUserPass("admin", s, &rec, nullptr), 0);
  // The hash begins 6 bytes in, after "admin" and its terminator.
  EXPECT_EQ(std::string(rec + 6), *adminHash);
  EXPECT_EQ(findUserPass("nobody", s, &rec, nullptr), -5049);
  EXPECT_EQ(rec, nullptr);
  // A failed re-read leaves no records behind.
  write(passwordFile(3, {record("admin", *adminHash)}));
  EXPECT_EQ(readUserPass(s, nullptr), -5011);
  EXPECT_EQ(s->count, 0);
  // With the records dropped, admin is no longer found.
  EXPECT_EQ(checkUserPass("admin", "secret", s, nullptr), -5049);
  freeUserPass(s, nullptr);
  freeUserPass(nullptr, nullptr);

  ASSERT_EQ(createOrvaPass((dir / "nodir" / "orvawd").c_str(), &s, nullptr), 0);
  EXPECT_EQ(readUserPass(s, nullptr), -5016);
  freeUserPass(s, nullptr);
  write("x");
  // A regular file used as a directory makes stat fail with ENOTDIR, which is also reported as
  // missing.
  ASSERT_EQ(createOrvaPass((path + "/orvawd").c_str(), &s, nullptr), 0);  // a file as directory
  EXPECT_EQ(readUserPass(s, nullptr), -5016);
  freeUserPass(s, nullptr);
}

TEST_F(UserPassTest, PermissionDenied) {
  // Root passes directory permission checks, so the denial cannot be produced.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write(passwordFile(1, {record("admin", *adminHash)}));
  fs::permissions(dir, fs::perms::none);
  EXPECT_EQ(login("admin", "secret"), -5012);  // cannot even be examined
  UserPassStore* s = nullptr;
  ASSERT_EQ(createOrvaPass(path.c_str(), &s, nullptr), 0);
  // readUserPass tells EACCES apart from other stat failures and reports -5015.
  EXPECT_EQ(readUserPass(s, nullptr), -5015);
  freeUserPass(s, nullptr);
  fs::permissions(dir, fs::perms::owner_all);
}

// The daemon's writer holds the lock while it rewrites the file; the login
// must wait and then see the new file.
TEST_F(UserPassTest, ReadWaitsForTheWriterHoldingTheLock) {
  // The file starts with no users, so a login that did not wait would get -5049.
  write(passwordFile(0, {}));
  fs::path next = dir / "next", ready = dir / "ready";
  {
    std::ofstream out(next, std::ios::binary);
    out << passwordFile(1, {record("admin", *adminHash)});
  }
  // The shell holds the exclusive flock on the file and creates ready. After half a second it
  // overwrites the file with one admin record.
  std::string cmd = "flock -x '" + path + "' sh -c 'touch " + ready.string() + "; sleep 0.5; cat " +
                    next.string() + " > " + path + "' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(login("admin", "secret"), 0);
}

}  // namespace

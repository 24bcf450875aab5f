/*
 * Tests readPasswordFile on files on disk and on pipes used as standard input. It checks which
 * first lines and permission modes are accepted, and that links, FIFOs, devices and missing files
 * are refused without blocking. It also checks that standard input is consumed one line at a time.
 * The stdin tests put a pipe on descriptor 0 with dup2 and restore a saved copy afterwards.
 */
#include "common/password_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/file_text.h"
#include "tests/test_dir.h"

namespace {

struct Read {
  bool ok;
  std::string password, why;
};

// max defaults to 8, so the 8- and 9-character cases fall on either side of the length limit.
Read readFrom(const std::string& path, size_t max = 8) {
  SecretString pw;
  std::string why;
  bool ok = readPasswordFile(path.c_str(), max, &pw, &why);
  return {ok, std::string(pw.view()), why};
}

}  // namespace

TEST(PasswordFile, FirstLineOfAPrivateRegularFile) {
  TestDir dir;
  struct Case {
    std::string content;
    mode_t mode;
    bool ok;
    const char* passwordOrWhy;
  };
  const Case cases[] = {
      {"s3cret\n", 0600, true, "s3cret"},
      {"s3cret", 0400, true, "s3cret"},
      {"a b\nsecond line\n", 0600, true, "a b"},
      {"12345678\n", 0600, true, "12345678"},
      {"123456789\n", 0600, false, "must hold one line of 1 to 8 characters"},
      {"\n", 0600, false, "must hold one line"},
      {"", 0600, false, "must hold one line"},
      {std::string("a\0b\n", 4), 0600, false, "must hold one line"},
      {"s3cret\n", 0640, false, "is accessible by others (mode 0640)"},
      {"s3cret\n", 0604, false, "is accessible by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.c_str());
    std::string path = dir.path() + "/pw";
    // Unlinking first means no case reuses the file left by the case before it.
    unlink(path.c_str());
    writeFileText(path, c.content);
    chmod(path.c_str(), c.mode);
    Read r = readFrom(path);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) EXPECT_EQ(r.password, c.passwordOrWhy);
    else EXPECT_NE(r.why.find(c.passwordOrWhy), std::string::npos) << r.why;
    // Whatever the verdict, the content never shows.
    if (!c.ok) {
      EXPECT_EQ(r.why.find("s3cret"), std::string::npos);
    }
  }
}

TEST(PasswordFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TestDir dir;
  std::string target = dir.path() + "/pw", link = dir.path() + "/link", fifo = dir.path() + "/fifo";
  writeFileText(target, "s3cret\n");
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readFrom(link).ok);
  Read f = readFrom(fifo);  // no writer: a blocking open would hang here
  EXPECT_FALSE(f.ok);
  EXPECT_NE(f.why.find("is not a regular file"), std::string::npos) << f.why;
  // /dev/null exists but is a device, so it fails on type, while the missing file fails at the
  // open itself.
  Read d = readFrom("/dev/null");
  EXPECT_NE(d.why.find("is not a regular file"), std::string::npos) << d.why;
  Read m = readFrom(dir.path() + "/missing");
  EXPECT_NE(m.why.find("cannot open password file"), std::string::npos) << m.why;
}

TEST(PasswordFile, StandardInputIsAPipeTheCallerHandsOver) {
  // Descriptor 0 is saved so the process gets its own standard input back after the cases have
  // replaced it with pipes.
  int saved = dup(STDIN_FILENO);
  struct Case {
    std::string written;
    bool ok;
    const char* passwordOrWhy;
  };
  const Case cases[] = {{"from pipe\nrest", true, "from pipe"},
                        {"nonl", true, "nonl"},
                        {"", false, "password on standard input must hold one line"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    // Closing the write end before reading makes the reader see end of file after the text instead
    // of waiting for more; the "nonl" and empty cases depend on this.
    close(p[1]);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
    Read r = readFrom("-", 16);
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) EXPECT_EQ(r.password, c.passwordOrWhy);
    else EXPECT_NE(r.why.find(c.passwordOrWhy), std::string::npos) << r.why;
  }
  dup2(saved, STDIN_FILENO);
  close(saved);
}

// Several passwords on one pipe: each read takes its own line and leaves the
// rest, the caller's data included, for the next reader.
TEST(PasswordFile, StandardInputIsReadLineByLine) {
  int saved = dup(STDIN_FILENO);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string written = "first\nsecond\nthird\nafter";
  ASSERT_EQ(write(p[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  close(p[1]);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  EXPECT_EQ(readFrom("-", 16).password, "first");
  EXPECT_EQ(readFrom("-", 16).password, "second");
  EXPECT_EQ(readFrom("-", 16).password, "third");
  char rest[16] = {};
  // The three reads took only their own lines, so exactly the five bytes of "after" are still in
  // the pipe.
  EXPECT_EQ(read(STDIN_FILENO, rest, sizeof rest), 5);
  EXPECT_STREQ(rest, "after");
  dup2(saved, STDIN_FILENO);
  close(saved);
}

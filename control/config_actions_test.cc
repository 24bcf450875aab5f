/*
 * Tests orvaControl's two configuration actions inside a scratch directory. SetUp points the Dargs
 * record at a configuration file and journal directory there and puts the scratch bin first on
 * PATH, so the script that standIn writes answers as systemctl and records its arguments.
 * readConfig captures what readConfigAction prints through an in-memory stream. The cases cover
 * the exact "admin" check, the status line, text that is not valid configuration, and writing from
 * defaults.
 */
#include "tests/test_dir.h"
#include "control/config_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "control/daemon_config.h"
#include "xmldoc/tamb_xml.h"
#include "tests/file_text.h"

namespace {

namespace fs = std::filesystem;

// A stand-in systemctl first on PATH; the real one is not on these hosts.
class ConfigActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    fs::create_directory(dir / "bin");
    path = (dir / "RelayHarbourd.conf").string();
    ASSERT_EQ(createDargs(&d), 0);
    // confPath and journalDir borrow the buffers of the fixture's strings, which must not be
    // reassigned while d is in use.
    d->confPath = path.c_str();
    journal = (dir / "state").string();
    d->journalDir = journal.c_str();
    const char* old = std::getenv("PATH");
    oldPath = old ? old : "";
    // PATH is put back in TearDown, so later tests find the usual commands again.
    setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    freeDargs(d);
  }
  void standIn(const std::string& body) {
    fs::path p = dir / "bin" / "systemctl";
    // Each run overwrites the args file before the body runs, so it holds only the last call's
    // arguments.
    writeFileText(p, "#!/bin/sh\necho \"$@\" > " + (dir / "args").string() + "\n" + body + "\n");
    // Without the execute bit the shell would not run it from PATH.
    fs::permissions(p, fs::perms::owner_all);
  }
  // Runs ReadConfig and returns what it printed.
  std::string readConfig(const char* user, int* rc) {
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream fills buf and len on fclose, so the string is built only after the stream is
    // closed.
    FILE* out = open_memstream(&buf, &len);
    *rc = readConfigAction(user, d, out, nullptr);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
  }

  TestDir scratch{"configactions"};
  fs::path dir;
  std::string path, oldPath, journal;
  Dargs* d = nullptr;
};

TEST_F(ConfigActionsTest, OnlyAdminMayUseThem) {
  standIn("echo active");
  // Case, a trailing space, a prefix, a longer name and the empty name are all refused, with
  // nothing printed.
  for (const char* user : {"Admin", "admin ", "adm", "administrator", ""}) {
    SCOPED_TRACE(user);
    int rc = 0;
    EXPECT_EQ(readConfig(user, &rc), "");
    EXPECT_EQ(rc, -5035);
    EXPECT_EQ(writeConfigAction(user, d, nullptr), -5035);
  }
  int rc = 0;
  readConfig(nullptr, &rc);
  EXPECT_EQ(rc, -5035);
  // A refused write leaves no file behind.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigActionsTest, StatusLineFromTheStatusCommand) {
  const std::string file = "<?xml version=\"1.0\"?>\n<orvaConfig><backlog>5</backlog></orvaConfig>\n";
  writeFileText(path, file);
  const struct {
    const char* script;
    const char* status;
  } cases[] = {
      {"echo active", "Daemon running\n"},
      {"printf active", "Daemon running\n"},
      {"echo inactive; exit 3", "Daemon not running\n"},
      {"echo activating", "Daemon not running\n"},
      {"echo failed; exit 3", "Daemon not running\n"},
      {"exit 0", "Daemon not running\n"},
      {"exit 4", "Daemon status undetermined\n"},
      {"kill -9 $$", "Daemon status undetermined\n"},
      // Nothing of ours to read on stdin: it is /dev/null.
      {"test -c /dev/stdin && ! read line && echo active", "Daemon running\n"},
  };
  // Our stdin holds a line the command must not see.
  int fds[2];
  // Buffered stdin lets the last case show that the command reads an empty character device, not
  // this inherited pipe.
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "line\n", 5), 5);
  close(fds[1]);
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    standIn(c.script);
    int rc = -1;
    EXPECT_EQ(readConfig("admin", &rc), std::string(c.status) + "+" + file + "\n");
    EXPECT_EQ(rc, 0);
  }
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  // Only the last case's arguments remain here.
  EXPECT_EQ(readFileText(dir / "args"), "is-active orvadaemon\n");
  // The read also loads the file's settings into the record.
  EXPECT_EQ(d->backlog, 5);

  fs::remove(dir / "bin" / "systemctl");  // not installed at all
  int rc = -1;
  EXPECT_EQ(readConfig("admin", &rc), "Daemon status undetermined\n+" + file + "\n");
}

TEST_F(ConfigActionsTest, InvalidConfigText) {
  standIn("echo active");
  int rc = -1;
  // No file at all.
  EXPECT_EQ(readConfig("admin", &rc), "Daemon running\n+Invalid config\n\n");
  EXPECT_EQ(rc, 0);
  // Parses, but does not begin with "<".
  writeFileText(path, "\n<orvaConfig/>\n");
  EXPECT_EQ(readConfig("admin", &rc), "Daemon running\n+Invalid config\n\n");
  EXPECT_EQ(rc, 0);
  // Does not parse: printed as invalid, and the read's code is the result.
  writeFileText(path, "<orvaConfig>");
  EXPECT_EQ(readConfig("admin", &rc), "Daemon running\n+Invalid config\n\n");
  // The failing parse's code comes back after the output is printed.
  EXPECT_EQ(rc, -6008);
}

TEST_F(ConfigActionsTest, WriteConfigFromScratch) {
  // With no file, the record holds defaults, so backlog is 2000.
  ASSERT_EQ(readDaemonConfig(d), 0);
  ASSERT_EQ(writeConfigAction("admin", d, nullptr), 0);
  std::string out = readFileText(path);
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orvaConfig>\n  <backlog>2000</backlog>", 0), 0u)
      << out;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file cannot be created: the code comes back, nothing is claimed.
  fs::remove(path);
  // A directory in the file's place makes creating the file fail.
  fs::create_directory(path);
  d->conf->path = path;
  EXPECT_EQ(writeConfigAction("admin", d, nullptr), -6013);
}

}  // namespace

#include "control/daemon_config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "xmldoc/tamb_xml.h"
#include "tests/file_text.h"

namespace {

namespace fs = std::filesystem;

void setText(char** slot, const char* v) {
  std::free(*slot);
  *slot = v ? strdup(v) : nullptr;
}

// A setting given on the command line, as the option parser stores it.
void give(Dargs* d, int32_t Dargs::*m, int32_t v) {
  d->*m = v;
  markSettingGiven(d, &(d->*m));
}
void give(Dargs* d, char* Dargs::*m, const char* v) {
  setText(&(d->*m), v);
  markSettingGiven(d, &(d->*m));
}

const char* kFromScratch =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<orvaConfig>\n"
    "  <backlog>2000</backlog>\n"
    "  <logLevel>0</logLevel>\n"
    "  <logMax>0</logMax>\n"
    "  <logQLen>500</logQLen>\n"
    "  <ioMin>2</ioMin>\n"
    "  <ioMax>30</ioMax>\n"
    "  <workMin>2</workMin>\n"
    "  <workMax>30</workMax>\n"
    "  <workDir>/etc/orvantide/</workDir>\n"
    "  <daemonPort>16700</daemonPort>\n"
    "  <proxyIP>RIRUZO</proxyIP>\n"
    "  <proxyPort>RIRUZO</proxyPort>\n"
    "  <proxyPass>RIRUZO</proxyPass>\n"
    "  <proxyUser>RIRUZO</proxyUser>\n"
    "</orvaConfig>\n";

class DaemonConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "daemonconf-XXXXXX";  // in the test's working directory
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = fs::absolute(tmpl);
    path = (dir / "RelayHarbourd.conf").string();
    journal = (dir / "state").string();
    d = fresh();
  }
  void TearDown() override {
    freeDargs(d);
    fs::remove_all(dir);
  }
  Dargs* fresh() {
    Dargs* r = nullptr;
    EXPECT_EQ(createDargs(&r), 0);
    if (r) r->confPath = path.c_str();
    if (r) r->journalDir = journal.c_str();
    return r;
  }
  fs::path dir;
  std::string path, journal;
  Dargs* d = nullptr;
};

TEST_F(DaemonConfigTest, MissingOrEmptyFileKeepsDefaultsAndWriteCreatesAllFourteen) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty file" : "no file");
    fs::remove(path);
    if (empty) writeFileText(path, "");
    freeDargs(d);
    d = fresh();
    ASSERT_EQ(readDaemonConfig(d), 0);
    EXPECT_EQ(d->backlog, 2000);
    EXPECT_STREQ(d->daemonPort, "16700");
    EXPECT_STREQ(d->controlPort, "16699");
    EXPECT_EQ(d->proxyPass, nullptr);
    ASSERT_EQ(writeDaemonConfig(d), 0);
    EXPECT_EQ(readFileText(path), kFromScratch);
  }
  // A file that WriteConfig creates holds the proxy password: owner only.
  fs::remove(path);
  freeDargs(d);
  d = fresh();
  ASSERT_EQ(readDaemonConfig(d), 0);
  ASSERT_EQ(writeDaemonConfig(d), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(DaemonConfigTest, EveryFieldRoundTrips) {
  give(d, &Dargs::backlog, -1);  // written as 4294967295, read back as -1
  give(d, &Dargs::logLevel, 65535);
  give(d, &Dargs::logMax, 123456);
  give(d, &Dargs::logQLen, 7);
  give(d, &Dargs::ioMin, 3);
  give(d, &Dargs::ioMax, 40);
  give(d, &Dargs::workMin, 4);
  give(d, &Dargs::workMax, 50);
  give(d, &Dargs::daemonPort, "17000");
  give(d, &Dargs::proxyIP, "10.1.2.3");
  give(d, &Dargs::proxyPort, "3128");
  give(d, &Dargs::proxyUser, "proxy user");
  give(d, &Dargs::proxyPass, "p&w<d]]>\"'");
  ASSERT_EQ(writeDaemonConfig(d), 0);
  EXPECT_NE(readFileText(path).find("<backlog>4294967295</backlog>"), std::string::npos);
  EXPECT_NE(readFileText(path).find("<proxyPass>p&amp;w&lt;d]]&gt;\"'</proxyPass>"), std::string::npos);

  Dargs* r = fresh();
  ASSERT_EQ(readDaemonConfig(r), 0);
  EXPECT_EQ(r->backlog, -1);
  EXPECT_EQ(r->logLevel, 65535);
  EXPECT_EQ(r->logMax, 123456);
  EXPECT_EQ(r->logQLen, 7);
  EXPECT_EQ(r->ioMin, 3);
  EXPECT_EQ(r->ioMax, 40);
  EXPECT_EQ(r->workMin, 4);
  EXPECT_EQ(r->workMax, 50);
  EXPECT_STREQ(r->daemonPort, "17000");
  EXPECT_STREQ(r->proxyIP, "10.1.2.3");
  EXPECT_STREQ(r->proxyPort, "3128");
  EXPECT_STREQ(r->proxyUser, "proxy user");
  EXPECT_STREQ(r->proxyPass, "p&w<d]]>\"'");
  // Rewriting what was read changes nothing.
  std::string before = readFileText(path);
  ASSERT_EQ(writeDaemonConfig(r), 0);
  EXPECT_EQ(readFileText(path), before);
  freeDargs(r);
}

TEST_F(DaemonConfigTest, ValuesThatAreNotApplied) {
  writeFileText(path,
       "<?xml version=\"1.0\"?>\n<orvaConfig><logLevel>70000</logLevel><backlog>12abc</backlog>"
       "<ioMax></ioMax><ioMin>-3</ioMin><daemonPort>RIRUZO</daemonPort><proxyUser>RIRUZO</proxyUser>"
       "<proxyIP>RIRUZOsomething</proxyIP><proxyPort>8080</proxyPort><workDir>/elsewhere/</workDir>"
       "</orvaConfig>\n");
  setText(&d->proxyIP, "1.1.1.1");
  setText(&d->proxyUser, "old");
  ASSERT_EQ(readDaemonConfig(d), 0);
  EXPECT_EQ(d->logLevel, 4464);  // low 16 bits
  EXPECT_EQ(d->backlog, 2000);
  EXPECT_EQ(d->ioMax, 30);
  EXPECT_EQ(d->ioMin, -3);
  EXPECT_STREQ(d->daemonPort, "16700");  // placeholder keeps the value
  EXPECT_EQ(d->proxyUser, nullptr);      // placeholder makes it absent
  EXPECT_EQ(d->proxyIP, nullptr);
  EXPECT_EQ(d->proxyPass, nullptr);  // missing: absent
  EXPECT_STREQ(d->proxyPort, "8080");
  EXPECT_STREQ(d->workDir, "/etc/orvantide/");  // never read

  // logLevel from the file only while the record's is 0.
  Dargs* r = fresh();
  r->logLevel = 8;
  ASSERT_EQ(readDaemonConfig(r), 0);
  EXPECT_EQ(r->logLevel, 8);
  freeDargs(r);

  ASSERT_EQ(writeDaemonConfig(d), 0);
  std::string out = readFileText(path);
  EXPECT_NE(out.find("<proxyUser>RIRUZO</proxyUser>"), std::string::npos) << out;
  EXPECT_NE(out.find("<workDir>/etc/orvantide/</workDir>"), std::string::npos) << out;
  EXPECT_NE(out.find("<backlog>2000</backlog>"), std::string::npos) << out;
}

TEST_F(DaemonConfigTest, RewriteKeepsPlacesAndOtherElements) {
  writeFileText(path,
       "<?xml version=\"1.0\"?>\n"
       "<orvaConfig>\n"
       "  <encryptMode>1</encryptMode>\n"
       "  <net><daemonPort>17001</daemonPort></net>\n"
       "  <daemonPort>17002</daemonPort>\n"
       "  <!-- kept -->\n"
       "</orvaConfig>\n");
  ASSERT_EQ(readDaemonConfig(d), 0);
  EXPECT_STREQ(d->daemonPort, "17001");  // first in document order
  give(d, &Dargs::daemonPort, "18000");
  ASSERT_EQ(writeDaemonConfig(d), 0);
  std::string out = readFileText(path);
  EXPECT_NE(out.find("<encryptMode>1</encryptMode>\n  <net><daemonPort>18000</daemonPort></net>\n"
                     "  <daemonPort>17002</daemonPort>\n  <!-- kept -->"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<proxyUser>RIRUZO</proxyUser></orvaConfig>"), std::string::npos) << out;
}

TEST_F(DaemonConfigTest, UnreadableFileIsAnError) {
  const struct {
    const char* text;
    int rc;
  } cases[] = {{"<orvaConfig><backlog>1</backlog>", -6008},
               {"not xml at all", -6008},
               {"\n<?xml version=\"1.0\"?><orvaConfig/>", -6008}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFileText(path, c.text);
    EXPECT_EQ(readDaemonConfig(d), c.rc);
    EXPECT_EQ(d->conf->doc, nullptr);
  }
  fs::remove(path);
  fs::create_directory(path);  // cannot be opened for writing
  EXPECT_EQ(readDaemonConfig(d), -6013);
}

// The settings must not vanish silently: a write that fails says so.
TEST_F(DaemonConfigTest, WriteFailuresAreReturned) {
  std::string missing = (dir / "missing-dir" / "x.conf").string();
  d->confPath = missing.c_str();
  d->conf->path.clear();
  EXPECT_EQ(writeDaemonConfig(d), -6013);
  d->conf->path = "/dev/full";  // not a regular file: refused before any wait
  EXPECT_EQ(writeDaemonConfig(d), -6013);
}

// A write that fails part way (a full disk; here a file size limit) leaves
// the old file whole, and no temporary file beside it.
TEST_F(DaemonConfigTest, FailedWriteLeavesTheOldFile) {
  const std::string old = "<orvaConfig><backlog>7</backlog></orvaConfig>\n";
  writeFileText(path, old);
  ASSERT_EQ(readDaemonConfig(d), 0);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = writeDaemonConfig(d);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(rc, -6009);
  EXPECT_EQ(readFileText(path), old);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
}

// Two administrators change settings at the same time: both runs read the
// file at start-up, then write one after the other. The second write keeps
// the first one's change: only what its own command line gave is applied
// over the file as it is then. A setting given equal to what this run read
// still counts as given.
TEST_F(DaemonConfigTest, ConcurrentWritersKeepEachOthersChanges) {
  const std::string base =
      "<?xml version=\"1.0\"?>\n<orvaConfig><backlog>100</backlog><logQLen>321</logQLen>"
      "<proxyUser>pu</proxyUser><proxyPass>pw</proxyPass></orvaConfig>\n";
  using Give = void (*)(Dargs*);
  struct Case {
    const char* what;
    Give first, second;
    const char* backlog;
    const char* proxyUser;
    const char* proxyPass;
  };
  const Case cases[] = {
      {"different settings", [](Dargs* x) { give(x, &Dargs::backlog, 5); },
       [](Dargs* x) { give(x, &Dargs::proxyUser, "qq"); }, "5", "qq", "pw"},
      {"a password and a number", [](Dargs* x) { give(x, &Dargs::proxyPass, "new-pw"); },
       [](Dargs* x) { give(x, &Dargs::logQLen, 7); }, "100", "pu", "new-pw"},
      {"the second gives nothing", [](Dargs* x) { give(x, &Dargs::proxyUser, "qq"); }, [](Dargs*) {}, "100",
       "qq", "pw"},
      {"the same setting: the last one wins, even given as it was read",
       [](Dargs* x) { give(x, &Dargs::backlog, 5); }, [](Dargs* x) { give(x, &Dargs::backlog, 100); }, "100",
       "pu", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFileText(path, base);
    Dargs* a = fresh();
    Dargs* b = fresh();
    ASSERT_EQ(readDaemonConfig(a), 0);
    ASSERT_EQ(readDaemonConfig(b), 0);
    c.first(a);
    c.second(b);
    EXPECT_EQ(writeDaemonConfig(a), 0);
    EXPECT_EQ(writeDaemonConfig(b), 0);
    const std::string out = readFileText(path);
    EXPECT_NE(out.find(std::string("<backlog>") + c.backlog + "</backlog>"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("<proxyUser>") + c.proxyUser + "</proxyUser>"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("<proxyPass>") + c.proxyPass + "</proxyPass>"), std::string::npos) << out;
    EXPECT_NE(out.find("<logQLen>"), std::string::npos) << out;
    // The second record now holds what it wrote.
    EXPECT_EQ(std::to_string(b->backlog), c.backlog);
    EXPECT_STREQ(b->proxyUser, c.proxyUser);
    freeDargs(a);
    freeDargs(b);
  }
}

// The file another process made unreadable after start-up is not
// overwritten with what this run read then.
TEST_F(DaemonConfigTest, FileUnreadableAtWriteIsLeftAlone) {
  writeFileText(path, "<orvaConfig><backlog>1</backlog></orvaConfig>");
  ASSERT_EQ(readDaemonConfig(d), 0);
  writeFileText(path, "<orvaConfig><backlog>");
  give(d, &Dargs::backlog, 2);
  EXPECT_EQ(writeDaemonConfig(d), -6008);
  EXPECT_EQ(readFileText(path), "<orvaConfig><backlog>");
}

// Emptiness is judged under the lock: a file emptied and refilled by another
// holder while we waited is read with its new text, not taken for missing.
TEST_F(DaemonConfigTest, EmptinessIsJudgedUnderTheLock) {
  writeFileText(path, "");
  fs::path ready = dir / "ready";
  std::string cmd = "flock -x '" + path + "' sh -c 'touch " + ready.string() +
                    "; sleep 0.3; printf \"<orvaConfig><backlog>9</backlog></orvaConfig>\" > " + path + "' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(readDaemonConfig(d), 0);
  EXPECT_EQ(d->backlog, 9);
}

// Another process holds the file's lock and copies the file before it lets
// go: the copy must still show the old text, so our write waited.
TEST_F(DaemonConfigTest, WriteWaitsForAnotherProcessHoldingTheLock) {
  writeFileText(path, "<orvaConfig><backlog>1</backlog></orvaConfig>");
  ASSERT_EQ(readDaemonConfig(d), 0);
  fs::path ready = dir / "ready", seen = dir / "seen";
  std::string cmd = "flock -x '" + path + "' sh -c 'touch " + ready.string() + "; sleep 0.5; cat " + path +
                    " > " + seen.string() + "' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  give(d, &Dargs::backlog, 2);
  ASSERT_EQ(writeDaemonConfig(d), 0);
  EXPECT_EQ(readFileText(seen), "<orvaConfig><backlog>1</backlog></orvaConfig>");
  EXPECT_NE(readFileText(path).find("<backlog>2</backlog>"), std::string::npos);
}

}  // namespace

namespace {

// A dry run merges and checks as the write does and says whether the file
// would change, but leaves everything on disk as it was: the same bytes, the
// same inode and time, nothing beside it, no journal directory.
TEST_F(DaemonConfigTest, DryRunWritesNothingAndSaysWhetherAWriteWouldChangeTheFile) {
  const std::string old = "<orvaConfig><backlog>7</backlog><proxyUser>relay</proxyUser></orvaConfig>\n";
  writeFileText(path, old);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_EQ(readDaemonConfig(d), 0);
  give(d, &Dargs::logLevel, 3);

  ConfigWrite w;
  w.dryRun = true;
  ASSERT_EQ(writeDaemonConfig(d, &w), 0);
  EXPECT_TRUE(w.changed);
  EXPECT_FALSE(w.written);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(readFileText(path), old);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u) << "nothing beside the file, no journal directory";

  // The write then does what the dry run said; once done, the same options
  // change nothing more.
  ConfigWrite real;
  ASSERT_EQ(writeDaemonConfig(d, &real), 0);
  EXPECT_TRUE(real.changed);
  EXPECT_TRUE(real.written);
  const std::string written = readFileText(path);
  EXPECT_NE(written.find("<logLevel>3</logLevel>"), std::string::npos);
  EXPECT_NE(written.find("<proxyUser>relay</proxyUser>"), std::string::npos);
  ConfigWrite again;
  again.dryRun = true;
  ASSERT_EQ(writeDaemonConfig(d, &again), 0);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(readFileText(path), written);
}

TEST_F(DaemonConfigTest, DryRunCreatesNoMissingFile) {
  ASSERT_EQ(readDaemonConfig(d), 0);
  ConfigWrite w;
  w.dryRun = true;
  ASSERT_EQ(writeDaemonConfig(d, &w), 0);
  EXPECT_TRUE(w.changed);
  EXPECT_FALSE(w.written);
  EXPECT_FALSE(fs::exists(path));
  // An unreadable file is refused as the write refuses it.
  writeFileText(path, "<orvaConfig><backlog>");
  EXPECT_EQ(writeDaemonConfig(d, &w), -6008);
  EXPECT_EQ(readFileText(path), "<orvaConfig><backlog>");
}

// Settings as the file holds them, the way a start-up read takes them.
TEST_F(DaemonConfigTest, FileSettingsAsAStartUpReadTakesThem) {
  writeFileText(path,
                "<orvaConfig><backlog>12abc</backlog><logLevel>70000</logLevel><logMax>4294967295</logMax>"
                "<daemonPort>16800</daemonPort><proxyUser>RIRUZO</proxyUser><proxyIP></proxyIP>"
                "<proxyPass>s3cret</proxyPass></orvaConfig>\n");
  ASSERT_EQ(readDaemonConfig(d), 0);
  struct Case {
    int field;
    bool secret;
    bool present;
    uint32_t number;
    const char* text;
  };
  const Case cases[] = {
      {CONF_BACKLOG, false, false, 0, ""},            // not a clean number
      {CONF_LOG_LEVEL, false, true, 4464, ""},        // its low 16 bits
      {CONF_LOG_MAX, false, true, 4294967295u, ""},
      {CONF_IO_MAX, false, false, 0, ""},             // missing
      {CONF_DAEMON_PORT, false, true, 0, "16800"},
      {CONF_PROXY_USER, false, false, 0, ""},         // the placeholder
      {CONF_PROXY_IP, false, false, 0, ""},           // empty
      {CONF_PROXY_PASS, true, true, 0, ""},           // present, never copied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    FileSetting f;
    ASSERT_EQ(fileSetting(d, c.field, c.secret, &f), 0);
    EXPECT_EQ(f.present, c.present);
    EXPECT_EQ(f.number, c.number);
    EXPECT_EQ(f.text, c.text);
  }
}

}  // namespace

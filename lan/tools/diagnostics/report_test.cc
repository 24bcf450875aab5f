#include "lan/tools/diagnostics/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace sitediag {
namespace {

TEST(NameEndsWith, FirstOccurrenceMustEndTheName) {
  struct Case { const char* name; const char* suffix; bool want; };
  const Case cases[] = {{"control.log", "log", true},   {"control.log.1", "log", false},
                        {"logger.log", "log", false},   {"a.pid", "pid", true},
                        {"b.pid.old", "pid", false},    {"pid", "pid", true},
                        {"kra.conf", "conf", true},     {"conf.d.conf", "conf", false},
                        {"lo", "log", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameEndsWith(c.name, c.suffix), c.want);
  }
}

TEST(CopyFile, CopiesEveryByteAndReportsFailures) {
  TestDir dir("copyfile");
  std::string data("a\xff\x00\nb\x00\xff", 7);
  data += std::string(70000, '\xff');
  writeFileText(dir / "src", data);
  File report(fopen((dir / "report").c_str(), "w"));
  copyFile((dir / "src").c_str(), (dir / "dest").c_str(), report.get());
  copyFile((dir / "missing").c_str(), (dir / "dest2").c_str(), report.get());
  copyFile((dir / "src").c_str(), (dir / "no/such/dir").c_str(), report.get());
  report.reset();
  EXPECT_EQ(readFileText(dir / "dest"), data);
  EXPECT_FALSE(pathExists((dir / "dest2").c_str()));
  EXPECT_EQ(readFileText(dir / "report"), "failure to open " + (dir / "missing").string() + ", continuing...\n" +
                                       "failure to open " + (dir / "no/such/dir").string() + ", continuing...\n");
}

TEST(CopyFile, ATransformSeesTheWholeTextAndWritesItsOwn) {
  TestDir dir("copytransform");
  std::string data = "ProxyPass=secret\n" + std::string(70000, 'x');  // past one read
  writeFileText(dir / "src", data);
  File report(fopen((dir / "report").c_str(), "w"));
  copyFile((dir / "src").c_str(), (dir / "dest").c_str(), report.get(),
           [](const std::string& text) { return std::to_string(text.size()) + ":" + text.substr(0, 9); });
  report.reset();
  EXPECT_EQ(readFileText(dir / "dest"), std::to_string(data.size()) + ":ProxyPass");
  EXPECT_EQ(readFileText(dir / "report"), "");
}

TEST(CreateFresh, NeverWritesThroughAPlantedLink) {
  TestDir dir("fresh");
  writeFileText(dir / "victim", "keep");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "report.txt").c_str()), 0);
  ASSERT_EQ(link((dir / "victim").c_str(), (dir / "hard.txt").c_str()), 0);
  for (const char* name : {"report.txt", "hard.txt"}) {
    int fd = createFresh(dir / name);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFileText(dir / name), "new");
  }
  EXPECT_EQ(readFileText(dir / "victim"), "keep");
}

TEST(CreateFresh, ModeIsForRootAloneWhateverTheUmask) {
  TestDir dir("modes");
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    mode_t old = umask(mask);
    Fd fd(createFresh(dir / "f"));
    umask(old);
    ASSERT_TRUE(fd);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(OpenRegular, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TestDir dir("regular");
  writeFileText(dir / "plain", "text");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  EXPECT_TRUE(openRegular((dir / "plain").c_str()));
  for (std::string path : {std::string(dir / "fifo"), std::string(dir / "sub"), std::string("/dev/null"),
                           std::string(dir / "missing")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(openRegular(path.c_str()));
  }
  // A copy from a FIFO with no writer is the step's usual error, not a hang.
  File report(fopen((dir / "report").c_str(), "w"));
  copyFile((dir / "fifo").c_str(), (dir / "copy").c_str(), report.get());
  makeMarker((dir / "marker").c_str(), report.get());
  report.reset();
  EXPECT_EQ(readFileText(dir / "report"), "failure to open " + std::string(dir / "fifo") + ", continuing...\n");
  EXPECT_FALSE(pathExists((dir / "copy").c_str()));
  EXPECT_EQ(readFileText(dir / "marker"), "");
}

TEST(EntryType, UnknownTypesAreLookedUpWithoutFollowingLinks) {
  TestDir dir("types");
  writeFileText(dir / "plain", "text");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
  struct Case { const char* name; unsigned char reported, want; };
  const Case cases[] = {{"plain", DT_UNKNOWN, DT_REG}, {"sub", DT_UNKNOWN, DT_DIR},
                        {"link", DT_UNKNOWN, DT_LNK}, {"missing", DT_UNKNOWN, DT_UNKNOWN},
                        {"plain", DT_FIFO, DT_FIFO}};  // a reported type is taken as it is
  const std::string root = std::filesystem::path(dir / "plain").parent_path().string();
  Dir d(opendir(root.c_str()));
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dirent e{};
    snprintf(e.d_name, sizeof e.d_name, "%s", c.name);
    e.d_type = c.reported;
    EXPECT_EQ(entryType(root, &e), c.want);
    EXPECT_EQ(entryTypeAt(dirfd(d.get()), &e), c.want);
  }
}

}  // namespace
}  // namespace sitediag

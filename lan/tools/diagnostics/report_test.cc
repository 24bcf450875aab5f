#include "lan/tools/diagnostics/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/test_dir.h"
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

}  // namespace
}  // namespace sitediag

/*
 * Checks of the report helpers that gather files into a report directory, each against real files
 * in a TestDir read back byte for byte. Copies go whole, through a transform, or as a tail from a
 * line start with a note of the bytes cut; a copy that would be masked and cut is withheld
 * instead, and cut or withheld copies are recorded in the StepResult of an enclosing StepScope.
 * New report files replace links rather than write through them, sources must be regular files,
 * and directory entry types are looked up only when the entry does not report them.
 */
#include "lan/tools/diagnostics/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/test_dir.h"
#include "lan/tools/diagnostics/step_result.h"
#include "tests/file_text.h"

namespace sitediag {
namespace {

TEST(NameEndsWith, FirstOccurrenceMustEndTheName) {
  struct Case { const char* name; const char* suffix; bool want; };
  // A suffix counts only where its first occurrence ends the name: "control.log.1", "logger.log"
  // and "conf.d.conf" fail because the suffix first appears earlier.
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
  // The length is given explicitly because the literal holds NUL bytes; the 70000 further bytes
  // make the copy take more than one read.
  std::string data("a\xff\x00\nb\x00\xff", 7);
  data += std::string(70000, '\xff');
  writeFileText(dir / "src", data);
  File report(fopen((dir / "report").c_str(), "w"));
  copyFile((dir / "src").c_str(), (dir / "dest").c_str(), report.get());
  // A missing source leaves no destination and writes one failure line naming the source.
  copyFile((dir / "missing").c_str(), (dir / "dest2").c_str(), report.get());
  // A destination that cannot be created writes the same kind of failure line, naming the
  // destination.
  copyFile((dir / "src").c_str(), (dir / "no/such/dir").c_str(), report.get());
  // Closing the report flushes its lines to disk before they are read back.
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
  // The transform gets the whole text, as its byte count shows, and its return value is the only
  // thing written to the copy.
  copyFile((dir / "src").c_str(), (dir / "dest").c_str(), report.get(),
           [](const std::string& text) { return std::to_string(text.size()) + ":" + text.substr(0, 9); });
  report.reset();
  EXPECT_EQ(readFileText(dir / "dest"), std::to_string(data.size()) + ":ProxyPass");
  EXPECT_EQ(readFileText(dir / "report"), "");
}

// The note copyTail appends after cutting that many bytes from the front.
std::string cutLine(uint64_t cut) { return kCopyCutLead + std::to_string(cut) + kCopyCutRest; }

TEST(CopyTail, KeepsTheTailFromALineStartAndSaysWhatWasCut) {
  struct Case { const char* name; std::string src; uint64_t limit; std::string want; uint64_t cut; };
  // The window is the last limit bytes; if the byte before it is not a newline, the bytes through
  // the window's first newline are dropped too, unless that newline ends the window or there is
  // none. E.g. "0123\n5678\nab" with limit 8 starts its window at the newline after "0123", so 5
  // bytes are cut; a newline is added before the note when the kept text lacks one.
  const Case cases[] = {
      {"empty", "", 8, "", 0},
      {"at the limit", "1234567\n", 8, "1234567\n", 0},
      {"whole without a newline", "12345", 8, "12345", 0},
      {"part line dropped", "0123\n5678\nab", 8, "5678\nab\n" + cutLine(5), 5},
      {"window starts a line", "abc\nefgh\nijk\n", 9, "efgh\nijk\n" + cutLine(4), 4},
      {"no newline in the window", "abcdefghijkl", 8, "efghijkl\n" + cutLine(4), 4},
      {"only newline ends the window", "abcdefghijk\n", 8, "efghijk\n" + cutLine(4), 4},
      {"binary bytes", std::string("\xff\x00x\n\x00\xff\n\xfe", 8), 5, std::string("\x00\xff\n\xfe", 4) + "\n" +
                                                                         cutLine(4), 4},
  };
  TestDir dir("copytail");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileText(dir / "src", c.src);
    Fd in(open((dir / "src").c_str(), O_RDONLY));
    Fd out(open((dir / "dest").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    TailCopy r = copyTail(in.get(), out.get(), c.limit);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.cut, c.cut);
    EXPECT_EQ(readFileText(dir / "dest"), c.want);
  }
}

// The copy streams through one buffer: a tail of 48 MiB never sits in memory.
TEST(CopyTail, MemoryStaysFlatOnALargeFile) {
  TestDir dir("copytail-large");
  // 64 MiB with 48 MiB kept: 16 MiB must be cut.
  const uint64_t size = 64ull << 20, limit = 48ull << 20;
  {
    Fd f(open((dir / "src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    // ftruncate makes a file of zero bytes without writing them; "end\n" as its last four bytes
    // gives the window its only newline, at its end, so exactly size - limit bytes are cut.
    ASSERT_EQ(ftruncate(f.get(), static_cast<off_t>(size) - 4), 0);
    ASSERT_EQ(pwrite(f.get(), "end\n", 4, static_cast<off_t>(size) - 4), 4);
  }
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  Fd in(open((dir / "src").c_str(), O_RDONLY));
  Fd out(open((dir / "dest").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  TailCopy r = copyTail(in.get(), out.get(), limit);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.cut, size - limit);
  // ru_maxrss is in KiB on Linux: the peak may grow by less than 8 MiB while 48 MiB are copied.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 8 * 1024);  // KiB
  struct stat st;
  ASSERT_EQ(stat((dir / "dest").c_str(), &st), 0);
  // The copy is the kept bytes plus the note, nothing else.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), limit + cutLine(size - limit).size());
  // Reads back the last bytes of the copy, room for "end\n", a note and 8 spare, and looks for the
  // note directly after the file's last line.
  std::string tail(4 + cutLine(0).size() + 8, '\0');
  Fd back(open((dir / "dest").c_str(), O_RDONLY));
  ssize_t n = pread(back.get(), tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size()));
  ASSERT_GT(n, 0);
  EXPECT_NE(tail.find("end\n" + cutLine(size - limit)), std::string::npos);
}

TEST(CopyFile, ACutCopyIsRecordedAndAMaskedOneIsWithheldNotCut) {
  TestDir dir("copycut");
  writeFileText(dir / "big.log", "old line\nnew line\n");
  writeFileText(dir / "small.log", "ok\n");
  // The password spans any cut a tail could make.
  const std::string conf = "<orvaConfig><proxyPass>" + std::string(40, 's') + "</proxyPass></orvaConfig>\n";
  writeFileText(dir / "RelayHarbourd.conf", conf);
  writeFileText(dir / "small.conf", "<proxyPass>pw</proxyPass>");
  auto mask = [](const std::string& t) {
    std::string m = t;
    for (size_t at; (at = m.find("pw")) != std::string::npos;) m.replace(at, 2, "**");
    return m;
  };
  StepResult result;
  {
    // The copies made while the scope lives are recorded in result.
    StepScope scope(result);
    File report(fopen((dir / "report").c_str(), "w"));
    // 18 bytes with a limit of 10: the window starts at the newline ending "old line", so the 9
    // bytes of that line are cut.
    copyFile((dir / "big.log").c_str(), (dir / "big.copy").c_str(), report.get(), nullptr, 10);
    copyFile((dir / "small.log").c_str(), (dir / "small.copy").c_str(), report.get(), nullptr, 10);
    copyFile((dir / "RelayHarbourd.conf").c_str(), (dir / "conf.copy").c_str(), report.get(), mask, 30);
    copyFile((dir / "small.conf").c_str(), (dir / "small.conf.copy").c_str(), report.get(), mask, 30);
  }
  EXPECT_EQ(readFileText(dir / "big.copy"), "new line\n" + cutLine(9));
  EXPECT_EQ(readFileText(dir / "small.copy"), "ok\n");
  // The masked file over its limit is replaced by the withheld note, not cut.
  EXPECT_EQ(readFileText(dir / "conf.copy"), kCopyWithheld);
  EXPECT_EQ(readFileText(dir / "small.conf.copy"), "<proxyPass>**</proxyPass>");
  // Only the cut copy and the withheld one are recorded, in order, by copy name; the withheld one
  // counts the whole file as cut, and the step's outcome stays Done.
  ASSERT_EQ(result.cutFiles.size(), 2u);
  EXPECT_EQ(result.cutFiles[0].file, "big.copy");
  EXPECT_EQ(result.cutFiles[0].cutBytes, 9u);
  EXPECT_EQ(result.cutFiles[1].file, "conf.copy");
  EXPECT_EQ(result.cutFiles[1].cutBytes, conf.size());
  EXPECT_EQ(result.outcome, Outcome::Done);
}

TEST(CreateFresh, NeverWritesThroughAPlantedLink) {
  TestDir dir("fresh");
  writeFileText(dir / "victim", "keep");
  // A symbolic link and a hard link both reach victim; createFresh must put a new regular file
  // under each name and leave victim holding "keep".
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
  // 0600 is expected under every mask, including 0277, which would clear the owner's write bit
  // from a plain create.
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    mode_t old = umask(mask);
    Fd fd(createFresh(dir / "f"));
    // The umask is restored at once, so later creates in the process see the old one.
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
  EXPECT_TRUE(openRegularStream((dir / "plain").c_str()));
  // A FIFO, a directory, a device and a missing path are refused; a plain open of a FIFO with no
  // writer would block.
  for (std::string path : {std::string(dir / "fifo"), std::string(dir / "sub"), std::string("/dev/null"),
                           std::string(dir / "missing")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(openRegularStream(path.c_str()));
  }
  // A copy from a FIFO with no writer is the step's usual error, not a hang.
  File report(fopen((dir / "report").c_str(), "w"));
  copyFile((dir / "fifo").c_str(), (dir / "copy").c_str(), report.get());
  // The marker is written after the failed copy; the report must then hold only the FIFO's failure
  // line, and the marker is empty.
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
  // The directory the test files live in, used both by path and through the open directory's
  // descriptor.
  const std::string root = std::filesystem::path(dir / "plain").parent_path().string();
  Dir d(opendir(root.c_str()));
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dirent e{};
    // A made-up entry with the case's name and reported type, resolved by path and relative to the
    // directory's descriptor; the link resolves to DT_LNK, not to its directory, and a missing
    // name stays DT_UNKNOWN.
    snprintf(e.d_name, sizeof e.d_name, "%s", c.name);
    e.d_type = c.reported;
    EXPECT_EQ(entryType(root, &e), c.want);
    EXPECT_EQ(entryTypeAt(dirfd(d.get()), &e), c.want);
  }
}

}  // namespace
}  // namespace sitediag

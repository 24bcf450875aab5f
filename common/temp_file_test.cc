/*
 * Tests TempFile in a fresh TestDir per case, judging by the sorted directory listing and the file
 * contents. The cases are commit and discard, a symlink planted at the requested name, an unnamed
 * file linked later, and a forked child. That child's SIGTERM handler calls removeTempFilesNow and
 * exits with the count.
 */
#include "common/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "tests/file_text.h"
#include "tests/test_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempFile, CommitReplacesTheTargetAndEveryOtherWayRemovesTheCopy) {
  TestDir dir{"tempfile"};
  const std::string target = (dir / "f").string();
  writeFileText(target, "old");
  {
    TempFile t;
    ASSERT_EQ(t.create(target), 0);
    // The name is the target plus a dot and six characters, so it is 7 longer.
    EXPECT_EQ(t.path().size(), target.size() + 7);
    EXPECT_EQ(t.path().compare(0, target.size() + 1, target + "."), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(t.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(writeAll(t.fd(), "gone", 4), 0);
  }
  // Leaving the block destroyed t without a commit, so its copy is gone and the target still reads
  // old.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
  EXPECT_EQ(readFileText(target), "old");

  TempFile t;
  ASSERT_EQ(t.create(target), 0);
  ASSERT_EQ(writeAll(t.fd(), "new", 3), 0);
  ASSERT_EQ(t.commit(target.c_str()), 0);
  EXPECT_FALSE(t.named());
  // The descriptor now holds the target.
  UniqueFd held = t.releaseFd();
  ASSERT_TRUE(held);
  t.discard();
  EXPECT_EQ(readFileText(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});

  // A failed commit keeps the copy for discard().
  fs::create_directory(dir / "d");
  ASSERT_EQ(t.create(target), 0);
  // Renaming a file over a directory fails, so t keeps its name and discard removes it, leaving
  // only d and f.
  EXPECT_NE(t.commit((dir / "d").c_str()), 0);
  EXPECT_TRUE(t.named());
  t.discard();
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"d", "f"}));
}

TEST(TempFile, ANamePlantedBeforeIsNeverWrittenThrough) {
  TestDir dir{"tempfile"};
  writeFileText(dir / "victim", "kept");
  const std::string name = (dir / "f.new").string();
  fs::create_symlink(dir / "victim", name);
  TempFile t;
  // createNamed finds the symlink at the name, returns EEXIST and opens nothing, so victim keeps
  // its text.
  EXPECT_EQ(t.createNamed(name), EEXIST);
  EXPECT_FALSE(t.isOpen());
  EXPECT_EQ(removeTempFilesNow(), 0);  // a refused name is not ours to remove
  EXPECT_TRUE(fs::is_symlink(name));
  EXPECT_EQ(readFileText(dir / "victim"), "kept");
}

TEST(TempFile, AnUnnamedFileAppearsOnlyWhenLinked) {
  TestDir dir{"tempfile"};
  const std::string target = (dir / "f").string();
  TempFile t;
  const int err = t.createUnnamed(dir.path());
  // Skips where createUnnamed reports that unnamed files cannot be made or linked here.
  if (err != 0) GTEST_SKIP() << "no unnamed files here: " << err;
  ASSERT_EQ(writeAll(t.fd(), "text", 4), 0);
  EXPECT_TRUE(entries(dir.path()).empty());
  EXPECT_EQ(t.commit(target.c_str()), EINVAL);  // nothing to rename yet
  writeFileText(dir / "taken", "");
  EXPECT_EQ(t.link((dir / "taken").string()), EEXIST);
  ASSERT_EQ(t.link((dir / "f.new").string()), 0);
  ASSERT_EQ(t.commit(target.c_str()), 0);
  EXPECT_EQ(readFileText(target), "text");
  // f.new was renamed onto f, so only f and taken remain.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"f", "taken"}));
}

// What an owner's handler does: the copies go, the committed file stays.
TEST(TempFile, AnInterruptHandlerRemovesTheLiveCopiesOnly) {
  TestDir dir{"tempfile"};
  const std::string target = (dir / "f").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction sa {};
    // The handler exits with the number of files removed; _exit is async-signal-safe where exit is
    // not.
    sa.sa_handler = [](int) { _exit(removeTempFilesNow()); };
    ::sigaction(SIGTERM, &sa, nullptr);
    TempFile done, a, b;
    if (done.create(target) != 0 || done.commit(target.c_str()) != 0) _exit(100);
    if (a.create(target) != 0 || b.create((dir / "g").string()) != 0) _exit(101);
    ::raise(SIGTERM);
    _exit(102);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // a and b are the two live copies, and done's name was deregistered at commit, so the count is 2
  // and only f remains.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

}  // namespace

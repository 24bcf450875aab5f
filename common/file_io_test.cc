/*
 * Exercises each file_io helper against real files, a pipe, a FIFO and a symbolic link inside a
 * TestDir, checking both the bytes produced and the errno values returned on refusal.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>

#include "tests/test_dir.h"
#include "tests/file_text.h"

namespace {

namespace fs = std::filesystem;

TEST(FileIoTest, WholeWritesAndReads) {
  TestDir dir{"fileio"};
  const std::string path = (dir / "f").string();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string big(300000, 'x');
  ASSERT_EQ(writeAll(fd.get(), big.data(), big.size()), 0);
  // Overwrites bytes 1 and 2 of the 300000 x's; pwrite leaves the descriptor's offset at the end,
  // and readAllAt ignores that offset anyway.
  ASSERT_EQ(writeAllAt(fd.get(), "ab", 2, 1), 0);
  std::string back = "kept:";
  ASSERT_EQ(readAllAt(fd.get(), 0, &back), 0);
  // readAllAt appends, so the "kept:" prefix stays ahead of one x, then ab, then the remaining
  // 299997 x's.
  EXPECT_EQ(back, "kept:x" + std::string("ab") + big.substr(3));
  EXPECT_EQ(writeAll(-1, "a", 1), EBADF);
  // A limit stops the read once more than it is held, not at the limit itself.
  std::string head;
  ASSERT_EQ(readAllAt(fd.get(), 0, &head, 10), 0);
  // The first pread can return up to 8192 bytes, far more than 10, so the loop stops after one
  // chunk.
  EXPECT_GT(head.size(), 10u);
  EXPECT_LT(head.size(), big.size());
}

TEST(FileIoTest, ReadFullReadsAllOrSaysTheEndCameFirst) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd in(p[0]), out(p[1]);
  ASSERT_EQ(writeAll(out.get(), "abc", 3), 0);
  ASSERT_EQ(writeAll(out.get(), "def", 3), 0);
  char buf[6];
  ASSERT_EQ(readFull(in.get(), buf, 4), 0);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  out.reset();
  // Only "ef" remains once the writer is closed, so asking for 4 bytes reaches end of file first.
  EXPECT_EQ(readFull(in.get(), buf, 4), ENODATA);
  // A zero length skips the loop and never touches the pipe.
  EXPECT_EQ(readFull(in.get(), buf, 0), 0);
  EXPECT_EQ(readFull(-1, buf, 1), EBADF);
}

TEST(FileIoTest, OpenRegularRefusesTheRest) {
  TestDir dir{"fileio"};
  writeFileText(dir / "file", "text");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  const struct {
    const char* name;
    int flags;
    int err;
  } cases[] = {
      {"file", O_RDONLY, 0},          {"link", O_RDONLY, 0},        {"link", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"fifo", O_RDONLY, EINVAL},     // without blocking on the absent writer
      {"missing", O_RDONLY, ENOENT},  {".", O_RDONLY, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd;
    // The FIFO opens at once because O_NONBLOCK is added, and then it fails the regular-file
    // check, as the directory "." does.
    EXPECT_EQ(openRegular((dir / c.name).c_str(), c.flags, 0, &fd), c.err);
    EXPECT_EQ(static_cast<bool>(fd), c.err == 0);
    if (fd) {
      // A descriptor that is handed out must be blocking again.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
}

TEST(FileIoTest, ReplaceFile) {
  TestDir dir{"fileio"};
  const fs::path path = dir / "f";
  writeFileText(path, "old");
  ASSERT_EQ(replaceFile(path.c_str(), "new\n", 4, 0640), 0);
  EXPECT_EQ(readFileText(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // fchmod is not masked by the umask, so exactly 0640 shows.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A link at the name is replaced, not followed.
  writeFileText(dir / "target", "kept");
  fs::remove(path);
  fs::create_symlink(dir / "target", path);
  ASSERT_EQ(replaceFile(path.c_str(), "x", 1, 0600), 0);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readFileText(dir / "target"), "kept");
  // The rename fails onto a directory: the step is named, nothing is left.
  fs::create_directory(dir / "d");
  ReplaceStep step = ReplaceStep::None;
  // Create and fchmod succeed beside d; renaming a regular file over a directory is the step that
  // fails.
  EXPECT_NE(replaceFile((dir / "d").c_str(), "x", 1, 0600, &step), 0);
  EXPECT_EQ(step, ReplaceStep::Rename);
  // The missing parent directory makes the TempFile create fail first.
  EXPECT_EQ(replaceFile((dir / "no" / "f").c_str(), "x", 1, 0600, &step), ENOENT);
  EXPECT_EQ(step, ReplaceStep::Create);
  const auto entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_EQ(entries, 3);  // f, target, d and nothing beside them
}

}  // namespace

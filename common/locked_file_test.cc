#include "common/locked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "common/test_dir.h"
#include "tests/file_text.h"

namespace {

namespace fs = std::filesystem;

size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LockedFile, ReplaceKeepsModeAndLinkAndLeavesNothingBehind) {
  TestDir dir;
  const std::string target = dir.path() + "/real.conf", link = dir.path() + "/link.conf";
  writeFileText(target, "old text");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("real.conf", link.c_str()), 0);

  LockedFile f;
  ASSERT_EQ(f.open(link, O_RDWR | O_CREAT, 0666, LOCK_EX), 0);
  EXPECT_FALSE(f.created());
  ASSERT_EQ(f.replace("new text", 8), 0);
  ASSERT_EQ(f.close(), 0);

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFileText(target), "new text");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(entries(dir.path()), 2u);  // no temporary file left
}

TEST(LockedFile, FileCreatedByTheOpenIsWrittenOwnerOnly) {
  TestDir dir;
  const std::string path = dir.path() + "/new.conf";
  mode_t old = ::umask(0);
  LockedFile f;
  int rc = f.open(path, O_RDWR | O_CREAT, 0666, LOCK_EX);
  ::umask(old);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(f.created());
  ASSERT_EQ(f.replace("x", 1), 0);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(LockedFile, SpecialFilesAreRefusedWithoutWaiting) {
  TestDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* path;
    int flags;
  };
  const Case cases[] = {{fifo.c_str(), O_RDONLY}, {fifo.c_str(), O_RDWR | O_CREAT}, {"/dev/null", O_RDONLY},
                        {dir.path().c_str(), O_RDONLY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LockedFile f;
    int rc = f.open(c.path, c.flags, 0600, LOCK_EX);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(f.isOpen());
    EXPECT_FALSE(f.lockFailed());
  }
  LockedFile missing;
  EXPECT_EQ(missing.open(dir.path() + "/none", O_RDONLY, 0, LOCK_EX), ENOENT);
  EXPECT_FALSE(fs::exists(dir.path() + "/none"));
}

// A holder that waited on the old file while it was replaced ends up with
// the new one: it never reads text that is no longer the file's.
TEST(LockedFile, WaiterFollowsTheReplacement) {
  TestDir dir;
  const std::string path = dir.path() + "/shared.conf";
  writeFileText(path, "first");
  LockedFile writer;
  ASSERT_EQ(writer.open(path, O_RDWR, 0, LOCK_EX), 0);

  std::atomic<bool> locked{false};
  std::string seen;
  std::thread reader([&] {
    LockedFile r;
    if (r.open(path, O_RDONLY, 0, LOCK_SH) != 0) return;
    locked = true;
    char buf[32] = {};
    ssize_t n = ::pread(r.fd(), buf, sizeof buf - 1, 0);
    if (n > 0) seen.assign(buf, static_cast<size_t>(n));
  });
  usleep(100 * 1000);
  EXPECT_FALSE(locked.load());  // waits for the writer
  ASSERT_EQ(writer.replace("second", 6), 0);
  ASSERT_EQ(writer.close(), 0);
  reader.join();
  EXPECT_EQ(seen, "second");
}

TEST(LockedFile, FailedReplaceLeavesTheOldFile) {
  TestDir dir;
  const std::string path = dir.path() + "/kept.conf";
  writeFileText(path, "old text that must survive");
  LockedFile f;
  ASSERT_EQ(f.open(path, O_RDWR, 0, LOCK_EX), 0);

  // A file size limit makes the write fail part way, as a full disk would.
  std::string big(64 * 1024, 'x');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int rc = f.replace(big.data(), big.size());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(rc, EFBIG);
  EXPECT_EQ(readFileText(path), "old text that must survive");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileLock, ReleasesOnEveryPath) {
  TestDir dir;
  const std::string path = dir.path() + "/log";
  writeFileText(path, "");
  UniqueFd a(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  UniqueFd b(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  {
    FileLock l;
    ASSERT_EQ(l.take(a.get(), LOCK_EX), 0);
    EXPECT_NE(::flock(b.get(), LOCK_EX | LOCK_NB), 0);
  }
  EXPECT_EQ(::flock(b.get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace

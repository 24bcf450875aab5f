/*
 * Tests RunLock::take against a lock held by a forked child, against files and directories planted
 * in the lock's place, and checks the pid text the holder leaves in the lock file. Holder's two
 * pipes order the processes: the parent goes on only once the child reports the lock taken, and
 * the child keeps it until the parent closes its end of the second pipe.
 */
#include "lan/tools/diagnostics/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/test_dir.h"
#include "lan/tools/diagnostics/manifest.h"
#include "tests/file_text.h"

namespace sitediag {
namespace {

// Holds the lock at path in a child process until its pipe is closed.
struct Holder {
  pid_t pid = -1;
  int release = -1;
  explicit Holder(const std::string& path) {
    int ready[2], hold[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(hold), 0);
    pid = fork();
    if (pid == 0) {
      // Without closing its copy of hold[1] the child's read on hold[0] would never see end of
      // file, and let_go's waitpid would hang.
      close(ready[0]);
      close(hold[1]);
      RunLock lock;
      char c = lock.take(path, 0, nullptr) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(hold[0], &c, 1);
      // _exit ends the child without running the exit handlers and destructors it inherited from
      // the test process.
      _exit(0);
    }
    // With ready[1] closed here, a child that dies before writing makes the read below return 0
    // instead of blocking.
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    release = hold[1];
  }
  // Closing the pipe lets the child's read return, so it exits and its flock goes; release set to
  // -1 makes the destructor's call after an explicit one do nothing.
  void let_go() {
    if (release < 0) return;
    close(release);
    release = -1;
    waitpid(pid, nullptr, 0);
  }
  ~Holder() { let_go(); }
};

TEST(RunLock, ASecondRunIsRefusedWithTheRunningPid) {
  TestDir dir("lock");
  std::string path = dir / "sitediag.lock";
  Holder first(path);
  RunLock second;
  pid_t told = -1;
  double start = monotonicSeconds();
  // take polls until the 0.3 s deadline and then refuses; the callback fires once, with the pid
  // read from the lock file.
  EXPECT_EQ(second.take(path, 0.3, [&told](pid_t p) { told = p; }), EWOULDBLOCK);
  EXPECT_GE(monotonicSeconds() - start, 0.3);  // it waited before refusing
  EXPECT_EQ(second.holder(), first.pid);
  EXPECT_EQ(told, first.pid);
  EXPECT_EQ(readFileText(path), std::to_string(first.pid) + "\n");
}

TEST(RunLock, TheWaitEndsWhenTheFirstRunEnds) {
  TestDir dir("lock");
  std::string path = dir / "sitediag.lock";
  Holder first(path);
  RunLock second;
  // The holder lets go while the second one waits.
  std::thread([&first] {
    usleep(300 * 1000);
    first.let_go();
  }).detach();
  EXPECT_EQ(second.take(path, 5, nullptr), 0);
  EXPECT_EQ(second.holder(), getpid());
  EXPECT_EQ(readFileText(path), std::to_string(getpid()) + "\n");
}

TEST(RunLock, PlantedFilesAreRefusedBeforeAnyLockIsTried) {
  TestDir dir("lock");
  struct Case { const char* name; int want; };
  // Each is refused by its own check before any flock: the symlink by O_NOFOLLOW, the FIFO as not
  // regular, the foreign files by owner, the hard link by its link count of two.
  const Case cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"foreign", EPERM}, {"foreign-held", EPERM},
                        {"hardlink", EPERM}};
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"foreign", "foreign-held"}) {
    writeFileText(dir / name, "4242\n");  // a pid of the planter's choosing
    ASSERT_EQ(chown((dir / name).c_str(), 65534, 65534), 0);
  }
  writeFileText(dir / "mine", "");
  ASSERT_EQ(link((dir / "mine").c_str(), (dir / "hardlink").c_str()), 0);
  // Its planter holds a lock on it, as if a run were going on.
  int held = open((dir / "foreign-held").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLock lock;
    bool waited = false;
    EXPECT_EQ(lock.take(dir / c.name, 0.2, [&waited](pid_t) { waited = true; }), c.want);
    EXPECT_EQ(lock.holder(), 0);  // never a pid read from someone else's file
    EXPECT_FALSE(waited);
  }
  close(held);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));  // nothing made through the link
  EXPECT_EQ(readFileText(dir / "foreign"), "4242\n");        // nothing written into another's file
  EXPECT_EQ(readFileText(dir / "mine"), "");
}

TEST(RunLock, TheDirectoryIsMadePrivateOrMustBeSafe) {
  TestDir dir("lockdir");
  // Missing: made for this user alone, whatever the umask.
  mode_t old = umask(0);
  RunLock made;
  EXPECT_EQ(made.take(dir / "new/sitediag.lock", 0, nullptr), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  struct Case { const char* name; mode_t mode; uid_t owner; int want; };
  // The sticky bit lets a world-writable root directory pass; group or world write without it, or
  // another owner, is EPERM, and no lock file is then made.
  const Case cases[] = {{"sticky", 01777, 0, 0},         {"world", 0777, 0, EPERM},
                        {"group", 0770, 0, EPERM},        {"foreign", 0755, 65534, EPERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir((dir / c.name).c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir / c.name).c_str(), c.mode), 0);
    ASSERT_EQ(chown((dir / c.name).c_str(), c.owner, 0), 0);
    RunLock lock;
    EXPECT_EQ(lock.take(dir / c.name / "sitediag.lock", 0, nullptr), c.want);
    EXPECT_EQ(std::filesystem::exists(dir / c.name / "sitediag.lock"), c.want == 0);
  }
  // A link in the directory's place is not followed.
  ASSERT_EQ(symlink((dir / "new").c_str(), (dir / "linked").c_str()), 0);
  RunLock linked;
  EXPECT_EQ(linked.take(dir / "linked/sitediag.lock", 0, nullptr), ENOTDIR);
}

}  // namespace
}  // namespace sitediag

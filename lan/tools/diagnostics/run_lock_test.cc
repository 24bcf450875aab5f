#include "lan/tools/diagnostics/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
      close(ready[0]);
      close(hold[1]);
      RunLock lock;
      char c = lock.take(path, 0, nullptr) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      (void)!read(hold[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    release = hold[1];
  }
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

TEST(RunLock, PlantedFilesAreRefused) {
  TestDir dir("lock");
  struct Case { const char* name; int want; };
  const Case cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"foreign", EPERM}};
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  { int fd = open((dir / "foreign").c_str(), O_CREAT | O_WRONLY, 0644); close(fd); }
  ASSERT_EQ(chown((dir / "foreign").c_str(), 65534, 65534), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLock lock;
    EXPECT_EQ(lock.take(dir / c.name, 0, nullptr), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));  // nothing made through the link
  EXPECT_EQ(readFileText(dir / "foreign"), "");              // nothing written into another's file
}

}  // namespace
}  // namespace sitediag

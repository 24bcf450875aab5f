#include "lan/tools/diagnostics/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/locked_file.h"
#include "lan/tools/diagnostics/clock.h"

namespace sitediag {
namespace {

// The pid written by the run that holds the lock, read through our own
// checked descriptor: never from a file someone else could have written.
pid_t readHolder(int fd) {
  char buf[32] = {};
  if (pread(fd, buf, sizeof buf - 1, 0) <= 0) return 0;
  long pid = strtol(buf, nullptr, 10);
  return pid > 0 && pid < 1L << 22 ? static_cast<pid_t>(pid) : 0;
}

// The lock's directory, opened: made 0700 when missing; refused (EPERM) when
// someone other than root or this user could put a file there.
int openLockDir(const std::string& dir, UniqueFd* out) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  bool ownerOk = st.st_uid == 0 || st.st_uid == geteuid();
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!ownerOk || (othersWrite && !(st.st_mode & S_ISVTX))) return EPERM;
  *out = std::move(fd);
  return 0;
}

// The lock file, created or opened in dirFd without following a link or
// blocking on a FIFO, and kept only when it is a regular file of ours with
// one name.
int openLockFile(int dirFd, const std::string& name, UniqueFd* out) {
  UniqueFd fd(openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_uid != geteuid() || st.st_nlink != 1) return EPERM;
  *out = std::move(fd);
  return 0;
}

}  // namespace

std::string runLockPath() {
  if (geteuid() != 0) return "/tmp/sitediag-" + std::to_string(geteuid()) + ".lock";
  if (access("/run", W_OK) == 0) return "/run/sitediag.lock";
  return std::string(kPrivateLockDir) + "/sitediag.lock";
}

int RunLock::take(const std::string& path, double waitSeconds, const std::function<void(pid_t)>& waiting) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dirFd, fd;
  if (int err = openLockDir(dir, &dirFd); err != 0) return err;
  if (int err = openLockFile(dirFd.get(), name, &fd); err != 0) return err;
  const double deadline = monotonicSeconds() + waitSeconds;
  bool told = false;
  while (flockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return errno;
    holder_ = readHolder(fd.get());
    if (monotonicSeconds() >= deadline) return EWOULDBLOCK;
    if (!told && waiting) {
      waiting(holder_);
      told = true;
    }
    const timespec tick = {0, 100 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  fd_ = std::move(fd);
  holder_ = getpid();
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(holder_));
  // Only for the refusal's text: a run that could not write it still runs.
  if (ftruncate(fd_.get(), 0) == 0) (void)!pwrite(fd_.get(), text, static_cast<size_t>(n), 0);
  return 0;
}

}  // namespace sitediag

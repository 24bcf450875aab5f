#include "lan/tools/diagnostics/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/clock.h"

namespace sitediag {
namespace {

pid_t readHolder(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char buf[32] = {};
  if (!fd || read(fd.get(), buf, sizeof buf - 1) <= 0) return 0;
  long pid = strtol(buf, nullptr, 10);
  return pid > 0 && pid < 1L << 22 ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::string runLockPath() {
  if (geteuid() == 0 && access("/run", W_OK) == 0) return "/run/sitediag.lock";
  return "/tmp/sitediag-" + std::to_string(geteuid()) + ".lock";
}

int RunLock::take(const std::string& path, double waitSeconds, const std::function<void(pid_t)>& waiting) {
  const double deadline = monotonicSeconds() + waitSeconds;
  bool told = false;
  for (;;) {
    int err = file_.open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644, LOCK_EX | LOCK_NB);
    if (err == 0) break;
    if (!file_.lockFailed() || err != EWOULDBLOCK) return err;
    holder_ = readHolder(path);
    if (monotonicSeconds() >= deadline) return EWOULDBLOCK;
    if (!told && waiting) {
      waiting(holder_);
      told = true;
    }
    const timespec tick = {0, 100 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  struct stat st;
  if (fstat(file_.fd(), &st) != 0) return errno;
  // Another user's file in /tmp: neither trust its lock nor write into it.
  if (st.st_uid != geteuid()) {
    (void)file_.close();
    return EPERM;
  }
  holder_ = getpid();
  char text[32];
  int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(holder_));
  // Only for the refusal's text: a run that could not write it still runs.
  if (ftruncate(file_.fd(), 0) == 0) (void)!pwrite(file_.fd(), text, static_cast<size_t>(n), 0);
  return 0;
}

}  // namespace sitediag

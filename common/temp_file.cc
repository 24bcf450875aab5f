/*
 * Creates files beside a target, under a fresh name or with none, and records each name in a fixed
 * table of slots that a signal handler can walk. Each name is registered before the open. forget
 * drops the registration on a failed create or link, on commit and on discard, so the handler
 * leaves such names alone. Slot state moves from free to filling to live through lock-free
 * atomics, so a handler reads only names already copied in.
 */
#include "common/temp_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The names a signal handler removes. A slot is taken, filled, then made
// live, so a handler never reads a name being written.
constexpr int kFree = 0, kFilling = 1, kLive = 2;
struct Slot {
  std::atomic<int> state{kFree};
  char name[PATH_MAX];
};
Slot gSlots[kTempFileSlots];
static_assert(std::atomic<int>::is_always_lock_free, "read in signal handlers");

// Claims the first free slot by compare-exchange, so no two threads fill one slot. Returns -1 when
// the name with its NUL does not fit PATH_MAX or all slots are taken.
int registerName(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTempFileSlots; ++i) {
    int expected = kFree;
    if (!gSlots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(gSlots[i].name, name.c_str(), name.size() + 1);
    gSlots[i].state.store(kLive);
    return i;
  }
  return -1;
}

void unregisterName(int slot) {
  if (slot >= 0) gSlots[slot].state.store(kFree);
}

}  // namespace

uint64_t randomNameBits() {
  static std::atomic<unsigned> counter{0};
  uint64_t r = 0;
  // Uses eight bytes from getrandom without blocking. A short or failed read falls back to mixing
  // the clock, a static counter and the pid.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (++counter * 0x9e3779b97f4a7c15ull) ^ static_cast<uint64_t>(::getpid());
}

namespace {

// An unnamed file can be given a name through /proc/self/fd, or by root
// (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH).
bool unnamedFilesLinkable() { return ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0; }

constexpr int kMaxNames = 100;

}  // namespace

int removeTempFilesNow() {
  const int saved = errno;
  int removed = 0;
  // Only live slots are unlinked, so a name still being copied is skipped. errno is restored
  // because the handler interrupts code that may be reading it.
  for (auto& s : gSlots)
    if (s.state.load() == kLive && ::unlink(s.name) == 0) ++removed;
  errno = saved;
  return removed;
}

int TempFile::create(const std::string& target) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < kMaxNames; ++i) {
    std::string name;
    try {
      name = target + ".XXXXXX";
    } catch (...) {
      return ENOMEM;
    }
    uint64_t r = randomNameBits();
    // Each step takes r modulo 62 as a letter index, then divides r by 62, filling the six X
    // positions. For example, r = 125 gives 'B', then 'C', then 'A' four times.
    for (size_t k = name.size() - 6; k < name.size(); ++k, r /= sizeof kLetters - 1)
      name[k] = kLetters[r % (sizeof kLetters - 1)];
    int err = createNamed(name);
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

int TempFile::createNamed(const std::string& name) {
  discard();
  try {
    path_ = name;
  } catch (...) {
    return ENOMEM;
  }
  slot_ = registerName(path_);
  fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) {
    const int err = errno;
    forget();
    return err;
  }
  named_ = true;
  return 0;
}

int TempFile::createUnnamed(const std::string& dir) {
  discard();
  path_.clear();
  // Without a way to link it later, an unnamed file is of no use.
  if (!unnamedFilesLinkable()) return EOPNOTSUPP;
  fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  return fd_ ? 0 : errno;
}

int TempFile::link(const std::string& name) {
  if (!fd_ || named_) return EINVAL;
  try {
    path_ = name;
  } catch (...) {
    return ENOMEM;
  }
  slot_ = registerName(path_);
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_.get());
  int err = 0;
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    err = errno;
    // When the /proc link reports ENOENT, the descriptor itself is linked with AT_EMPTY_PATH,
    // which needs root.
    if (err == ENOENT)
      err = ::linkat(fd_.get(), "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
  }
  if (err != 0) {
    forget();
    return err;
  }
  named_ = true;
  return 0;
}

int TempFile::commit(const char* target) {
  if (!named_) return EINVAL;
  if (::rename(path_.c_str(), target) != 0) return errno;
  forget();
  return 0;
}

int TempFile::close() { return fd_.reset() == 0 ? 0 : errno; }

void TempFile::discard() {
  if (named_) (void)::unlink(path_.c_str());
  forget();
  fd_.reset();
}

void TempFile::forget() {
  unregisterName(slot_);
  slot_ = -1;
  named_ = false;
}

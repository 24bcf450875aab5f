#include "common/locked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Bounds the start-over when writers keep replacing the file under us.
constexpr int kMaxReopen = 1000;
constexpr int kMaxTempNames = 100;

int writeAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens path without blocking (a FIFO without a writer would otherwise wait
// here) and keeps the descriptor only for a regular file.
int openRegular(const std::string& path, int flags, mode_t mode, UniqueFd* out) {
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

}  // namespace

int flockRetry(int fd, int op) {
  int rc;
  while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  return rc;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    (void)release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

int FileLock::take(int fd, int op) {
  (void)release();
  if (flockRetry(fd, op) != 0) return errno;
  fd_ = fd;
  return 0;
}

int FileLock::release() {
  if (fd_ < 0) return 0;
  int rc = flockRetry(fd_, LOCK_UN) == 0 ? 0 : errno;
  fd_ = -1;
  return rc;
}

int LockedFile::open(const std::string& path, int flags, mode_t mode, int op) {
  (void)close();
  try {
    path_ = path;
  } catch (...) {
    return ENOMEM;
  }
  lockFailed_ = false;
  const bool create = (flags & O_CREAT) != 0;
  const int base = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    UniqueFd fd;
    bool created = false;
    int err = openRegular(path, base, 0, &fd);
    if (err == ENOENT && create) {
      // Created here, or found made by another process in the meantime.
      err = openRegular(path, base | O_CREAT | O_EXCL, mode, &fd);
      created = err == 0;
      if (err == EEXIST) continue;
    }
    if (err != 0) return err;
    if (flockRetry(fd.get(), op) != 0) {
      lockFailed_ = true;
      return errno;
    }
    struct stat held {}, now {};
    if (::fstat(fd.get(), &held) != 0) return errno;
    if (::stat(path.c_str(), &now) != 0) {
      if (errno == ENOENT && create) continue;  // removed while we waited
      return errno;
    }
    if (!sameFile(held, now)) continue;  // replaced while we waited
    fd_ = std::move(fd);
    created_ = created;
    return 0;
  }
  return EAGAIN;
}

int LockedFile::close() {
  if (!fd_) return 0;
  int rc = flockRetry(fd_.get(), LOCK_UN) == 0 ? 0 : errno;
  fd_.reset();
  created_ = false;
  return rc;
}

int LockedFile::replace(const char* data, size_t len) {
  if (!fd_) return EBADF;
  // The target of a symbolic link is replaced; the link stays.
  char target[PATH_MAX];
  if (!::realpath(path_.c_str(), target)) return errno;
  std::string dir, tmp;
  try {
    std::string t = target;
    size_t slash = t.rfind('/');
    dir = slash == 0 ? std::string("/") : t.substr(0, slash);
    tmp.reserve(t.size() + 32);
    tmp = t;
  } catch (...) {
    return ENOMEM;
  }
  struct stat cur {};
  if (::fstat(fd_.get(), &cur) != 0) return errno;
  const mode_t mode = created_ ? 0600 : (cur.st_mode & 07777);

  UniqueFd out;
  const size_t stem = tmp.size();
  for (int i = 0; i < kMaxTempNames && !out; ++i) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".new-%ld-%d", static_cast<long>(::getpid()), i);
    tmp.resize(stem);
    tmp += suffix;
    out.reset(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return errno;
  }
  if (!out) return EEXIST;

  // The new file is locked before it gets the path, so the lock is held
  // without a gap: a waiter on the old file finds it replaced, opens the new
  // one and waits again until this holder lets go.
  int err = flockRetry(out.get(), LOCK_EX) == 0 ? 0 : errno;
  if (err == 0 && !created_ && (cur.st_uid != ::geteuid() || cur.st_gid != ::getegid()) &&
      ::fchown(out.get(), cur.st_uid, cur.st_gid) != 0)
    err = errno;
  if (err == 0 && ::fchmod(out.get(), mode) != 0) err = errno;
  if (err == 0) err = writeAll(out.get(), data, len);
  if (err == 0 && ::fsync(out.get()) != 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    out.reset();
    return err;
  }
  UniqueFd old = std::move(fd_);
  fd_ = std::move(out);
  created_ = false;
  (void)flockRetry(old.get(), LOCK_UN);
  old.reset();
  // The rename is durable once the directory is; a file system that cannot
  // sync a directory has nothing more to offer, and the new text is in place.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
  return 0;
}

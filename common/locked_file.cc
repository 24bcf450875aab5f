#include "common/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>
#include <iterator>
#include <memory>
#include <vector>

#include "common/file_io.h"
#include "common/secret.h"
#include "common/temp_file.h"

namespace {

// Bounds the start-over when writers keep replacing the file under us.
constexpr int kMaxReopen = 1000;
constexpr int kMaxTempNames = 100;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// --- INT, TERM and HUP while a replacement runs -------------------------------
//
// A named copy (a TempFile's) is removed before the signal takes its
// previous course; during an in-place rewrite the signal waits until the
// text is whole. One replacement per process at a time is covered
// (orvaControl makes one).

constexpr int kGuarded[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kIdle = 0, kInPlace = 2;
std::atomic<int> gState{kIdle};
std::atomic<int> gPending{0};
std::atomic<bool> gGuardTaken{false};
struct sigaction gPrevious[std::size(kGuarded)];

void onGuardedSignal(int sig) {
  const int saved = errno;
  const int state = gState.load();
  if (state == kInPlace) {
    gPending.store(sig);
    errno = saved;
    return;
  }
  (void)removeTempFilesNow();
  // The previous disposition takes over; the signal, blocked while this
  // handler runs, is delivered to it as soon as the handler returns.
  for (size_t i = 0; i < std::size(kGuarded); ++i)
    if (kGuarded[i] == sig) (void)::sigaction(sig, &gPrevious[i], nullptr);
  (void)::raise(sig);
  errno = saved;
}

class SignalGuard {
 public:
  SignalGuard() {
    bool expected = false;
    if (!gGuardTaken.compare_exchange_strong(expected, true)) return;
    active_ = true;
    gState = kIdle;
    gPending = 0;
    struct sigaction sa {};
    sa.sa_handler = onGuardedSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kGuarded) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kGuarded); ++i) {
      // An ignored signal does not end the program: nothing to clean up for.
      installed_[i] = ::sigaction(kGuarded[i], nullptr, &gPrevious[i]) == 0 &&
                      gPrevious[i].sa_handler != SIG_IGN && ::sigaction(kGuarded[i], &sa, nullptr) == 0;
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() {
    if (!active_) return;
    gState = kIdle;
    for (size_t i = 0; i < std::size(kGuarded); ++i)
      if (installed_[i]) (void)::sigaction(kGuarded[i], &gPrevious[i], nullptr);
    const int pending = gPending.exchange(0);
    gGuardTaken = false;
    if (pending != 0) (void)::raise(pending);
  }
  void idle() {
    if (active_) gState = kIdle;
  }
  void inPlace() {
    if (active_) gState = kInPlace;
  }

 private:
  bool active_ = false;
  bool installed_[std::size(kGuarded)] = {};
};

// --- The new file ------------------------------------------------------------

// "<target>.new-<pid>-<16 hex digits>": the pid alone repeats in every fresh
// pid namespace (a container's first process), so random bytes follow it.
void copyName(const char* target, std::string* out) {
  const uint64_t r = randomNameBits();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".new-%ld-%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(r));
  *out = target;
  *out += suffix;
}

// Copies of base that writers killed before they could clean up left in dir.
// Called under the target's exclusive lock, so no live writer is making one;
// a copy still flock'ed (a writer of an older generation of the file) is
// left alone all the same.
void removeStaleCopies(const std::string& dir, const std::string& base) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return;
  int listFd = ::fcntl(d.get(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  std::unique_ptr<DIR, Free<closedir>> list(::fdopendir(listFd));
  if (!list) {
    ::close(listFd);
    return;
  }
  std::string prefix;
  try {
    prefix = base + ".new-";
  } catch (...) {
    return;
  }
  while (const dirent* e = ::readdir(list.get())) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    const char next = e->d_name[prefix.size()];
    if (next < '0' || next > '9') continue;
    UniqueFd f(::openat(d.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f) continue;
    struct stat st {}, again {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(d.get(), e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, again))
      (void)::unlinkat(d.get(), e->d_name, 0);
  }
}

// The names of fd's extended attributes, NUL-separated. A file system
// without them has none.
int attributeNames(int fd, std::vector<char>* out) {
  for (;;) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP ? 0 : errno;
    out->resize(static_cast<size_t>(n));
    n = ::flistxattr(fd, out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

int attributeValue(int fd, const char* name, std::vector<char>* out) {
  for (;;) {
    ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
    if (n < 0) return errno;
    out->resize(static_cast<size_t>(n));
    n = ::fgetxattr(fd, name, out->data(), out->size());
    if (n >= 0) {
      out->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

bool listed(const std::vector<char>& names, const char* name) {
  for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1)
    if (std::strcmp(names.data() + at, name) == 0) return true;
  return false;
}

// Gives `to` exactly the extended attributes of `from` (the access ACL is
// one: system.posix_acl_access). What `to` got on its own and `from` lacks
// (an ACL from the directory's default ACL) is removed, except the
// security labels the system sets. 0, or an errno value with the
// attribute's name in failed.
int copyAttributes(int from, int to, char* failed, size_t failedLen) {
  try {
    std::vector<char> names, have, value, theirs;
    int err = attributeNames(from, &names);
    if (err == 0) err = attributeNames(to, &have);
    if (err != 0) return err;
    for (size_t at = 0; at < have.size(); at += std::strlen(have.data() + at) + 1) {
      const char* name = have.data() + at;
      if (listed(names, name) || ::fremovexattr(to, name) == 0 || errno == ENODATA) continue;
      if (std::strncmp(name, "security.", 9) == 0) continue;
      std::snprintf(failed, failedLen, "%s", name);
      return errno;
    }
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
      const char* name = names.data() + at;
      err = attributeValue(from, name, &value);
      if (err == ENODATA) continue;  // removed meanwhile by someone not holding the lock
      if (err == 0 && ::fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
        err = errno;
        // A label the new file already has with this value is not lost.
        if (attributeValue(to, name, &theirs) == 0 && theirs == value) err = 0;
      }
      if (err != 0) {
        std::snprintf(failed, failedLen, "%s", name);
        return err;
      }
    }
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

bool renameRefused(int err) { return err == EACCES || err == EPERM || err == EBUSY; }
// EROFS: a read-only directory with the file mounted writable on it.
bool createRefused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// --- The journal of a rewrite in place ----------------------------------------

constexpr char kJournalMagic[8] = {'o', 'r', 'v', 'J', 'R', 'N', 'L', '1'};

struct JournalHead {
  char magic[8];
  uint64_t dev, ino, pathLen, oldLen, newLen;
};

// FNV-1a over 8-byte words: catches a journal cut short or left with blocks
// of zeros by a crash; nobody but its owner can write it, so no attacker is
// in view.
uint64_t checksum(const char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 1099511628211ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

// "<base>.<16 hex digits>.journal": one per target path; the base name is
// for the person who looks.
std::string journalName(const std::string& target) {
  char hash[32];
  std::snprintf(hash, sizeof hash, ".%016llx.journal",
                static_cast<unsigned long long>(checksum(target.data(), target.size())));
  return target.substr(target.rfind('/') + 1) + hash;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Opens dir if it is a directory of the effective user's alone (not a link,
// no group or other bits): what it holds can be trusted and is seen by
// nobody else. create makes it (0700) when it is missing. 0, or an errno
// value with *untrusted set for a directory that is someone else's.
int openJournalDir(const std::string& dir, bool create, UniqueFd* out, bool* untrusted) {
  *untrusted = false;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd d(::open(dir.c_str(), flags));
  if (!d && errno == ENOENT && create) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // The new entry survives a crash with the journal it will hold.
    UniqueFd parent(::open(parentOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) (void)::fsync(parent.get());
    d.reset(::open(dir.c_str(), flags));
  }
  if (!d) {
    const int err = errno;
    *untrusted = err == ELOOP || err == ENOTDIR;
    return err;
  }
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *untrusted = true;
    return EPERM;
  }
  *out = std::move(d);
  return 0;
}

struct Journal {
  uint64_t dev = 0, ino = 0;
  std::string path, oldText, newText;
  ~Journal() {
    wipeBytes(oldText.data(), oldText.size());
    wipeBytes(newText.data(), newText.size());
  }
};

void appendRaw(std::string* out, const void* p, size_t n) { out->append(static_cast<const char*>(p), n); }

// The journal's bytes: head, path, old text, new text, checksum.
int journalBytes(const struct stat& target, const std::string& path, const std::string& oldText, const char* data,
                 size_t len, std::string* out) {
  try {
    JournalHead h{};
    std::memcpy(h.magic, kJournalMagic, sizeof h.magic);
    h.dev = target.st_dev;
    h.ino = target.st_ino;
    h.pathLen = path.size();
    h.oldLen = oldText.size();
    h.newLen = len;
    out->reserve(sizeof h + path.size() + oldText.size() + len + sizeof(uint64_t));
    appendRaw(out, &h, sizeof h);
    *out += path;
    *out += oldText;
    appendRaw(out, data, len);
    const uint64_t sum = checksum(out->data(), out->size());
    appendRaw(out, &sum, sizeof sum);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// 0 with *j filled; EINVAL for a journal that does not check out (cut short
// by a kill while it was written); another errno value when it cannot be read.
int parseJournal(int fd, Journal* j) {
  std::string b;
  int err = readAllAt(fd, 0, &b);
  if (err != 0) {
    wipeBytes(b.data(), b.size());
    return err;
  }
  JournalHead h{};
  err = EINVAL;
  if (b.size() >= sizeof h + sizeof(uint64_t)) {
    std::memcpy(&h, b.data(), sizeof h);
    const uint64_t body = b.size() - sizeof h - sizeof(uint64_t);
    uint64_t sum = 0;
    std::memcpy(&sum, b.data() + b.size() - sizeof sum, sizeof sum);
    if (std::memcmp(h.magic, kJournalMagic, sizeof h.magic) == 0 && h.pathLen <= body && h.oldLen <= body &&
        h.newLen <= body && h.pathLen + h.oldLen + h.newLen == body && checksum(b.data(), b.size() - sizeof sum) == sum) {
      try {
        const char* p = b.data() + sizeof h;
        j->dev = h.dev;
        j->ino = h.ino;
        j->path.assign(p, h.pathLen);
        j->oldText.assign(p + h.pathLen, h.oldLen);
        j->newText.assign(p + h.pathLen + h.oldLen, h.newLen);
        err = 0;
      } catch (...) {
        err = ENOMEM;
      }
    }
  }
  wipeBytes(b.data(), b.size());
  return err;
}

// What a rewrite in place cut short leaves: no shorter than the shorter
// text, no longer than the longer, and every byte the old or the new text's
// at its offset.
bool partsOfBoth(const std::string& cur, const std::string& oldText, const std::string& newText) {
  const size_t lo = oldText.size(), ln = newText.size();
  if (cur.size() < std::min(lo, ln) || cur.size() > std::max(lo, ln)) return false;
  for (size_t i = 0; i < cur.size(); ++i) {
    if (!((i < lo && cur[i] == oldText[i]) || (i < ln && cur[i] == newText[i]))) return false;
  }
  return true;
}

// Puts text back as the file's whole content, synced.
int putBack(int fd, std::string_view text) {
  int err = writeAllAt(fd, text.data(), text.size(), 0);
  if (err == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  return err;
}

// Copies of the rename path that writers killed before the rename left
// beside path's target: they hold the text, secrets included.
int removeCopiesBeside(const std::string& path) {
  char target[PATH_MAX];
  if (!::realpath(path.c_str(), target)) return errno;
  try {
    const std::string t = target;
    removeStaleCopies(parentOf(t), t.substr(t.rfind('/') + 1));
  } catch (...) {
    return ENOMEM;
  }
  return 0;
}

void removeJournal(int dir, const std::string& name) {
  (void)::unlinkat(dir, name.c_str(), 0);
  (void)::fsync(dir);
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
  report_ = ReplaceReport{};
  recovery_ = RecoveryReport{};
  const bool create = (flags & O_CREAT) != 0;
  const int base = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
  for (int attempt = 0; attempt < kMaxReopen; ++attempt) {
    UniqueFd fd;
    bool created = false;
    int err = openRegular(path.c_str(), base, 0, &fd);
    if (err == ENOENT && create) {
      // Created here, or found made by another process in the meantime.
      err = openRegular(path.c_str(), base | O_CREAT | O_EXCL, mode, &fd);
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
    if (!journalDir_.empty() && (base & O_ACCMODE) == O_RDWR && op == LOCK_EX) {
      err = recover();
      if (err == 0) err = removeCopiesBeside(path_);
      if (err != 0) {
        (void)close();
        return err;
      }
    }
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

int LockedFile::rewriteInPlace(const char* data, size_t len) {
  if (journalDir_.empty()) {
    report_.journalCause = ENOTSUP;
    return ENOTSUP;
  }
  char target[PATH_MAX];
  if (!::realpath(path_.c_str(), target)) return errno;
  struct stat cur {};
  if (::fstat(fd_.get(), &cur) != 0) return errno;
  std::string old, bytes, name;
  UniqueFd dir, journal;
  int err = readAllAt(fd_.get(), 0, &old);
  if (err == 0) err = journalBytes(cur, target, old, data, len, &bytes);
  if (err != 0) {
    wipeBytes(old.data(), old.size());
    return err;
  }
  try {
    name = journalName(target);
  } catch (...) {
    err = ENOMEM;
  }
  // 1. The journal, complete and on disk before the file is touched.
  if (err == 0) err = openJournalDir(journalDir_, true, &dir, &report_.journalUntrusted);
  if (err == 0) {
    journal.reset(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!journal) err = errno;
  }
  if (err == 0) {
    err = writeAllAt(journal.get(), bytes.data(), bytes.size(), 0);
    if (err == 0 && ::fsync(journal.get()) != 0) err = errno;
    if (err == 0 && ::fsync(dir.get()) != 0 && errno != EINVAL) err = errno;
    if (err != 0) (void)::unlinkat(dir.get(), name.c_str(), 0);
  }
  wipeBytes(bytes.data(), bytes.size());
  if (err != 0) {
    report_.journalCause = err;
    wipeBytes(old.data(), old.size());
    return err;
  }
  journal.reset();
  // 2. The new text over the old one.
  err = putBack(fd_.get(), std::string_view(data, len));
  if (err != 0) {
    // The old text fits where it was: its blocks are still the file's. Only
    // once it is back on disk does the journal go; else the next open
    // finishes the job.
    if (putBack(fd_.get(), old) == 0) removeJournal(dir.get(), name);
    wipeBytes(old.data(), old.size());
    return err;
  }
  wipeBytes(old.data(), old.size());
  // 3. Done: the journal goes.
  removeJournal(dir.get(), name);
  created_ = false;
  return 0;
}

int LockedFile::recover() {
  using Outcome = RecoveryReport::Outcome;
  char target[PATH_MAX];
  if (!::realpath(path_.c_str(), target)) return errno;
  std::string name, cur, whole;
  try {
    name = journalName(target);
    whole = journalDir_ + "/" + name;
  } catch (...) {
    return ENOMEM;
  }
  UniqueFd dir;
  bool untrusted = false;
  if (openJournalDir(journalDir_, false, &dir, &untrusted) != 0) {
    // No directory, or none of ours: no journal. One in a directory that is
    // not ours alone cannot be trusted, and the file may be half written:
    // a person has to look.
    struct stat st {};
    if (untrusted && ::lstat(whole.c_str(), &st) == 0) {
      recovery_.outcome = RecoveryReport::Outcome::Failed;
      recovery_.cause = EPERM;
      return EPERM;
    }
    return 0;
  }
  UniqueFd j(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!j) return errno == ENOENT ? 0 : errno;
  struct stat js {}, fs {};
  if (::fstat(j.get(), &js) != 0 || ::fstat(fd_.get(), &fs) != 0) return errno;
  if (!S_ISREG(js.st_mode) || js.st_uid != ::geteuid() || (js.st_mode & 077) != 0 || js.st_nlink != 1) return 0;
  Journal jr;
  int err = parseJournal(j.get(), &jr);
  if (err == EINVAL) {
    // Cut short while it was written: the file was not touched yet.
    removeJournal(dir.get(), name);
    recovery_.outcome = Outcome::Cleared;
    return 0;
  }
  if (err != 0) return err;
  if (jr.path != target) return 0;  // another file's (the names' hashes met)
  if (jr.dev != static_cast<uint64_t>(fs.st_dev) || jr.ino != static_cast<uint64_t>(fs.st_ino)) {
    removeJournal(dir.get(), name);
    recovery_.outcome = Outcome::Stale;
    return 0;
  }
  // Read only until it is longer than the longer text: that says "not ours".
  err = readAllAt(fd_.get(), 0, &cur, std::max(jr.oldText.size(), jr.newText.size()));
  if (err != 0) return err;
  Outcome outcome = Outcome::Stale;
  if (cur == jr.oldText || cur == jr.newText) {
    outcome = Outcome::Cleared;
  } else if (partsOfBoth(cur, jr.oldText, jr.newText)) {
    err = putBack(fd_.get(), jr.oldText);
    if (err != 0) {
      recovery_.outcome = Outcome::Failed;
      recovery_.cause = err;
      wipeBytes(cur.data(), cur.size());
      return err;
    }
    outcome = Outcome::RolledBack;
  }
  wipeBytes(cur.data(), cur.size());
  removeJournal(dir.get(), name);
  recovery_.outcome = outcome;
  return 0;
}

int LockedFile::replace(const char* data, size_t len) {
  report_ = ReplaceReport{};
  if (!fd_) return EBADF;
  // The target of a symbolic link is replaced; the link stays.
  char target[PATH_MAX];
  if (!::realpath(path_.c_str(), target)) return errno;
  std::string dir, base, name;
  try {
    std::string t = target;
    size_t slash = t.rfind('/');
    dir = slash == 0 ? std::string("/") : t.substr(0, slash);
    base = t.substr(slash + 1);
    name.reserve(t.size() + 64);
  } catch (...) {
    return ENOMEM;
  }
  struct stat cur {};
  if (::fstat(fd_.get(), &cur) != 0) return errno;
  const mode_t mode = created_ ? 0600 : (cur.st_mode & 07777);

  SignalGuard guard;
  removeStaleCopies(dir, base);

  using Step = ReplaceReport::Step;
  TempFile out;
  auto inPlace = [&](Step step, int cause) {
    out.discard();
    report_.inPlace = true;
    report_.step = step;
    report_.cause = cause;
    guard.inPlace();
    int err = rewriteInPlace(data, len);
    guard.idle();
    return err;
  };

  bool unnamed = false;
  if (int e = out.createUnnamed(dir); e == 0) {
    unnamed = true;
  } else if (createRefused(e)) {
    return inPlace(Step::Create, e);
  }
  // Otherwise the file system has no unnamed files: a named copy.
  for (int i = 0; i < kMaxTempNames && !out.isOpen(); ++i) {
    copyName(target, &name);
    const int e = out.createNamed(name);
    if (e == 0) continue;
    if (createRefused(e)) return inPlace(Step::Create, e);
    if (e != EEXIST) return e;
  }
  if (!out.isOpen()) return EEXIST;

  // The new file is locked before it gets the path, so the lock is held
  // without a gap: a waiter on the old file finds it replaced, opens the new
  // one and waits again until this holder lets go.
  int err = flockRetry(out.fd(), LOCK_EX) == 0 ? 0 : errno;
  // Owner and group always from the old file: a setgid directory would give
  // the new one its own group.
  if (err == 0 && ::fchown(out.fd(), cur.st_uid, cur.st_gid) != 0) {
    err = errno;
    if (err == EPERM || err == EINVAL) return inPlace(Step::Owner, err);
  }
  if (err == 0) {
    int e = copyAttributes(fd_.get(), out.fd(), report_.attribute, sizeof report_.attribute);
    if (e != 0) return inPlace(Step::Attribute, e);
  }
  // After the owner (fchown clears set-id bits) and the ACL (which the mode's
  // group bits then leave as it was).
  if (err == 0 && ::fchmod(out.fd(), mode) != 0) err = errno;
  if (err == 0) err = writeAllAt(out.fd(), data, len, 0);
  if (err == 0 && ::fsync(out.fd()) != 0) err = errno;
  for (int i = 0; err == 0 && unnamed && !out.named(); ++i) {
    copyName(target, &name);
    err = out.link(name);
    if (err == 0) break;
    if (createRefused(err)) return inPlace(Step::Create, err);
    if (err == EEXIST && i + 1 < kMaxTempNames) err = 0;
  }
  if (err == 0) {
    err = out.commit(target);
    if (err != 0 && renameRefused(err)) return inPlace(Step::Rename, err);
  }
  if (err != 0) {
    out.discard();
    return err;
  }
  guard.idle();
  UniqueFd old = std::move(fd_);
  fd_ = out.releaseFd();
  created_ = false;
  (void)flockRetry(old.get(), LOCK_UN);
  old.reset();
  // The rename is durable once the directory is; a file system that cannot
  // sync a directory has nothing more to offer, and the new text is in place.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
  return 0;
}

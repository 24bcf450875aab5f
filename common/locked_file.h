// Files shared with other processes (the configuration file, the password
// file, the log): open, flock (retried on EINTR), unlock and close on every
// path, and the atomic replacement of a locked file. libc only.
#pragma once

#include <sys/file.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/unique_handle.h"

// flock(fd, op), repeated while a signal interrupts it. 0 or -1 with errno.
int flockRetry(int fd, int op);

// A flock held on a descriptor owned elsewhere (the log keeps its file open
// for the whole run and locks it per record).
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock() { (void)release(); }
  // Waits for the lock (LOCK_SH or LOCK_EX). 0 or an errno value.
  int take(int fd, int op);
  // Drops the lock; 0 when there was none. 0 or an errno value.
  int release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How the last LockedFile::replace went. The file is normally replaced by a
// new one renamed over it; when that is impossible, or would lose what the
// old file carries (owner, group, ACL, extended attributes), it is rewritten
// in place instead, and this says why.
struct ReplaceReport {
  enum class Step : unsigned char {
    None,
    Create,     // no new file can be made in the directory
    Owner,      // the new file cannot get the old one's owner and group
    Attribute,  // an extended attribute (ACLs are some) cannot be copied
    Rename,     // the new file cannot be renamed over the old one
  };
  bool inPlace = false;
  Step step = Step::None;
  int cause = 0;           // errno value of the step
  char attribute[256] = "";  // the attribute's name for Step::Attribute
};

// An open file with a flock held on it, released and closed by the
// destructor. Only regular files are accepted: the path is opened without
// blocking and checked with fstat before anything waits on it, so a FIFO or
// a device placed there fails at once (EINVAL) instead of hanging the run.
// After the lock is granted the path must still name the locked file: a
// writer that replaced it while this one waited makes the open start over,
// so every holder sees the current file.
class LockedFile {
 public:
  LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile() { (void)close(); }

  // flags: O_RDONLY or O_RDWR, optionally O_CREAT (mode before the umask).
  // op: LOCK_SH or LOCK_EX. 0 or an errno value (EINVAL: not a regular file);
  // lockFailed() then tells a refused lock from a failed open.
  int open(const std::string& path, int flags, mode_t mode, int op);
  bool lockFailed() const { return lockFailed_; }
  // Unlocks and closes. 0, or the errno value of a failed unlock.
  int close();

  int fd() const { return fd_.get(); }
  bool isOpen() const { return static_cast<bool>(fd_); }
  // The open created the file (it was missing).
  bool created() const { return created_; }

  // Replaces the file's whole content with len bytes. Needs LOCK_EX and a
  // descriptor open for writing. 0 or an errno value.
  //
  // Normally atomically: the text goes to a new file beside the path's
  // target (a symbolic link is kept and its target replaced), which gets the
  // current file's owner, group, mode (0600 when this open created it) and
  // every extended attribute, ACLs included; it is locked, synced, renamed
  // over the target, and the directory is synced. This object then holds
  // the new file, still locked. The new file has no name until it is
  // complete (O_TMPFILE, linked just before the rename) where the file
  // system allows it; otherwise its name holds the pid and random bytes, so
  // no earlier run can hold it. Copies that dead writers left beside the
  // target are removed first (this needs the lock: no live writer has one).
  // INT, TERM and HUP remove a named copy before the program ends; the
  // handlers are this call's only, and the previous ones come back.
  //
  // In place, when the new file cannot be made (EACCES, EPERM: a directory
  // the caller may not write), cannot keep the owner, group or an extended
  // attribute, or cannot be renamed (EACCES, EPERM, EBUSY: a file mounted on
  // its own, as containers do): the text is written over the old one, the
  // file cut to its length and synced, all under the lock; INT, TERM and HUP
  // wait until that is done. A failed write puts the old text back.
  // lastReplace() says which way it went and why.
  //
  // On failure the old file is left as it was, still held, and nothing is
  // left beside it.
  int replace(const char* data, size_t len);
  // The last replace since open(); it outlives close().
  const ReplaceReport& lastReplace() const { return report_; }

 private:
  int rewriteInPlace(const char* data, size_t len);

  UniqueFd fd_;
  std::string path_;
  bool created_ = false;
  bool lockFailed_ = false;
  ReplaceReport report_;
};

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

  // Replaces the file's whole content with len bytes, atomically: the text
  // goes to a new file beside the path's target (a symbolic link is kept and
  // its target replaced), created exclusively and without following links,
  // with the current file's owner and mode (0600 when this open created it);
  // it is locked, synced, renamed over the target, and the directory is
  // synced. This object then holds the new file, still locked. On failure
  // the new file is removed and the old one is left as it was, still held.
  // Needs LOCK_EX. 0 or an errno value.
  int replace(const char* data, size_t len);

 private:
  UniqueFd fd_;
  std::string path_;
  bool created_ = false;
  bool lockFailed_ = false;
};

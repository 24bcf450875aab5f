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
  // The rewrite in place was refused because its journal could not be
  // written (errno value; ENOTSUP: no journal directory was given), or
  // because the journal directory is not one this user alone may enter.
  int journalCause = 0;
  bool journalUntrusted = false;
};

// What LockedFile::open found of a rewrite in place that a writer did not
// finish (it was killed, or the machine stopped).
struct RecoveryReport {
  enum class Outcome : unsigned char {
    None,        // no journal
    Cleared,     // the file held the old or the new text whole: journal removed
    RolledBack,  // the file held parts of both: the old text was put back
    Stale,       // the file was replaced or rewritten since: left alone, journal removed
    Failed,      // the old text could not be put back: open failed, journal kept
  };
  Outcome outcome = Outcome::None;
  int cause = 0;  // errno value for Failed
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

  // Where the journal of a rewrite in place lives (see replace); empty: no
  // rewrite in place and no recovery. Set before open.
  void setJournalDir(const std::string& dir) { journalDir_ = dir; }

  // flags: O_RDONLY or O_RDWR, optionally O_CREAT (mode before the umask).
  // op: LOCK_SH or LOCK_EX. 0 or an errno value (EINVAL: not a regular file);
  // lockFailed() then tells a refused lock from a failed open.
  //
  // Opened O_RDWR with LOCK_EX and a journal directory, the file is first
  // recovered from a rewrite in place that its writer did not finish, before
  // the caller can read it: under the lock, so that writer is gone. A
  // journal that does not check out is removed (its writer never touched
  // the file). One that does, for this path and this file (device, inode):
  // a file that holds the old or the new text whole is left so; one whose
  // length and every byte fit the old or the new text at their offsets is a
  // rewrite cut short, and gets the old text back, synced, before the
  // journal goes (a kill meanwhile leaves such a file again); anything else
  // was written since by someone who knew nothing of the journal and is left
  // alone. Copies that dead writers left beside the file are removed too.
  // lastRecovery() says what was done. When the old text cannot be put back
  // the open fails with that errno value, the journal stays, and the file is
  // never handed out half written; so too (EPERM) when a journal of this
  // file lies in a journal directory that is not the user's alone.
  int open(const std::string& path, int flags, mode_t mode, int op);
  const RecoveryReport& lastRecovery() const { return recovery_; }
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
  // In place, when the new file cannot be made (EACCES, EPERM, EROFS: a
  // directory the caller may not write), cannot keep the owner, group or an
  // extended attribute, or cannot be renamed (EACCES, EPERM, EBUSY: a file
  // mounted on its own, as containers do): the text is written over the old
  // one, under the lock, through a journal, so that a kill at any instant
  // leaves the old text, the new one, or parts of both that the next open
  // puts back to the old text:
  //   1. the journal, "<journal dir>/<name>.<hash of the path>.journal",
  //      created O_EXCL with mode 0600, gets the target's path, device and
  //      inode, the old text, the new text and a checksum of all that; it is
  //      synced, and so is its directory;
  //   2. the new text is written over the old, the file cut to its length
  //      and synced;
  //   3. the journal is removed.
  // A kill in 1 leaves the file untouched (the journal may not check out);
  // in 2, a file whose every byte is the old or the new text's at its
  // offset, which the journal identifies; in 3, the new text. A failed write
  // in 2 (a full disk) puts the old text back, into the blocks it had, and
  // then removes the journal. The journal is made, read and removed only
  // under the file's exclusive lock, so writers and readers that take it
  // keep their order and lose no update; a reader that knows nothing of the
  // journal (the daemon) can still meet a half-written file between a kill
  // and the next open here, which no rewrite in place can rule out. Without a usable
  // journal directory the rewrite in place is refused (the old text stays),
  // as it could not be undone after a kill: ReplaceReport::journalCause.
  // INT, TERM and HUP wait until the rewrite is done.
  // lastReplace() says which way it went and why.
  //
  // The journal directory is the caller's (setJournalDir): one that is
  // writable when the file's own directory is not, and that survives a
  // reboot (the configuration's is /var/lib/orvantide). It holds the file's
  // text, secrets included, so it must be this user's alone: a directory
  // (not a link) owned by the effective user, without group or other bits;
  // it is created so (0700) when missing, and any other is refused.
  //
  // On failure the old file is left as it was, still held, and nothing is
  // left beside it.
  int replace(const char* data, size_t len);
  // The last replace since open(); it outlives close().
  const ReplaceReport& lastReplace() const { return report_; }

 private:
  int rewriteInPlace(const char* data, size_t len);
  int recover();

  UniqueFd fd_;
  std::string journalDir_;
  RecoveryReport recovery_;
  std::string path_;
  bool created_ = false;
  bool lockFailed_ = false;
  ReplaceReport report_;
};

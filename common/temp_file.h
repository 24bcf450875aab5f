// A new file that is to replace another by a rename: the one way every
// program here writes a file whole before anyone may see it. libc and the
// C++ library only.
//
// Contract:
// - It is made beside its target, in the same directory (a rename does not
//   cross file systems), exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600),
//   so nothing planted under its name is written through; or, where the
//   file system allows it, without a name (O_TMPFILE) until link() gives it
//   one when it is complete.
// - Until commit(), destroying it (or discard()) removes the name and closes
//   the descriptor: no failure path leaves a copy behind.
// - While it has a name, the name is registered for interrupts: a signal
//   handler calls removeTempFilesNow() (async-signal-safe) to remove every
//   such copy before the program ends. The handlers stay with the owner,
//   which knows what else an interrupt must do (wait for a rewrite in place,
//   stop a child, say what was removed). The name is registered before the
//   file exists, so there is no moment without cover; when every slot is
//   taken (more than kTempFileSlots at once) the file is made all the same,
//   uncovered.
// - commit() renames it over the target: readers see the old file or the
//   new one, never a part. From then on the name is the target's and
//   nothing is removed; the descriptor stays open for the caller.
// What the new file holds, its mode, owner and syncs are the caller's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_handle.h"

inline constexpr int kTempFileSlots = 8;

// The random part of a file's name: the pid alone repeats in every fresh pid
// namespace, and time alone in two runs started together. getrandom, or the
// clock, a counter and the pid where it gives nothing.
uint64_t randomNameBits();

class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // "<target>.XXXXXX", six random letters and digits (mkstemp's pattern),
  // a new name again when one is taken. 0 or an errno value.
  int create(const std::string& target);
  // Exactly `name` (the caller's pattern); EEXIST when it is taken, so that
  // the caller may pick another. 0 or an errno value.
  int createNamed(const std::string& name);
  // A file without a name in dir (O_TMPFILE). 0 or an errno value; one of
  // EOPNOTSUPP, EISDIR, EINVAL says the file system has no such files.
  int createUnnamed(const std::string& dir);
  // Gives the unnamed file `name` (EEXIST: taken, pick another). 0 or an
  // errno value.
  int link(const std::string& name);

  // Renames the file over target. 0, or an errno value with the file still
  // this object's (and removed by discard()).
  int commit(const char* target);
  // Closes the descriptor, the file staying (still to be committed or
  // discarded). 0, or close()'s errno value: a write that the close
  // reports failed.
  int close();
  // The descriptor, for a committed file that the caller goes on holding.
  UniqueFd releaseFd() { return std::move(fd_); }
  // Removes the name unless committed, and closes.
  void discard();

  int fd() const { return fd_.get(); }
  bool isOpen() const { return static_cast<bool>(fd_); }
  // Its name; after a failed create or link the last name tried (for the
  // message), empty for an unnamed file.
  const std::string& path() const { return path_; }
  bool named() const { return named_; }

 private:
  void forget();

  UniqueFd fd_;
  std::string path_;
  bool named_ = false;  // path_ is this file's and is to be removed
  int slot_ = -1;       // the interrupt registration of path_
};

// Removes every registered temporary file; for signal handlers
// (async-signal-safe). The number removed.
int removeTempFilesNow();

// One run at a time. Two runs share the collection directory and the
// archive's name, so the first one's clean-up would remove what the second is
// packing. A run holds a flock on a lock file from before it makes the
// directory until it ends; the file holds the running pid for the refusal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/unique_handle.h"

namespace sitediag {

// Where root's lock goes when /run cannot be written: a directory of root's
// alone, never a world-writable one, where anyone could plant the file or
// hold its lock.
inline constexpr const char* kPrivateLockDir = "/var/lib/sitediag";

// Root's lock sits in /run, or when /run cannot be written in
// kPrivateLockDir; another user's in /tmp, named after its uid: runs of
// different users already refuse each other's directory.
std::string runLockPath();

class RunLock {
 public:
  // Takes the lock at path, waiting up to waitSeconds while another run
  // holds it; waiting(pid) is called once when the wait begins. The lock's
  // directory is made (0700) when missing, and must be root's or this
  // user's, not a link, and writable by nobody else unless sticky. The file
  // is created without following links and accepted only as a regular file
  // of this user's with one link, checked before any lock is tried: a file
  // planted by another user refuses the run (EPERM) instead of holding it.
  // 0; EWOULDBLOCK when another run still holds it (holder() names it); or an
  // errno value (EINVAL: not a regular file, ELOOP: a link).
  int take(const std::string& path, double waitSeconds, const std::function<void(pid_t)>& waiting);
  // The running pid the lock file names (0 when it names none).
  pid_t holder() const { return holder_; }

 private:
  UniqueFd fd_;
  pid_t holder_ = 0;
};

}  // namespace sitediag

// One run at a time. Two runs share the collection directory and the
// archive's name, so the first one's clean-up would remove what the second is
// packing. A run holds a flock on a lock file from before it makes the
// directory until it ends; the file holds the running pid for the refusal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/locked_file.h"

namespace sitediag {

// Root's lock sits in /run, where nobody else may plant a file; another
// user's (or root's, when /run cannot be written) in /tmp, named after its
// uid: runs of different users already refuse each other's directory.
std::string runLockPath();

class RunLock {
 public:
  // Takes the lock at path (created without following links, and only
  // accepted when it belongs to this user), waiting up to waitSeconds while
  // another run holds it; waiting(pid) is called once when the wait begins.
  // 0; EWOULDBLOCK when another run still holds it (holder() names it); or an
  // errno value.
  int take(const std::string& path, double waitSeconds, const std::function<void(pid_t)>& waiting);
  // The running pid the lock file names (0 when it names none).
  pid_t holder() const { return holder_; }

 private:
  LockedFile file_;
  pid_t holder_ = 0;
};

}  // namespace sitediag

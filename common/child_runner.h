// One way to run a command: fork and exec with an argument vector (no
// shell), standard input /dev/null, the child in a process group of its own,
// a deadline enforced without polling, the group stopped with TERM and then
// KILL, the child reaped, and an exec failure told apart from an exit. The
// policy (what to run, which limit, what the output means) stays with the
// callers. libc and the C++ library only.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "common/unique_handle.h"

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH (execvp)
  bool nullStdin = true;          // stdin /dev/null, so no child waits on our terminal
  bool ownGroup = true;           // setpgid(0, 0): a stop reaches the grandchildren too
  // Standard output (and standard error when stderrToOutput) goes into a pipe
  // that wait() drains into ChildResult::output; otherwise both are ours.
  bool captureOutput = false;
  bool stderrToOutput = false;
  size_t outputCap = 64 * 1024;  // bytes kept; the rest is read and dropped
};

struct ChildResult {
  enum class End : unsigned char {
    Exited,      // status holds the exit status
    Signaled,    // signal holds the signal
    TimedOut,    // the deadline passed; the group was stopped
    ExecFailed,  // the command could not be run; error holds the errno value
  };
  End end = End::Exited;
  int status = 0;
  int signal = 0;
  int error = 0;
  int waitStatus = 0;  // as waitpid gave it (what an exit record shows)
  int64_t elapsedMs = 0;
  std::string output;
  size_t outputBytes = 0;  // everything the child wrote, kept or not
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is stopped (TERM, then KILL) and reaped.
  ~ChildProcess();

  // Forks and execs; returns once the exec has happened or failed (an exec
  // failure is not an error here: wait() reports it as End::ExecFailed).
  // 0, or the errno value of a pipe or fork that failed.
  int start(const ChildSpec& job);
  pid_t pid() const { return pid_; }

  // Waits until the child has ended and, when capturing, its output is
  // closed (grandchildren may hold it), or until timeoutMs has passed (-1:
  // no limit); then the group gets TERM and, graceMs later, KILL. Always
  // reaps. 0, or an errno value when there was no child to wait for.
  int wait(int timeoutMs, int graceMs, ChildResult* result);

 private:
  void stop(int graceMs);
  int reap(int* waitStatus);

  pid_t pid_ = -1;    // until reaped
  pid_t group_ = -1;  // until wait() returns
  int execError_ = 0;
  size_t outputCap_ = 0;
  UniqueFd output_;
  UniqueFd pidFd_;
  int64_t startMs_ = 0;
};

// Forwards the terminal's INT, QUIT, TERM and HUP to one child's process
// group while the object lives, and puts the previous handlers back when it
// goes (a pending forwarded signal stays the child's). One at a time per
// process; a second one is inert.
class SignalForwarder {
 public:
  explicit SignalForwarder(pid_t group);
  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;
  ~SignalForwarder();
  bool active() const { return active_; }

  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

 private:
  bool active_ = false;
  bool installed_[std::size(kSignals)] = {};
  struct sigaction previous_[std::size(kSignals)] = {};
};

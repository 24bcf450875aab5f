// One way to run a command: fork and exec with an argument vector (no
// shell), standard input /dev/null (or a descriptor given), the child in a
// process group of its own,
// a deadline enforced without polling, the group stopped with TERM and then
// KILL, the child reaped, and a failure to start told apart from an exit. The
// policy (what to run, which limit, what the output means) stays with the
// callers. libc and the C++ library only.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/unique_handle.h"

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH (execvp) unless searchPath is off
  bool nullStdin = true;          // stdin /dev/null, so no child waits on our terminal
  bool ownGroup = true;           // setpgid(0, 0): a stop reaches the grandchildren too
  // Standard output goes into a pipe that wait() drains into
  // ChildResult::output; otherwise it is ours (or stdoutFd).
  bool captureOutput = false;
  // Standard error goes wherever standard output goes ("2>&1").
  bool stderrToOutput = false;
  size_t outputCap = 64 * 1024;  // bytes kept; the rest is read and dropped

  bool searchPath = true;  // false: argv[0] is the program's path, run as given (execve)
  std::string dir{};       // the child's working directory; empty: ours
  bool cLocale = false;    // our environment with LC_ALL=C forced
  // Where standard output (standard error) goes when it is not piped; -1: ours.
  int stdoutFd = -1;
  int stderrFd = -1;
  // Each chunk of standard output (with standard error when stderrToOutput)
  // as it arrives, besides the capture; it then goes through a pipe.
  std::function<void(const char*, size_t)> onOutput{};
  // Each chunk of standard error, through a pipe of its own.
  std::function<void(const char*, size_t)> onErrorOutput{};
  // The pipes end with the child: what they hold when it ends is handed on,
  // and a grandchild that keeps them open holds nothing up (output passed on
  // to a terminal). Otherwise they are read to their end (a report).
  bool pipesEndWithChild = false;
  // Called at least once a second while wait() waits (a progress display).
  std::function<void()> onTick{};
  // The child's standard input when >= 0, in place of /dev/null (nullStdin
  // then does not apply): a pipe that hands over a password, say. Give it
  // O_CLOEXEC, so that only descriptor 0 carries it into the child, and close
  // the write end before wait(), or a child that reads to the end waits on it.
  int stdinFd = -1;
};

struct ChildResult {
  enum class End : unsigned char {
    Exited,       // status holds the exit status
    Signaled,     // signal holds the signal
    TimedOut,     // the deadline passed; the group was stopped
    ExecFailed,   // the command could not be run; error holds the errno value
    ChdirFailed,  // the working directory could not be entered; error holds the errno value
  };
  End end = End::Exited;
  int status = 0;
  int signal = 0;
  int error = 0;
  int waitStatus = 0;  // as waitpid gave it (what an exit record shows)
  int64_t elapsedMs = 0;
  std::string output;
  size_t outputBytes = 0;  // everything the child wrote into the output pipe, kept or not
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is stopped (TERM, then KILL) and reaped.
  ~ChildProcess();

  // Forks and execs; returns once the exec has happened or failed (a failed
  // exec or chdir is not an error here: wait() reports it). 0, or the errno
  // value of the call named by failedCall() ("pipe", "fork", "malloc").
  // The child starts with the default action for every signal we catch, and
  // none blocked. job's argv is not referred to after start() returns.
  int start(const ChildSpec& job);
  const char* failedCall() const { return failedCall_; }
  pid_t pid() const { return pid_; }

  // Waits until the child has ended and its pipes are closed (or, with
  // pipesEndWithChild, emptied), or until timeoutMs has passed (-1: no
  // limit); then the group gets TERM and, graceMs later (earlier when the
  // child is gone), KILL. The child is reaped last, so its process group id
  // cannot be reused before the KILL. 0, or an errno value when there was no
  // child to wait for.
  int wait(int timeoutMs, int graceMs, ChildResult* result);

 private:
  struct Pipe {
    UniqueFd fd;
    std::function<void(const char*, size_t)> put;
    bool capture = false;
  };
  bool hasEnded() const;
  void stop(int graceMs);
  int reap(int* waitStatus);
  void take(Pipe& p, const char* buf, size_t n, ChildResult* r) const;
  void drain(Pipe& p, char* buf, size_t size, ChildResult* r) const;

  pid_t pid_ = -1;    // until reaped
  pid_t group_ = -1;  // until wait() returns
  int execError_ = 0;
  int execCall_ = 0;
  const char* failedCall_ = "";
  size_t outputCap_ = 0;
  bool endsWithChild_ = false;
  Pipe out_, err_;
  std::function<void()> tick_;
  UniqueFd pidFd_;
  int64_t startMs_ = 0;
};

// The terminal's INT, QUIT, TERM and HUP given to one handler while the
// object lives (or until restore()), and the previous handlers put back
// after. A signal ignored when it is installed stays ignored: whoever
// ignored it meant us and our children too.
class TerminalSignals {
 public:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

  TerminalSignals() = default;
  TerminalSignals(const TerminalSignals&) = delete;
  TerminalSignals& operator=(const TerminalSignals&) = delete;
  ~TerminalSignals() { restore(); }

  // heldWhileHandling: the other three wait while one is handled (a handler
  // that ends the process runs once). flags as sigaction's sa_flags.
  void install(void (*handler)(int), bool heldWhileHandling, int flags);
  void restore();

 private:
  bool installed_[std::size(kSignals)] = {};
  struct sigaction previous_[std::size(kSignals)] = {};
};

// Forwards the terminal's INT, QUIT, TERM and HUP to one child's process
// group while the object lives, and puts the previous handlers back when it
// goes (a pending forwarded signal stays the child's). A signal ignored
// when the object is made stays ignored. One at a time per process; a second
// one is inert.
class SignalForwarder {
 public:
  // With it, a forwarded signal also ends this process: the child gets
  // graceMs to end, what is left of its group is KILLed, cleanup(sig) runs
  // (async-signal-safe calls only), and the signal is raised again with its
  // default action, so that the exit status shows it.
  struct ThenEnd {
    int graceMs = 0;
    void (*cleanup)(int sig) = nullptr;
  };

  // With it, a signal is handed first to decide(sig) (async-signal-safe
  // calls only), which says whether it goes on: true sends it to the group,
  // gives the child graceMs and KILLs what is left of the group; false holds
  // it back and the child goes on. Either way this process goes on; decide is
  // how its owner learns of the signal (a restart that must be finished
  // before the process may end).
  struct Decide {
    int graceMs = 0;
    bool (*decide)(int sig) = nullptr;
  };

  explicit SignalForwarder(pid_t group);
  SignalForwarder(pid_t group, const ThenEnd& end);
  SignalForwarder(pid_t group, const Decide& decide);
  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;
  ~SignalForwarder();
  bool active() const { return active_; }

 private:
  void install(pid_t group, const ThenEnd* end, const Decide* decide);

  bool active_ = false;
  TerminalSignals handlers_;
};

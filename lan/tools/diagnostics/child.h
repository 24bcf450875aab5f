// Runs one command at a time without a shell: an explicit argument vector,
// LC_ALL=C, its own process group, and a fixed time limit after which the
// whole group is stopped (TERM, then KILL after a short grace).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/child_runner.h"

namespace sitediag {

// Time limits, in seconds, of every command sitediag runs. A guide: what the
// command needs on a slow, healthy host, times a generous margin.
struct Limits {
  // systemd's own stop and start time-out is 90 s by default; 30 s more.
  static constexpr int kSystemctlStopStart = 120;
  // Reads the unit's state and its last journal lines: under a second.
  static constexpr int kSystemctlStatus = 30;
  // The unit's journal through the field index; a few seconds even on a
  // large journal, minutes only when reading the whole 4 GB cap from a slow disk.
  static constexpr int kJournalctl = 120;
  // The client's own connect and transfer time-outs are 30 s each.
  static constexpr int kOrvaControl = 90;
  // Packs the copied logs; a few hundred MB through gzip on a slow host.
  static constexpr int kTar = 300;
  static constexpr int kRm = 60;
  // Between TERM and KILL.
  static constexpr int kGrace = 2;
  // What a captured command may leave in its report: the first 4 MiB and the
  // last 12 MiB; the bytes between are dropped and counted. A flooding child
  // writes 0.9 GB/s and a journal could reach 110 GB within its limit. sos
  // keeps 25 MiB per command in an archive of hundreds of commands; ours has
  // three kinds, and the largest honest one is the daemon's journal: 16 MiB
  // is about 100,000 lines, days of a busy daemon, and packs to ~2 MB, which
  // still goes through a mail or a support ticket. The tail gets the most,
  // since the latest lines are what support reads first.
  static constexpr int kOutputHead = 4194304;
  static constexpr int kOutputTail = 12582912;
  // What a copied log or configuration file keeps: its last 16 MiB. A daemon
  // log of 200 MB made an archive too large for a ticket; sos keeps 25 MiB
  // per log, but ours holds several logs beside the journal's 16 MiB, and the
  // same size is again about 100,000 lines, days of a busy daemon, packed to
  // ~2 MB. The tail, because support reads the latest lines first.
  static constexpr int kCopyTail = 16777216;
  // A second run waits this long for the first one to finish, then refuses:
  // enough for a run that is packing or removing its directory; one still
  // collecting takes minutes and should not hold a terminal that long.
  static constexpr int kRunLockWait = 5;
};

enum class ChildEnd { Exited, Signaled, TimedOut, NotStarted };

struct CommandResult {
  ChildEnd end = ChildEnd::NotStarted;
  int exitCode = 0;  // with Exited
  int signal = 0;    // with Signaled and TimedOut
  double seconds = 0;
  // With NotStarted: the call that failed ("fork", "pipe", "exec"...) and its errno.
  const char* failedCall = "";
  int error = 0;
  // Captured output (runCapture only): all the child wrote, and what the cap dropped.
  bool captured = false;
  uint64_t outputBytes = 0, outputCut = 0;
};

// "fork failed: Too many open files" for a child that was not started.
std::string notStartedReason(const CommandResult& r);

// Keeps the first head and the last tail bytes of a stream written to out;
// what lies between is dropped, counted, and marked by one line.
class CappedOutput {
 public:
  CappedOutput(FILE* out, size_t head, size_t tail) : out_(out), head_(head), tail_(tail) {}
  void add(const char* p, size_t n);
  // Writes the kept tail, after the cut line when anything was dropped.
  void finish();
  uint64_t total() const { return total_; }
  uint64_t cut() const { return cut_; }

 private:
  FILE* out_;
  size_t head_, tail_;
  uint64_t total_ = 0, cut_ = 0;
  bool headEndsLine_ = true;
  std::string tailText_;  // up to 2 * tail_ before it is trimmed
};

// The line that stands for the dropped bytes.
std::string cutLine(uint64_t cut);

// While it lives (until keep()), an interrupt (INT, TERM, HUP, QUIT) removes
// the unfinished files (every TempFile still named) and, when one was there,
// writes message to standard error before the program ends as the signal
// would; a child running then is stopped first. A signal ignored when it is
// made stays ignored. The previous handlers come back with keep() or its
// end. One at a time.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(const char* message);
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
  ~RemoveOnInterrupt() { keep(); }
  void keep();

 private:
  bool active_ = false;
  TerminalSignals handlers_;
};

// A command sitediag runs: the base's ChildSpec, of which sitediag sets
// argv (argv[0] is the program's path, never looked up), dir, stdoutFd (or
// inherited) and stdinFd (O_CLOEXEC, or /dev/null); how its output is
// carried is the run functions' choice. Besides: its time limit, and the
// argument it must never show or record.
struct Command : ::ChildSpec {
  int limitSeconds = 0;  // required: every child is bounded
  int secretArg = -1;    // index of an argument never shown or recorded
};

// The words separated by one space: a command as a report shows it.
std::string joined(const std::vector<std::string>& argv);

// The argument vector as it may be shown: the secret argument masked.
std::vector<std::string> shownArgv(const Command& job);

// "<command> did not finish within N s; stopped", with the secret masked.
std::string timeoutLine(const Command& job);

// Runs the command with its standard output and standard error inherited (or
// stdout sent to job.stdoutFd) and waits at most its limit. Every run is
// recorded in the current step of the manifest.
CommandResult runChild(const Command& job);

// Runs the command with standard output and standard error both copied into
// out ("2>&1"), and waits at most its limit.
CommandResult runCapture(const Command& job, FILE* out);

// Runs the command for its answer: the first cap bytes of its standard
// output go into answer, its standard error is dropped. Not recorded in the
// manifest: the caller records what the answer means.
CommandResult runForAnswer(const Command& job, std::string* answer, size_t cap);

// While an owner is set, an interrupt during a child no longer ends
// sitediag: owner(sig) learns of it (async-signal-safe calls only) and says
// whether the child's group gets it (then, as at a time-out, the grace period
// and KILL). nullptr: interrupts end sitediag again.
void setInterruptOwner(bool (*owner)(int sig));

}  // namespace sitediag

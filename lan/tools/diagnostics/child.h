// Runs one command at a time without a shell: an explicit argument vector,
// LC_ALL=C, its own process group, and a fixed time limit after which the
// whole group is stopped (TERM, then KILL after a short grace).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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
};

enum class ChildEnd { Exited, Signaled, TimedOut, NotStarted };

struct ChildResult {
  ChildEnd end = ChildEnd::NotStarted;
  int exitCode = 0;  // with Exited
  int signal = 0;    // with Signaled and TimedOut
  double seconds = 0;
};

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  int limitSeconds = 0;           // required: every child is bounded
  const char* dir = nullptr;      // working directory of the child, or none
  int stdoutFd = -1;              // the child's standard output, or inherited
  int secretArg = -1;             // index of an argument never shown or recorded
};

// The argument vector as it may be shown: the secret argument masked.
std::vector<std::string> shownArgv(const ChildSpec& job);

// "<command> did not finish within N s; stopped", with the secret masked.
std::string timeoutLine(const ChildSpec& job);

// Runs the command with its standard output and standard error inherited (or
// stdout sent to job.stdoutFd) and waits at most its limit. Every run is
// recorded in the current step of the manifest.
ChildResult runChild(const ChildSpec& job);

// Runs the command with standard output and standard error both copied into
// out ("2>&1"), and waits at most its limit.
ChildResult runCapture(const ChildSpec& job, FILE* out);

}  // namespace sitediag

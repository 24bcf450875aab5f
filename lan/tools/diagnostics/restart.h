// The daemon step's restart as a transaction: once the stop is under way the
// daemon is owed a start, and an interrupt does not end sitediag before it
// has had one. Also what `systemctl is-active` says around the restart.
#pragma once

#include <string>
#include <string_view>

#include "lan/tools/diagnostics/child.h"

namespace sitediag {

// The word of `systemctl is-active`'s answer ("active", "inactive",
// "failed"...), or "unknown" when it printed none.
std::string activeWord(std::string_view answer);

// True when the restart left down a daemon that was active before it (the
// words of activeWord; both empty when there was no restart).
bool restartLeftDaemonDown(std::string_view before, std::string_view after);

// `systemctl is-active orvadaemon` as one word; "unknown" when it could not
// run or printed nothing.
std::string daemonActiveState(const char* systemctl);

// From just before `systemctl stop` until the daemon has been started again,
// INT, TERM, HUP and QUIT are this object's: one that comes stops the running
// child (the start excepted, which is left to finish) and is kept, and
// endIfInterrupted() then starts the daemon again unless its start has run,
// says on standard error what it did and whether the daemon is active, and
// ends sitediag as the signal would. A second signal during that start stops
// it, and the line says the daemon is left stopped. Async-signal-safe: the
// handlers only note the signal and stop a child's group. One at a time.
class RestartOwed {
 public:
  explicit RestartOwed(const char* systemctl);
  RestartOwed(const RestartOwed&) = delete;
  RestartOwed& operator=(const RestartOwed&) = delete;
  ~RestartOwed();

  // Runs `systemctl start orvadaemon` within its limit, its output going
  // where sitediag's goes (recorded as any child). Once it has run nothing is
  // owed; with a second interrupt during it, NotStarted or TimedOut and the
  // daemon left stopped.
  CommandResult start();
  // Sleeps, waking at once for an interrupt.
  void pause(int seconds);
  // Returns when no interrupt came; otherwise never.
  void endIfInterrupted();

 private:
  Command startJob() const;
  [[noreturn]] void end(int sig);

  const char* systemctl_;
  bool started_ = false;
  TerminalSignals handlers_;
};

}  // namespace sitediag

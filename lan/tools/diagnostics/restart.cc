#include "lan/tools/diagnostics/restart.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "lan/tools/diagnostics/messages.h"
#include "lan/tools/diagnostics/progress.h"

namespace sitediag {
namespace {

// Where the restart stands, as the handlers see it.
enum Phase : int {
  kStopping,  // the stop and what follows it: a signal stops the running child
  kStarting,  // the step's own start: a first signal lets it finish, a second stops it
  kRescuing,  // the start after an interrupt: any further signal stops it
  kStarted,   // the start has run: a signal stops the running child (a query)
};

volatile sig_atomic_t gSignal = 0;  // the first interrupt, 0 while none came
volatile sig_atomic_t gCount = 0;
volatile sig_atomic_t gPhase = kStopping;
volatile sig_atomic_t gGaveUp = 0;  // a start was stopped by a signal

// Async-signal-safe: notes the signal and says whether the running child's
// group gets it.
bool decide(int sig) {
  if (gSignal == 0) gSignal = sig;
  if (gCount < 100) gCount = gCount + 1;
  switch (gPhase) {
    case kStarting:
      if (gCount < 2) return false;
      gGaveUp = 1;
      return true;
    case kRescuing:
      gGaveUp = 1;
      return true;
    default:
      return true;
  }
}

// Between children there is no group to stop.
void noteInterrupt(int sig) {
  const int saved = errno;
  (void)decide(sig);
  errno = saved;
}

// What systemctl prints of a unit's state is short; more is not an answer.
constexpr size_t kAnswerCap = 256;

constexpr const char* kStartHint = "start it with: systemctl start orvadaemon";

}  // namespace

std::string activeWord(std::string_view answer) {
  const char* blanks = " \t\r\n";
  size_t begin = answer.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return "unknown";
  size_t end = answer.find_first_of(blanks, begin);
  return std::string(answer.substr(begin, end == std::string_view::npos ? end : end - begin));
}

bool restartLeftDaemonDown(std::string_view before, std::string_view after) {
  return before == "active" && after != "active";
}

std::string daemonActiveState(const char* systemctl) {
  Command job;
  job.argv = {systemctl, "is-active", "orvadaemon"};
  // A state query, as `systemctl status` is.
  job.limitSeconds = Limits::kSystemctlStatus;
  std::string answer;
  CommandResult r = runForAnswer(job, &answer, kAnswerCap);
  if (r.end != ChildEnd::Exited) return "unknown";
  return activeWord(answer);
}

RestartOwed::RestartOwed(const char* systemctl) : systemctl_(systemctl) {
  gSignal = 0;
  gCount = 0;
  gGaveUp = 0;
  gPhase = kStopping;
  // SA_RESTART: the report writes between children go on; the pause still wakes.
  handlers_.install(noteInterrupt, true, SA_RESTART);
  setInterruptOwner(decide);
}

RestartOwed::~RestartOwed() {
  setInterruptOwner(nullptr);
  handlers_.restore();
}

Command RestartOwed::startJob() const {
  Command job;
  job.argv = {systemctl_, "start", "orvadaemon"};
  job.limitSeconds = Limits::kSystemctlStopStart;
  return job;
}

CommandResult RestartOwed::start() {
  gPhase = gSignal ? kRescuing : kStarting;
  const Command job = startJob();
  CommandResult r;
  if (!gGaveUp) r = runChild(job);
  if (!gGaveUp) {
    started_ = true;
    gPhase = kStarted;
  }
  return r;
}

void RestartOwed::pause(int seconds) {
  struct timespec left = {seconds, 0};
  while (!gSignal && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void RestartOwed::endIfInterrupted() {
  const int sig = gSignal;
  if (sig == 0) return;
  // The display ends here: nothing draws the progress line again.
  progressClear();
  const bool rescue = !started_ && !gGaveUp;
  if (rescue) {
    sayFinalError("interrupted after stopping orvadaemon: starting it again (systemctl start orvadaemon, "
                  "at most %d s; interrupt again to leave it stopped)",
                  Limits::kSystemctlStopStart);
    CommandResult r = start();
    if (r.end == ChildEnd::NotStarted)
      sayFinalError("%s start orvadaemon could not be run: %s", systemctl_, notStartedReason(r).c_str());
    else if (r.end == ChildEnd::TimedOut)
      sayFinalError("%s", timeoutLine(startJob()).c_str());
  }
  if (gGaveUp) {
    sayFinalError("interrupted again: gave up starting orvadaemon; it is left stopped; %s", kStartHint);
    end(sig);
  }
  const std::string state = daemonActiveState(systemctl_);
  if (state == "active")
    sayFinalError("%s: it is active", rescue ? "started orvadaemon again"
                                              : "interrupted while orvadaemon was starting; let the start finish");
  else
    sayFinalError("%s, but orvadaemon is not active (systemctl is-active: %s); %s",
                  rescue ? "ran systemctl start orvadaemon again"
                         : "interrupted while orvadaemon was starting; let the start finish",
                  state.c_str(), kStartHint);
  end(sig);
}

void RestartOwed::end(int sig) {
  progressClear();
  fflush(nullptr);
  setInterruptOwner(nullptr);
  handlers_.restore();
  // Ends as an interrupt always did: by the signal, so the status shows it.
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace sitediag

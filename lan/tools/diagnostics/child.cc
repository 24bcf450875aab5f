#include "lan/tools/diagnostics/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <optional>

#include "common/child_runner.h"
#include "common/file_io.h"
#include "common/secret.h"
#include "common/temp_file.h"
#include "lan/tools/diagnostics/clock.h"
#include "lan/tools/diagnostics/step_result.h"
#include "lan/tools/diagnostics/progress.h"

namespace sitediag {
namespace {

// What an interrupt says once it removed the unfinished files (set before
// the handler may read it: the flag goes last).
char cleanupMessage[512];
volatile sig_atomic_t cleanupSet = 0;

// Async-signal-safe: runs in a signal handler.
void removeUnfinished(int) {
  if (cleanupSet && removeTempFilesNow() > 0) {
    int saved = errno;
    (void)!write(STDERR_FILENO, cleanupMessage, strlen(cleanupMessage));
    errno = saved;
  }
}

void removeThenEnd(int sig) {
  removeUnfinished(sig);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Children run in their own group, so an interrupt from the terminal reaches
// sitediag alone: while one runs, the signal goes on to the child's group,
// the child gets the grace period, what is left of the group is stopped,
// then sitediag ends as the signal would.
const SignalForwarder::ThenEnd kForwardThenEnd = {Limits::kGrace * 1000, removeUnfinished};

// Set while an interrupt must not end sitediag (a restart in progress).
std::atomic<bool (*)(int)> interruptOwner{nullptr};

// Holds the interrupts back while a child starts, so that none finds it
// started but not yet under the forwarder.
class HeldInterrupts {
 public:
  HeldInterrupts() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : TerminalSignals::kSignals) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;
  ~HeldInterrupts() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

// Runs job as how says where its output goes: by path, LC_ALL=C, in its
// directory, within its limit, interrupts forwarded. The copies of the
// arguments are wiped once the child has its own. With output, what the
// child's captured output kept goes there.
CommandResult run(const Command& job, ::ChildSpec& how, bool pipesOptional, std::string* output = nullptr) {
  CommandResult r;
  if (job.argv.empty()) {
    r.failedCall = "exec";
    r.error = ENOENT;
    return r;
  }
  how.argv = job.argv;
  how.searchPath = false;
  how.cLocale = true;
  how.dir = job.dir;
  how.stdinFd = job.stdinFd;
  // On a terminal the progress line's seconds move on at least once a second.
  if (progressShown()) how.onTick = progressTick;
  const double start = monotonicSeconds();
  ChildProcess child;
  std::optional<SignalForwarder> forward;
  int err;
  {
    HeldInterrupts held;
    err = child.start(how);
    if (err != 0 && pipesOptional && strcmp(child.failedCall(), "pipe") == 0) {
      // Passing output on is a nicety: without the pipes the child writes where we would.
      how.onOutput = nullptr;
      how.onErrorOutput = nullptr;
      err = child.start(how);
    }
    for (auto& a : how.argv) wipeBytes(a.data(), a.size());
    if (err == 0) {
      if (bool (*owner)(int) = interruptOwner.load())
        forward.emplace(child.pid(), SignalForwarder::Decide{Limits::kGrace * 1000, owner});
      else
        forward.emplace(child.pid(), kForwardThenEnd);
    }
  }
  if (err != 0) {
    r.failedCall = child.failedCall();
    r.error = err;
    return r;
  }
  ::ChildResult done;
  err = child.wait(job.limitSeconds * 1000, Limits::kGrace * 1000, &done);
  forward.reset();
  if (output) *output = std::move(done.output);
  using End = ::ChildResult::End;
  if (err == 0 && (done.end == End::ExecFailed || done.end == End::ChdirFailed)) {
    r.failedCall = done.end == End::ChdirFailed ? "chdir" : "exec";
    r.error = done.error;
    return r;
  }
  r.seconds = monotonicSeconds() - start;
  if (err != 0 || done.end == End::TimedOut) {
    // A wait that failed stops the group as a time-out does.
    r.end = ChildEnd::TimedOut;
    r.signal = WIFSIGNALED(done.waitStatus) ? WTERMSIG(done.waitStatus) : SIGTERM;
  } else if (done.end == End::Signaled) {
    r.end = ChildEnd::Signaled;
    r.signal = done.signal;
  } else {
    r.end = ChildEnd::Exited;
    r.exitCode = done.status;
  }
  return r;
}

// The program's base name, for the progress line.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::vector<std::string> shownArgv(const Command& job) {
  std::vector<std::string> v = job.argv;
  if (job.secretArg >= 0 && static_cast<size_t>(job.secretArg) < v.size()) {
    std::string& secret = v[static_cast<size_t>(job.secretArg)];
    wipeBytes(secret.data(), secret.size());
    secret = kSecretMask;
  }
  return v;
}

std::string timeoutLine(const Command& job) {
  return joined(shownArgv(job)) + " did not finish within " + std::to_string(job.limitSeconds) + " s; stopped";
}

std::string notStartedReason(const CommandResult& r) {
  return std::string(r.failedCall) + " failed: " + strerror(r.error);
}

std::string cutLine(uint64_t cut) {
  return "[sitediag: " + std::to_string(cut) + " bytes of output cut here]\n";
}

void CappedOutput::add(const char* p, size_t n) {
  total_ += n;
  if (total_ - n < head_) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, head_ - (total_ - n)));
    fwrite(p, 1, k, out_);
    headEndsLine_ = k == 0 ? headEndsLine_ : p[k - 1] == '\n';
    p += k;
    n -= k;
  }
  if (n == 0) return;
  tailText_.append(p, n);
  // Trimmed in large steps, so each byte is moved at most once or twice.
  if (tailText_.size() > 2 * tail_) {
    size_t drop = tailText_.size() - tail_;
    tailText_.erase(0, drop);
    cut_ += drop;
  }
}

void CappedOutput::finish() {
  if (tailText_.size() > tail_) {
    size_t drop = tailText_.size() - tail_;
    tailText_.erase(0, drop);
    cut_ += drop;
  }
  if (cut_ > 0) {
    if (!headEndsLine_) fputc('\n', out_);
    fputs(cutLine(cut_).c_str(), out_);
  }
  fwrite(tailText_.data(), 1, tailText_.size(), out_);
  std::string().swap(tailText_);
}

RemoveOnInterrupt::RemoveOnInterrupt(const char* message) {
  if (cleanupSet) return;
  active_ = true;
  snprintf(cleanupMessage, sizeof cleanupMessage, "%s", message);
  cleanupSet = 1;
  handlers_.install(removeThenEnd, true, 0);
}

void RemoveOnInterrupt::keep() {
  if (!active_) return;
  active_ = false;
  cleanupSet = 0;
  handlers_.restore();
}

CommandResult runChild(const Command& job) {
  ::ChildSpec how;
  // On a terminal the child's output passes through here, so that the
  // progress line stays whole; elsewhere the child writes where we would.
  const bool forward = job.stdoutFd < 0 && progressShown();
  if (forward) {
    auto passOn = [](int fd) {
      return [fd](const char* p, size_t n) {
        progressClear();
        ::writeAll(fd, p, n);
        if (p[n - 1] == '\n') progressRedraw();
      };
    };
    how.onOutput = passOn(STDOUT_FILENO);
    how.onErrorOutput = passOn(STDERR_FILENO);
    // Passed-on output ends with the child, as it did when the child wrote
    // there itself: a grandchild that keeps the pipe open holds nothing up.
    how.pipesEndWithChild = true;
  } else {
    how.stdoutFd = job.stdoutFd;
  }
  progressChild(baseName(job.argv.empty() ? std::string() : job.argv[0]).c_str());
  CommandResult r = run(job, how, forward);
  progressChild(nullptr);
  noteChild(shownArgv(job), r);
  return r;
}

CommandResult runCapture(const Command& job, FILE* out) {
  fflush(out);
  CappedOutput capped(out, Limits::kOutputHead, Limits::kOutputTail);
  ::ChildSpec how;
  how.stderrToOutput = true;
  how.onOutput = [&capped](const char* b, size_t n) { capped.add(b, n); };
  progressChild(baseName(job.argv.empty() ? std::string() : job.argv[0]).c_str());
  CommandResult r = run(job, how, false);
  progressChild(nullptr);
  if (r.end != ChildEnd::NotStarted) {
    capped.finish();
    r.captured = true;
    r.outputBytes = capped.total();
    r.outputCut = capped.cut();
  }
  if (r.end == ChildEnd::TimedOut) fprintf(out, "%s\n", timeoutLine(job).c_str());
  noteChild(shownArgv(job), r);
  return r;
}

CommandResult runForAnswer(const Command& job, std::string* answer, size_t cap) {
  ::ChildSpec how;
  how.captureOutput = true;
  how.outputCap = cap;
  how.onErrorOutput = [](const char*, size_t) {};
  progressChild(baseName(job.argv.empty() ? std::string() : job.argv[0]).c_str());
  CommandResult r = run(job, how, false, answer);
  progressChild(nullptr);
  return r;
}

void setInterruptOwner(bool (*owner)(int sig)) { interruptOwner = owner; }

}  // namespace sitediag

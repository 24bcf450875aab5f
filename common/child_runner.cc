#include "common/child_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/file_io.h"

extern char** environ;

namespace {

std::atomic<pid_t> gForwardGroup{0};
std::atomic<bool> gForwarderTaken{false};
std::atomic<int> gGraceMs{0};
std::atomic<void (*)(int)> gEndCleanup{nullptr};
std::atomic<bool (*)(int)> gDecide{nullptr};

// True once the process has ended (not reaped: it is left for waitpid), or
// when it is not ours to wait for.
bool processEnded(pid_t pid) {
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return si.si_pid == pid;
}

void forwardSignal(int sig) {
  const int saved = errno;
  const pid_t group = gForwardGroup.load();
  if (group > 0) (void)::kill(-group, sig);
  errno = saved;
}

// Async-signal-safe calls only: the signal to the group, the grace period
// for the child, then KILL for what is left of the group.
void stopGroup(int sig) {
  const pid_t group = gForwardGroup.load();
  if (group <= 0) return;
  (void)::kill(-group, sig);
  const struct timespec slice = {0, 50 * 1000 * 1000};
  for (int waited = 0; waited < gGraceMs.load() && !processEnded(group); waited += 50)
    (void)::nanosleep(&slice, nullptr);
  (void)::kill(-group, SIGKILL);
}

// Async-signal-safe calls only.
void forwardThenEnd(int sig) {
  stopGroup(sig);
  if (void (*cleanup)(int) = gEndCleanup.load()) cleanup(sig);
  // Blocked while this runs: it ends the process as soon as the handler returns.
  (void)::signal(sig, SIG_DFL);
  (void)::raise(sig);
}

// Async-signal-safe calls only.
void forwardIfDecided(int sig) {
  const int saved = errno;
  bool (*decide)(int) = gDecide.load();
  if (!decide || decide(sig)) stopGroup(sig);
  errno = saved;
}

int64_t nowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Readable when the process has ended (Linux 5.3); -1 on older kernels,
// where wait() falls back to short sleeps.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// What the child tells over the status pipe when it could not be run.
enum Call : int { kExec = 1, kChdir = 2 };
struct StartFailure {
  int call;
  int error;
};

int openDevNull() {
  int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Out of descriptors: the one it replaces makes room.
    ::close(STDIN_FILENO);
    in = ::open("/dev/null", O_RDONLY);
  }
  if (in < 0) return errno;
  int err = ::dup2(in, STDIN_FILENO) < 0 ? errno : 0;
  if (in > STDIN_FILENO) ::close(in);
  return err;
}

// Only async-signal-safe calls between fork and exec; every signal arrives
// blocked.
[[noreturn]] void runChild(const ChildSpec& job, char* const* argv, char* const* envp, int statusFd, int outFd,
                           int errFd) {
  // A handler of ours must not run in the child before the exec resets it.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)
      (void)::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (job.ownGroup) (void)::setpgid(0, 0);
  StartFailure failure = {kExec, 0};
  if (job.stdinFd >= 0) {
    // dup2 onto itself would keep a close-on-exec flag.
    if (job.stdinFd == STDIN_FILENO ? ::fcntl(STDIN_FILENO, F_SETFD, 0) < 0 : ::dup2(job.stdinFd, STDIN_FILENO) < 0)
      failure.error = errno;
  } else if (job.nullStdin) {
    failure.error = openDevNull();
  }
  if (failure.error == 0 && !job.dir.empty() && ::chdir(job.dir.c_str()) != 0) failure = {kChdir, errno};
  const int out = outFd >= 0 ? outFd : job.stdoutFd;
  const int err = job.stderrToOutput ? STDOUT_FILENO : errFd >= 0 ? errFd : job.stderrFd;
  if (failure.error == 0 && out >= 0 && ::dup2(out, STDOUT_FILENO) < 0) failure.error = errno;
  if (failure.error == 0 && err >= 0 && ::dup2(err, STDERR_FILENO) < 0) failure.error = errno;
  if (failure.error == 0) {
    if (envp && job.searchPath)
      ::execvpe(argv[0], argv, envp);
    else if (envp)
      ::execve(argv[0], argv, envp);
    else if (job.searchPath)
      ::execvp(argv[0], argv);
    else
      ::execv(argv[0], argv);
    failure.error = errno;
  }
  // The status pipe closes on a successful exec; a value in it is a failure.
  (void)!::write(statusFd, &failure, sizeof failure);
  ::_exit(127);
}

// Our environment with LC_ALL=C in place of any LC_ALL it has.
std::vector<std::string> cLocaleEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  env.emplace_back("LC_ALL=C");
  return env;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  stop(0);
  int st = 0;
  (void)reap(&st);
}

int ChildProcess::start(const ChildSpec& job) {
  failedCall_ = "";
  if (pid_ > 0 || job.argv.empty()) return EINVAL;
  std::vector<char*> argv, envp;
  std::vector<std::string> env;
  try {
    for (const auto& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (job.cLocale) {
      env = cLocaleEnvironment();
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    out_.put = job.onOutput;
    err_.put = job.onErrorOutput;
    tick_ = job.onTick;
  } catch (...) {
    failedCall_ = "malloc";
    return ENOMEM;
  }
  out_.capture = job.captureOutput;
  err_.capture = false;
  endsWithChild_ = job.pipesEndWithChild;
  auto makePipe = [this](UniqueFd* readEnd, UniqueFd* writeEnd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      failedCall_ = "pipe";
      return errno;
    }
    readEnd->reset(p[0]);
    writeEnd->reset(p[1]);
    return 0;
  };
  UniqueFd statusRead, statusWrite, outWrite, errWrite;
  int e = makePipe(&statusRead, &statusWrite);
  if (e == 0 && (job.captureOutput || job.onOutput)) e = makePipe(&out_.fd, &outWrite);
  if (e == 0 && job.onErrorOutput && !job.stderrToOutput) e = makePipe(&err_.fd, &errWrite);
  if (e != 0) {
    out_.fd.reset();
    err_.fd.reset();
    return e;
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  // Every signal waits until the child has reset our handlers.
  sigset_t all, previous;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &previous);
  startMs_ = nowMs();
  pid_t pid = ::fork();
  if (pid == 0)
    runChild(job, argv.data(), job.cLocale ? envp.data() : nullptr, statusWrite.get(), outWrite.get(),
             errWrite.get());
  const int forkError = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    failedCall_ = "fork";
    out_.fd.reset();
    err_.fd.reset();
    return forkError;
  }
  pid_ = pid;
  group_ = job.ownGroup ? pid : -1;
  if (job.ownGroup) (void)::setpgid(pid, pid);  // either side may get there first
  statusWrite.reset();
  outWrite.reset();
  errWrite.reset();
  pidFd_.reset(openPidFd(pid));
  StartFailure failure = {0, 0};
  execError_ = 0;
  if (readFull(statusRead.get(), &failure, sizeof failure) == 0) {
    execError_ = failure.error;
    execCall_ = failure.call;
  }
  outputCap_ = job.outputCap;
  return 0;
}

bool ChildProcess::hasEnded() const { return processEnded(pid_); }

int ChildProcess::reap(int* waitStatus) {
  pid_t done;
  while ((done = ::waitpid(pid_, waitStatus, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidFd_.reset();
  return done < 0 ? errno : 0;
}

void ChildProcess::stop(int graceMs) {
  const pid_t target = group_ > 0 ? -group_ : pid_;
  if (target == -1 || target == 0) return;
  (void)::kill(target, SIGTERM);
  // The grace period ends early when the child is gone or, when it was gone
  // already, when the output shows the rest of the group closing it (with
  // no output to watch, there is no grace left to give).
  const bool goneBefore = hasEnded();
  const int watch = goneBefore ? out_.fd.get() : pidFd_.get();
  const int64_t until = nowMs() + graceMs;
  for (int64_t left = goneBefore && watch < 0 ? 0 : graceMs; left > 0; left = until - nowMs()) {
    if (!goneBefore && hasEnded()) break;
    struct pollfd p = {watch, POLLIN, 0};
    int slice = left > 1000 ? 1000 : static_cast<int>(left);
    if (!goneBefore && !pidFd_ && slice > 10) slice = 10;  // no pidfd: look again soon
    if (::poll(&p, watch >= 0 ? 1 : 0, slice) > 0) break;
    if (tick_) tick_();
  }
  (void)::kill(target, SIGKILL);  // and what ignored TERM, grandchildren too
}

void ChildProcess::take(Pipe& p, const char* buf, size_t n, ChildResult* r) const {
  if (&p == &out_) r->outputBytes += n;
  if (p.capture) {
    const size_t room = outputCap_ > r->output.size() ? outputCap_ - r->output.size() : 0;
    try {
      r->output.append(buf, n < room ? n : room);
    } catch (...) {
      // The output is a report's, never worth the run: keep what fits.
    }
  }
  if (p.put) p.put(buf, n);
}

// Hands on what the pipe holds now, without waiting for more, and closes it.
void ChildProcess::drain(Pipe& p, char* buf, size_t size, ChildResult* r) const {
  for (;;) {
    struct pollfd q = {p.fd.get(), POLLIN, 0};
    if (::poll(&q, 1, 0) <= 0 || q.revents == 0) break;
    ssize_t got = ::read(p.fd.get(), buf, size);
    if (got <= 0) break;
    take(p, buf, static_cast<size_t>(got), r);
  }
  p.fd.reset();
}

int ChildProcess::wait(int timeoutMs, int graceMs, ChildResult* r) {
  *r = ChildResult{};
  if (pid_ <= 0) return ECHILD;
  const int64_t deadline = timeoutMs < 0 ? -1 : startMs_ + timeoutMs;
  bool ended = hasEnded();
  char buf[65536];
  Pipe* const pipes[] = {&out_, &err_};
  auto open = [&pipes] {
    for (const Pipe* p : pipes)
      if (p->fd) return true;
    return false;
  };
  bool timedOut = false;
  while (!ended || open()) {
    int64_t left = -1;
    if (deadline >= 0) {
      left = deadline - nowMs();
      if (left <= 0) {
        timedOut = true;
        break;
      }
    }
    struct pollfd p[3];
    Pipe* owner[3] = {};
    nfds_t n = 0;
    for (Pipe* pipe : pipes)
      if (pipe->fd) {
        owner[n] = pipe;
        p[n++] = {pipe->fd.get(), POLLIN, 0};
      }
    if (!ended && pidFd_) p[n++] = {pidFd_.get(), POLLIN, 0};
    int slice = left < 0 || left > INT32_MAX ? -1 : static_cast<int>(left);
    if (!ended && !pidFd_ && (slice < 0 || slice > 10)) slice = 10;  // no pidfd: look again soon
    if (tick_ && (slice < 0 || slice > 1000)) slice = 1000;
    int ready = ::poll(p, n, slice);
    if (ready < 0 && errno != EINTR) return errno;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (owner[i] == nullptr || p[i].revents == 0) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got > 0)
        take(*owner[i], buf, static_cast<size_t>(got), r);
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        owner[i]->fd.reset();
    }
    if (!ended) ended = hasEnded();
    if (ended && endsWithChild_)
      for (Pipe* pipe : pipes)
        if (pipe->fd) drain(*pipe, buf, sizeof buf, r);
    if (tick_) tick_();
  }
  if (timedOut) stop(graceMs);
  int waitStatus = 0;
  const int reaped = reap(&waitStatus);
  out_ = Pipe{};
  err_ = Pipe{};
  tick_ = nullptr;
  group_ = -1;
  if (timedOut) {
    r->end = ChildResult::End::TimedOut;
  } else if (reaped != 0) {
    return reaped;
  } else if (execError_ != 0) {
    r->end = execCall_ == kChdir ? ChildResult::End::ChdirFailed : ChildResult::End::ExecFailed;
    r->error = execError_;
  } else if (WIFSIGNALED(waitStatus)) {
    r->end = ChildResult::End::Signaled;
    r->signal = WTERMSIG(waitStatus);
  } else {
    r->end = ChildResult::End::Exited;
    r->status = WEXITSTATUS(waitStatus);
  }
  r->waitStatus = waitStatus;
  r->elapsedMs = nowMs() - startMs_;
  return 0;
}

void TerminalSignals::install(void (*handler)(int), bool heldWhileHandling, int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  if (heldWhileHandling)
    for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = flags;
  for (size_t i = 0; i < std::size(kSignals); ++i)
    installed_[i] = ::sigaction(kSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN &&
                    ::sigaction(kSignals[i], &sa, nullptr) == 0;
}

void TerminalSignals::restore() {
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (installed_[i]) (void)::sigaction(kSignals[i], &previous_[i], nullptr);
  std::fill(std::begin(installed_), std::end(installed_), false);
}

SignalForwarder::SignalForwarder(pid_t group) { install(group, nullptr, nullptr); }

SignalForwarder::SignalForwarder(pid_t group, const ThenEnd& end) { install(group, &end, nullptr); }

SignalForwarder::SignalForwarder(pid_t group, const Decide& decide) { install(group, nullptr, &decide); }

void SignalForwarder::install(pid_t group, const ThenEnd* end, const Decide* decide) {
  bool expected = false;
  if (group <= 0 || !gForwarderTaken.compare_exchange_strong(expected, true)) return;
  active_ = true;
  gForwardGroup = group;
  if (end) {
    gGraceMs = end->graceMs;
    gEndCleanup = end->cleanup;
    handlers_.install(forwardThenEnd, true, 0);
  } else if (decide) {
    gGraceMs = decide->graceMs;
    gDecide = decide->decide;
    handlers_.install(forwardIfDecided, true, 0);
  } else {
    handlers_.install(forwardSignal, false, SA_RESTART);
  }
}

SignalForwarder::~SignalForwarder() {
  if (!active_) return;
  handlers_.restore();
  gForwardGroup = 0;
  gEndCleanup = nullptr;
  gDecide = nullptr;
  gForwarderTaken = false;
}

#include "common/child_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

std::atomic<pid_t> gForwardGroup{0};
std::atomic<bool> gForwarderTaken{false};

void forwardSignal(int sig) {
  const int saved = errno;
  const pid_t group = gForwardGroup.load();
  if (group > 0) (void)::kill(-group, sig);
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

int readFull(int fd, void* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void runChild(const ChildSpec& job, char* const* argv, int statusFd, int outputFd) {
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (job.ownGroup) (void)::setpgid(0, 0);
  int err = 0;
  if (job.nullStdin) {
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) err = errno;
    if (in > STDIN_FILENO) ::close(in);
  }
  if (err == 0 && outputFd >= 0) {
    if (::dup2(outputFd, STDOUT_FILENO) < 0) err = errno;
    if (err == 0 && job.stderrToOutput && ::dup2(outputFd, STDERR_FILENO) < 0) err = errno;
  }
  if (err == 0) {
    ::execvp(argv[0], argv);
    err = errno;
  }
  // The status pipe closes on a successful exec; a value in it is a failure.
  (void)!::write(statusFd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  stop(0);
  int st = 0;
  (void)reap(&st);
}

int ChildProcess::start(const ChildSpec& job) {
  if (pid_ > 0 || job.argv.empty()) return EINVAL;
  std::vector<char*> argv;
  try {
    for (const auto& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  } catch (...) {
    return ENOMEM;
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return errno;
  UniqueFd statusRead(status[0]), statusWrite(status[1]);
  UniqueFd outRead, outWrite;
  if (job.captureOutput) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return errno;
    outRead.reset(out[0]);
    outWrite.reset(out[1]);
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  startMs_ = nowMs();
  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) runChild(job, argv.data(), statusWrite.get(), outWrite.get());
  pid_ = pid;
  group_ = job.ownGroup ? pid : -1;
  if (job.ownGroup) (void)::setpgid(pid, pid);  // either side may get there first
  statusWrite.reset();
  outWrite.reset();
  pidFd_.reset(openPidFd(pid));
  int err = 0;
  execError_ = readFull(statusRead.get(), &err, sizeof err) == static_cast<int>(sizeof err) ? err : 0;
  output_ = std::move(outRead);
  outputCap_ = job.outputCap;
  return 0;
}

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
  // The grace period ends early when the child is gone (or, once it has
  // been reaped, when the last of its group closes the output).
  const int watch = pid_ > 0 ? pidFd_.get() : output_.get();
  if (graceMs > 0 && watch >= 0) {
    struct pollfd p = {watch, POLLIN, 0};
    const int64_t until = nowMs() + graceMs;
    for (int64_t left = graceMs; left > 0; left = until - nowMs()) {
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
  } else if (graceMs > 0) {
    (void)::poll(nullptr, 0, graceMs);  // nothing to watch: the whole grace period
  }
  (void)::kill(target, SIGKILL);  // and what ignored TERM, grandchildren too
}

int ChildProcess::wait(int timeoutMs, int graceMs, ChildResult* r) {
  *r = ChildResult{};
  if (pid_ <= 0) return ECHILD;
  const int64_t deadline = timeoutMs < 0 ? -1 : startMs_ + timeoutMs;
  bool ended = false;
  int waitStatus = 0;
  char buf[4096];
  while (!ended || output_) {
    int64_t left = -1;
    if (deadline >= 0) {
      left = deadline - nowMs();
      if (left <= 0) {
        r->end = ChildResult::End::TimedOut;
        break;
      }
    }
    struct pollfd p[2];
    nfds_t n = 0;
    const bool watchChild = !ended && pidFd_;
    if (watchChild) p[n++] = {pidFd_.get(), POLLIN, 0};
    if (output_) p[n++] = {output_.get(), POLLIN, 0};
    int slice = left < 0 ? -1 : static_cast<int>(left);
    if (!ended && !pidFd_) slice = slice < 0 || slice > 10 ? 10 : slice;  // no pidfd: look again soon
    int ready = ::poll(p, n, slice);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready <= 0) {
      if (!ended && !pidFd_ && ::waitpid(pid_, &waitStatus, WNOHANG) == pid_) {
        ended = true;
        pid_ = -1;
        pidFd_.reset();
      }
      continue;
    }
    if (watchChild && p[0].revents != 0) {
      if (reap(&waitStatus) != 0) return ECHILD;
      ended = true;
    }
    if (output_ && p[n - 1].revents != 0) {
      ssize_t got = ::read(output_.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        output_.reset();
        continue;
      }
      r->outputBytes += static_cast<size_t>(got);
      const size_t room = outputCap_ > r->output.size() ? outputCap_ - r->output.size() : 0;
      try {
        r->output.append(buf, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
      } catch (...) {
        // The output is a report's, never worth the run: keep what fits.
      }
    }
  }
  if (r->end == ChildResult::End::TimedOut) {
    stop(graceMs);
    if (!ended) (void)reap(&waitStatus);
  } else if (execError_ != 0) {
    r->end = ChildResult::End::ExecFailed;
    r->error = execError_;
  } else if (WIFSIGNALED(waitStatus)) {
    r->end = ChildResult::End::Signaled;
    r->signal = WTERMSIG(waitStatus);
  } else {
    r->end = ChildResult::End::Exited;
    r->status = WEXITSTATUS(waitStatus);
  }
  output_.reset();
  group_ = -1;
  r->waitStatus = waitStatus;
  r->elapsedMs = nowMs() - startMs_;
  return 0;
}

SignalForwarder::SignalForwarder(pid_t group) {
  bool expected = false;
  if (group <= 0 || !gForwarderTaken.compare_exchange_strong(expected, true)) return;
  active_ = true;
  gForwardGroup = group;
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    // An ignored signal stays ignored: whoever ignored it meant the child too.
    installed_[i] = ::sigaction(kSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN &&
                    ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

SignalForwarder::~SignalForwarder() {
  if (!active_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (installed_[i]) (void)::sigaction(kSignals[i], &previous_[i], nullptr);
  gForwardGroup = 0;
  gForwarderTaken = false;
}

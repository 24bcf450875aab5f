#include "lan/tools/diagnostics/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <functional>

#include "common/file_io.h"
#include "common/secret.h"
#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/clock.h"
#include "lan/tools/diagnostics/step_result.h"
#include "lan/tools/diagnostics/progress.h"

extern char** environ;

namespace sitediag {
namespace {

// The group of the child that is running, for the signal handler.
volatile sig_atomic_t runningGroup = 0;

// What an interrupt removes, and what it then says (set before the handler
// may read them: the flag goes last).
char cleanupPath[256];
char cleanupMessage[512];
volatile sig_atomic_t cleanupSet = 0;

// Children run in their own group, so an interrupt from the terminal reaches
// sitediag alone: pass it on to the child's group, give the child the grace
// period, stop what is left of the group, then end as the signal would.
void forwardAndDie(int sig) {
  pid_t group = runningGroup;
  if (group > 0) {
    kill(-group, sig);
    const timespec tick = {0, 50 * 1000 * 1000};
    for (int i = 0; i < Limits::kGrace * 20 && waitpid(group, nullptr, WNOHANG) == 0; ++i) nanosleep(&tick, nullptr);
    kill(-group, SIGKILL);
  }
  if (cleanupSet && unlink(cleanupPath) == 0) {
    int saved = errno;
    (void)!write(STDERR_FILENO, cleanupMessage, strlen(cleanupMessage));
    errno = saved;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void forwardInterrupts() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old;
    // Keep a disposition of "ignore" that sitediag was started with.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forwardAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Forks and execs in a new process group; outFd (if >= 0) becomes stdout, and
// errFd (if >= 0) stderr. An exec failure travels back over a close-on-exec
// pipe, so the caller can tell "could not be started" from a command that
// failed; r then says which call failed and why.
pid_t spawn(const ChildSpec& job, int outFd, int errFd, ChildResult* r) {
  auto failed = [r](const char* call, int e) {
    r->failedCall = call;
    r->error = e;
    return -1;
  };
  if (job.argv.empty()) return failed("exec", ENOENT);
  forwardInterrupts();
  std::vector<std::string> args = job.argv, env = childEnvironment();
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return failed("pipe", errno);
  fflush(nullptr);
  pid_t pid = fork();
  int forkErr = errno;
  if (pid == 0) {
    close(errPipe[0]);
    setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == forwardAndDie) signal(sig, SIG_DFL);
    }
    // Outside the terminal's foreground group, a read from it would stop the
    // child; nothing it runs reads its input.
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
      dup2(devNull, STDIN_FILENO);
      if (devNull != STDIN_FILENO) close(devNull);
    }
    // The failed call travels as a negative errno for chdir, a positive one for exec.
    if (job.dir && chdir(job.dir) != 0) {
      int e = -errno;
      (void)!write(errPipe[1], &e, sizeof e);
      _exit(127);
    }
    if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) dup2(errFd, STDERR_FILENO);
    execve(argp[0], argp.data(), envp.data());
    int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  // Both sides set the group, so it exists before either goes on.
  if (pid > 0) {
    setpgid(pid, pid);
    runningGroup = pid;
  }
  for (auto& a : args) wipeBytes(a.data(), a.size());
  close(errPipe[1]);
  Fd errRead(errPipe[0]);
  if (pid < 0) return failed("fork", forkErr);
  int childErr = 0;
  ssize_t n;
  do n = read(errRead.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    runningGroup = 0;
    return childErr < 0 ? failed("chdir", -childErr) : failed("exec", childErr);
  }
  return pid;
}

bool hasEnded(pid_t pid) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// One output pipe of a running child and where its bytes go.
struct Stream {
  int fd;
  std::function<void(const char*, size_t)> put;
  // Passed-on output ends with the child, as it did when the child wrote
  // there itself: a grandchild that keeps the pipe open holds nothing up.
  bool endsWithChild = false;
  bool eof = false;
};

// Hands on what the pipe holds now, without waiting for more.
void drain(Stream& s, char* buf, size_t size) {
  for (;;) {
    pollfd p = {s.fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !p.revents) break;
    ssize_t got = read(s.fd, buf, size);
    if (got <= 0) break;
    s.put(buf, static_cast<size_t>(got));
  }
  s.eof = true;
}

// Waits, without reaping, until the child has ended and its output pipes are
// closed, handing their bytes on. False at the deadline. On a terminal the
// progress line's seconds move on at least once a second.
bool awaitChild(pid_t pid, int pidfd, std::vector<Stream>& streams, double deadline) {
  bool ended = hasEnded(pid);
  char buf[65536];
  auto open = [&streams] {
    for (const auto& s : streams)
      if (!s.eof) return true;
    return false;
  };
  while (!ended || open()) {
    double left = deadline - monotonicSeconds();
    if (left <= 0) return false;
    pollfd fds[3];
    Stream* owner[3];
    nfds_t n = 0;
    for (auto& s : streams)
      if (!s.eof && n < 2) {
        owner[n] = &s;
        fds[n++] = {s.fd, POLLIN, 0};
      }
    nfds_t streamCount = n;
    if (!ended && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int ms = static_cast<int>(left * 1000) + 1;
    // Without a pidfd (kernels before 5.3) the end is polled for.
    if (!ended && pidfd < 0 && ms > 10) ms = 10;
    if (progressShown() && ms > 1000) ms = 1000;
    if (poll(fds, n, ms) < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < streamCount; ++i) {
      if (!fds[i].revents) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0)
        owner[i]->put(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        owner[i]->eof = true;
    }
    if (!ended) ended = hasEnded(pid);
    if (ended)
      for (auto& s : streams)
        if (!s.eof && s.endsWithChild) drain(s, buf, sizeof buf);
    progressTick();
  }
  return true;
}

// Waits for the child within its limit; past it, stops the whole group. Reaps
// the child last, so its pid (the group's id) cannot be reused before the KILL.
ChildResult finish(const ChildSpec& job, pid_t pid, std::vector<Stream>& streams, double start) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  ChildResult r;
  bool inTime = awaitChild(pid, pidfd.get(), streams, start + job.limitSeconds);
  if (!inTime) {
    kill(-pid, SIGTERM);
    std::vector<Stream> none;
    awaitChild(pid, pidfd.get(), none, monotonicSeconds() + Limits::kGrace);
    kill(-pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  runningGroup = 0;
  r.seconds = monotonicSeconds() - start;
  if (!inTime) {
    r.end = ChildEnd::TimedOut;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGTERM;
  } else if (WIFSIGNALED(status)) {
    r.end = ChildEnd::Signaled;
    r.signal = WTERMSIG(status);
  } else {
    r.end = ChildEnd::Exited;
    r.exitCode = WEXITSTATUS(status);
  }
  return r;
}

// The program's base name, for the progress line.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

std::vector<std::string> shownArgv(const ChildSpec& job) {
  std::vector<std::string> v = job.argv;
  if (job.secretArg >= 0 && static_cast<size_t>(job.secretArg) < v.size()) {
    std::string& secret = v[static_cast<size_t>(job.secretArg)];
    wipeBytes(secret.data(), secret.size());
    secret = kSecretMask;
  }
  return v;
}

std::string timeoutLine(const ChildSpec& job) {
  return joined(shownArgv(job)) + " did not finish within " + std::to_string(job.limitSeconds) + " s; stopped";
}

std::string notStartedReason(const ChildResult& r) {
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

void removeOnInterrupt(const char* path, const char* message) {
  forwardInterrupts();
  cleanupSet = 0;
  snprintf(cleanupPath, sizeof cleanupPath, "%s", path);
  snprintf(cleanupMessage, sizeof cleanupMessage, "%s", message);
  cleanupSet = 1;
}

void keepOnInterrupt() { cleanupSet = 0; }

ChildResult runChild(const ChildSpec& job) {
  double start = monotonicSeconds();
  ChildResult r;
  // On a terminal the child's output passes through here, so that the
  // progress line stays whole; elsewhere the child writes where we would.
  bool forward = job.stdoutFd < 0 && progressShown();
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (forward && (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)) {
    for (int fd : {outPipe[0], outPipe[1]})
      if (fd >= 0) close(fd);
    forward = false;
  }
  Fd outRead(forward ? outPipe[0] : -1), outWrite(forward ? outPipe[1] : -1);
  Fd errRead(forward ? errPipe[0] : -1), errWrite(forward ? errPipe[1] : -1);
  progressChild(baseName(job.argv.empty() ? std::string() : job.argv[0]).c_str());
  pid_t pid = spawn(job, forward ? outWrite.get() : job.stdoutFd, errWrite.get(), &r);
  outWrite.reset();
  errWrite.reset();
  if (pid >= 0) {
    std::vector<Stream> streams;
    if (forward) {
      auto passOn = [](int fd) {
        return [fd](const char* p, size_t n) {
          progressClear();
          ::writeAll(fd, p, n);
          if (p[n - 1] == '\n') progressRedraw();
        };
      };
      streams.push_back(Stream{outRead.get(), passOn(STDOUT_FILENO), true});
      streams.push_back(Stream{errRead.get(), passOn(STDERR_FILENO), true});
    }
    ChildResult ended = finish(job, pid, streams, start);
    r = ended;
  }
  progressChild(nullptr);
  noteChild(shownArgv(job), r);
  return r;
}

ChildResult runCapture(const ChildSpec& job, FILE* out) {
  ChildResult r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    r.failedCall = "pipe";
    r.error = errno;
  } else {
    Fd readEnd(p[0]), writeEnd(p[1]);
    fflush(out);
    double start = monotonicSeconds();
    progressChild(baseName(job.argv.empty() ? std::string() : job.argv[0]).c_str());
    pid_t pid = spawn(job, writeEnd.get(), writeEnd.get(), &r);
    writeEnd.reset();
    if (pid >= 0) {
      CappedOutput capped(out, Limits::kOutputHead, Limits::kOutputTail);
      std::vector<Stream> streams;
      streams.push_back(Stream{readEnd.get(), [&capped](const char* b, size_t n) { capped.add(b, n); }});
      r = finish(job, pid, streams, start);
      capped.finish();
      r.captured = true;
      r.outputBytes = capped.total();
      r.outputCut = capped.cut();
    }
    progressChild(nullptr);
  }
  if (r.end == ChildEnd::TimedOut) fprintf(out, "%s\n", timeoutLine(job).c_str());
  noteChild(shownArgv(job), r);
  return r;
}

}  // namespace sitediag

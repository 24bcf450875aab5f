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

#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/manifest.h"

extern char** environ;

namespace sitediag {
namespace {

constexpr const char* kMask = "********";

// The group of the child that is running, for the signal handler.
volatile sig_atomic_t runningGroup = 0;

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

void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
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
// stderr too when mergeErr. An exec failure travels back over a close-on-exec
// pipe, so the caller can tell "could not be started" from a command that failed.
pid_t spawn(const ChildSpec& job, int outFd, bool mergeErr) {
  if (job.argv.empty()) return -1;
  forwardInterrupts();
  std::vector<std::string> args = job.argv, env = childEnvironment();
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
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
    if (job.dir && chdir(job.dir) != 0) {
      int e = errno;
      (void)!write(errPipe[1], &e, sizeof e);
      _exit(127);
    }
    if (outFd >= 0) {
      dup2(outFd, STDOUT_FILENO);
      if (mergeErr) dup2(outFd, STDERR_FILENO);
    }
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
  for (auto& a : args) wipe(a);
  close(errPipe[1]);
  Fd errRead(errPipe[0]);
  if (pid < 0) return -1;
  int childErr = 0;
  ssize_t n;
  do n = read(errRead.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    runningGroup = 0;
    return -1;
  }
  return pid;
}

bool hasEnded(pid_t pid) {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// Waits, without reaping, until the child has ended and (readFd >= 0) its
// output pipe is closed, copying the output to out. False at the deadline.
bool awaitChild(pid_t pid, int pidfd, int readFd, FILE* out, double deadline) {
  bool ended = hasEnded(pid), eof = readFd < 0;
  char buf[65536];
  while (!(ended && eof)) {
    double left = deadline - monotonicSeconds();
    if (left <= 0) return false;
    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {readFd, POLLIN, 0};
    if (!ended && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    int ms = static_cast<int>(left * 1000) + 1;
    // Without a pidfd (kernels before 5.3) the end is polled for.
    if (!ended && pidfd < 0 && ms > 10) ms = 10;
    if (poll(fds, n, ms) < 0 && errno != EINTR) return false;
    if (!eof && fds[0].revents) {
      ssize_t got = read(readFd, buf, sizeof buf);
      if (got > 0)
        fwrite(buf, 1, static_cast<size_t>(got), out);
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        eof = true;
    }
    if (!ended) ended = hasEnded(pid);
  }
  return true;
}

// Waits for the child within its limit; past it, stops the whole group. Reaps
// the child last, so its pid (the group's id) cannot be reused before the KILL.
ChildResult finish(const ChildSpec& job, pid_t pid, int readFd, FILE* out, double start) {
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  ChildResult r;
  bool inTime = awaitChild(pid, pidfd.get(), readFd, out, start + job.limitSeconds);
  if (!inTime) {
    kill(-pid, SIGTERM);
    awaitChild(pid, pidfd.get(), -1, out, monotonicSeconds() + Limits::kGrace);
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

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

}  // namespace

std::vector<std::string> shownArgv(const ChildSpec& job) {
  std::vector<std::string> v = job.argv;
  if (job.secretArg >= 0 && static_cast<size_t>(job.secretArg) < v.size()) {
    wipe(v[static_cast<size_t>(job.secretArg)]);
    v[static_cast<size_t>(job.secretArg)] = kMask;
  }
  return v;
}

std::string timeoutLine(const ChildSpec& job) {
  return joined(shownArgv(job)) + " did not finish within " + std::to_string(job.limitSeconds) + " s; stopped";
}

ChildResult runChild(const ChildSpec& job) {
  double start = monotonicSeconds();
  pid_t pid = spawn(job, job.stdoutFd, false);
  ChildResult r;
  if (pid >= 0) r = finish(job, pid, -1, nullptr, start);
  noteChild(shownArgv(job), r);
  return r;
}

ChildResult runCapture(const ChildSpec& job, FILE* out) {
  ChildResult r;
  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    Fd readEnd(p[0]), writeEnd(p[1]);
    fflush(out);
    double start = monotonicSeconds();
    pid_t pid = spawn(job, writeEnd.get(), true);
    writeEnd.reset();
    if (pid >= 0) r = finish(job, pid, readEnd.get(), out, start);
  }
  if (r.end == ChildEnd::TimedOut) fprintf(out, "%s\n", timeoutLine(job).c_str());
  noteChild(shownArgv(job), r);
  return r;
}

}  // namespace sitediag

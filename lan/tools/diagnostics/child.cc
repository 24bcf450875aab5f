#include "lan/tools/diagnostics/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "lan/tools/diagnostics/handles.h"

extern char** environ;

namespace sitediag {
namespace {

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

// Forks and execs; outFd (if >= 0) becomes stdout, and stderr too when
// mergeErr. An exec failure travels back over a close-on-exec pipe, so the
// caller can tell "could not be started" from a command that failed.
pid_t spawn(const ChildSpec& job, int outFd, bool mergeErr) {
  if (job.argv.empty()) return -1;
  std::vector<std::string> args = job.argv, env = childEnvironment();
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(errPipe[0]);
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
  close(errPipe[1]);
  Fd errRead(errPipe[0]);
  if (pid < 0) return -1;
  int childErr = 0;
  ssize_t n;
  do n = read(errRead.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void waitFor(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int runChild(const ChildSpec& job) {
  pid_t pid = spawn(job, job.stdoutFd, false);
  if (pid < 0) return -1;
  waitFor(pid);
  return 0;
}

int runCapture(const std::vector<std::string>& argv, FILE* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  Fd readEnd(p[0]), writeEnd(p[1]);
  ChildSpec job;
  job.argv = argv;
  fflush(out);
  pid_t pid = spawn(job, writeEnd.get(), true);
  writeEnd.reset();
  if (pid < 0) return -1;
  char buf[8192];
  for (;;) {
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fwrite(buf, 1, static_cast<size_t>(n), out);
  }
  waitFor(pid);
  return 0;
}

}  // namespace sitediag

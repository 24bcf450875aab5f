#include "control/config_actions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "common/result_code.h"
#include "common/trace.h"
#include "control/control_args.h"
#include "control/daemon_config.h"
#include "control/hints.h"
#include "orvasoap/tamb_xml.h"

namespace {

// Exit records here have always shown the code after a blank.

constexpr const char* kRunning = "Daemon running\n";
constexpr const char* kNotRunning = "Daemon not running\n";
constexpr const char* kUndetermined = "Daemon status undetermined\n";

bool isAdmin(const char* user) { return user && std::strcmp(user, "admin") == 0; }

constexpr int kStatusTimeLimitMs = 5000;

struct StatusLine {
  char line[256] = "";
  bool abnormal = false;  // ended through a signal or with a non-zero status
  bool timedOut = false;  // killed at the time limit
};

int64_t nowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Runs "systemctl is-active orvadaemon" (found on PATH, no shell) in its own
// process group under a time limit, and keeps the first line of its output,
// at most 255 characters. A command that outlives the limit is killed with
// everything it started. -1 when it cannot be started.
int queryDaemonState(StatusLine* s, LogHandle log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    char* const argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("is-active"),
                          const_cast<char*>("orvadaemon"), nullptr};
    ::execvp(argv[0], argv);
    _exit(127);
  }
  ::setpgid(pid, pid);  // either side may get there first
  ::close(fds[1]);
  // Read everything so the command never blocks on a full pipe; keep the
  // first line. The pipe ends when the command and its children are gone.
  size_t used = 0;
  bool lineDone = false;
  char buf[512];
  const int64_t deadline = nowMs() + kStatusTimeLimitMs;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) {
      s->timedOut = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;  // the deadline check above ends it
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !lineDone; ++i) {
      if (used == sizeof s->line - 1) {
        lineDone = true;
        break;
      }
      s->line[used++] = buf[i];
      if (buf[i] == '\n') lineDone = true;
    }
  }
  s->line[used] = '\0';
  ::close(fds[0]);
  int status = 0;
  pid_t done = 0;
  while (!s->timedOut && (done = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (nowMs() >= deadline) {
      s->timedOut = true;
      break;
    }
    usleep(10 * 1000);
  }
  if (s->timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s->abnormal = true;
    (void)logMessage(LVL_ERROR, log, "%s: %d(%d) timed out after %d ms", __FILE_NAME__, __LINE__, ETIMEDOUT,
                     kStatusTimeLimitMs);
    return 0;
  }
  if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    s->abnormal = true;
    (void)logMessage(LVL_ERROR, log, "%s: %d(%d)", __FILE_NAME__, __LINE__, status);
  }
  return 0;
}

// A line starting with "active" means running, any other line not running;
// a command that ended abnormally without saying anything (killed, or not
// there at all), or did not end within the time limit, leaves the state
// undetermined.
const char* statusText(StatusLine* s) {
  size_t n = std::strlen(s->line);
  if (n > 0 && s->line[n - 1] == '\n') s->line[--n] = '\0';
  if (s->timedOut) return kUndetermined;
  if (std::strncmp(s->line, "active", 6) == 0) return kRunning;
  if (s->abnormal && n == 0) return kUndetermined;
  return kNotRunning;
}

// What stopped the replacement of the file by a new one, in words.
const char* inPlaceReason(const ReplaceReport& r, std::string* buf) {
  using Step = ReplaceReport::Step;
  switch (r.step) {
    case Step::Create:
      return "no new file can be made in its directory";
    case Step::Owner:
      return "a new file cannot be given its owner and group";
    case Step::Attribute:
      *buf = std::string("its extended attribute ") + r.attribute + " cannot be copied to a new file";
      return buf->c_str();
    case Step::Rename:
      return r.cause == EBUSY ? "it is a mount point (a file mounted on its own), which no new file can be renamed over"
                              : "a new file cannot be renamed over it";
    case Step::None:
      break;
  }
  return "";
}

// On a terminal only: standard output stays what scripts read.
void explainInPlace(const std::string& path, const ReplaceReport& r, int rc) {
  if (!r.inPlace || !hintsWanted()) return;
  std::string buf;
  const char* why = inPlaceReason(r, &buf);
  showHints({(rc == 0 ? "rewrote " : "could not rewrite ") + path + (rc == 0 ? " in place: " : " in place either: ") +
             why + " (" + std::strerror(r.cause) + ")"});
}

}  // namespace

int readConfigAction(const char* loginUser, Dargs* dargs, FILE* out, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!isAdmin(loginUser)) return ORVA_TRACE_EXIT(log, RC_DAEMON_AUTH_FAILED);
  StatusLine s;
  if (queryDaemonState(&s, log) != 0) {
    (void)logMessage(LVL_ERROR, log, "%s: %d(%d)", __FILE_NAME__, __LINE__, errno);
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  }
  const char* status = statusText(&s);
  int rc = readDaemonConfig(dargs, log);
  if (rc < 0) (void)logMessage(LVL_ERROR, log, "%s:%d(%d)", __FILE_NAME__, __LINE__, rc);
  // The administrator's own view of the file: its text as it is.
  const std::string& text = dargs->conf->text;
  const bool valid = !text.empty() && text[0] == '<';
  std::fprintf(out, "%s+%s\n", status, valid ? text.c_str() : "Invalid config\n");
  std::fflush(out);
  return ORVA_TRACE_EXIT(log, rc);
}

int writeConfigAction(const char* loginUser, Dargs* dargs, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!isAdmin(loginUser)) return ORVA_TRACE_EXIT(log, RC_DAEMON_AUTH_FAILED);
  int rc = writeDaemonConfig(dargs, log);
  explainInPlace(dargs->conf->path, dargs->conf->file.lastReplace(), rc);
  return ORVA_TRACE_EXIT(log, rc);
}

int ReadConfig(ControlArgs* args, LogHandle log) {
  return readConfigAction(args->controlUsername, args->dargs, stdout, log);
}

int WriteConfig(ControlArgs* args, LogHandle log) {
  return writeConfigAction(args->controlUsername, args->dargs, log);
}

#include "control/config_actions.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/proxy_pass_mask.h"
#include "common/result_code.h"
#include "common/trace.h"
#include "control/control_args.h"
#include "control/daemon_config.h"
#include "orvasoap/tamb_xml.h"

namespace {

// Exit records here have always shown the code after a blank.
constexpr TraceCode kTrace = TraceCode::Spaced;

constexpr const char* kRunning = "Daemon running\n";
constexpr const char* kNotRunning = "Daemon not running\n";
constexpr const char* kUndetermined = "Daemon status undetermined\n";

bool isAdmin(const char* user) { return user && std::strcmp(user, "admin") == 0; }

struct StatusLine {
  char line[256] = "";
  bool abnormal = false;  // ended through a signal or with a non-zero status
};

// Runs "systemctl is-active orvadaemon" (found on PATH, no shell) and keeps
// the first line of its output, at most 255 characters. -1 when it cannot be
// started.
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
    if (::dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    char* const argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("is-active"),
                          const_cast<char*>("orvadaemon"), nullptr};
    ::execvp(argv[0], argv);
    _exit(127);
  }
  ::close(fds[1]);
  // Read everything so the command never blocks on a full pipe; keep the
  // first line.
  size_t used = 0;
  bool lineDone = false;
  char buf[512];
  for (;;) {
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
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    s->abnormal = true;
    (void)logMessage(LVL_ERROR, log, "%s: %d(%d)", __FILE_NAME__, __LINE__, status);
  }
  return 0;
}

// A line starting with "active" means running, any other line not running;
// a command that ended abnormally without saying anything (killed, or not
// there at all) leaves the state undetermined.
const char* statusText(StatusLine* s) {
  size_t n = std::strlen(s->line);
  if (n > 0 && s->line[n - 1] == '\n') s->line[--n] = '\0';
  if (std::strncmp(s->line, "active", 6) == 0) return kRunning;
  if (s->abnormal && n == 0) return kUndetermined;
  return kNotRunning;
}

}  // namespace

int readConfigAction(const char* loginUser, Dargs* dargs, FILE* out, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!isAdmin(loginUser)) return ORVA_TRACE_EXIT(log, RC_DAEMON_AUTH_FAILED, kTrace);
  StatusLine s;
  if (queryDaemonState(&s, log) != 0) {
    (void)logMessage(LVL_ERROR, log, "%s: %d(%d)", __FILE_NAME__, __LINE__, errno);
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY, kTrace);
  }
  const char* status = statusText(&s);
  int rc = readDaemonConfig(dargs, log);
  if (rc < 0) (void)logMessage(LVL_ERROR, log, "%s:%d(%d)", __FILE_NAME__, __LINE__, rc);
  // The proxy password stays in the protected file; the shown text masks it.
  const std::string& text = dargs->conf->text;
  const bool valid = !text.empty() && text[0] == '<';
  const std::string shown = valid ? maskProxyPass(text) : std::string("Invalid config\n");
  std::fprintf(out, "%s+%s\n", status, shown.c_str());
  std::fflush(out);
  return ORVA_TRACE_EXIT(log, rc, kTrace);
}

int writeConfigAction(const char* loginUser, Dargs* dargs, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!isAdmin(loginUser)) return ORVA_TRACE_EXIT(log, RC_DAEMON_AUTH_FAILED, kTrace);
  return ORVA_TRACE_EXIT(log, writeDaemonConfig(dargs, log), kTrace);
}

int ReadConfig(ControlArgs* args, LogHandle log) {
  return readConfigAction(args->controlUsername, args->dargs, stdout, log);
}

int WriteConfig(ControlArgs* args, LogHandle log) {
  return writeConfigAction(args->controlUsername, args->dargs, log);
}

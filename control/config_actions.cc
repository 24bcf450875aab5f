#include "control/config_actions.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/child_runner.h"
#include "common/result_code.h"
#include "runtime/trace.h"
#include "control/action_result.h"
#include "control/control_args.h"
#include "control/daemon_config.h"
#include "control/hints.h"
#include "xmldoc/tamb_xml.h"

namespace {


bool isAdmin(const char* user) { return user && std::strcmp(user, "admin") == 0; }

constexpr int kStatusTimeLimitMs = 5000;
// After the limit the command's group gets TERM, and KILL this much later.
constexpr int kStatusGraceMs = 500;

struct StatusLine {
  char line[256] = "";
  bool abnormal = false;  // ended through a signal or with a non-zero status
  bool timedOut = false;  // stopped at the time limit
};

// Runs "systemctl is-active orvadaemon" (found on PATH, no shell, stdin
// /dev/null) in its own process group under a time limit, and keeps the
// first line of its output, at most 255 characters. A command that outlives
// the limit is stopped with everything it started. -1 with errno when it
// cannot be started.
int queryDaemonState(StatusLine* s, LogHandle log) {
  ChildSpec job;
  job.argv = {"systemctl", "is-active", "orvadaemon"};
  job.captureOutput = true;
  job.outputCap = sizeof s->line - 1;
  ChildProcess child;
  ChildResult r;
  int err = child.start(job);
  if (err == 0) err = child.wait(kStatusTimeLimitMs, kStatusGraceMs, &r);
  if (err != 0) {
    errno = err;
    return -1;
  }
  const size_t eol = r.output.find('\n');
  const std::string_view line(r.output.data(), eol == std::string::npos ? r.output.size() : eol + 1);
  std::memcpy(s->line, line.data(), line.size());
  s->line[line.size()] = '\0';
  if (r.end == ChildResult::End::TimedOut) {
    s->timedOut = true;
    s->abnormal = true;
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d(%d) timed out after %d ms", ETIMEDOUT, kStatusTimeLimitMs);
    return 0;
  }
  // An exec failure ends the child with 127, as it always has.
  if (r.end != ChildResult::End::Exited || r.status != 0) {
    s->abnormal = true;
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d(%d)", r.waitStatus);
  }
  return 0;
}

// A line starting with "active" means running, any other line not running;
// a command that ended abnormally without saying anything (killed, or not
// there at all), or did not end within the time limit, leaves the state
// undetermined.
DaemonState daemonState(StatusLine* s) {
  size_t n = std::strlen(s->line);
  if (n > 0 && s->line[n - 1] == '\n') s->line[--n] = '\0';
  if (s->timedOut) return DaemonState::Undetermined;
  if (std::strncmp(s->line, "active", 6) == 0) return DaemonState::Running;
  if (s->abnormal && n == 0) return DaemonState::Undetermined;
  return DaemonState::NotRunning;
}

// The settings of the file as last read, named by their options; the proxy
// password only as present or absent. 0 or -5004.
int takeSettings(Dargs* dargs, std::vector<ConfigSettingView>* out, LogHandle log) {
  for (const SettingOption& o : settingOptions()) {
    FileSetting f;
    const bool secret = o.field == CONF_PROXY_PASS;
    if (int rc = fileSetting(dargs, o.field, secret, &f, log); rc < 0) return rc;
    out->push_back({o.name, f.isText, secret, f.present, f.number, std::move(f.text)});
  }
  return 0;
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

int readConfigResult(const char* loginUser, Dargs* dargs, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  r->action = ControlAction::ReadConfig;
  r->code = RC_DAEMON_AUTH_FAILED;
  if (!isAdmin(loginUser)) return ORVA_TRACE_EXIT(log, r->code);
  StatusLine s;
  if (queryDaemonState(&s, log) != 0) {
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d(%d)", errno);
    r->code = RC_DAEMON_MEMORY;
    return ORVA_TRACE_EXIT(log, r->code);
  }
  r->daemon = daemonState(&s);
  int rc = readDaemonConfig(dargs, log);
  if (rc < 0) ORVA_TRACE_MSG(LVL_ERROR, log, "%s:%d(%d)", rc);
  // The administrator's own view of the file: its text as it is.
  r->configShown = true;
  r->configText = dargs->conf->text;
  if (rc == 0) rc = takeSettings(dargs, &r->settings, log);
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc);
}

int writeConfigResult(const char* loginUser, Dargs* dargs, bool dryRun, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  r->action = ControlAction::WriteConfig;
  r->code = RC_DAEMON_AUTH_FAILED;
  if (!isAdmin(loginUser)) return ORVA_TRACE_EXIT(log, r->code);
  ConfigWrite w;
  w.dryRun = dryRun;
  int rc = writeDaemonConfig(dargs, &w, log);
  if (!dryRun) explainInPlace(dargs->conf->path, dargs->conf->file.lastReplace(), rc);
  r->changed = w.changed;
  r->written = w.written;
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc);
}

int readConfigAction(const char* loginUser, Dargs* dargs, FILE* out, LogHandle log) {
  ActionResult r;
  int rc = readConfigResult(loginUser, dargs, &r, log);
  // Not flushed here: a write that fails is found, with its cause, when the
  // program closes standard output.
  printActionText(r, out);
  return rc;
}

int writeConfigAction(const char* loginUser, Dargs* dargs, LogHandle log) {
  ActionResult r;
  return writeConfigResult(loginUser, dargs, false, &r, log);
}

int ReadConfig(ControlArgs* args, LogHandle log) {
  return readConfigAction(args->controlUsername, args->dargs, stdout, log);
}

int WriteConfig(ControlArgs* args, LogHandle log) {
  return writeConfigAction(args->controlUsername, args->dargs, log);
}

#include "lan/tools/diagnostics/daemon_reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lan/tools/diagnostics/child.h"
#include "common/daemon_contract.h"
#include "common/file_io.h"
#include "common/proxy_pass_mask.h"
#include "common/secret.h"
#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/messages.h"
#include "lan/tools/diagnostics/step_result.h"
#include "lan/tools/diagnostics/progress.h"
#include "lan/tools/diagnostics/report.h"
#include "lan/tools/diagnostics/restart.h"

namespace sitediag {

namespace {

constexpr const char* kOrvaControl = "/etc/orvantide/bin/orvaControl";
constexpr const char* kPidFile = "/var/run/RelayHarbourd.pid";

const char* firstExisting(const char* a, const char* b) {
  if (pathExists(a)) return a;
  if (pathExists(b)) return b;
  return nullptr;
}

const char* systemctlPath() { return firstExisting("/usr/bin/systemctl", "/bin/systemctl"); }

void noSystemctl(FILE* report) {
  fputs("cannot stat systemctl in either /bin or /usr/bin, ", report);
  fputs("continuing...\n\n", report);
}

// orvaControl's exit status for a refused login.
constexpr int kLoginFailed = daemon_contract::kLoginRefusedStatus;

// Runs a command with its output and errors copied into report.
CommandResult captureInto(const Command& job, FILE* report, const std::string& shown) {
  CommandResult r = runCapture(job, report);
  if (r.end == ChildEnd::NotStarted) fprintf(report, "error running %s, continuing...\n", shown.c_str());
  return r;
}

// The daemon's own copy of a query. The password goes to orvaControl through
// a pipe on its standard input, never in an argument, which every local user
// can read in the process list; the texts shown keep naming the option the
// report has always named, without the password.
void queryOrvaControl(const SecretString& password, const char* action, FILE* report) {
  Command job;
  job.argv = {kOrvaControl, "--ControlUsername", "admin", "--ControlPasswordFile", "-", action};
  job.limitSeconds = Limits::kOrvaControl;
  std::string shown = std::string(kOrvaControl) + " --ControlUsername admin --ControlPassword " + action + " 2>&1";
  // The password (at most 179 bytes) fits the pipe's buffer: written whole
  // before the child starts, and the write end closed, so the child reads
  // one line and its end.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    noteFailure(std::string("pipe for orvaControl's password failed: ") + strerror(errno));
    fprintf(report, "error running %s, continuing...\n", shown.c_str());
    return;
  }
  UniqueFd readEnd(p[0]);
  {
    UniqueFd writeEnd(p[1]);
    std::string line;
    line.reserve(password.size() + 1);
    line.append(password.view()).push_back('\n');
    int err = writeAll(writeEnd.get(), line.data(), line.size());
    wipeBytes(line.data(), line.size());
    if (err != 0) {
      noteFailure(std::string("pipe for orvaControl's password failed: ") + strerror(err));
      fprintf(report, "error running %s, continuing...\n", shown.c_str());
      return;
    }
  }
  job.stdinFd = readEnd.get();
  CommandResult r = captureInto(job, report, shown);
  // Said once: both queries meet the same refusal.
  static bool told = false;
  if (r.end == ChildEnd::Exited && r.exitCode == kLoginFailed && !told && isatty(STDERR_FILENO)) {
    told = true;
    sayNote("orvaControl refused the password for user admin (exit %d): the archive lacks the "
            "daemon's version and time; check the daemon's admin password",
            kLoginFailed);
  }
}

// What the stop or the start left to say: a command that could not be run on
// standard error, one stopped at its limit in the report.
void tellStopOrStart(const char* systemctl, const char* verb, const CommandResult& r, FILE* report) {
  if (r.end == ChildEnd::NotStarted) {
    sayLegacyLine(stderr, "error running %s %s orvadaemon, continuing...\n", systemctl, verb);
  } else if (r.end == ChildEnd::TimedOut) {
    Command job;
    job.argv = {systemctl, verb, "orvadaemon"};
    job.limitSeconds = Limits::kSystemctlStopStart;
    fprintf(report, "%s\n", timeoutLine(job).c_str());
  }
}

// The restart: stop, status, pid file removed, start, status. From the stop
// until the start has run the daemon is owed its start, interrupts included.
// Its state before and after goes into the manifest; a daemon that ran
// before and does not after is said at once, whatever standard error is.
void restartDaemon(const char* systemctl, FILE* report) {
  const std::string before = daemonActiveState(systemctl);
  {
    RestartOwed owed(systemctl);
    fputs("Attempting to halt daemon:\n# systemctl stop orvadaemon\n# systemctl status orvadaemon\n", report);
    Command stop;
    stop.argv = {systemctl, "stop", "orvadaemon"};
    stop.limitSeconds = Limits::kSystemctlStopStart;
    fflush(report);
    tellStopOrStart(systemctl, "stop", runChild(stop), report);
    owed.pause(3);
    owed.endIfInterrupted();
    orvadaemonStatus(report);
    owed.endIfInterrupted();
    if (pathExists(kPidFile)) unlink(kPidFile);
    fputs(kShortSeparator, report);
    fputs("Attempting to start daemon:\n# systemctl start orvadaemon\n# systemctl status orvadaemon\n", report);
    fflush(report);
    tellStopOrStart(systemctl, "start", owed.start(), report);
    owed.endIfInterrupted();
  }
  sleep(3);
  orvadaemonStatus(report);
  std::string after = daemonActiveState(systemctl);
  if (restartLeftDaemonDown(before, after))
    sayError("orvadaemon is not running after the restart (systemctl is-active: %s; it was active "
             "before); start it with: systemctl start orvadaemon",
             after.c_str());
  noteDaemonStates(before, std::move(after));
}

void copyMatching(const char* dir, const char* suffix, FILE* report) {
  Dir d(opendir(dir));
  if (!d) {
    if (errno != ENOENT) noteFailure(std::string("cannot read ") + dir + ": " + strerror(errno));
    fprintf(report, "can't open %s dir, continuing...\n\n", dir);
    return;
  }
  while (dirent* e = readdir(d.get())) {
    if (!nameEndsWith(e->d_name, suffix) || entryType(dir, e) != DT_REG) continue;
    std::string src = std::string(dir) + "/" + e->d_name;
    copyFile(src.c_str(), reportPath(e->d_name).c_str(), report);
  }
}

}  // namespace

void orvadaemonStatus(FILE* report) {
  const char* systemctl = systemctlPath();
  if (!systemctl) {
    noSystemctl(report);
    return;
  }
  Command job;
  job.argv = {systemctl, "-l", "status", "orvadaemon"};
  job.limitSeconds = Limits::kSystemctlStatus;
  captureInto(job, report, std::string(systemctl) + " -l status orvadaemon 2>&1");
}

void queryDaemon(const SecretString& password) {
  File r = openReport(report_name::kDaemonControl);
  if (!r) return;
  FILE* report = r.get();
  writeHeader(report);
  fputs("orvaControl info\n=====================\n", report);
  if (!pathExists(kOrvaControl)) {
    fprintf(report, "cannot stat %s, continuing...\n\n", kOrvaControl);
    return;
  }
  const char* systemctl = systemctlPath();
  if (!systemctl) {
    noSystemctl(report);
    return;
  }
  restartDaemon(systemctl, report);
  fputs(kShortSeparator, report);
  fputs("Attempting to contact daemon for version:\n", report);
  queryOrvaControl(password, "--GetDaemonVersion", report);
  fputs(kShortSeparator, report);
  fputs("Attempting to contact daemon for time:\n", report);
  queryOrvaControl(password, "--GetDaemonTimeStamp", report);
  fputs(kShortSeparator, report);
  getConfLogs(report);
}

void getConfLogs(FILE* report) {
  copyMatching("/etc/orvantide/logs", "log", report);
  copyMatching("/etc/orvantide/db/data", "conf", report);
  copyFile("/etc/httpd/logs/error_log", reportPath(report_name::kErrorLog).c_str(), report);
  // It goes to the maker's support: the proxy password is masked in the copy.
  static const char* const conf = "/etc/orvantide/RelayHarbourd.conf";
  if (pathExists(conf))
    copyFile(conf, reportPath(report_name::kConf).c_str(), report, maskProxyPass);
  else
    makeMarker(reportPath(report_name::kNoConf).c_str(), report);
  static const char* const php = "/var/log/php-fpm/www-error.log";
  if (pathExists(php))
    copyFile(php, reportPath(report_name::kWwwErrorLog).c_str(), report);
  else
    makeMarker(reportPath("php-fpm.nofile").c_str(), report);
}

void systemCtl() {
  File r = openReport(report_name::kSystemctl);
  if (!r) return;
  writeHeader(r.get());
  fputs("# systemctl -l status orvadaemon\n", r.get());
  orvadaemonStatus(r.get());
}

void journalCtl() {
  File r = openReport(report_name::kJournal);
  if (!r) return;
  writeHeader(r.get());
  fputs("# journalctl -x -u orvadaemon\n", r.get());
  const char* journalctl = firstExisting("/usr/bin/journalctl", "/bin/journalctl");
  if (!journalctl) {
    fputs("cannot stat journalctl in either /bin or /usr/bin, ", r.get());
    fputs("continuing...\n\n", r.get());
    return;
  }
  Command job;
  job.argv = {journalctl, "-x", "-u", "orvadaemon"};
  job.limitSeconds = Limits::kJournalctl;
  captureInto(job, r.get(), joined(job.argv) + " 2>&1");
}

void grepPieces(FILE* in, const char* pattern, FILE* out) {
  char piece[180];
  while (fgets(piece, sizeof piece, in))
    if (strstr(piece, pattern)) fputs(piece, out);
}

void syslogGrep(const char* pattern) {
  static const char* const messages = "/var/log/messages";
  File in = openRegularStream(messages);
  if (!in) {
    noteReportNotCreated();
    sayLegacyLine(stdout, "File open error for %s, continuing...\n", messages);
    return;
  }
  File r = openReport(report_name::kSyslog);
  if (!r) return;
  writeHeader(r.get());
  grepPieces(in.get(), pattern, r.get());
}

}  // namespace sitediag

/*
 * Diagnoses a read archive: each check function tests one condition over a Summary's facts and,
 * when it holds, fills a Finding's title and cited evidence. rules() binds the checks into one
 * static table with ids, severities, remedies and the ids each rule explains. applyRules runs the
 * checks in table order, folds findings explained by another held finding into it, and ranks the
 * rest by severity. verdictWord then reduces the ranked findings to one word. Table order
 * therefore matters twice: it decides which held finding folds first, and stable sorting keeps it
 * within a severity.
 */
#include "lan/tools/diagnostics/summary/rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/daemon_contract.h"
#include "common/result_code.h"
#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/summary/daemon_program.h"

namespace sitediag {
namespace {

// Cap on the evidence lines one finding carries; cite drops any beyond it, while the few direct
// push_back calls below add at most two.
constexpr size_t kEvidencePerFinding = 5;

std::string listenerLine(const Listener& l) { return l.proto + " " + l.local + " LISTEN " + l.owner; }

// Appends evidence only while under the cap, so a rule may loop over every matching row without
// limiting itself.
void cite(Finding& f, std::string report, uint64_t line, std::string text) {
  if (f.evidence.size() < kEvidencePerFinding) f.evidence.push_back(Evidence{std::move(report), line, std::move(text)});
}

// Listeners hold only LISTEN rows on the control port. A pid below zero means the owner is
// unknown, as without root, so such a row is not blamed; the daemon's own program is skipped too.
// The title names the first foreign owner only.
bool portConflict(const Summary& s, Finding& f) {
  for (const auto& l : s.listeners) {
    if (l.pid < 0 || daemonProgram(l.program)) continue;
    if (f.evidence.empty()) f.title = "another program holds port " ORVA_CONTROL_PORT_TEXT ": " + std::to_string(l.pid) + "/" + l.program;
    cite(f, report_name::kNetwork, l.line, listenerLine(l));
  }
  return !f.evidence.empty();
}

// Holds only when confReport judged some copy to hold the password in the clear. The cited line
// deliberately carries no part of the configuration's text.
bool proxyPasswordClear(const Summary& s, Finding& f) {
  if (!s.proxy || s.proxy->pass != ProxySettings::kClear) return false;
  f.title = "the proxy password is in the clear in the archive's RelayHarbourd.conf";
  cite(f, report_name::kConf, 0, "proxyPass not masked (the password is not shown here)");
  return true;
}

bool passwordRefused(const Summary& s, Finding& f) {
  if (!s.passwordRefused) return false;
  f.title = "the daemon refused the admin password given to sitediag";
  f.evidence.push_back(*s.passwordRefused);
  return true;
}

bool daemonStartFailed(const Summary& s, Finding& f) {
  // A start failure from the journal is dropped only when the daemon is known to run; an unknown
  // running state still reports it.
  if (!s.startFailure || s.running.value_or(false)) return false;
  std::string reason = s.startFailure->text;
  // The journal line begins with a prefix ending in "]: " (the process name and pid); the title
  // keeps only what follows it, or the whole line when there is no such prefix.
  size_t p = reason.find("]: ");
  if (p != std::string::npos) reason = reason.substr(p + 3);
  f.title = "orvadaemon failed to start: " + reason;
  f.evidence.push_back(*s.startFailure);
  return true;
}

bool daemonNotRunning(const Summary& s, Finding& f) {
  // Needs a known false; a nullopt running state, where nothing proved either way, stays silent.
  if (!s.running || *s.running) return false;
  f.title = "orvadaemon is not running (" + s.runningWhy + ")";
  // Cites systemctl only in the case where deriveRunning took its word from that report; otherwise
  // the reason deriveRunning recorded stands as evidence.
  if (s.unit && s.unit->found && !s.unitCut) cite(f, report_name::kSystemctl, 0, "Active: " + s.unit->active);
  else cite(f, report_name::kManifest, 0, s.runningWhy);
  return true;
}

bool restartLeftDaemonDown(const Summary& s, Finding& f) {
  // Holds only when the state before was exactly "active" and a state after exists that is
  // anything else, including "unknown".
  if (!s.manifest || s.manifest->daemonBefore != "active" || !s.manifest->daemonAfter ||
      *s.manifest->daemonAfter == "active")
    return false;
  const std::string& after = *s.manifest->daemonAfter;
  // "unknown" means systemctl gave no state, so the title hedges instead of asserting the daemon
  // is down.
  f.title = after == "unknown" ? "sitediag's restart may have left orvadaemon down: it was active before the stop, "
                                 "and systemctl is-active gave no state after the start"
                               : "sitediag's restart left orvadaemon down: it was active before the stop and is " + after +
                                     " after the start";
  cite(f, report_name::kManifest, 0, "daemon_before: active, daemon_after: " + *s.manifest->daemonAfter);
  return true;
}

// The sockets were read before any restart: only a proof that the daemon ran
// at that moment makes an empty port a fault of the daemon.
bool daemonNotListening(const Summary& s, Finding& f) {
  // s.listeners.empty() means no LISTEN row on the port by any program; a foreign holder leaves
  // the rule silent and is port-conflict's case instead. Without the network report there is
  // nothing to judge.
  if (!s.runningAtSockets.value_or(false) || !s.network || !s.listeners.empty()) return false;
  f.title = "orvadaemon runs but nothing listens on port " ORVA_CONTROL_PORT_TEXT;
  cite(f, report_name::kNetwork, 0, "no LISTEN row on port " ORVA_CONTROL_PORT_TEXT " among " + std::to_string(s.sockets) + " sockets");
  // The empty report name marks evidence derived from several reports rather than one line of a
  // report.
  cite(f, "", 0, "running when the sockets were read: " + s.runningAtSocketsWhy);
  return true;
}

bool tlsFailure(const Summary& s, Finding& f) {
  if (!s.tlsFailure) return false;
  // The number is parsed from the cited error text; 35 is told apart as the handshake case and
  // every other code is titled as a certificate failure.
  long code = daemon_contract::transmissionErrorNumber(s.tlsFailure->text);
  f.title = std::string("the queries failed on ") +
            (code == 35 ? "the TLS handshake (version or cipher refused)" : "the daemon's certificate") + ": " +
            s.tlsFailure->text;
  f.evidence.push_back(*s.tlsFailure);
  return true;
}

bool daemonNoAnswer(const Summary& s, Finding& f) {
  // Only when the control report exists and its queries were made; an archive collected without
  // querying is not counted as unanswered.
  if (!s.controlReportPresent || !s.control.queried) return false;
  if (!s.version) cite(f, report_name::kDaemonControl, 0, "version query: " + s.control.version);
  if (!s.daemonTime) cite(f, report_name::kDaemonControl, 0, "time query: " + s.control.time);
  // Both answers present: nothing was cited, so the rule does not hold.
  if (f.evidence.empty()) return false;
  f.title = std::string("the daemon did not answer the ") + (!s.version && !s.daemonTime ? "version and time queries"
                                                             : !s.version                ? "version query"
                                                                                         : "time query");
  return true;
}

bool clockSkew(const Summary& s, Finding& f) {
  // The allowance widens by half the skew's uncertainty window. For example reports four seconds
  // apart give skewWindow 6, so the skew must exceed kSkewSeconds + 3; an odd window rounds its
  // half down.
  if (!s.skewSeconds || std::llabs(*s.skewSeconds) <= kSkewSeconds + s.skewWindow / 2) return false;
  f.title = "the daemon's clock is " + std::to_string(std::llabs(*s.skewSeconds)) + " s " +
            (*s.skewSeconds > 0 ? "ahead of" : "behind") + " the host's (threshold " + std::to_string(kSkewSeconds) + " s)";
  cite(f, report_name::kDaemonControl, 0, "daemon time " + s.daemonTime.value_or(""));
  return true;
}

bool diskLow(const Summary& s, Finding& f) {
  // Despite its name, worst holds the first low file system in report order, not the fullest.
  std::string worst;
  for (const auto& fs : s.fileSystems) {
    if (!fs.low) continue;
    char pct[32];
    // The percentage is rounded to a whole number for display only; fs.low was already decided by
    // deriveFileSystems.
    snprintf(pct, sizeof pct, "%.0f%%", fs.usedPercent);
    if (worst.empty()) worst = fs.path + " is " + pct + " full (" + humanBytes(fs.available) + " available)";
    cite(f, report_name::kDiskSpace, fs.line, fs.path + ": " + pct + " used of " + humanBytes(fs.total));
  }
  if (worst.empty()) return false;
  // "and others" follows from a second citation, so it appears whenever at least two file systems
  // are low.
  f.title = "file system nearly full: " + worst + (f.evidence.size() > 1 ? " and others" : "");
  return true;
}

bool stepTimedOut(const Summary& s, Finding& f) {
  if (!s.manifest) return false;
  for (const auto& st : s.manifest->steps) {
    if (st.outcome != outcome_text::kTimedOut) continue;
    // The manifest may not name the command that was stopped; the text then says "a command".
    std::string cmd = st.timedOutCommand.empty() ? "a command" : st.timedOutCommand;
    // Only the first timed-out step goes into the title; every one, up to the cap, is cited.
    if (f.evidence.empty()) f.title = "step " + st.name + ": " + cmd + " did not finish within its time limit";
    cite(f, report_name::kManifest, 0, "step " + std::to_string(st.number) + " " + st.name + ": " + cmd + " stopped");
  }
  return !f.evidence.empty();
}

bool stepFailed(const Summary& s, Finding& f) {
  if (!s.manifest) return false;
  // Failed steps are cited before children that never started, so the title's first evidence
  // prefers a failed step.
  for (const auto& st : s.manifest->steps)
    if (st.outcome == outcome_text::kFailed)
      cite(f, report_name::kManifest, 0, "step " + std::to_string(st.number) + " " + st.name + ": " + st.outcome +
                                      (st.error.empty() ? "" : ": " + st.error));
  for (const auto& c : s.children)
    if (c.end == end_text::kNotStarted)
      cite(f, report_name::kManifest, 0, "step " + std::to_string(c.step) + ": " + c.command + " not started" +
                                      (c.error.empty() ? "" : ": " + c.error));
  if (f.evidence.empty()) return false;
  // The title repeats the first cited line whole, so its cause is readable without the evidence
  // list.
  f.title = "collection steps could not do their work: " + f.evidence.front().text;
  return true;
}

bool controlLogErrors(const Summary& s, Finding& f) {
  // A result code outranks a rotation or copy fault for the title; the fault then only adds its
  // evidence line.
  if (s.controlError) {
    f.title = "control.log: latest error " + std::to_string(s.controlError->code) + " " +
              resultCodeText(s.controlError->code);
    f.evidence.push_back(s.controlError->where);
  }
  if (s.controlLogFault) {
    if (f.evidence.empty()) f.title = "control.log: the log could not be rotated or copied: " + s.controlLogFault->text;
    f.evidence.push_back(*s.controlLogFault);
  }
  return !f.evidence.empty();
}

bool archiveIncomplete(const Summary& s, Finding& f) {
  // A read that stopped early is cited with the reader's own reason and no report name.
  if (s.read.status != ReadResult::kComplete) cite(f, "", 0, s.read.stopped);
  for (const auto& r : s.cutReports) cite(f, r, 0, "cut at a size limit");
  if (!s.manifestError.empty()) cite(f, report_name::kManifest, 0, "unreadable: " + s.manifestError);
  for (const auto& c : s.children)
    if (c.outputCutBytes) cite(f, report_name::kManifest, 0, c.command + ": " + std::to_string(c.outputCutBytes) + " bytes of output cut");
  for (const auto& c : s.cutFiles)
    cite(f, report_name::kManifest, 0, c.file + ": the first " + std::to_string(c.cutBytes) + " bytes cut by sitediag's size limit (the tail is kept)");
  // Present means read, whatever the cap on the names kept for display.
  for (auto [kind, name] : {std::pair{ReportKind::kSystemctl, report_name::kSystemctl}, std::pair{ReportKind::kNetwork, report_name::kNetwork},
                            std::pair{ReportKind::kDiskSpace, report_name::kDiskSpace}, std::pair{ReportKind::kManifest, report_name::kManifest}})
    if (!s.kinds.count(kind) && s.read.status == ReadResult::kComplete && !s.kinds.empty())
      cite(f, name, 0, "missing from the archive");
  if (f.evidence.empty()) return false;
  // The title names the first problem cited, prefixed with its report when it has one.
  f.title = "the archive is incomplete: " + (f.evidence.front().report.empty() ? "" : f.evidence.front().report + " ") +
            f.evidence.front().text;
  return true;
}

bool duplicateMembers(const Summary& s, Finding& f) {
  for (const auto& d : s.duplicates) cite(f, d, 0, "more than one copy in the archive");
  if (f.evidence.empty()) return false;
  // The count is of duplicates kept, which may exceed the five names cited.
  f.title = "the archive holds " + std::to_string(s.duplicates.size()) +
            " report(s) more than once; every copy was read and the worse reading kept";
  return true;
}

bool noPidFile(const Summary& s, Finding& f) {
  // pidFile is nullopt when no pid list report was read and false when one was read without the
  // file; only the latter holds.
  if (!s.pidFile || *s.pidFile) return false;
  f.title = "no pid file /var/run/RelayHarbourd.pid";
  cite(f, report_name::kPidList, 0, "RelayHarbourd.pid not listed");
  return true;
}

bool withoutPassword(const Summary& s, Finding& f) {
  // With a manifest its password_given decides; without one, a missing control report is taken as
  // the sign.
  bool without = s.manifest ? !s.manifest->passwordGiven : !s.controlReportPresent;
  // An archive with no reports at all yields nothing here; archive-incomplete covers it.
  if (!without || s.reports.empty()) return false;
  f.title = "collected without the daemon's password: the daemon was not restarted nor asked its version and time";
  cite(f, s.manifest ? report_name::kManifest : report_name::kDaemonControl, 0,
       s.manifest ? "password_given: false" : "missing from the archive");
  return true;
}

bool withoutRoot(const Summary& s, Finding& f) {
  // run_as_root must be present and false; a manifest lacking the field says nothing.
  if (!s.manifest || !s.manifest->runAsRoot || *s.manifest->runAsRoot) return false;
  f.title = "collected without root: socket owners, other users' processes and root-only logs are missing";
  cite(f, report_name::kManifest, 0, "run_as_root: false");
  return true;
}

bool webProbeFailed(const Summary& s, Finding& f) {
  // Any failed probe suffices; the title itself says the finding is expected on hosts without a
  // web server.
  for (const auto& p : s.probes)
    if (!p.ok) cite(f, report_name::kNetwork, 0, "connection to port " + std::to_string(p.port) + " of " + p.target + " failed");
  if (f.evidence.empty()) return false;
  f.title = "no web server answered the connection probes (expected on a host without one)";
  return true;
}

bool logErrors(const Summary& s, Finding& f) {
  uint64_t n = 0;
  for (const auto& e : s.errors) {
    // control.log's errors are left to control-log-errors so they are not reported twice.
    if (e.name == report_name::kControlLog) continue;
    // The total counts every error line seen, while only the newest kept line of each of at most
    // five sources is cited.
    n += e.count;
    if (!e.last.empty()) cite(f, e.name, 0, e.last.back());
  }
  if (!n) return false;
  f.title = std::to_string(n) + " error line" + (n == 1 ? "" : "s") + " in the logs";
  return true;
}

}  // namespace

// A function-local static, built once on first use; applyRules keeps pointers into it, which stay
// valid for the program's life. Each explains entry must match another rule's id exactly; a name
// matching none folds nothing.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"port-conflict", Severity::kCritical, "listeners on " ORVA_CONTROL_PORT_TEXT " with their owners",
       "another program holds the control port " ORVA_CONTROL_PORT_TEXT,
       "Stop that program or move it to another port, then start orvadaemon: systemctl start orvadaemon.",
       {"daemon-start-failed", "daemon-not-running", "daemon-not-listening", "no-pid-file", "daemon-no-answer"},
       portConflict},
      {"proxy-password-clear", Severity::kCritical, "the copied configuration",
       "the proxy password is in the clear in the archive",
       "Delete every copy of this archive, change the proxy password, and collect again with a current sitediag.",
       {}, proxyPasswordClear},
      {"password-refused", Severity::kCritical, "control.log result codes, orvaControl's exit status",
       "the daemon refused the admin password given to sitediag",
       "Run sitediag again with the daemon's admin password; check it first with orvaControl --GetDaemonVersion.",
       {"daemon-no-answer", "control-log-errors"}, passwordRefused},
      {"daemon-start-failed", Severity::kCritical, "the journal, running",
       "orvadaemon failed to start; the journal's reason line is cited",
       "Mend the cause the journal names, then systemctl start orvadaemon.",
       {"daemon-not-running", "daemon-not-listening", "no-pid-file", "daemon-no-answer"}, daemonStartFailed},
      {"restart-left-daemon-down", Severity::kCritical, "the manifest's daemon_before and daemon_after",
       "sitediag's restart left orvadaemon down: active before, not after",
       "Start it now: systemctl start orvadaemon; then read journalctl -u orvadaemon for why it did not come up.",
       {"daemon-not-running", "daemon-no-answer"}, restartLeftDaemonDown},
      {"daemon-not-running", Severity::kCritical, "running",
       "orvadaemon is not running",
       "Start it (systemctl start orvadaemon); if it stops again, read journalctl -u orvadaemon.",
       {"no-pid-file", "daemon-no-answer", "daemon-not-listening"}, daemonNotRunning},
      {"daemon-not-listening", Severity::kCritical, "running when the sockets were read, listeners on " ORVA_CONTROL_PORT_TEXT,
       "orvadaemon runs but nothing listens on the control port " ORVA_CONTROL_PORT_TEXT,
       "Check the port in RelayHarbourd.conf and the daemon's log, then restart it.",
       {"daemon-no-answer"}, daemonNotListening},
      {"tls-failure", Severity::kCritical, "the query answers",
       "the queries failed on the daemon's certificate or the TLS version",
       "Install the daemon's CA as /etc/orvantide/ssl/daemon-ca.pem or renew its certificate; the daemon must offer TLS 1.2 or later.",
       {"daemon-no-answer"}, tlsFailure},
      {"daemon-no-answer", Severity::kWarning, "the query answers",
       "the daemon did not answer the version or time query",
       "Run orvaControl --GetDaemonVersion on the host and read its message.",
       {}, daemonNoAnswer},
      {"clock-skew", Severity::kWarning, "the daemon's time, the report times",
       "the daemon's clock differs from the host's by more than 60 s",
       "Synchronise the host's clock (systemd-timesyncd or chrony) and restart orvadaemon.",
       {}, clockSkew},
      {"disk-low", Severity::kWarning, "file system sizes from the manifest",
       "a file system is 90 % full or more",
       "Free space on that file system (old logs, /tmp), or grow it.",
       {}, diskLow},
      {"step-timed-out", Severity::kWarning, "the manifest's steps",
       "a collection step stopped a command at its time limit",
       "Run that command by hand on the host to see why it hangs; its report is partial.",
       {}, stepTimedOut},
      {"step-failed", Severity::kWarning, "the manifest's steps and children",
       "a collection step failed (a command not started, a copy not made)",
       "Read the reason, mend it (often a resource limit such as ulimit -n), and collect again.",
       {}, stepFailed},
      {"control-log-errors", Severity::kWarning, "control.log",
       "control.log holds an error record; the latest result code is given with its text",
       "Look up the code's cause in orvaControl(8), DIAGNOSTICS.",
       {}, controlLogErrors},
      {"archive-incomplete", Severity::kWarning, "the read, the manifest",
       "the archive is cut, damaged or lacks reports",
       "Collect again; keep the whole /tmp/OrvantideDiag.tgz when sending it.",
       {}, archiveIncomplete},
      {"duplicate-members", Severity::kWarning, "the member names",
       "a report appears more than once in the archive",
       "Collect again with sitediag; an archive edited by hand cannot be trusted.",
       {}, duplicateMembers},
      {"no-pid-file", Severity::kNotice, "the pid file listing",
       "no pid file /var/run/RelayHarbourd.pid",
       "If the daemon runs, its pid file could not be written: check /var/run.",
       {}, noPidFile},
      {"collected-without-password", Severity::kNotice, "the manifest",
       "collected without the daemon's password: no restart, version or time",
       "Collect again with the password to have the daemon's answers: sitediag PASSWORD.",
       {}, withoutPassword},
      {"collected-without-root", Severity::kNotice, "the manifest",
       "collected without root: socket owners and root-only logs are missing",
       "Collect again as root.",
       {}, withoutRoot},
      {"web-probe-failed", Severity::kNotice, "the connection probes",
       "the probes of ports 80 and 443 found no web server",
       "Nothing to do unless the host should serve web pages.",
       {}, webProbeFailed},
      {"log-errors", Severity::kNotice, "error lines of the journal, the system log and copied logs",
       "the logs hold error lines (by their level)",
       "Read the lines cited; they may explain the findings above.",
       {}, logErrors},
  };
  return table;
}

const char* severityName(Severity s) {
  switch (s) {
    case Severity::kCritical: return "critical";
    case Severity::kWarning: return "warning";
    case Severity::kNotice: return "notice";
  }
  // Reached only by a value outside the enumerators.
  return "notice";
}

void applyRules(Summary& s) {
  // Cleared first, so running the rules again over the same Summary replaces the findings rather
  // than adding to them.
  s.findings.clear();
  std::vector<std::pair<const Rule*, Finding>> held;
  for (const Rule& r : rules()) {
    // id, severity and remedy come from the table; the check supplies title and evidence, and a
    // finding whose check fails is dropped with whatever it had cited.
    Finding f;
    f.id = r.id;
    f.severity = r.severity;
    f.remedy = r.remedy;
    if (r.check(s, f)) held.emplace_back(&r, std::move(f));
  }
  // A finding explained by a cause that holds is folded into that cause.
  std::vector<bool> folded(held.size(), false);
  // A held finding that is not yet folded absorbs every other unfolded held finding its rule
  // explains, earlier or later in the table. For example, when port-conflict and
  // daemon-not-running both hold, daemon-not-running is folded and port-conflict's explains gains
  // "daemon-not-running". A finding already folded folds nothing further.
  for (size_t i = 0; i < held.size(); ++i) {
    if (folded[i]) continue;
    for (const char* e : held[i].first->explains)
      for (size_t k = 0; k < held.size(); ++k)
        if (k != i && !folded[k] && held[k].second.id == e) {
          folded[k] = true;
          held[i].second.explains.push_back(e);
        }
  }
  for (size_t i = 0; i < held.size(); ++i)
    if (!folded[i]) s.findings.push_back(std::move(held[i].second));
  // Stable, so findings of one severity keep table order; it relies on critical sorting lowest,
  // the same order verdictWord's std::min assumes.
  std::stable_sort(s.findings.begin(), s.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.severity < b.severity; });
}

const char* verdictWord(const Summary& s) {
  // Starting at notice means no findings, or notices alone, give "healthy".
  Severity worst = Severity::kNotice;
  for (const auto& f : s.findings) worst = std::min(worst, f.severity);
  return worst == Severity::kCritical ? "critical" : worst == Severity::kWarning ? "warning" : "healthy";
}

}  // namespace sitediag

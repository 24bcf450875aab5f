#include "lan/tools/diagnostics/summary/summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/daemon_contract.h"
#include "common/proxy_pass_mask.h"
#include "common/result_code.h"
#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/summary/daemon_program.h"
#include "lan/tools/diagnostics/summary/rules.h"

namespace sitediag {
namespace {

constexpr size_t kShownLineBytes = 400;  // an error line as kept for display

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// curl's codes for a failed handshake or certificate, as orvaControl prints
// them ("SOAP transmission error 60").
bool tlsCode(long c) {
  for (long k : {35L, 51L, 53L, 54L, 58L, 59L, 60L, 64L, 66L, 77L, 80L, 82L, 83L, 90L, 91L})
    if (c == k) return true;
  return false;
}

// True when `masked` is `text` with the mask put into elements that were
// empty, and nothing taken out: an empty proxyPass holds no password.
bool onlyMaskAdded(std::string_view text, std::string_view masked) {
  const std::string_view mask = kProxyPassMask;
  size_t i = 0, j = 0;
  while (i < text.size() || j < masked.size()) {
    if (i < text.size() && j < masked.size() && text[i] == masked[j]) {
      ++i, ++j;
    } else if (i > 0 && text[i - 1] == '>' && i < text.size() && text[i] == '<' &&
               masked.substr(j, mask.size()) == mask) {
      j += mask.size();
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string humanBytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", v, units[u]);
  return buf;
}


// How each kind of report is read. A report read whole is held up to its
// size (the rest counts as cut); one read line by line costs a line at most.
const SummaryBuilder::KindRow& SummaryBuilder::rowOf(ReportKind kind) {
  using B = SummaryBuilder;
  using K = ReportKind;
  static const KindRow rows[] = {
      // kind               read whole up to   header host line  line reader          whole reader
      {K::kDaemon,          0,                 true,  true,      nullptr,             nullptr},
      {K::kWebpage,         0,                 true,  false,     nullptr,             nullptr},
      {K::kDiskSpace,       0,                 true,  false,     &B::diskSpaceLine,   nullptr},
      {K::kPidList,         0,                 true,  false,     &B::pidListLine,     nullptr},
      {K::kProcList,        0,                 true,  false,     &B::procListLine,    nullptr},
      {K::kNetwork,         0,                 true,  true,      &B::networkLine,     nullptr},
      {K::kDaemonControl,   kWholeReportBytes, true,  false,     nullptr,             &B::daemonControlReport},
      {K::kSystemctl,       kWholeReportBytes, true,  false,     nullptr,             &B::systemctlReport},
      {K::kJournal,         0,                 true,  false,     &B::journalLine,     nullptr},
      {K::kSyslog,          0,                 true,  false,     &B::errorLogLine,    nullptr},
      {K::kManifest,        kManifestBytes,    false, false,     nullptr,             &B::manifestReport},
      {K::kConf,            kWholeReportBytes, false, false,     nullptr,             &B::confReport},
      {K::kNoConf,          0,                 false, false,     nullptr,             nullptr},
      {K::kDaemonLog,       0,                 false, false,     &B::daemonLogLine,   nullptr},
      {K::kErrorLog,        0,                 false, false,     &B::errorLogLine,    nullptr},
  };
  static const KindRow none{K::kNone, 0, false, false, nullptr, nullptr};
  for (const auto& r : rows)
    if (r.kind == kind) return r;
  return none;
}

void SummaryBuilder::begin(ReportKind kind, const std::string& name) {
  kind_ = kind;
  row_ = &rowOf(kind);
  name_ = name;
  line_.clear();
  whole_.clear();
  lineCut_ = memberCut_ = false;
  lineNo_ = bodyLines_ = 0;
  headerLeft_ = row_->header ? kReportHeaderLines : 0;
  section_.clear();
  finishRow();
  // A second copy of a member is read too and flagged: which copy tar would
  // leave on disk is no reason to trust it.
  // Which names were met is known by all of them, not by the list kept for
  // display (a report after the 64th is present too).
  if (!seenNames_.insert(std::hash<std::string_view>{}(name)).second) {
    if (std::find(s_.duplicates.begin(), s_.duplicates.end(), name) == s_.duplicates.end() &&
        s_.duplicates.size() < kKeptNames)
      s_.duplicates.push_back(name);
  } else if (s_.reports.size() < kKeptNames) {
    s_.reports.push_back(name);
  } else {
    ++s_.moreReports;
  }
  s_.kinds.insert(kind);
  if (kind == ReportKind::kNetwork) s_.network = true;
  if (kind == ReportKind::kDaemonControl) s_.controlReportPresent = true;
  if (kind == ReportKind::kNoConf) s_.noConf = true;
  if (kind == ReportKind::kPidList && !s_.pidFile) s_.pidFile = false;
}

void SummaryBuilder::data(const char* p, size_t n) {
  if (row_->wholeBytes) {
    size_t room = row_->wholeBytes - std::min(row_->wholeBytes, whole_.size());
    if (n > room) memberCut_ = true;
    whole_.append(p, std::min(n, room));
    return;
  }
  while (n > 0) {
    const char* nl = static_cast<const char*>(memchr(p, '\n', n));
    size_t take = nl ? static_cast<size_t>(nl - p) : n;
    size_t room = limits_.maxLineBytes - std::min(limits_.maxLineBytes, line_.size());
    if (take > room) lineCut_ = memberCut_ = true;
    line_.append(p, std::min(take, room));
    if (!nl) return;
    line(line_);
    line_.clear();
    lineCut_ = false;
    p = nl + 1;
    n -= take + 1;
  }
}

void SummaryBuilder::end() {
  if (!row_->wholeBytes) {
    if (!line_.empty()) line(line_);
    finishRow();
  } else {
    int64_t secs;
    std::string text;
    if (row_->header && parseReportHeader(whole_, secs, text)) noteHeader(text, secs);
    if (row_->whole) (this->*row_->whole)();
  }
  if (memberCut_ && s_.cutReports.size() < kKeptNames &&
      std::find(s_.cutReports.begin(), s_.cutReports.end(), name_) == s_.cutReports.end())
    s_.cutReports.push_back(name_);
  kind_ = ReportKind::kNone;
  row_ = &rowOf(kind_);
}

// The report's time: the first of each kind, and the collection's time from
// daemon.txt (the first report written), else from the first report read.
void SummaryBuilder::noteHeader(std::string_view text, int64_t secs) {
  if (!headers_.count(kind_)) headers_[kind_] = secs;
  if (kind_ == ReportKind::kDaemon || s_.collectedText.empty()) s_.collectedText = std::string(text);
}

// True when l is a line of the report header. A report that does not begin
// with one gives every line to its reader.
bool SummaryBuilder::headerLine(std::string_view l) {
  if (headerLeft_-- == kReportHeaderLines) {
    bool known;
    int64_t secs;
    if (!parseHeaderTimeLine(l, known, secs)) {
      headerLeft_ = 0;
      return false;
    }
    if (known) noteHeader(l, secs);
    return true;
  }
  return l.empty();
}

void SummaryBuilder::line(std::string_view l) {
  ++lineNo_;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (headerLeft_ > 0 && headerLine(l)) return;
  if (++bodyLines_ == 1 && row_->hostLine && !s_.host) {
    HostLine h;
    if (parseHostLine(l, h)) s_.host = h;
  }
  if (row_->line) (this->*row_->line)(l);
}

void SummaryBuilder::noteError(std::string_view l, bool isError) {
  if (!isError) return;
  auto it = errorIndex_.find(name_);
  if (it == errorIndex_.end()) {
    if (s_.errors.size() >= kKeptErrorSources) {
      ++s_.moreErrorSources;
      errorIndex_.emplace(name_, SIZE_MAX);
      return;
    }
    it = errorIndex_.emplace(name_, s_.errors.size()).first;
    s_.errors.push_back(ErrorSource{name_, 0, {}});
  }
  if (it->second == SIZE_MAX) return;
  ErrorSource& e = s_.errors[it->second];
  ++e.count;
  e.last.emplace_back(l.substr(0, kShownLineBytes));
  if (e.last.size() > kLastErrorLines) e.last.pop_front();
}

void SummaryBuilder::diskSpaceLine(std::string_view l) {
  DiskLine d;
  if (disk_.size() < kKeptFileSystems && parseDiskLine(l, d)) {
    disk_.push_back(d);
    diskLines_.push_back(lineNo_);
  }
}

void SummaryBuilder::pidListLine(std::string_view l) {
  std::string name;
  if (parseLongListName(l, name) && name == "RelayHarbourd.pid") s_.pidFile = true;
}

void SummaryBuilder::procListLine(std::string_view l) {
  ProcLine p;
  // The collector's searches may list one process twice; a pid counts once.
  if (!parseProcLine(l, p) || p.command.find("RelayH") == std::string::npos) return;
  if (p.pid >= 0) {
    if (std::find(seenPids_.begin(), seenPids_.end(), p.pid) != seenPids_.end()) return;
    if (seenPids_.size() < kKeptPids) seenPids_.push_back(p.pid);
  }
  if (s_.daemonProcessCount++ < kKeptProcesses) s_.daemonProcesses.push_back(p);
}

void SummaryBuilder::networkLine(std::string_view l) {
  if (l == "connection tests:" || l == "netstat:") {
    section_ = std::string(l);
    return;
  }
  if (section_ == "connection tests:") {
    ProbeLine p;
    if (s_.probes.size() < kKeptProbes && parseProbeLine(l, p)) s_.probes.push_back(p);
  } else if (section_ == "netstat:") {
    std::string owner;
    SocketLine row;
    if (parseSocketLine(l, row)) {
      ++s_.sockets;
      finishRow();
      pending_ = row;
      pendingLine_ = lineNo_;
    } else if (pending_ && pending_->ownerPending && parseOwnerLine(l, owner)) {
      pending_->owner = owner;
      pending_->ownerPending = false;
    }
  }
}

void SummaryBuilder::journalLine(std::string_view l) {
  if (journalNoteLine(l)) return;
  bool isError = errorLevelLine(l);
  startFailureLine(l, isError);
  noteError(l, isError);
}

void SummaryBuilder::daemonLogLine(std::string_view l) {
  int32_t code;
  // The log's own records of a failed rotation or copy carry no level,
  // yet they are errors: the log may be losing records.
  bool fault = startsWith(l, "<logRotationError>") || startsWith(l, "<logCopyError>");
  bool isError = fault || errorLevelLine(l);
  bool control = name_ == report_name::kControlLog;
  if (fault && control) s_.controlLogFault = Evidence{name_, lineNo_, std::string(l.substr(0, kShownLineBytes))};
  if (isError && control && parseControlLogCode(l, code)) {
    s_.controlError = Summary::ControlError{code, Evidence{name_, lineNo_, std::string(l.substr(0, kShownLineBytes))}};
    if (code == RC_DAEMON_BAD_PASSWORD) s_.passwordRefused = s_.controlError->where;
  }
  noteError(l, isError);
}

void SummaryBuilder::errorLogLine(std::string_view l) { noteError(l, errorLevelLine(l)); }

// The journal's account of a failed start: the daemon's last error line
// before systemd's "Failed to start" or "failed with result" is its reason.
void SummaryBuilder::startFailureLine(std::string_view l, bool isError) {
  std::string_view msg = messageOf(l);
  bool systemd = startsWith(msg, "Failed to start") || msg.find("Failed with result") != std::string_view::npos ||
                 msg.find("Main process exited, code=exited, status=") != std::string_view::npos;
  if (systemd) {
    if (!s_.startFailure) s_.startFailure = lastDaemonError_.report.empty()
                                                ? Evidence{name_, lineNo_, std::string(l.substr(0, kShownLineBytes))}
                                                : lastDaemonError_;
    else if (!lastDaemonError_.report.empty())
      s_.startFailure = lastDaemonError_;
    return;
  }
  if (isError || msg.find("Address already in use") != std::string_view::npos || startsWith(msg, "cannot bind"))
    lastDaemonError_ = Evidence{name_, lineNo_, std::string(l.substr(0, kShownLineBytes))};
}

void SummaryBuilder::finishRow() {
  if (!pending_) return;
  SocketLine done = std::move(*pending_);
  pending_.reset();
  if (done.state != "LISTEN" || portOf(done.local) != daemon_contract::kControlPortText) return;
  if (s_.listeners.size() >= kKeptListeners) {
    ++s_.moreListeners;
    return;
  }
  Listener x{done.proto, done.local, done.owner, -1, {}, pendingLine_};
  splitOwner(done.owner, x.pid, x.program);
  s_.listeners.push_back(x);
}

void SummaryBuilder::systemctlReport() {
  UnitStatus u;
  parseUnitStatus(whole_, u);
  // Of two copies, the one that does not show the daemon running wins.
  if (!s_.unit || (unitRunning(*s_.unit) && !unitRunning(u))) {
    s_.unit = u;
    s_.unitCut = whole_.find(" did not finish within ") != std::string::npos;
  }
}

void SummaryBuilder::daemonControlReport() {
  DaemonControl c;
  parseDaemonControl(whole_, c);
  // Of two copies, one whose queries went unanswered wins.
  std::string v;
  if (!controlRead_ || (c.queried && !versionAnswered(c.version, v))) s_.control = c;
  controlRead_ = true;
  size_t t = whole_.find(daemon_contract::kTransmissionErrorLead);
  if (t != std::string::npos && tlsCode(daemon_contract::transmissionErrorNumber(std::string_view(whole_).substr(t)))) {
    uint64_t line = 1 + static_cast<uint64_t>(std::count(whole_.begin(), whole_.begin() + static_cast<long>(t), '\n'));
    size_t e = whole_.find('\n', t);
    s_.tlsFailure = Evidence{name_, line, whole_.substr(t, e == std::string::npos ? std::string::npos : e - t)};
  }
}

void SummaryBuilder::confReport() {
  // The password is judged by the collector's own mask: text that the
  // mask would change still holds a password in the clear. Of several
  // copies the worst reading wins.
  ProxySettings p = parseProxySettings(whole_);
  std::string masked = maskProxyPass(whole_);
  if (memberCut_ || (masked != whole_ && !onlyMaskAdded(whole_, masked))) p.pass = ProxySettings::kClear;
  else if (p.pass == ProxySettings::kClear) p.pass = ProxySettings::kMasked;
  if (s_.proxy) {
    s_.proxyCopies = true;
    if (p.pass < s_.proxy->pass) p.pass = s_.proxy->pass;
  }
  s_.proxy = p;
}

void SummaryBuilder::manifestReport() {
  Manifest m;
  if (memberCut_)
    s_.manifestError = "longer than " + std::to_string(kManifestBytes) + " bytes";
  else if (parseManifest(whole_, m, s_.manifestError))
    s_.manifest = std::move(m);
}

namespace {

// Where the reports lack them, the collection's time and host from the manifest.
void collectionFromManifest(Summary& s) {
  if (s.collectedText.empty() && s.manifest) s.collectedText = s.manifest->started;
  if (!s.host && s.manifest && !s.manifest->host.empty()) {
    HostLine h;
    h.node = s.manifest->host;
    h.release = s.manifest->kernel;
    s.host = h;
  }
}

// The daemon's own listener on the control port (the last one listed), if any.
const Listener* daemonListener(const Summary& s) {
  const Listener* own = nullptr;
  for (const auto& l : s.listeners)
    if (l.pid >= 0 && daemonProgram(l.program)) own = &l;
  return own;
}

bool activeWord(const std::string& w) { return w == "active" || w == "reloading"; }
bool stoppedWord(const std::string& w) { return w == "inactive" || w == "failed"; }

// Running at the end of the collection: systemctl's word when it
// finished. A listener or a process of the daemon proves it ran when they
// were read, which is the same moment only when the collector did not
// restart it in between. Nothing proves it did not run.
void deriveRunning(Summary& s, const Listener* own) {
  const std::optional<std::string> unset;
  const auto& before = s.manifest ? s.manifest->daemonBefore : unset;
  const auto& after = s.manifest ? s.manifest->daemonAfter : unset;
  s.restarted = before || after || (s.controlReportPresent && s.control.restarted);
  std::optional<bool> afterRunning;
  if (after && activeWord(*after)) afterRunning = true;
  if (after && stoppedWord(*after)) afterRunning = false;
  if (s.unit && s.unit->found && !s.unitCut) {
    s.running = unitRunning(*s.unit);
    s.runningWhy = "systemctl: " + s.unit->active;
  } else if (s.restarted && afterRunning) {
    s.running = afterRunning;
    s.runningWhy = "systemctl is-active after sitediag's restart: " + *after;
  } else if (s.restarted) {
    s.runningWhy = (!s.unit ? std::string("no systemctl.log in the archive")
                    : s.unitCut ? std::string("systemctl status stopped at its time limit")
                                : std::string("systemctl gave no status for orvadaemon")) +
                   "; processes and sockets were read before sitediag's restart";
  } else if (own) {
    s.running = true;
    s.runningWhy = "network.txt: " + own->program + " listens on " + own->local;
  } else if (s.daemonProcessCount > 0) {
    s.running = true;
    s.runningWhy = "proclist.txt: " + std::to_string(s.daemonProcessCount) + " daemon process(es)";
  } else {
    s.runningWhy = !s.unit ? "no systemctl.log in the archive"
                   : s.unitCut ? "systemctl status stopped at its time limit"
                               : "systemctl gave no status for orvadaemon";
  }
}

// Running when the sockets were read: a process of the daemon found just
// before them, or systemctl is-active just after them (before the stop).
void deriveRunningAtSockets(Summary& s, const Listener* own) {
  const std::optional<std::string> unset;
  const auto& before = s.manifest ? s.manifest->daemonBefore : unset;
  if (own) {
    s.runningAtSockets = true;
    s.runningAtSocketsWhy = "network.txt: " + own->program + " listens on " + own->local;
  } else if (s.daemonProcessCount > 0) {
    s.runningAtSockets = true;
    s.runningAtSocketsWhy = "proclist.txt: " + std::to_string(s.daemonProcessCount) + " daemon process(es)";
  } else if (before && activeWord(*before)) {
    s.runningAtSockets = true;
    s.runningAtSocketsWhy = "systemctl is-active before sitediag's stop: " + *before;
  } else if (before && stoppedWord(*before)) {
    s.runningAtSockets = false;
    s.runningAtSocketsWhy = "systemctl is-active before sitediag's stop: " + *before;
  }
}

// The daemon's version and time from its answers, and its clock's skew.
// The time query ran after daemonControl.txt was begun (lo) and before
// systemctl.log was (hi; lo when that is missing or earlier). All three times
// are cut to the second: the query ran within [lo, hi + 1) and the daemon's
// clock read within [t, t + 1), so the true skew lies within
// (t - hi - 1, t - lo + 1), two seconds wider than the reports' times are
// apart; it is counted from the middle of that window.
void deriveAnswers(Summary& s, const std::map<ReportKind, int64_t>& headers) {
  if (!s.controlReportPresent) return;
  // A refused query's message ends in blank lines; they are no part of it.
  for (std::string* t : {&s.control.version, &s.control.time})
    while (!t->empty() && (t->back() == '\n' || t->back() == '\r' || t->back() == ' ')) t->pop_back();
  std::string v, shown;
  int64_t t;
  if (versionAnswered(s.control.version, v)) s.version = v;
  if (!timeAnswered(s.control.time, t, shown)) return;
  s.daemonTime = shown;
  auto lo = headers.find(ReportKind::kDaemonControl);
  if (lo == headers.end()) return;
  auto hiIt = headers.find(ReportKind::kSystemctl);
  int64_t hi = hiIt != headers.end() && hiIt->second >= lo->second ? hiIt->second : lo->second;
  int64_t apart = hi - lo->second;
  s.skewSeconds = t - (lo->second + apart / 2);
  s.skewWindow = apart + 2;
}

// Disk space: sizes from the manifest where it has them, free bytes from
// diskspace.txt otherwise. Both come from the same statfs call.
void deriveFileSystems(Summary& s, const std::vector<DiskLine>& disk, const std::vector<uint64_t>& lines) {
  for (size_t i = 0; i < disk.size(); ++i) {
    FileSystem f;
    f.path = disk[i].path;
    f.ok = disk[i].ok;
    f.available = disk[i].available;
    f.line = lines[i];
    s.fileSystems.push_back(f);
  }
  if (!s.manifest) return;
  for (const auto& t : s.manifest->fileSystems) {
    auto it = std::find_if(s.fileSystems.begin(), s.fileSystems.end(), [&](const FileSystem& f) { return f.path == t.path; });
    if (it == s.fileSystems.end()) it = s.fileSystems.insert(s.fileSystems.end(), FileSystem{t.path});
    it->ok = t.ok;
    if (!t.ok) continue;
    it->haveSize = true;
    it->total = t.total;
    it->used = t.total - t.free;
    it->available = t.available;
    // As df counts Use%: the blocks reserved for root left out, rounded up.
    uint64_t usable = it->used + t.available;
    using Wide = unsigned __int128;
    it->usedPercent = usable ? static_cast<double>((Wide(it->used) * 100 + usable - 1) / usable) : 0;
    it->low = usable && it->usedPercent >= kFullUsedPercent;
  }
}

// The manifest's copies cut to their limit and its children that ended
// badly; orvaControl's refused login among them.
void manifestTroubles(Summary& s) {
  if (!s.manifest) return;
  for (const auto& st : s.manifest->steps)
    for (const auto& c : st.cutFiles)
      if (s.cutFiles.size() < kKeptCutFiles) s.cutFiles.push_back(c);
  for (const auto& st : s.manifest->steps)
    for (const auto& c : st.children) {
      bool bad = c.end == end_text::kNotStarted || c.end == end_text::kSignaled || c.end == end_text::kTimedOut ||
                 (c.end == end_text::kExited && c.exitCode != 0) || c.outputCutBytes > 0;
      if (!bad || s.children.size() >= kKeptChildren) continue;
      std::string cmd = c.command.substr(c.command.rfind('/') == std::string::npos ? 0 : c.command.rfind('/') + 1);
      s.children.push_back(ChildTrouble{st.number, cmd, c.end, c.exitCode, c.error, c.outputCutBytes});
      if (cmd == "orvaControl" && c.end == end_text::kExited && c.exitCode == daemon_contract::kLoginRefusedStatus &&
          !s.passwordRefused)
        s.passwordRefused = Evidence{report_name::kManifest, 0,
                                     "step " + std::to_string(st.number) + ": orvaControl exited with status " +
                                         std::to_string(daemon_contract::kLoginRefusedStatus)};
    }
}

}  // namespace

Summary SummaryBuilder::finish(const std::string& source, const ReadResult& read) {
  finishRow();
  s_.source = source;
  s_.read = read;
  collectionFromManifest(s_);
  const Listener* own = daemonListener(s_);
  deriveRunning(s_, own);
  deriveRunningAtSockets(s_, own);
  deriveAnswers(s_, headers_);
  deriveFileSystems(s_, disk_, diskLines_);
  manifestTroubles(s_);
  applyRules(s_);
  return std::move(s_);
}

}  // namespace sitediag

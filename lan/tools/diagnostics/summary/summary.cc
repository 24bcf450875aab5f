#include "lan/tools/diagnostics/summary/summary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <strings.h>

#include "common/daemon_contract.h"
#include "common/proxy_pass_mask.h"
#include "common/result_code.h"
#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/summary/rules.h"

namespace sitediag {
namespace {

constexpr size_t kShownLineBytes = 400;  // an error line as kept for display
constexpr std::string_view kExplanation = "\xe2\x96\x91\xe2\x96\x91";  // "░░", journalctl -x's catalogue text

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The message of a syslog or journal line: what follows "prog[pid]: " or the
// first ": " (a time stamp has no blank after its colons).
std::string_view messageOf(std::string_view l) {
  size_t p = l.find("]: ");
  if (p != std::string_view::npos) return l.substr(p + 3);
  p = l.find(": ");
  return p == std::string_view::npos ? l : l.substr(p + 2);
}

// curl's codes for a failed handshake or certificate, as orvaControl prints
// them ("SOAP transmission error 60").
bool tlsCode(long c) {
  for (long k : {35L, 51L, 53L, 54L, 58L, 59L, 60L, 64L, 66L, 77L, 80L, 82L, 83L, 90L, 91L})
    if (c == k) return true;
  return false;
}

bool daemonProgram(std::string_view program) {
  return startsWith(program, "orvadaemon") || startsWith(program, "RelayH");
}

// A result code in a control.log record ("main.cc:148 - -5033:Daemon invalid
// password"): a negative number of four digits that the result table knows.
bool controlCode(std::string_view l, int32_t& code) {
  for (size_t i = 1; i + 5 <= l.size(); ++i) {
    if (l[i] != '-' || (l[i - 1] != ' ' && l[i - 1] != '=')) continue;
    size_t e = i + 1;
    while (e < l.size() && isdigit(static_cast<unsigned char>(l[e]))) ++e;
    if (e - i != 5 || (e < l.size() && l[e] != ':' && l[e] != ' ' && l[e] != ')')) continue;
    int32_t c = -atoi(std::string(l.substr(i + 1, 4)).c_str());
    if (strcmp(resultCodeText(c), "Invalid Error Code") != 0) {
      code = c;
      return true;
    }
  }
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

bool streamed(ReportKind k) {
  switch (k) {
    case ReportKind::kDaemonControl:
    case ReportKind::kSystemctl:
    case ReportKind::kConf:
    case ReportKind::kManifest:
      return false;
    default:
      return true;
  }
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

void SummaryBuilder::begin(ReportKind kind, const std::string& name) {
  kind_ = kind;
  name_ = name;
  line_.clear();
  whole_.clear();
  lineCut_ = memberCut_ = false;
  lineNo_ = 0;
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
  if (kind == ReportKind::kDaemonControl) s_.daemonControl = true;
  if (kind == ReportKind::kNoConf) s_.noConf = true;
  if (kind == ReportKind::kPidList && !s_.pidFile) s_.pidFile = false;
}

void SummaryBuilder::data(const char* p, size_t n) {
  if (!streamed(kind_)) {
    size_t cap = kind_ == ReportKind::kManifest ? kManifestBytes : kWholeReportBytes;
    size_t room = cap - std::min(cap, whole_.size());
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
  if (streamed(kind_)) {
    if (!line_.empty()) line(line_);
    finishRow();
  } else {
    header(whole_.substr(0, whole_.find('\n')));
    wholeReport();
  }
  if (memberCut_ && s_.cutReports.size() < kKeptNames &&
      std::find(s_.cutReports.begin(), s_.cutReports.end(), name_) == s_.cutReports.end())
    s_.cutReports.push_back(name_);
  kind_ = ReportKind::kNone;
}

void SummaryBuilder::header(std::string_view l) {
  int64_t secs;
  if (kind_ == ReportKind::kManifest || !parseCtime(l, secs)) return;
  if (!headers_.count(kind_)) headers_[kind_] = secs;
  if (kind_ == ReportKind::kDaemon || (s_.collectedText.empty() && kind_ != ReportKind::kDaemonLog &&
                                       kind_ != ReportKind::kErrorLog))
    s_.collectedText = std::string(l);
}

bool startsNoCase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

// Checked on every line of logs that may be hundreds of megabytes: no copy,
// no allocation.
bool errorLevelLine(std::string_view l) {
  // A record of our own log format carries its level.
  size_t lv = l.find("loglevel=");
  if (lv != std::string_view::npos) {
    uint64_t level = 0;
    size_t e = lv + 9;
    for (; e < l.size() && e < lv + 19 && isdigit(static_cast<unsigned char>(l[e])); ++e) level = level * 10 + static_cast<uint64_t>(l[e] - '0');
    if (e > lv + 9) return level & 1;
  }
  // Apache's "[core:error]", "[error]".
  for (size_t p = l.find(']'); p != std::string_view::npos; p = l.find(']', p + 1)) {
    size_t b = p;
    while (b > 0 && isalpha(static_cast<unsigned char>(l[b - 1]))) --b;
    if (b == 0 || (l[b - 1] != '[' && l[b - 1] != ':')) continue;
    std::string_view w = l.substr(b, p - b);
    for (std::string_view level : {"error", "crit", "alert", "emerg"})
      if (w.size() == level.size() && startsNoCase(w, level)) return true;
  }
  // logfmt's "level=error".
  for (size_t q = l.find("level="); q != std::string_view::npos; q = l.find("level=", q + 6))
    for (std::string_view level : {"error", "fatal", "crit"})
      if (startsNoCase(l.substr(q + 6), level)) return true;
  // Otherwise the level is the word the line or its message begins with; a
  // word later in the text ("0 errors", "no failures") is not a level.
  for (std::string_view w : {"error:", "fatal:", "critical:", "panic:"})
    if (startsNoCase(l, w)) return true;
  std::string_view msg = messageOf(l);
  if (msg.size() >= 3 && msg[0] == '<' && msg[1] >= '0' && msg[1] <= '3' && msg[2] == '>') return true;
  for (std::string_view w : {"error", "err:", "fatal", "critical", "crit:", "alert:", "emerg", "panic", "segfault",
                             "failed to start", "failed with result"})
    if (startsNoCase(msg, w)) return true;
  return msg.find(": Failed with result") != std::string_view::npos;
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

void SummaryBuilder::line(std::string_view l) {
  ++lineNo_;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  bool report = kind_ != ReportKind::kDaemonLog && kind_ != ReportKind::kErrorLog;
  if (report && lineNo_ == 1) {
    header(l);
    return;
  }
  if (report && lineNo_ <= 2) return;
  if (lineNo_ == 3 && !s_.host && (kind_ == ReportKind::kDaemon || kind_ == ReportKind::kNetwork)) {
    HostLine h;
    if (parseHostLine(l, h)) s_.host = h;
  }
  switch (kind_) {
    case ReportKind::kDiskSpace: {
      DiskLine d;
      if (disk_.size() < 64 && parseDiskLine(l, d)) {
        disk_.push_back(d);
        diskLines_.push_back(lineNo_);
      }
      break;
    }
    case ReportKind::kPidList: {
      std::string name;
      if (parseLongListName(l, name) && name == "RelayHarbourd.pid") s_.pidFile = true;
      break;
    }
    case ReportKind::kProcList: {
      ProcLine p;
      // The collector's searches may list one process twice; a pid counts once.
      if (!parseProcLine(l, p) || p.command.find("RelayH") == std::string::npos) break;
      if (p.pid >= 0) {
        if (std::find(seenPids_.begin(), seenPids_.end(), p.pid) != seenPids_.end()) break;
        if (seenPids_.size() < 4096) seenPids_.push_back(p.pid);
      }
      if (s_.daemonProcessCount++ < 16) s_.daemonProcesses.push_back(p);
      break;
    }
    case ReportKind::kNetwork: {
      if (l == "connection tests:" || l == "netstat:") {
        section_ = std::string(l);
        break;
      }
      if (section_ == "connection tests:") {
        ProbeLine p;
        if (s_.probes.size() < 16 && parseProbeLine(l, p)) s_.probes.push_back(p);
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
      break;
    }
    case ReportKind::kJournal: {
      if (l.substr(0, 3) == "-- " || l.substr(0, 2) == "# ") break;
      std::string_view t = l.substr(std::min(l.size(), l.find_first_not_of(' ')));
      if (startsWith(t, kExplanation)) break;
      bool isError = errorLevelLine(l);
      journalLine(l, isError);
      noteError(l, isError);
      break;
    }
    case ReportKind::kDaemonLog: {
      int32_t code;
      // The log's own records of a failed rotation or copy carry no level,
      // yet they are errors: the log may be losing records.
      bool fault = startsWith(l, "<logRotationError>") || startsWith(l, "<logCopyError>");
      bool isError = fault || errorLevelLine(l);
      if (fault && name_ == "control.log")
        s_.controlLogFault = Evidence{name_, lineNo_, std::string(l.substr(0, kShownLineBytes))};
      if (isError && name_ == "control.log" && controlCode(l, code)) {
        s_.controlError = Summary::ControlError{code, Evidence{name_, lineNo_, std::string(l.substr(0, kShownLineBytes))}};
        if (code == RC_DAEMON_BAD_PASSWORD) s_.passwordRefused = s_.controlError->where;
      }
      noteError(l, isError);
      break;
    }
    case ReportKind::kSyslog:
    case ReportKind::kErrorLog:
      noteError(l, errorLevelLine(l));
      break;
    default:
      break;
  }
}

// The journal's account of a failed start: the daemon's last error line
// before systemd's "Failed to start" or "failed with result" is its reason.
void SummaryBuilder::journalLine(std::string_view l, bool isError) {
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

void SummaryBuilder::wholeReport() {
  switch (kind_) {
    case ReportKind::kSystemctl: {
      UnitStatus u;
      parseUnitStatus(whole_, u);
      // Of two copies, the one that does not show the daemon running wins.
      if (!s_.unit || (unitRunning(*s_.unit) && !unitRunning(u))) {
        s_.unit = u;
        s_.unitCut = whole_.find(" did not finish within ") != std::string::npos;
      }
      break;
    }
    case ReportKind::kDaemonControl: {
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
      break;
    }
    case ReportKind::kConf: {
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
      break;
    }
    case ReportKind::kManifest: {
      Manifest m;
      if (memberCut_)
        s_.manifestError = "longer than " + std::to_string(kManifestBytes) + " bytes";
      else if (parseManifest(whole_, m, s_.manifestError))
        s_.manifest = std::move(m);
      break;
    }
    default:
      break;
  }
}

Summary SummaryBuilder::finish(const std::string& source, const ReadResult& read) {
  finishRow();
  s_.source = source;
  s_.read = read;

  if (s_.collectedText.empty() && s_.manifest) s_.collectedText = s_.manifest->started;
  if (!s_.host && s_.manifest && !s_.manifest->host.empty()) {
    HostLine h;
    h.node = s_.manifest->host;
    h.release = s_.manifest->kernel;
    s_.host = h;
  }

  // Running at the end of the collection: systemctl's word when it
  // finished. A listener or a process of the daemon proves it ran when they
  // were read, which is the same moment only when the collector did not
  // restart it in between. Nothing proves it did not run.
  const Listener* own = nullptr;
  for (const auto& l : s_.listeners)
    if (l.pid >= 0 && daemonProgram(l.program)) own = &l;
  const std::optional<std::string> unset;
  const auto& before = s_.manifest ? s_.manifest->daemonBefore : unset;
  const auto& after = s_.manifest ? s_.manifest->daemonAfter : unset;
  s_.restarted = before || after || (s_.daemonControl && s_.control.restarted);
  std::optional<bool> afterRunning;
  if (after && (*after == "active" || *after == "reloading")) afterRunning = true;
  if (after && (*after == "inactive" || *after == "failed")) afterRunning = false;
  if (s_.unit && s_.unit->found && !s_.unitCut) {
    s_.running = unitRunning(*s_.unit);
    s_.runningWhy = "systemctl: " + s_.unit->active;
  } else if (s_.restarted && afterRunning) {
    s_.running = afterRunning;
    s_.runningWhy = "systemctl is-active after sitediag's restart: " + *after;
  } else if (s_.restarted) {
    s_.runningWhy = (!s_.unit ? std::string("no systemctl.log in the archive")
                     : s_.unitCut ? std::string("systemctl status stopped at its time limit")
                                  : std::string("systemctl gave no status for orvadaemon")) +
                    "; processes and sockets were read before sitediag's restart";
  } else if (own) {
    s_.running = true;
    s_.runningWhy = "network.txt: " + own->program + " listens on " + own->local;
  } else if (s_.daemonProcessCount > 0) {
    s_.running = true;
    s_.runningWhy = "proclist.txt: " + std::to_string(s_.daemonProcessCount) + " daemon process(es)";
  } else {
    s_.runningWhy = !s_.unit ? "no systemctl.log in the archive"
                    : s_.unitCut ? "systemctl status stopped at its time limit"
                                 : "systemctl gave no status for orvadaemon";
  }
  // Running when the sockets were read: a process of the daemon found just
  // before them, or systemctl is-active just after them (before the stop).
  if (own) {
    s_.runningAtSockets = true;
    s_.runningAtSocketsWhy = "network.txt: " + own->program + " listens on " + own->local;
  } else if (s_.daemonProcessCount > 0) {
    s_.runningAtSockets = true;
    s_.runningAtSocketsWhy = "proclist.txt: " + std::to_string(s_.daemonProcessCount) + " daemon process(es)";
  } else if (before && (*before == "active" || *before == "reloading")) {
    s_.runningAtSockets = true;
    s_.runningAtSocketsWhy = "systemctl is-active before sitediag's stop: " + *before;
  } else if (before && (*before == "inactive" || *before == "failed")) {
    s_.runningAtSockets = false;
    s_.runningAtSocketsWhy = "systemctl is-active before sitediag's stop: " + *before;
  }

  if (s_.daemonControl) {
    // A refused query's message ends in blank lines; they are no part of it.
    for (std::string* t : {&s_.control.version, &s_.control.time})
      while (!t->empty() && (t->back() == '\n' || t->back() == '\r' || t->back() == ' ')) t->pop_back();
    std::string v, shown;
    int64_t t;
    if (versionAnswered(s_.control.version, v)) s_.version = v;
    if (timeAnswered(s_.control.time, t, shown)) {
      s_.daemonTime = shown;
      auto lo = headers_.find(ReportKind::kDaemonControl);
      if (lo != headers_.end()) {
        // The query ran after daemonControl.txt was begun and before
        // systemctl.log was; the skew is counted from the middle of that window.
        // All three times are cut to the second: the query ran within
        // [lo, hi + 1) and the daemon's clock read within [t, t + 1), so the
        // true skew lies within (t - hi - 1, t - lo + 1), two seconds wider
        // than the reports' times are apart.
        auto hiIt = headers_.find(ReportKind::kSystemctl);
        int64_t hi = hiIt != headers_.end() && hiIt->second >= lo->second ? hiIt->second : lo->second;
        int64_t apart = hi - lo->second;
        s_.skewSeconds = t - (lo->second + apart / 2);
        s_.skewWindow = apart + 2;
      }
    }
  }

  // Disk space: sizes from the manifest where it has them, free bytes from
  // diskspace.txt otherwise. Both come from the same statfs call.
  for (size_t i = 0; i < disk_.size(); ++i) {
    FileSystem f;
    f.path = disk_[i].path;
    f.ok = disk_[i].ok;
    f.available = disk_[i].available;
    f.line = diskLines_[i];
    s_.fileSystems.push_back(f);
  }
  static const std::vector<ManifestFileSystem> none;
  for (const auto& t : s_.manifest ? s_.manifest->fileSystems : none) {
    auto it = std::find_if(s_.fileSystems.begin(), s_.fileSystems.end(), [&](const FileSystem& f) { return f.path == t.path; });
    if (it == s_.fileSystems.end()) it = s_.fileSystems.insert(s_.fileSystems.end(), FileSystem{t.path});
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

  if (s_.manifest) {
    for (const auto& st : s_.manifest->steps)
      for (const auto& c : st.cutFiles)
        if (s_.cutFiles.size() < 16) s_.cutFiles.push_back(c);
    for (const auto& st : s_.manifest->steps)
      for (const auto& c : st.children) {
        bool bad = c.end == end_text::kNotStarted || c.end == end_text::kSignaled || c.end == end_text::kTimedOut ||
                   (c.end == end_text::kExited && c.exitCode != 0) || c.outputCutBytes > 0;
        if (!bad || s_.children.size() >= 16) continue;
        std::string cmd = c.command.substr(c.command.rfind('/') == std::string::npos ? 0 : c.command.rfind('/') + 1);
        s_.children.push_back(ChildTrouble{st.number, cmd, c.end, c.exitCode, c.error, c.outputCutBytes});
        if (cmd == "orvaControl" && c.end == end_text::kExited && c.exitCode == daemon_contract::kLoginRefusedStatus && !s_.passwordRefused)
          s_.passwordRefused = Evidence{"manifest.json", 0, "step " + std::to_string(st.number) + ": orvaControl exited with status " + std::to_string(daemon_contract::kLoginRefusedStatus)};
      }
  }
  applyRules(s_);
  return std::move(s_);
}

}  // namespace sitediag

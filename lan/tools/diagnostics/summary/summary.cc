#include "lan/tools/diagnostics/summary/summary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace sitediag {
namespace {

constexpr size_t kShownLineBytes = 400;  // an error line as kept for display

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
  if (std::find(s_.reports.begin(), s_.reports.end(), name) == s_.reports.end() && s_.reports.size() < 1000)
    s_.reports.push_back(name);
  if (kind == ReportKind::kNetwork) s_.network = true;
  if (kind == ReportKind::kDaemonControl) s_.daemonControl = true;
  if (kind == ReportKind::kNoConf) s_.noConf = true;
  if (kind == ReportKind::kPidList && !s_.pidFile) s_.pidFile = false;
}

void SummaryBuilder::data(const char* p, size_t n) {
  if (!streamed(kind_)) {
    size_t room = kWholeReportBytes - std::min(kWholeReportBytes, whole_.size());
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
  if (memberCut_ && s_.cutReports.size() < 100) s_.cutReports.push_back(name_);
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

void SummaryBuilder::noteError(std::string_view l) {
  if (!isErrorLine(l)) return;
  auto it = errorIndex_.find(name_);
  if (it == errorIndex_.end()) {
    if (s_.errors.size() >= 64) return;
    it = errorIndex_.emplace(name_, s_.errors.size()).first;
    s_.errors.push_back(ErrorSource{name_, 0, {}});
  }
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
      if (disk_.size() < 64 && parseDiskLine(l, d)) disk_.push_back(d);
      break;
    }
    case ReportKind::kPidList: {
      std::string name;
      if (parseLongListName(l, name) && name == "RelayHarbourd.pid") s_.pidFile = true;
      break;
    }
    case ReportKind::kProcList: {
      ProcLine p;
      if (parseProcLine(l, p) && p.command.find("RelayH") != std::string::npos &&
          s_.daemonProcessCount++ < 16)
        s_.daemonProcesses.push_back(p);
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
        } else if (pending_ && pending_->ownerPending && parseOwnerLine(l, owner)) {
          pending_->owner = owner;
          pending_->ownerPending = false;
        }
      }
      break;
    }
    case ReportKind::kJournal:
      if (l.substr(0, 3) == "-- " || l.substr(0, 2) == "# ") break;
      noteError(l);
      break;
    case ReportKind::kSyslog:
    case ReportKind::kDaemonLog:
    case ReportKind::kErrorLog:
      noteError(l);
      break;
    default:
      break;
  }
}

void SummaryBuilder::finishRow() {
  if (!pending_) return;
  SocketLine done = std::move(*pending_);
  pending_.reset();
  if (done.state != "LISTEN" || portOf(done.local) != std::to_string(kControlPort)) return;
  if (s_.listeners.size() >= kKeptListeners) {
    ++s_.moreListeners;
    return;
  }
  Listener x{done.proto, done.local, done.owner, -1, {}};
  splitOwner(done.owner, x.pid, x.program);
  s_.listeners.push_back(x);
}

void SummaryBuilder::wholeReport() {
  switch (kind_) {
    case ReportKind::kSystemctl: {
      UnitStatus u;
      parseUnitStatus(whole_, u);
      s_.unit = u;
      break;
    }
    case ReportKind::kDaemonControl:
      parseDaemonControl(whole_, s_.control);
      break;
    case ReportKind::kConf:
      s_.proxy = parseProxySettings(whole_);
      break;
    case ReportKind::kManifest: {
      Manifest m;
      if (memberCut_)
        s_.manifestError = "longer than " + std::to_string(kWholeReportBytes) + " bytes";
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
  auto& P = s_.problems;
  std::string part;
  auto flag = [&](std::string text) { P.push_back({part, std::move(text)}); };
  auto has = [&](const char* name) { return std::find(s_.reports.begin(), s_.reports.end(), name) != s_.reports.end(); };

  if (s_.collectedText.empty() && s_.manifest) s_.collectedText = s_.manifest->started;
  if (!s_.host && s_.manifest && !s_.manifest->host.empty()) {
    HostLine h;
    h.node = s_.manifest->host;
    h.release = s_.manifest->kernel;
    s_.host = h;
  }

  part = "daemon";
  if (!s_.unit)
    flag("no systemctl status in the archive (systemctl.log missing)");
  else if (!s_.unit->found)
    flag("systemctl gave no status for orvadaemon");
  else if (!unitRunning(*s_.unit))
    flag("daemon not running: systemctl says " + s_.unit->active);
  if (s_.pidFile && !*s_.pidFile) flag("no pid file /var/run/RelayHarbourd.pid");
  if (s_.daemonControl) {
    std::string v, shown;
    int64_t t;
    if (s_.control.noClient) flag("daemon not queried: orvaControl missing on the host");
    else if (s_.control.noSystemctl) flag("daemon not queried: systemctl missing on the host");
    if (versionAnswered(s_.control.version, v)) s_.version = v;
    else if (s_.control.queried) flag("daemon did not answer the version query");
    if (timeAnswered(s_.control.time, t, shown)) {
      s_.daemonTime = shown;
      auto lo = headers_.find(ReportKind::kDaemonControl);
      if (lo != headers_.end()) {
        // The query ran after daemonControl.txt was begun and before systemctl.log was.
        auto hiIt = headers_.find(ReportKind::kSystemctl);
        int64_t hi = hiIt != headers_.end() && hiIt->second >= lo->second ? hiIt->second : lo->second + 60;
        s_.skewSeconds = t < lo->second ? t - lo->second : t > hi ? t - hi : 0;
        if (std::llabs(*s_.skewSeconds) > 60)
          flag("daemon clock differs from the host's by " + std::to_string(*s_.skewSeconds) + " s");
      }
    } else if (s_.control.queried) {
      flag("daemon did not answer the time query");
    }
  }

  part = "port";
  if (!s_.network)
    flag("no network report in the archive");
  else if (s_.listeners.empty())
    flag("nothing listening on the control port " + std::to_string(kControlPort));
  part = "probes";
  for (const auto& p : s_.probes)
    if (!p.ok) flag("connection probe to port " + std::to_string(p.port) + " of " + p.target + " failed");

  // Disk space: sizes from the manifest where it has them, free bytes from
  // diskspace.txt otherwise. Both come from the same statfs call.
  for (const auto& d : disk_) {
    FileSystem f;
    f.path = d.path;
    f.ok = d.ok;
    f.available = d.available;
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
    uint64_t usable = it->used + t.available;  // as df counts it: reserved blocks left out
    it->freePercent = usable ? 100.0 * static_cast<double>(t.available) / static_cast<double>(usable) : 0;
    it->low = usable && it->freePercent < kLowFreePercent;
  }
  part = "disk";
  for (const auto& f : s_.fileSystems) {
    char pct[32];
    snprintf(pct, sizeof pct, "%.1f%%", f.freePercent);
    if (f.low) flag("file system of " + f.path + " nearly full: " + pct + " free (" + humanBytes(f.available) + ")");
  }
  if (!has("diskspace.txt") && (!s_.manifest || s_.manifest->fileSystems.empty()))
    flag("no disk space report in the archive");

  part = "errors";
  for (const auto& e : s_.errors)
    flag(std::to_string(e.count) + " error line" + (e.count == 1 ? "" : "s") + " in " + e.name);

  part = "steps";
  if (s_.manifest) {
    for (const auto& st : s_.manifest->steps) {
      if (st.outcome == "done" || st.outcome == "skipped") continue;
      std::string what = "step " + std::to_string(st.number) + " " + st.name + ": " +
                         (st.outcome.empty() ? std::string("no outcome") : st.outcome);
      if (!st.timedOutCommand.empty()) what += " (" + st.timedOutCommand + " stopped)";
      flag(what);
    }
  } else if (!s_.manifestError.empty()) {
    flag("manifest.json unreadable: " + s_.manifestError);
  }

  part = "proxy";
  if (s_.proxy && s_.proxy->pass == ProxySettings::kClear) flag("proxy password in the clear in the archive");

  part = "read";
  for (const auto& r : s_.cutReports) flag("report " + r + " cut at a size limit");
  if (read.status != ReadResult::kComplete) flag(read.stopped);
  return std::move(s_);
}

}  // namespace sitediag

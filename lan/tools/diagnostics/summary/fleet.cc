#include "lan/tools/diagnostics/summary/fleet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/unique_handle.h"
#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/summary/render.h"
#include "lan/tools/diagnostics/summary/rules.h"

namespace sitediag {
namespace {

using json = nlohmann::ordered_json;

bool endsWith(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
  for (const char* suffix : {".tar.gz", ".tgz", ".tar"})
    if (endsWith(b, suffix)) return b.substr(0, b.size() - strlen(suffix));
  return b;
}

int rank(const FleetRow& r) {
  return r.verdict == "unreadable" ? 0 : r.verdict == "critical" ? 1 : r.verdict == "warning" ? 2 : 3;
}

}  // namespace

namespace {

// A collection directory holds at least one of the reports only the
// collector writes, as a regular file; copied logs and configuration files
// have names that any folder may hold.
bool hasCollectorReports(const std::string& dir) {
  namespace n = report_name;
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return true;  // let the reader say why it cannot be read
  for (const char* m : {n::kDaemon, n::kWebpage, n::kDiskSpace, n::kPidList, n::kProcList, n::kNetwork,
                        n::kDaemonControl, n::kSystemctl, n::kJournal, n::kSyslog, n::kManifest}) {
    struct stat st;
    if (fstatat(fd.get(), m, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

bool archiveDirectory(const std::string& dir, std::vector<std::string>& out, std::string& error) {
  out.clear();
  error.clear();
  std::unique_ptr<DIR, Free<closedir>> d(opendir(dir.c_str()));
  if (!d) return false;
  const std::string prefix = dir + (dir.back() == '/' ? "" : "/");
  bool inner = false;
  size_t archives = 0;
  while (dirent* e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == kCollectionDirName) {
      struct stat st;
      inner = lstat((prefix + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!endsWith(name, ".tgz") && !endsWith(name, ".tar.gz") && !endsWith(name, ".tar")) continue;
    if (++archives > kMaxArchivesInDirectory) {
      out.clear();
      error = "more than " + std::to_string(kMaxArchivesInDirectory) +
              " archives in this directory; none was read: give them in smaller directories";
      return false;
    }
    out.push_back(prefix + name);
  }
  if (out.empty()) return false;
  // An unpacked collection beside the archives is one more host, not a reason to ignore them.
  if (inner) out.push_back(prefix + kCollectionDirName);
  std::sort(out.begin(), out.end());
  return true;
}

Summary summariseInput(const std::string& path, const ReadLimits& limits, bool regularOnly) {
  SummaryBuilder builder(limits);
  ReadResult read;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    read.status = ReadResult::kUnreadable;
    read.stopped = strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    std::string dir = path;
    struct stat inner;
    if (lstat((dir + "/" + kCollectionDirName).c_str(), &inner) == 0 && S_ISDIR(inner.st_mode)) dir += std::string("/") + kCollectionDirName;
    read = hasCollectorReports(dir) ? readDirectory(dir.c_str(), limits, builder) : ReadResult{};
    if (read.status == ReadResult::kComplete && read.members == 0) {
      read.status = ReadResult::kUnreadable;
      read.stopped = "no report of sitediag in this directory";
    }
  } else {
    read = readArchiveFile(path.c_str(), limits, builder, regularOnly);
  }
  return builder.finish(path, read);
}

FleetRow fleetRow(const std::string& input, const Summary& s) {
  FleetRow r;
  r.input = input;
  r.name = baseName(input);
  r.exitStatus = exitStatus(s);
  if (r.exitStatus == 2) {
    r.verdict = "unreadable";
    r.error = s.read.stopped;
    return r;
  }
  r.host = s.host ? s.host->node : "";
  r.collected = s.collectedText;
  r.verdict = verdictWord(s);
  for (const auto& f : s.findings) r.findings.emplace_back(f.id, f.severity);
  if (!s.findings.empty() && s.findings.front().severity != Severity::kNotice) {
    r.worstId = s.findings.front().id;
    r.worstTitle = s.findings.front().title;
  }
  return r;
}

std::vector<FleetRow> readFleet(const std::vector<std::string>& inputs, const ReadLimits& limits, unsigned workers,
                                bool regularOnly) {
  std::vector<FleetRow> rows(inputs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < inputs.size();) {
      try {
        rows[i] = fleetRow(inputs[i], summariseInput(inputs[i], limits, regularOnly));
      } catch (const std::bad_alloc&) {
        // One archive too large for memory does not cost the others.
        rows[i] = FleetRow{};
        rows[i].input = inputs[i];
        rows[i].name = baseName(inputs[i]);
        rows[i].verdict = "unreadable";
        rows[i].error = "out of memory";
        rows[i].exitStatus = 2;
      }
    }
  };
  workers = std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(inputs.size())));
  std::vector<std::thread> threads;
  for (unsigned k = 1; k < workers; ++k) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return rows;
}

int fleetExitStatus(const std::vector<FleetRow>& rows) {
  int status = 0;
  for (const auto& r : rows) status = std::max(status, r.exitStatus);
  return status;
}

namespace {

// Each finding id with the archives it appears on, in rule order.
std::vector<std::pair<std::string, std::vector<const FleetRow*>>> byFinding(const std::vector<FleetRow>& rows) {
  std::vector<std::pair<std::string, std::vector<const FleetRow*>>> out;
  for (const Rule& rule : rules()) {
    std::vector<const FleetRow*> on;
    for (const auto& r : rows)
      for (const auto& f : r.findings)
        if (f.first == rule.id) on.push_back(&r);
    if (!on.empty()) out.emplace_back(rule.id, std::move(on));
  }
  return out;
}

std::vector<const FleetRow*> worstFirst(const std::vector<FleetRow>& rows) {
  std::vector<const FleetRow*> out;
  for (const auto& r : rows) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [](const FleetRow* a, const FleetRow* b) { return rank(*a) < rank(*b); });
  return out;
}

std::string fleetVerdict(const std::vector<FleetRow>& rows) {
  size_t n[4] = {0, 0, 0, 0};
  for (const auto& r : rows) ++n[rank(r)];
  std::string out = "Fleet verdict: " + std::to_string(rows.size()) + " archive" + (rows.size() == 1 ? "" : "s") + ": ";
  const char* names[] = {"unreadable", "critical", "warning", "healthy"};
  bool first = true;
  for (int i = 0; i < 4; ++i)
    if (n[i]) {
      out += (first ? "" : ", ") + std::to_string(n[i]) + " " + names[i];
      first = false;
    }
  return out;
}

// The node name adds nothing when the archive is named after it, or after
// the fully qualified name it begins (relay3.example.net from relay3): it is
// shown only when it tells something, such as an archive named otherwise.
bool nodeShown(const FleetRow& r) {
  return !r.host.empty() && r.host != r.name && r.name.compare(0, r.host.size() + 1, r.host + ".") != 0;
}

std::string hostCell(const FleetRow& r) {
  return r.name + (nodeShown(r) ? " (" + clipped(r.host, kFieldWidth) + ")" : "");
}

// The worst finding as a row shows it: the title shortened to about a line,
// never inside a UTF-8 character.
std::string worstText(const FleetRow& r) {
  std::string worst = r.verdict == "unreadable" ? r.error : r.worstId.empty() ? "-" : r.worstId + ": " + r.worstTitle;
  if (worst.size() <= 100) return worst;
  size_t cut = 97;
  while (cut > 0 && (static_cast<unsigned char>(worst[cut]) & 0xc0) == 0x80) --cut;
  return worst.substr(0, cut) + "...";
}

// Columns on a terminal: characters, not bytes (safeText leaves valid UTF-8
// or ASCII escapes).
size_t columns(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

// A cell padded to its column as printf's %-*s would, however long it is.
std::string cell(const std::string& text, size_t width) {
  size_t n = columns(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

// The name column fits the longest name, up to this many characters: a fully
// qualified name with its node name in brackets fits
// ("relay-frankfurt-03.eu-central.example.net (relay3)" is 50), yet one
// outlier (a 200-byte node name, a hostile file name) cannot push the other
// rows' columns off a terminal. A longer name is printed whole; only its own
// row shifts.
constexpr size_t kNameColumnMax = 52;
constexpr size_t kCollectedColumn = 24;  // ctime's width
constexpr size_t kVerdictColumn = 10;    // "unreadable"

}  // namespace

std::string renderFleetText(const std::vector<FleetRow>& rows, bool colour) {
  const TextColours c(colour);
  const std::string nameHead = "ARCHIVE (HOST)";
  size_t nameWidth = nameHead.size();
  std::vector<std::string> names;
  for (const auto& r : rows) {
    names.push_back(safeText(hostCell(r)));
    nameWidth = std::max(nameWidth, std::min(kNameColumnMax, columns(names.back())));
  }
  size_t n[4] = {0, 0, 0, 0};
  for (const auto& r : rows) ++n[rank(r)];
  // The fleet verdict in the colour of its worst row, as the single-host verdict line.
  const char* worstVerdict = n[0] ? "unreadable" : n[1] ? "critical" : n[2] ? "warning" : "healthy";
  std::string out = (*c.verdict(worstVerdict) ? c.verdict(worstVerdict) : c.head) + fleetVerdict(rows) + c.off + "\n";
  out += std::string(c.head) + "  " + cell(nameHead, nameWidth) + " " + cell("COLLECTED", kCollectedColumn) + " " +
         cell("VERDICT", kVerdictColumn) + " WORST FINDING" + c.off + "\n";
  // Rows are built whole, never cut to a buffer: a long name must not glue two rows together.
  for (size_t i = 0; i < rows.size(); ++i) {
    const FleetRow& r = rows[i];
    out += "  " + cell(names[i], nameWidth) + " " +
           cell(safeText(r.collected.empty() ? "-" : clipped(r.collected, kFieldWidth)), kCollectedColumn) + " " +
           c.verdict(r.verdict) + r.verdict + (*c.verdict(r.verdict) ? c.off : "") +
           std::string(kVerdictColumn > r.verdict.size() ? kVerdictColumn - r.verdict.size() : 0, ' ') + " " +
           safeText(worstText(r)) + "\n";
  }
  auto by = byFinding(rows);
  if (!by.empty()) out += std::string(c.head) + "Findings by host" + c.off + "\n";
  for (const auto& [id, on] : by) {
    std::string hosts;
    for (size_t i = 0; i < on.size() && i < 20; ++i) hosts += (i ? ", " : "") + on[i]->name;
    if (on.size() > 20) hosts += " and " + std::to_string(on.size() - 20) + " more";
    const char* tone = "";
    for (const auto& f : on.front()->findings)
      if (f.first == id) tone = c.severity(f.second);
    out += "  " + std::string(tone) + id + (*tone ? c.off : "") + " (" + std::to_string(on.size()) + "): " +
           safeText(hosts) + "\n";
  }
  return out;
}

std::string renderFleetJson(const std::vector<FleetRow>& rows) {
  json j;
  j["schema"] = "sitediag-summary/2";
  j["fleet"] = true;
  json archives = json::array();
  for (const auto& r : rows) {
    json ids = json::array();
    for (const auto& f : r.findings) ids.push_back(f.first);
    archives.push_back({{"input", r.input}, {"name", r.name},
                        {"host", r.host.empty() ? json(nullptr) : json(r.host)},
                        {"collected", r.collected.empty() ? json(nullptr) : json(r.collected)},
                        {"verdict", r.verdict},
                        {"worst", r.worstId.empty() ? json(nullptr) : json{{"id", r.worstId}, {"title", r.worstTitle}}},
                        {"findings", ids},
                        {"error", r.error.empty() ? json(nullptr) : json(r.error)},
                        {"exit_status", r.exitStatus}});
  }
  j["archives"] = archives;
  json by = json::array();
  for (const auto& [id, on] : byFinding(rows)) {
    json names = json::array();
    for (const FleetRow* r : on) names.push_back(r->name);
    by.push_back({{"id", id}, {"archives", names}});
  }
  j["by_finding"] = by;
  j["exit_status"] = fleetExitStatus(rows);
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string renderFleetHtml(const std::vector<FleetRow>& rows) {
  std::string out = pageHead("sitediag-summary: fleet of " + std::to_string(rows.size()) + " archives", true);
  out += "<h1>" + htmlText(fleetVerdict(rows)) + "</h1>\n<div class=\"scroll\">\n<table class=\"rows fleet\">\n"
         "<tr><th>archive (host)</th><th>collected</th><th>verdict</th><th>worst finding</th></tr>\n";
  for (const FleetRow* r : worstFirst(rows)) {
    std::string cls = r->verdict == "unreadable" ? "critical" : r->verdict;
    std::string host = !nodeShown(*r) ? "" : " (" + htmlName(clipped(r->host, kFieldWidth)) + ")";
    std::string worst = r->verdict == "unreadable" ? htmlText(clipped(r->error, kValueWidth))
                        : r->worstId.empty()       ? std::string("-")
                                                   : "<span class=\"n\">" + r->worstId + "</span>: " +
                                                   htmlText(clipped(r->worstTitle, kValueWidth));
    out += "<tr><td data-label=\"archive (host)\"><code>" + htmlName(r->name) + host +
           "</code></td><td data-label=\"collected\">" +
           htmlText(r->collected.empty() ? "-" : clipped(r->collected, kFieldWidth)) +
           "</td><td data-label=\"verdict\" class=\"" + cls + "\">" + r->verdict +
           "</td><td data-label=\"worst finding\">" + worst + "</td></tr>\n";
  }
  out += "</table>\n</div>\n<h2>Findings by host</h2>\n<div class=\"scroll\">\n<table class=\"rows\">\n"
         "<tr><th>finding</th><th>archives</th></tr>\n";
  for (const auto& [id, on] : byFinding(rows)) {
    // The comma inside the name's box, so that it never starts a line nor stands alone.
    std::string hosts;
    for (size_t i = 0; i < on.size(); ++i) hosts += (i ? " " : "") + htmlName(on[i]->name, i + 1 < on.size() ? "," : "");
    out += "<tr><th><span class=\"n\">" + id + "</span></th><td>" + hosts + "</td></tr>\n";
  }
  out += "</table>\n</div>\n</body>\n</html>\n";
  return out;
}

}  // namespace sitediag

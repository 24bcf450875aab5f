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

constexpr size_t kMaxArchivesInDirectory = 100000;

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

bool archiveDirectory(const std::string& dir, std::vector<std::string>& out) {
  out.clear();
  struct stat st;
  if (stat((dir + "/" + kCollectionDirName).c_str(), &st) == 0) return false;
  std::unique_ptr<DIR, Free<closedir>> d(opendir(dir.c_str()));
  if (!d) return false;
  bool reports = false;
  while (dirent* e = readdir(d.get())) {
    std::string n = e->d_name, base;
    if (classifyMember(std::string(kCollectionDirName) + "/" + n, base) != ReportKind::kNone) reports = true;
    if ((endsWith(n, ".tgz") || endsWith(n, ".tar.gz") || endsWith(n, ".tar")) && out.size() < kMaxArchivesInDirectory)
      out.push_back(dir + (dir.back() == '/' ? "" : "/") + n);
  }
  if (reports) out.clear();
  std::sort(out.begin(), out.end());
  return !out.empty();
}

Summary summariseInput(const std::string& path, const ReadLimits& limits) {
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
    read = readDirectory(dir.c_str(), limits, builder);
    if (read.status == ReadResult::kComplete && read.members == 0) {
      read.status = ReadResult::kUnreadable;
      read.stopped = "no report of sitediag in this directory";
    }
  } else {
    read = readArchiveFile(path.c_str(), limits, builder);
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

std::vector<FleetRow> readFleet(const std::vector<std::string>& inputs, const ReadLimits& limits, unsigned workers) {
  std::vector<FleetRow> rows(inputs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < inputs.size();) {
      try {
        rows[i] = fleetRow(inputs[i], summariseInput(inputs[i], limits));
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

std::string hostCell(const FleetRow& r) {
  return r.name + (r.host.empty() || r.host == r.name ? "" : " (" + r.host + ")");
}

}  // namespace

std::string renderFleetText(const std::vector<FleetRow>& rows) {
  std::string out = fleetVerdict(rows) + "\n";
  char line[1024];
  snprintf(line, sizeof line, "  %-24s %-24s %-10s %s\n", "ARCHIVE (HOST)", "COLLECTED", "VERDICT", "WORST FINDING");
  out += line;
  for (const auto& r : rows) {
    std::string worst = r.verdict == "unreadable" ? r.error : r.worstId.empty() ? "-" : r.worstId + ": " + r.worstTitle;
    if (worst.size() > 100) worst = worst.substr(0, 97) + "...";
    snprintf(line, sizeof line, "  %-24s %-24s %-10s %s\n", safeText(hostCell(r)).c_str(),
             safeText(r.collected.empty() ? "-" : r.collected).c_str(), r.verdict.c_str(), safeText(worst).c_str());
    out += line;
  }
  auto by = byFinding(rows);
  if (!by.empty()) out += "Findings by host\n";
  for (const auto& [id, on] : by) {
    std::string hosts;
    for (size_t i = 0; i < on.size() && i < 20; ++i) hosts += (i ? ", " : "") + on[i]->name;
    if (on.size() > 20) hosts += " and " + std::to_string(on.size() - 20) + " more";
    out += "  " + id + " (" + std::to_string(on.size()) + "): " + safeText(hosts) + "\n";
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
  std::string out = pageHead("sitediag-summary: fleet of " + std::to_string(rows.size()) + " archives");
  out += "<h1>" + htmlText(fleetVerdict(rows)) + "</h1>\n<table>\n"
         "<tr><th>archive (host)</th><th>collected</th><th>verdict</th><th>worst finding</th></tr>\n";
  for (const FleetRow* r : worstFirst(rows)) {
    std::string worst = r->verdict == "unreadable" ? r->error : r->worstId.empty() ? "-" : r->worstId + ": " + r->worstTitle;
    std::string cls = r->verdict == "unreadable" ? "critical" : r->verdict;
    out += "<tr><td><code>" + htmlText(hostCell(*r)) + "</code></td><td>" + htmlText(r->collected.empty() ? "-" : r->collected) +
           "</td><td class=\"" + cls + "\">" + r->verdict + "</td><td>" + htmlText(worst) + "</td></tr>\n";
  }
  out += "</table>\n<h2>Findings by host</h2>\n<table>\n<tr><th>finding</th><th>archives</th></tr>\n";
  for (const auto& [id, on] : byFinding(rows)) {
    std::string hosts;
    for (const FleetRow* r : on) hosts += (hosts.empty() ? "" : ", ") + r->name;
    out += "<tr><th>" + id + "</th><td>" + htmlText(hosts) + "</td></tr>\n";
  }
  out += "</table>\n</body>\n</html>\n";
  return out;
}

}  // namespace sitediag

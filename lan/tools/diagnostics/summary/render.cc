#include "lan/tools/diagnostics/summary/render.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace sitediag {
namespace {

using json = nlohmann::ordered_json;

__attribute__((format(printf, 2, 3))) void add(std::string& out, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.pop_back();
  out += big;
}

// Length of a valid UTF-8 sequence at p (1..4) and its code point, or 0.
size_t utf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (!n || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool hiddenControl(uint32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

const char* kColourProblem = "\033[1;31m";
const char* kColourHead = "\033[1m";
const char* kColourOff = "\033[0m";

std::string yesNo(const std::optional<bool>& b, const char* yes, const char* no, const char* unknown) {
  return b ? (*b ? yes : no) : unknown;
}

std::string percent(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f%%", v);
  return buf;
}

std::string listenerText(const Listener& l) {
  std::string owner = l.pid >= 0 ? std::to_string(l.pid) + "/" + l.program
                      : l.owner.empty() ? std::string("owner not recorded")
                                        : l.owner == "-" || l.owner == "--" ? std::string("no owning process found")
                                                                            : l.owner;
  return l.proto + " " + l.local + " owned by " + owner;
}

std::string proxyPass(ProxySettings::Pass p) {
  switch (p) {
    case ProxySettings::kAbsent: return "none";
    case ProxySettings::kPlaceholder: return "none";
    case ProxySettings::kMasked: return "******** (masked by the collector)";
    case ProxySettings::kClear: return "******** (IN THE CLEAR in the archive; masked here)";
  }
  return "";
}

const char* proxyPassJson(ProxySettings::Pass p) {
  switch (p) {
    case ProxySettings::kAbsent:
    case ProxySettings::kPlaceholder: return "absent";
    case ProxySettings::kMasked: return "masked";
    case ProxySettings::kClear: return "clear";
  }
  return "absent";
}

std::string manifestLine(const Manifest& m) {
  char secs[32];
  snprintf(secs, sizeof secs, "%.1f", m.seconds);
  return m.program + " " + m.programVersion + ", started " + m.started + " UTC, ran " + secs + " s, " +
         (m.passwordGiven ? "password given" : "no password given");
}

// One section of the verdict, as pairs of label and fact, then its problems.
struct Section {
  std::string title;
  std::vector<std::pair<std::string, std::string>> rows;
};

std::vector<Section> sections(const Summary& s, std::vector<std::string>& order) {
  std::vector<Section> out;
  order.clear();
  auto part = [&](const char* key, std::string title) -> Section& {
    order.push_back(key);
    out.push_back(Section{std::move(title), {}});
    return out.back();
  };
  {
    Section& p = part("collection", "Collection");
    std::string host = s.host ? s.host->node : "unknown host";
    if (s.host && !s.host->system.empty())
      host += " (" + s.host->system + " " + s.host->release + " " + s.host->machine + ")";
    p.rows.push_back({"collected", s.collectedText.empty() ? "unknown" : s.collectedText + " (host's local time)"});
    p.rows.push_back({"host", host});
    if (s.manifest) p.rows.push_back({"collector", manifestLine(*s.manifest)});
  }
  {
    Section& p = part("daemon", "Daemon");
    std::string unit = !s.unit ? "no status" : !s.unit->found ? "no status for orvadaemon" : s.unit->active;
    if (s.unit && s.unit->mainPid >= 0) unit += ", main pid " + std::to_string(s.unit->mainPid);
    p.rows.push_back({"running", (s.unit && unitRunning(*s.unit) ? "yes: " : "no: ") + unit});
    p.rows.push_back({"pid file", yesNo(s.pidFile, "/var/run/RelayHarbourd.pid present", "none",
                                        "not known (no pidlist.txt)")});
    for (size_t i = 0; i < s.daemonProcesses.size() && i < 3; ++i) {
      const auto& pr = s.daemonProcesses[i];
      p.rows.push_back({"process", std::to_string(pr.pid) + " " + pr.command + (pr.user.empty() ? "" : " (" + pr.user + ")")});
    }
    if (s.daemonProcessCount > 3)
      p.rows.push_back({"process", "and " + std::to_string(s.daemonProcessCount - 3) + " more"});
    if (!s.daemonControl) {
      p.rows.push_back({"answered", "not asked (sitediag ran without the password)"});
    } else {
      p.rows.push_back({"version", s.version ? *s.version : "no answer: " + s.control.version});
      std::string t = s.daemonTime ? *s.daemonTime : "no answer: " + s.control.time;
      if (s.skewSeconds) t += ", skew " + std::to_string(*s.skewSeconds) + " s";
      p.rows.push_back({"time", t});
    }
  }
  {
    Section& p = part("port", "Control port " + std::to_string(kControlPort));
    if (!s.network) p.rows.push_back({"listener", "not known (no network.txt)"});
    else if (s.listeners.empty()) p.rows.push_back({"listener", "none"});
    for (const auto& l : s.listeners) p.rows.push_back({"listener", listenerText(l)});
    if (s.moreListeners) p.rows.push_back({"listener", "and " + std::to_string(s.moreListeners) + " more"});
    if (s.network) p.rows.push_back({"sockets", std::to_string(s.sockets) + " in the table"});
  }
  {
    Section& p = part("probes", "Connection probes");
    for (const auto& pr : s.probes)
      p.rows.push_back({"port " + std::to_string(pr.port), pr.target + " " + (pr.ok ? "success" : "failure")});
    if (s.probes.empty()) p.rows.push_back({"probes", "none recorded"});
  }
  {
    Section& p = part("disk", "File systems");
    for (const auto& f : s.fileSystems) {
      std::string v = !f.ok ? "could not be read on the host"
                      : f.haveSize ? percent(f.freePercent) + " free, " + humanBytes(f.available) + " of " +
                                         humanBytes(f.used + f.available)
                                   : humanBytes(f.available) + " free (size not recorded)";
      p.rows.push_back({f.path, v});
    }
    if (s.fileSystems.empty()) p.rows.push_back({"file systems", "none recorded"});
    if (std::any_of(s.fileSystems.begin(), s.fileSystems.end(), [](const FileSystem& f) { return f.ok && !f.haveSize; }))
      p.rows.push_back({"sizes", std::string(s.manifest ? "not in manifest.json" : "no manifest.json in the archive") +
                                     ": how full is not checked"});
  }
  {
    Section& p = part("errors", "Error lines (copied logs, journal, system log)");
    for (const auto& e : s.errors) {
      p.rows.push_back({e.name, std::to_string(e.count) + " error line" + (e.count == 1 ? "" : "s") + ", last " +
                                    std::to_string(e.last.size()) + ":"});
      for (const auto& l : e.last) p.rows.push_back({"", l});
    }
    if (s.errors.empty()) p.rows.push_back({"logs", "no error lines"});
  }
  {
    Section& p = part("steps", "Collection steps");
    if (!s.manifest) {
      p.rows.push_back({"steps", "not known (no manifest in the archive)"});
    } else {
      size_t done = 0;
      for (const auto& st : s.manifest->steps) {
        if (st.outcome == "done") {
          ++done;
          continue;
        }
        std::string v = st.outcome + (st.timedOutCommand.empty() ? "" : " (" + st.timedOutCommand + " stopped)");
        p.rows.push_back({std::to_string(st.number) + " " + st.name, v});
      }
      p.rows.insert(p.rows.begin(), {"done", std::to_string(done) + " of " + std::to_string(s.manifest->steps.size())});
    }
  }
  {
    Section& p = part("proxy", "Proxy");
    if (!s.proxy) {
      p.rows.push_back({"settings", s.noConf ? "no configuration file on the host" : "not known (no RelayHarbourd.conf)"});
    } else if (!s.proxy->found || (s.proxy->ip.empty() && s.proxy->port.empty() && s.proxy->user.empty() &&
                                    s.proxy->pass != ProxySettings::kMasked && s.proxy->pass != ProxySettings::kClear)) {
      p.rows.push_back({"settings", "no proxy"});
    } else {
      p.rows.push_back({"address", (s.proxy->ip.empty() ? "-" : s.proxy->ip) + ":" + (s.proxy->port.empty() ? "-" : s.proxy->port)});
      p.rows.push_back({"user", s.proxy->user.empty() ? "-" : s.proxy->user});
      p.rows.push_back({"password", proxyPass(s.proxy->pass)});
    }
  }
  return out;
}

size_t problemsIn(const Summary& s, const std::string& key) {
  size_t n = 0;
  for (const auto& p : s.problems) n += p.part == key;
  return n;
}

}  // namespace

std::string safeText(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    uint32_t cp = 0;
    size_t n = utf8(in, i, cp);
    if (!n) {
      add(out, "\\x%02x", static_cast<unsigned char>(in[i]));
      ++i;
      continue;
    }
    if (cp == '\t') out += ' ';
    else if (cp == '\\') out += "\\\\";
    else if (cp < 0x80 && hiddenControl(cp)) add(out, "\\x%02x", cp);
    else if (hiddenControl(cp)) add(out, "\\u%04x", cp);
    else out.append(in.substr(i, n));
    i += n;
  }
  return out;
}

std::string htmlText(std::string_view in) {
  std::string safe = safeText(in), out;
  for (char c : safe) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

int exitStatus(const Summary& s) {
  if (s.read.status == ReadResult::kUnreadable && s.reports.empty()) return 2;
  return s.problems.empty() ? 0 : 1;
}

std::string renderText(const Summary& s, bool colour) {
  std::string out;
  const char* head = colour ? kColourHead : "";
  const char* bad = colour ? kColourProblem : "";
  const char* off = colour ? kColourOff : "";
  add(out, "%sSupport archive %s%s: %zu reports read\n", head, safeText(s.source).c_str(), off, s.reports.size());
  std::vector<std::string> order;
  auto ps = sections(s, order);
  for (size_t i = 0; i < ps.size(); ++i) {
    add(out, "%s%s%s\n", head, ps[i].title.c_str(), off);
    for (const auto& [label, value] : ps[i].rows)
      add(out, "  %-12s %s\n", safeText(label).c_str(), safeText(value).c_str());
    for (const auto& p : s.problems)
      if (p.part == order[i]) add(out, "%s  !! %s%s\n", bad, safeText(p.text).c_str(), off);
  }
  for (const auto& p : s.problems)
    if (p.part == "read") add(out, "%s  !! %s%s\n", bad, safeText(p.text).c_str(), off);
  if (s.problems.empty())
    add(out, "%sVerdict: no problems found%s\n", head, off);
  else
    add(out, "%sVerdict: %zu problem%s flagged (lines marked !!)%s\n", bad, s.problems.size(),
        s.problems.size() == 1 ? "" : "s", off);
  return out;
}

std::string renderJson(const Summary& s) {
  auto opt = [](const auto& o) -> json { return o ? json(*o) : json(nullptr); };
  json j;
  j["schema"] = "sitediag-summary/1";
  j["source"] = s.source;
  j["read"] = {{"complete", s.read.status == ReadResult::kComplete},
               {"stopped", s.read.status == ReadResult::kComplete ? json(nullptr) : json(s.read.stopped)},
               {"members", s.read.members},
               {"report_bytes", s.read.bytes},
               {"reports", s.reports},
               {"cut", s.cutReports}};
  json host = nullptr;
  if (s.host)
    host = {{"node", s.host->node}, {"system", s.host->system}, {"release", s.host->release},
            {"version", s.host->version}, {"machine", s.host->machine}};
  j["collection"] = {{"time", s.collectedText.empty() ? json(nullptr) : json(s.collectedText)}, {"host", host}};
  json unit = nullptr;
  if (s.unit) unit = {{"active", s.unit->found ? json(s.unit->active) : json(nullptr)},
                      {"main_pid", s.unit->mainPid >= 0 ? json(s.unit->mainPid) : json(nullptr)}};
  json procs = json::array();
  for (const auto& p : s.daemonProcesses) procs.push_back({{"pid", p.pid}, {"user", p.user}, {"command", p.command}});
  j["daemon"] = {{"running", s.unit ? json(unitRunning(*s.unit)) : json(nullptr)},
                 {"systemctl", unit},
                 {"pid_file", opt(s.pidFile)},
                 {"processes", procs},
                 {"process_count", s.daemonProcessCount},
                 {"queried", s.daemonControl && s.control.queried},
                 {"version", opt(s.version)},
                 {"time", opt(s.daemonTime)},
                 {"skew_s", opt(s.skewSeconds)}};
  json ls = json::array();
  for (const auto& l : s.listeners)
    ls.push_back({{"proto", l.proto}, {"local", l.local}, {"pid", l.pid >= 0 ? json(l.pid) : json(nullptr)},
                  {"program", l.pid >= 0 ? json(l.program) : json(nullptr)}, {"owner", l.owner}});
  j["control_port"] = {{"port", kControlPort}, {"known", s.network}, {"listeners", ls},
                       {"more_listeners", s.moreListeners}, {"sockets", s.sockets}};
  json probes = json::array();
  for (const auto& p : s.probes) probes.push_back({{"port", p.port}, {"target", p.target}, {"ok", p.ok}});
  j["probes"] = probes;
  json fss = json::array();
  for (const auto& f : s.fileSystems)
    fss.push_back({{"path", f.path}, {"ok", f.ok},
                   {"total_bytes", f.haveSize ? json(f.total) : json(nullptr)},
                   {"used_bytes", f.haveSize ? json(f.used) : json(nullptr)},
                   {"available_bytes", f.ok ? json(f.available) : json(nullptr)},
                   {"free_percent", f.haveSize ? json(f.freePercent) : json(nullptr)},
                   {"low", f.low}});
  j["file_systems"] = fss;
  json errs = json::array();
  for (const auto& e : s.errors)
    errs.push_back({{"source", e.name}, {"count", e.count}, {"last", std::vector<std::string>(e.last.begin(), e.last.end())}});
  j["error_lines"] = errs;
  json steps = nullptr;
  if (s.manifest) {
    steps = json::array();
    for (const auto& st : s.manifest->steps)
      steps.push_back({{"number", st.number}, {"name", st.name}, {"report", st.report}, {"outcome", st.outcome},
                       {"timed_out_command", st.timedOutCommand.empty() ? json(nullptr) : json(st.timedOutCommand)},
                       {"duration_s", st.seconds}});
  }
  j["steps"] = steps;
  json proxy = nullptr;
  if (s.proxy)
    proxy = {{"ip", s.proxy->ip.empty() ? json(nullptr) : json(s.proxy->ip)},
             {"port", s.proxy->port.empty() ? json(nullptr) : json(s.proxy->port)},
             {"user", s.proxy->user.empty() ? json(nullptr) : json(s.proxy->user)},
             {"password", proxyPassJson(s.proxy->pass)}};
  j["proxy"] = proxy;
  json probs = json::array();
  for (const auto& p : s.problems) probs.push_back({{"section", p.part}, {"text", p.text}});
  j["problems"] = probs;
  j["exit_status"] = exitStatus(s);
  // Bytes that are not UTF-8 become U+FFFD, so the document is always valid.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string renderHtml(const Summary& s) {
  std::string out;
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
  add(out, "<title>Support archive %s</title>\n", htmlText(s.source).c_str());
  out +=
      "<style>body{font-family:sans-serif;margin:1.5em;max-width:60em}table{border-collapse:collapse;margin-bottom:1em}"
      "td,th{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top}"
      ".bad{color:#b00;font-weight:bold}.ok{color:#070}code{white-space:pre-wrap}</style>\n</head>\n<body>\n";
  add(out, "<h1>Support archive %s</h1>\n", htmlText(s.source).c_str());
  if (s.problems.empty()) {
    out += "<p class=\"ok\">No problems found.</p>\n";
  } else {
    add(out, "<h2 class=\"bad\">%zu problem%s</h2>\n<ul>\n", s.problems.size(), s.problems.size() == 1 ? "" : "s");
    for (const auto& p : s.problems) add(out, "<li class=\"bad\">%s</li>\n", htmlText(p.text).c_str());
    out += "</ul>\n";
  }
  std::vector<std::string> order;
  auto ps = sections(s, order);
  for (size_t i = 0; i < ps.size(); ++i) {
    add(out, "<h2>%s%s</h2>\n<table>\n", htmlText(ps[i].title).c_str(), problemsIn(s, order[i]) ? " <span class=\"bad\">!!</span>" : "");
    for (const auto& [label, value] : ps[i].rows)
      add(out, "<tr><th>%s</th><td><code>%s</code></td></tr>\n", htmlText(label).c_str(), htmlText(value).c_str());
    out += "</table>\n";
    if (order[i] == "disk") {
      // Used share of each file system whose size is known, as horizontal bars.
      std::vector<const FileSystem*> sized;
      for (const auto& f : s.fileSystems)
        if (f.haveSize) sized.push_back(&f);
      if (!sized.empty()) {
        int h = 24 * static_cast<int>(sized.size()) + 10;
        add(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"560\" height=\"%d\" role=\"img\" "
                 "aria-label=\"disk use per file system\">\n", h);
        int y = 5;
        for (const FileSystem* f : sized) {
          double used = 100.0 - f->freePercent;
          int w = static_cast<int>(used * 3.6 + 0.5);
          add(out, "<text x=\"0\" y=\"%d\" font-size=\"12\">%s</text>\n", y + 14, htmlText(f->path).c_str());
          add(out, "<rect x=\"120\" y=\"%d\" width=\"360\" height=\"18\" fill=\"#ddd\"/>\n", y);
          add(out, "<rect x=\"120\" y=\"%d\" width=\"%d\" height=\"18\" fill=\"%s\"/>\n", y, w,
              f->low ? "#c00" : "#4a4");
          add(out, "<text x=\"490\" y=\"%d\" font-size=\"12\">%.1f%% used</text>\n", y + 14, used);
          y += 24;
        }
        out += "</svg>\n";
      }
    }
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace sitediag

/*
 * Turns a Summary into three outputs: plain text for a terminal, one JSON document, and one
 * self-contained HTML page. Text from the archive never reaches any output raw. safeText escapes
 * bytes that are not valid UTF-8, as well as invisible control and bidirectional code points.
 * htmlText adds HTML escaping on top of that, and clipped/field cut long values with a note of how
 * much was dropped. The facts are built once, as label/value rows by factRows, and both the text
 * and the page print those same rows. The JSON comes from per-struct to_json overloads that
 * nlohmann picks up, so vectors and optionals of these types serialise directly.
 */
#include "lan/tools/diagnostics/summary/render.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/daemon_contract.h"
#include "common/result_code.h"
#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/summary/rules.h"

namespace sitediag {
namespace {

using json = nlohmann::ordered_json;

// Appends printf-style text to out. It formats into a 1024-byte stack buffer first. vsnprintf
// returns the full length without the terminator, so a result that fits is appended at once. A
// negative return, an encoding error, appends nothing.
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
  // The text was longer than the buffer, so it is formatted again into a string of n+1 bytes.
  // va_start is called a second time because the first pass consumed ap. The terminator is then
  // popped before appending.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.pop_back();
  out += big;
}

// Length of a valid UTF-8 sequence at p (1..4) and its code point, or 0.
size_t utf8(std::string_view s, size_t i, uint32_t& cp) {
  // Reads byte k after i. b(0) needs i < s.size(), which the caller's loop guarantees. Later bytes
  // are read only after the bounds check below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
  // continuation byte or 0xf8 and above gives 0. Example: 0xc3 >> 5 is 6, so a two-byte sequence.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (!n || i + n > s.size()) return 0;
  // Keeps only the payload bits of the lead byte; the continuation bytes add six bits each.
  cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    // Every following byte must be 10xxxxxx. Example: 0xc3 0xa9 gives (0x03 << 6) | 0x29 = 0xe9.
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // Rejects overlong forms, values above U+10FFFF, and surrogates, so each code point has exactly
  // one accepted spelling. For example 0xc0 0x80 decodes to 0, which is below the two-byte minimum
  // 0x80, so it returns 0.
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// C0 controls, DEL and C1 controls, plus the bidirectional embeddings, overrides, isolates and
// marks. These can move or hide text when shown, so safeText escapes each of them.
bool hiddenControl(uint32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

// How many listeners, file systems and error logs the fact rows list before they switch to an "and
// N more" count.
constexpr size_t kShownListeners = 4;
constexpr size_t kShownFileSystems = 12;
constexpr size_t kShownErrorSources = 4;

// Rounds to a whole percent: 97.6 gives "98%".
std::string percent(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.0f%%", v);
  return buf;
}

// Any single archive value in a row is cut to kFieldWidth.
std::string field(std::string_view v) { return clipped(v, kFieldWidth); }

std::string listenerText(const Listener& l) {
  // With a pid, the owner is "pid/program". Without one, an empty owner means the report named
  // none, "-" or "--" mean no owning process, and any other owner text is shown as it is.
  std::string owner = l.pid >= 0 ? std::to_string(l.pid) + "/" + field(l.program)
                      : l.owner.empty() ? std::string("owner not recorded")
                                        : l.owner == "-" || l.owner == "--" ? std::string("no owning process found")
                                                                            : field(l.owner);
  return field(l.proto) + " " + field(l.local) + " owned by " + owner;
}

// The skew with its window: within half the window nothing is measured.
std::string skewText(const Summary& s) {
  // Half the window, rounded up: a window of 3 gives 2 and a window of 2 gives 1. The caller only
  // calls this when skewSeconds is set.
  int64_t margin = (s.skewWindow + 1) / 2;
  // A skew no larger than the margin cannot be told from zero, so it is reported as none
  // measurable.
  if (std::llabs(*s.skewSeconds) <= margin) return "none measurable (within \u00b1 " + std::to_string(margin) + " s)";
  return std::to_string(*s.skewSeconds) + " s \u00b1 " + std::to_string(margin) + " s";
}

std::string restartText(const Summary& s) {
  // Step 8 is used when there is no manifest or no step names the daemon control report. When
  // several steps match, the last one wins.
  int step = 8;
  if (s.manifest)
    for (const auto& st : s.manifest->steps)
      if (st.report == report_name::kDaemonControl) step = st.number;
  // A missing before/after state reads "not recorded". none is an empty optional, used for both
  // when there is no manifest.
  auto word = [](const std::optional<std::string>& w) { return w ? field(*w) : std::string("not recorded"); };
  const std::optional<std::string> none;
  return "restarted by sitediag in step " + std::to_string(step) + ": before " +
         word(s.manifest ? s.manifest->daemonBefore : none) + ", after " +
         word(s.manifest ? s.manifest->daemonAfter : none) +
         " (processes and sockets were read before it, systemctl and the answers after)";
}

// A placeholder password and an absent one both read "absent". The return after the switch covers
// a value outside the enumerators.
const char* proxyPassJson(ProxySettings::Pass p) {
  switch (p) {
    case ProxySettings::kAbsent:
    case ProxySettings::kPlaceholder: return "absent";
    case ProxySettings::kMasked: return "masked";
    case ProxySettings::kClear: return "clear";
  }
  return "absent";
}

std::string evidenceText(const Evidence& e) {
  std::string where = e.report.empty() ? "" : e.line ? e.report + ":" + std::to_string(e.line) + ": " : e.report + ": ";
  return where + e.text;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One counter per severity, indexed by the integer value of Severity. Index 0, 1 and 2 are named
// critical, warning and notice below.
std::string findingCounts(const Summary& s) {
  uint64_t n[3] = {0, 0, 0};
  for (const auto& f : s.findings) ++n[static_cast<int>(f.severity)];
  std::string out;
  const char* one[] = {"critical", "warning", "notice"};
  const char* many[] = {"critical", "warnings", "notices"};
  for (int i = 0; i < 3; ++i)
    if (n[i]) out += (out.empty() ? "" : ", ") + plural(n[i], one[i], many[i]);
  return out.empty() ? "no findings" : out;
}

std::string hostName(const Summary& s) { return s.host && !s.host->node.empty() ? field(s.host->node) : "unknown host"; }

std::string collectedText(const Summary& s) {
  return s.collectedText.empty() ? "collection time unknown" : "collected " + field(s.collectedText);
}

// Any verdict other than healthy reads findings.front(), so such a verdict needs at least one
// finding.
std::string verdictLine(const Summary& s) {
  std::string w = verdictWord(s);
  if (w == "healthy") return "Verdict: healthy: no problem found on " + hostName(s);
  return "Verdict: " + w + ": " + clipped(s.findings.front().title, kValueWidth);
}

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string unknown(const std::string& why) { return "unknown (" + why + ")"; }

// The host row adds the system, release and machine only when a system name was recorded. The
// collector row appears only with a manifest, and says root or not only when that was recorded.
void collectionRows(const Summary& s, Rows& rows) {
  std::string host = hostName(s);
  if (s.host && !s.host->system.empty())
    host += " (" + field(s.host->system) + " " + field(s.host->release) + " " + field(s.host->machine) + ")";
  rows.push_back({"host", host});
  rows.push_back({"collected", s.collectedText.empty() ? unknown("no report header") : field(s.collectedText) + " (host's local time)"});
  if (s.manifest) {
    char secs[32];
    snprintf(secs, sizeof secs, "%.1f", s.manifest->seconds);
    rows.push_back({"collector", field(s.manifest->program) + " " + field(s.manifest->programVersion) + ", ran " + secs + " s, " +
                                     (s.manifest->passwordGiven ? "password given" : "no password") +
                                     (!s.manifest->runAsRoot ? "" : *s.manifest->runAsRoot ? ", as root" : ", not as root")});
  }
}

void daemonRows(const Summary& s, Rows& rows) {
  std::string why = field(s.runningWhy);
  // An unset running value prints as unknown with its reason. Otherwise it prints yes or no
  // followed by the reason.
  std::string run = !s.running ? unknown(why) : (*s.running ? "yes (" : "no (") + why + ")";
  if (s.unit && s.unit->mainPid >= 0) run += ", main pid " + std::to_string(s.unit->mainPid);
  rows.push_back({"running", run});
  if (s.restarted) rows.push_back({"restart", restartText(s)});
  rows.push_back({"pid file", !s.pidFile ? unknown("no pidlist.txt") : *s.pidFile ? "/var/run/RelayHarbourd.pid" : "none"});
  // At most two processes are named. The rest are counted from daemonProcessCount, which can
  // exceed the stored list.
  if (s.daemonProcessCount) {
    std::string p;
    for (size_t i = 0; i < s.daemonProcesses.size() && i < 2; ++i)
      p += (i ? ", " : "") + std::to_string(s.daemonProcesses[i].pid) + " " + field(s.daemonProcesses[i].command);
    if (s.daemonProcessCount > 2) p += " and " + std::to_string(s.daemonProcessCount - 2) + " more";
    rows.push_back({"processes", p});
  }
  // Three cases. The control report is absent; it is present but no query ran; or it was queried.
  // Only in the last case are there version and time rows, each showing the raw answer when it
  // could not be parsed.
  if (!s.controlReportPresent) {
    rows.push_back({"answers", unknown("not asked: no daemonControl.txt")});
  } else if (!s.control.queried) {
    rows.push_back({"answers", unknown(s.control.noClient ? "orvaControl missing on the host" : "the queries were not run")});
  } else {
    rows.push_back({"version", s.version ? field(*s.version) : "no answer: " + field(s.control.version)});
    std::string t = s.daemonTime ? field(*s.daemonTime) : "no answer: " + field(s.control.time);
    if (s.skewSeconds) t += ", skew " + skewText(s) + " (daemon minus host)";
    rows.push_back({"time", t});
  }
}

void networkRows(const Summary& s, Rows& rows) {
  const char* port = "port " ORVA_CONTROL_PORT_TEXT;
  // Separates a missing network report from a report where nothing listens on the control port.
  if (!s.network) rows.push_back({port, unknown("no network.txt")});
  else if (s.listeners.empty()) rows.push_back({port, "nothing listening (" + std::to_string(s.sockets) + " sockets)"});
  for (size_t i = 0; i < s.listeners.size() && i < kShownListeners; ++i) rows.push_back({port, listenerText(s.listeners[i])});
  // Counts listeners the summary dropped (moreListeners) plus those past the four shown here.
  // Example: 6 stored and 3 dropped gives "and 5 more listeners".
  uint64_t moreL = s.moreListeners + (s.listeners.size() > kShownListeners ? s.listeners.size() - kShownListeners : 0);
  if (moreL) rows.push_back({port, "and " + std::to_string(moreL) + " more listeners"});
  if (!s.probes.empty()) {
    std::string p;
    for (const auto& pr : s.probes)
      p += (p.empty() ? "" : ", ") + std::to_string(pr.port) + " " + field(pr.target) + (pr.ok ? " ok" : " failed");
    rows.push_back({"probes", p});
  }
}

void diskRows(const Summary& s, Rows& rows) {
  size_t shown = 0;
  for (const auto& f : s.fileSystems) {
    // The thirteenth file system ends the loop. Example: 15 file systems give 12 rows and then
    // "and 3 more file systems".
    if (shown++ == kShownFileSystems) {
      rows.push_back({"disk", "and " + std::to_string(s.fileSystems.size() - kShownFileSystems) + " more file systems"});
      break;
    }
    // Three forms: not readable on the host, size known with percent used, or only the available
    // space when the size is missing.
    std::string v = !f.ok ? "could not be read on the host"
                    : f.haveSize ? percent(f.usedPercent) + " used of " + humanBytes(f.total) + ", " +
                                       humanBytes(f.available) + " available"
                                 : "% used unknown (" + std::string(s.manifest ? "no size in manifest.json"
                                                                                : "no manifest.json") +
                                       "), " + humanBytes(f.available) + " available";
    rows.push_back({"disk " + field(f.path), v});
  }
  if (s.fileSystems.empty()) rows.push_back({"disk", unknown("no diskspace.txt nor file systems in the manifest")});
}

void errorRows(const Summary& s, Rows& rows) {
  if (s.errors.empty()) return;
  std::string e;
  for (size_t i = 0; i < s.errors.size() && i < kShownErrorSources; ++i)
    e += (i ? ", " : "") + field(s.errors[i].name) + " " + std::to_string(s.errors[i].count);
  // Same count as for listeners: sources the summary dropped plus those beyond the four shown.
  uint64_t more = s.moreErrorSources + (s.errors.size() > kShownErrorSources ? s.errors.size() - kShownErrorSources : 0);
  if (more) e += " and " + std::to_string(more) + " more logs";
  rows.push_back({"error lines", e});
}

void stepRows(const Summary& s, Rows& rows) {
  if (!s.manifest) {
    // Says why the steps are unknown, adding the manifest's parse error when there is one.
    rows.push_back({"steps", unknown(s.manifestError.empty() ? "no manifest.json" : "manifest.json " + s.manifestError)});
    return;
  }
  size_t done = 0;
  std::string other;  // a report not created (no syslog on the host, say) is no failure but is said
  for (const auto& st : s.manifest->steps) {
    // Done and skipped both count as finished. Any other outcome is appended by name while the
    // text is still under 200 bytes; the check comes before appending, so the last addition can
    // pass 200.
    if (st.outcome == outcome_text::kDone || st.outcome == outcome_text::kSkipped) ++done;
    else if (other.size() < 200) other += "; " + field(st.name) + ": " + field(st.outcome);
  }
  rows.push_back({"steps", std::to_string(done) + " of " + std::to_string(s.manifest->steps.size()) +
                               " done or skipped" + other});
}

void proxyRows(const Summary& s, Rows& rows) {
  if (!s.proxy) {
    rows.push_back({"proxy", s.noConf ? "no configuration file on the host" : unknown("no RelayHarbourd.conf")});
  } else if (s.proxy->ip.empty() && s.proxy->port.empty() && s.proxy->user.empty() &&
             s.proxy->pass != ProxySettings::kMasked && s.proxy->pass != ProxySettings::kClear) {
    rows.push_back({"proxy", "none"});
  } else {
    rows.push_back({"proxy", (s.proxy->ip.empty() ? "-" : field(s.proxy->ip)) + ":" +
                                 (s.proxy->port.empty() ? "-" : field(s.proxy->port)) + ", user " +
                                 (s.proxy->user.empty() ? "-" : field(s.proxy->user)) + ", password " +
                                 proxyPassJson(s.proxy->pass) + (s.proxy->pass == ProxySettings::kClear ? " (not shown)" : "")});
  }
}

// The facts as label and value rows, in the order of the text, the page and
// the JSON. Bounded: each list shows its first few and says how many more;
// archive text in a label or a value is a field cut to its width.
Rows factRows(const Summary& s) {
  Rows rows;
  // Each builder only appends, so the order of this list is the order of the rows.
  for (auto part : {collectionRows, daemonRows, networkRows, diskRows, errorRows, stepRows, proxyRows}) part(s, rows);
  return rows;
}

// An empty string becomes JSON null.
json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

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

// The characters escaped here are all ASCII, so walking the safeText result byte by byte cannot
// split a sequence. The result fits in element text and in quoted attributes.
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

// Cuts at width bytes. While v[cut] is a continuation byte it backs up, at most three times, so
// the cut falls on a sequence boundary. v[width] exists because size > width. Example: "abcd",
// 0xc3, 0xa9, "f" at width 5 backs up to 4 and gives "abcd… (3 bytes more)". The result is longer
// than width.
std::string clipped(std::string_view v, size_t width) {
  if (v.size() <= width) return std::string(v);
  size_t cut = width;
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xc0) == 0x80; ++back) --cut;
  return std::string(v.substr(0, cut)) + "\u2026 (" + std::to_string(v.size() - cut) + " bytes more)";
}

// Status 2 only when the read ended unreadable and no report was recovered. Any critical or
// warning finding gives 1. Notices alone give 0.
int exitStatus(const Summary& s) {
  if (s.read.status == ReadResult::kUnreadable && s.reports.empty()) return 2;
  for (const auto& f : s.findings)
    if (f.severity != Severity::kNotice) return 1;
  return 0;
}

// When off, every string is empty, so the format strings print nothing extra.
TextColours::TextColours(bool on)
    : critical(on ? "\033[1;31m" : ""), warning(on ? "\033[1;33m" : ""), head(on ? "\033[1m" : ""),
      off(on ? "\033[0m" : "") {}

// Unreadable shares the critical colour. Healthy gets none, and renderText then uses the heading
// style instead.
const char* TextColours::verdict(std::string_view word) const {
  return word == "critical" || word == "unreadable" ? critical : word == "warning" ? warning : "";
}

const char* TextColours::severity(Severity v) const {
  return v == Severity::kCritical ? critical : v == Severity::kWarning ? warning : "";
}

std::string renderText(const Summary& s, bool colour) {
  std::string out;
  const TextColours c(colour);
  const char* head = c.head;
  const char* off = c.off;
  std::string w = verdictWord(s);
  // Uses the verdict's colour, or bold when the verdict has none.
  const char* vt = *c.verdict(w) ? c.verdict(w) : c.head;
  add(out, "%s%s%s\n", vt, safeText(verdictLine(s)).c_str(), off);
  // The report count includes reports that were not kept (moreReports).
  add(out, "%s, %s; %s of %s\n", safeText(hostName(s)).c_str(), safeText(collectedText(s)).c_str(),
      plural(s.reports.size() + s.moreReports, "report", "reports").c_str(), safeText(s.source).c_str());
  add(out, "%sFindings%s: %s\n", head, off, findingCounts(s).c_str());
  for (const auto& f : s.findings) {
    add(out, "%s  [%s] %s: %s%s\n", c.severity(f.severity), severityName(f.severity), f.id.c_str(),
        safeText(clipped(f.title, kValueWidth)).c_str(), f.severity != Severity::kNotice ? off : "");
    // Notices show their first evidence only; the others all of it and the remedy.
    for (const auto& e : f.evidence) {
      add(out, "      evidence  %s\n", safeText(clipped(evidenceText(e), kValueWidth)).c_str());
      if (f.severity == Severity::kNotice) break;
    }
    if (f.severity == Severity::kNotice) continue;
    add(out, "      remedy    %s\n", f.remedy.c_str());
    if (!f.explains.empty()) {
      std::string x;
      for (const auto& e : f.explains) x += (x.empty() ? "" : ", ") + e;
      add(out, "      explains  %s\n", x.c_str());
    }
  }
  add(out, "%sFacts%s\n", head, off);
  // Labels are padded to 12 columns so the values line up.
  for (const auto& [label, value] : factRows(s))
    add(out, "  %-12s %s\n", safeText(label).c_str(), safeText(clipped(value, kValueWidth)).c_str());
  return out;
}

// One JSON form per struct, found by nlohmann's to_json.
void to_json(json& j, const Evidence& e) {
  // A line of 0 means no line is known and becomes null.
  j = {{"report", textOrNull(e.report)}, {"line", e.line ? json(e.line) : json(nullptr)}, {"text", e.text}};
}

void to_json(json& j, const Finding& f) {
  j = {{"id", f.id}, {"severity", severityName(f.severity)}, {"title", f.title}, {"evidence", f.evidence},
       {"remedy", f.remedy}, {"explains", f.explains}};
}

void to_json(json& j, const HostLine& h) {
  j = {{"node", h.node}, {"system", h.system}, {"release", h.release}, {"version", h.version}, {"machine", h.machine}};
}

void to_json(json& j, const ProcLine& p) { j = {{"pid", p.pid}, {"user", p.user}, {"command", p.command}}; }

void to_json(json& j, const Listener& l) {
  // A negative pid means no owning process was found. pid and program are then null, and owner is
  // kept as text.
  j = {{"proto", l.proto}, {"local", l.local}, {"pid", l.pid >= 0 ? json(l.pid) : json(nullptr)},
       {"program", l.pid >= 0 ? json(l.program) : json(nullptr)}, {"owner", l.owner}};
}

void to_json(json& j, const ProbeLine& p) { j = {{"port", p.port}, {"target", p.target}, {"ok", p.ok}}; }

void to_json(json& j, const FileSystem& f) {
  // Sizes, percent and low are null unless the size is known. The available space needs only ok.
  j = {{"path", f.path}, {"ok", f.ok},
       {"total_bytes", f.haveSize ? json(f.total) : json(nullptr)},
       {"used_bytes", f.haveSize ? json(f.used) : json(nullptr)},
       {"available_bytes", f.ok ? json(f.available) : json(nullptr)},
       {"used_percent", f.haveSize ? json(f.usedPercent) : json(nullptr)},
       {"low", f.haveSize ? json(f.low) : json(nullptr)}};
}

void to_json(json& j, const ErrorSource& e) {
  // last is copied into a vector so it always serialises as a JSON array.
  j = {{"source", e.name}, {"count", e.count}, {"last", std::vector<std::string>(e.last.begin(), e.last.end())}};
}

void to_json(json& j, const ManifestStep& st) {
  j = {{"number", st.number}, {"name", st.name}, {"report", st.report}, {"outcome", st.outcome},
       {"timed_out_command", textOrNull(st.timedOutCommand)}, {"error", textOrNull(st.error)},
       {"duration_s", st.seconds}};
}

void to_json(json& j, const ProxySettings& p) {
  j = {{"ip", textOrNull(p.ip)}, {"port", textOrNull(p.port)}, {"user", textOrNull(p.user)},
       {"password", proxyPassJson(p.pass)}};
}

namespace {

template <class T>
json orNull(const std::optional<T>& o) {
  return o ? json(*o) : json(nullptr);
}

json readJson(const Summary& s) {
  // stopped is null only for a complete read.
  return {{"complete", s.read.status == ReadResult::kComplete},
          {"stopped", s.read.status == ReadResult::kComplete ? json(nullptr) : json(s.read.stopped)},
          {"members", s.read.members},
          {"report_bytes", s.read.bytes},
          {"reports", s.reports},
          {"more_reports", s.moreReports},
          {"cut", s.cutReports},
          {"duplicates", s.duplicates}};
}

json collectionJson(const Summary& s) {
  return {{"time", textOrNull(s.collectedText)},
          {"host", orNull(s.host)},
          {"password_given", s.manifest ? json(s.manifest->passwordGiven) : json(nullptr)},
          {"run_as_root", s.manifest ? orNull(s.manifest->runAsRoot) : json(nullptr)}};
}

json daemonJson(const Summary& s) {
  json unit = nullptr;
  // systemctl is null when there is no unit. active is null when the unit was not found.
  if (s.unit) unit = {{"active", s.unit->found ? json(s.unit->active) : json(nullptr)},
                      {"main_pid", s.unit->mainPid >= 0 ? json(s.unit->mainPid) : json(nullptr)},
                      {"stopped_at_limit", s.unitCut}};
  return {{"running", orNull(s.running)},
          {"running_why", s.runningWhy},
          {"systemctl", unit},
          {"pid_file", orNull(s.pidFile)},
          {"processes", json(s.daemonProcesses)},
          {"process_count", s.daemonProcessCount},
          {"queried", s.controlReportPresent && s.control.queried},
          {"version", orNull(s.version)},
          {"time", orNull(s.daemonTime)},
          {"skew_s", orNull(s.skewSeconds)},
          {"skew_window_s", s.skewSeconds ? json(s.skewWindow) : json(nullptr)},
          {"start_failure", orNull(s.startFailure)}};
}

json controlLogJson(const Summary& s) {
  // null when no control error was found.
  if (!s.controlError) return nullptr;
  return {{"code", s.controlError->code}, {"text", resultCodeText(s.controlError->code)},
          {"evidence", s.controlError->where}};
}

}  // namespace

std::string renderJson(const Summary& s) {
  json j;
  // Consumers read this schema name to know the layout of the document.
  j["schema"] = "sitediag-summary/2";
  j["source"] = s.source;
  j["verdict"] = verdictWord(s);
  j["findings"] = json(s.findings);
  j["read"] = readJson(s);
  j["collection"] = collectionJson(s);
  j["daemon"] = daemonJson(s);
  // known is false when there was no network report. In that case an empty listener list means
  // unknown, not that nothing listens.
  j["control_port"] = {{"port", daemon_contract::kControlPort}, {"known", s.network}, {"listeners", json(s.listeners)},
                       {"more_listeners", s.moreListeners}, {"sockets", s.sockets}};
  j["probes"] = json(s.probes);
  j["file_systems"] = json(s.fileSystems);
  j["error_lines"] = json(s.errors);
  j["more_error_sources"] = s.moreErrorSources;
  j["control_log"] = controlLogJson(s);
  j["steps"] = s.manifest ? json(s.manifest->steps) : json(nullptr);
  j["proxy"] = orNull(s.proxy);
  // The same exitStatus that gives the process status for a single archive.
  j["exit_status"] = exitStatus(s);
  // Bytes that are not UTF-8 become U+FFFD, so the document is always valid.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Words are never broken to fit: a cell is at least as wide as its longest
// word. A host name (htmlName) is an inline block, so it moves to the next
// line whole and wraps after its dots only when it is wider than a line.
// From 70em (1120 px: four columns with a 52-character name) a table of
// class "rows" is a table where names never wrap, and the fleet's name, time
// and verdict stay on one line (a wide page takes the whole window). Below
// that each row becomes one block, each cell labelled by its data-label (a
// row header th stays its heading), so four columns need not share a 400 px
// screen. A word longer than a whole line (a hostile 200-byte name) scrolls
// in its .scroll box.
static const char* kPageStyle =
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<style>body{font-family:sans-serif;margin:1em;max-width:60em}body.wide{max-width:none}"
    "table{border-collapse:collapse;margin-bottom:1em}"
    "td,th{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top;overflow-wrap:break-word}"
    ".critical{color:#b00}.warning{color:#a60}.notice{color:#555}.healthy{color:#070}"
    "code{white-space:pre-wrap;overflow-wrap:break-word}.host{display:inline-block;white-space:normal}.n{white-space:nowrap}"
    ".scroll{overflow-x:auto}svg{display:block;max-width:100%}"
    "@media (min-width:70em){table.fleet td:nth-child(-n+3),table.fleet code{white-space:nowrap}table.rows wbr{display:none}}"
    "@media (max-width:69.99em){table.rows,table.rows tbody,table.rows tr,table.rows td,table.rows th{display:block}"
    "table.rows tr:first-child{display:none}table.rows tr{border:1px solid #bbb;margin-bottom:.5em}"
    "table.rows td,table.rows th{border:0}table.rows td[data-label]::before{content:attr(data-label) \": \";"
    "font-weight:bold}}</style>\n";

// After each dot that is not the last character, the nowrap span is closed and a wbr added, so the
// name can break only after dots. Example: "a.b.c" becomes spans "a.", "b.", "c". tail goes in the
// last span as given, not escaped.
std::string htmlName(std::string_view name, const char* tail) {
  std::string safe = htmlText(name), out = "<span class=\"host\"><span class=\"n\">";
  for (size_t i = 0; i < safe.size(); ++i) {
    out += safe[i];
    if (safe[i] == '.' && i + 1 < safe.size()) out += "</span><wbr><span class=\"n\">";
  }
  return out + tail + "</span></span>";
}

std::string pageHead(const std::string& title, bool wide) {
  // The policy allows nothing but inline style, so no script, image or outside fetch in the page
  // can run or load.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
  out += kPageStyle;
  add(out, "<title>%s</title>\n</head>\n<body%s>\n", htmlText(title).c_str(), wide ? " class=\"wide\"" : "");
  return out;
}

// Disk use of every file system as bars of % used, drawn in percent of the
// page width so that the chart shrinks with it, with the threshold marked.
static std::string diskChart(const Summary& s) {
  // No file systems, no chart.
  if (s.fileSystems.empty()) return "";
  constexpr int kRow = 34;
  // Each row is 34 units: the label baseline at y+13, the bar at y+18 and 12 high. 18 more are
  // left for the threshold label. Example: 3 file systems give a height of 120.
  int h = kRow * static_cast<int>(s.fileSystems.size()) + 18;
  std::string out;
  add(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%%\" height=\"%d\" role=\"img\" "
           "aria-label=\"%% used per file system, threshold %.0f %%\">\n", h, kFullUsedPercent);
  int y = 0;
  for (const auto& f : s.fileSystems) {
    std::string label = field(f.path) + ": " + (!f.ok ? "could not be read" : f.haveSize ? percent(f.usedPercent) + " used" : "% used unknown");
    add(out, "<text x=\"0\" y=\"%d\" font-size=\"13\">%s</text>\n", y + 13, htmlText(label).c_str());
    add(out, "<rect x=\"0\" y=\"%d\" width=\"100%%\" height=\"12\" fill=\"#e4e4e4\"/>\n", y + 18);
    if (f.haveSize)
      add(out, "<rect x=\"0\" y=\"%d\" width=\"%.1f%%\" height=\"12\" fill=\"%s\"/>\n", y + 18, f.usedPercent,
          f.low ? "#c00" : "#4a4");
    y += kRow;
  }
  // A dashed line at the threshold runs from below the first label down to y. Its caption goes at
  // y+14, which still fits the height: 116 of 120 for 3 rows.
  add(out, "<line x1=\"%.0f%%\" x2=\"%.0f%%\" y1=\"14\" y2=\"%d\" stroke=\"#000\" stroke-dasharray=\"4 3\"/>\n",
      kFullUsedPercent, kFullUsedPercent, y);
  add(out, "<text x=\"%.0f%%\" y=\"%d\" font-size=\"12\" text-anchor=\"middle\">%.0f %% threshold</text>\n",
      kFullUsedPercent, y + 14, kFullUsedPercent);
  out += "</svg>\n";
  return out;
}

// Unlike the text, every finding here shows all its evidence and its remedy, notices included.
// Every stored error line of every source is also listed, not just the first four sources.
std::string renderHtml(const Summary& s) {
  std::string w = verdictWord(s);
  std::string out = pageHead("sitediag-summary: " + hostName(s) + ", " + collectedText(s));
  add(out, "<h1 class=\"%s\">%s</h1>\n", w.c_str(), htmlText(verdictLine(s)).c_str());
  add(out, "<p>%s, %s; archive <code>%s</code></p>\n", htmlText(hostName(s)).c_str(), htmlText(collectedText(s)).c_str(),
      htmlText(s.source).c_str());
  add(out, "<h2>Findings: %s</h2>\n", findingCounts(s).c_str());
  if (!s.findings.empty()) {
    out += "<ol>\n";
    for (const auto& f : s.findings) {
      add(out, "<li><p class=\"%s\"><b>[%s] %s</b>: %s</p>\n", severityName(f.severity), severityName(f.severity),
          f.id.c_str(), htmlText(clipped(f.title, kValueWidth)).c_str());
      out += "<ul>\n";
      for (const auto& e : f.evidence)
        add(out, "<li>evidence: <code>%s</code></li>\n", htmlText(clipped(evidenceText(e), kValueWidth)).c_str());
      add(out, "<li>remedy: %s</li>\n", htmlText(f.remedy).c_str());
      if (!f.explains.empty()) {
        std::string x;
        for (const auto& e : f.explains) x += (x.empty() ? "" : ", ") + e;
        add(out, "<li>explains: %s</li>\n", htmlText(x).c_str());
      }
      out += "</ul></li>\n";
    }
    out += "</ol>\n";
  }
  out += "<h2>Facts</h2>\n<table>\n";
  for (const auto& [label, value] : factRows(s))
    add(out, "<tr><th>%s</th><td><code>%s</code></td></tr>\n", htmlText(label).c_str(),
        htmlText(clipped(value, kValueWidth)).c_str());
  out += "</table>\n<h2>File systems (% used)</h2>\n";
  out += diskChart(s);
  out += "<table>\n<tr><th>file system</th><th>size</th><th>available</th><th>% used</th></tr>\n";
  for (const auto& f : s.fileSystems)
    add(out, "<tr><td><code>%s</code></td><td>%s</td><td>%s</td><td%s>%s</td></tr>\n", htmlText(field(f.path)).c_str(),
        f.haveSize ? humanBytes(f.total).c_str() : "unknown", f.ok ? humanBytes(f.available).c_str() : "unknown",
        f.low ? " class=\"critical\"" : "", f.haveSize ? percent(f.usedPercent).c_str() : "unknown");
  out += "</table>\n";
  if (!s.errors.empty()) {
    out += "<h2>Last error lines</h2>\n<table>\n";
    for (const auto& e : s.errors)
      for (const auto& l : e.last)
        add(out, "<tr><th>%s</th><td><code>%s</code></td></tr>\n", htmlText(field(e.name)).c_str(),
            htmlText(clipped(l, kValueWidth)).c_str());
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace sitediag

/*
 * Reads back the text the report steps write and turns it into structured values: ctime headers
 * into seconds; host, disk, socket, probe, process and listing lines into their fields; the
 * daemon-control report into its status parts; and log lines into error or note verdicts. The bool
 * parsers return false when a line's shape does not match rather than guessing. Helpers in the
 * anonymous namespace do the shared splitting, digit parsing and element lookup, and no function
 * keeps state between calls.
 */
#include "lan/tools/diagnostics/report_parse.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/daemon_contract.h"
#include "common/result_code.h"
#include "common/secret.h"
#include "lan/tools/diagnostics/archive_contract.h"

namespace sitediag {
namespace {


// A prefix longer than s fails, because substr clamps to s's length.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Case-insensitive prefix test; the size check keeps strncasecmp within s.
bool startsNoCase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

// Drops any trailing run of \n and \r, so both Unix and CRLF line ends go.
std::string_view chomp(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, no sign, no overflow past 2^64-1.
bool toU64(std::string_view s, uint64_t& v) {
  // Twenty digits is the most 2^64-1 has; the check before each step rejects any value that would
  // wrap, such as 18446744073709551616.
  if (s.empty() || s.size() > 20) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

bool toLong(std::string_view s, long& v) {
  uint64_t u;
  // Values above the signed 64-bit maximum are refused rather than wrapped negative.
  if (!toU64(s, u) || u > 0x7fffffffffffffffULL) return false;
  v = static_cast<long>(u);
  return true;
}

// Runs of separators count as one and no empty field is produced: "a\t\tb" split on tabs gives a
// and b.
std::vector<std::string_view> fields(std::string_view s, std::string_view seps = " \t") {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && seps.find(s[i]) != std::string_view::npos) ++i;
    size_t b = i;
    while (i < s.size() && seps.find(s[i]) == std::string_view::npos) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Index 0 to 11 for a case-sensitive English abbreviation, -1 otherwise.
int monthIndex(std::string_view m) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == months[i]) return i;
  return -1;
}

bool isDayName(std::string_view d) {
  for (const char* n : {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"})
    if (d == n) return true;
  return false;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so February's leap day ends the year and January or February
  // belong to the previous year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check: 1970-01-01 gives era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The text of the first <name>...</name> element, unescaped for the five entities.
bool elementText(std::string_view doc, std::string_view name, std::string& out) {
  std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  size_t b = doc.find(open);
  if (b == std::string_view::npos) {
    // The self-closing form is looked for only when no open tag exists, and counts as present with
    // empty text.
    if (doc.find("<" + std::string(name) + "/>") != std::string_view::npos) {
      out.clear();
      return true;
    }
    return false;
  }
  b += open.size();
  size_t e = doc.find(close, b);
  // An open tag without its closing tag is not an element.
  if (e == std::string_view::npos) return false;
  std::string_view raw = doc.substr(b, e - b);
  out.clear();
  static const struct {
    const char* ent;
    char c;
  } ents[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  // Only the five named entities are decoded; any other & is copied as it is.
  for (size_t i = 0; i < raw.size();) {
    bool done = false;
    if (raw[i] == '&')
      for (const auto& x : ents)
        if (startsWith(raw.substr(i), x.ent)) {
          out += x.c;
          i += strlen(x.ent);
          done = true;
          break;
        }
    if (!done) out += raw[i++];
  }
  return true;
}

}  // namespace

bool parseCtime(std::string_view text, int64_t& secs) {
  // Whitespace runs collapse, so ctime's space-padded day ("Jan  5") still gives five fields.
  auto f = fields(chomp(text));
  if (f.size() != 5 || !isDayName(f[0])) return false;
  int mon = monthIndex(f[1]);
  uint64_t day, year;
  if (mon < 0 || !toU64(f[2], day) || day < 1 || day > 31 || !toU64(f[4], year) || year > 9999) return false;
  std::string_view t = f[3];
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  uint64_t h, m, s;
  // A second of 60 is accepted for a leap second.
  if (!toU64(t.substr(0, 2), h) || !toU64(t.substr(3, 2), m) || !toU64(t.substr(6, 2), s) || h > 23 || m > 59 ||
      s > 60)
    return false;
  // No time-zone offset is applied: the clock fields are counted as UTC, so "Thu Jan  1 00:01:00
  // 1970" gives 60.
  secs = daysFromCivil(static_cast<int64_t>(year), static_cast<unsigned>(mon + 1), static_cast<unsigned>(day)) *
             86400 +
         static_cast<int64_t>(h * 3600 + m * 60 + s);
  return true;
}

bool parseReportHeader(std::string_view report, int64_t& secs, std::string& text) {
  size_t nl = report.find('\n');
  // The header is a ctime line followed by an empty line, as writeHeader writes it; text keeps the
  // line without its newline.
  if (nl == std::string_view::npos || nl + 1 >= report.size() || report[nl + 1] != '\n') return false;
  if (!parseCtime(report.substr(0, nl), secs)) return false;
  text = std::string(report.substr(0, nl));
  return true;
}

bool parseHeaderTimeLine(std::string_view line, bool& known, int64_t& secs) {
  known = parseCtime(line, secs);
  // The unknown-time marker is accepted with known false.
  return known || line == kUnknownTime;
}

bool parseHostLine(std::string_view line, HostLine& out) {
  line = chomp(line);
  auto f = fields(line, " ");
  // Fields split on single spaces and runs of them collapse; the uname error line is refused.
  if (f.size() < 5 || startsWith(line, "uname error")) return false;
  out.system = f[0];
  out.node = f[1];
  out.release = f[2];
  out.machine = f.back();
  size_t b = static_cast<size_t>(f[3].data() - line.data());
  size_t e = static_cast<size_t>(f.back().data() - line.data());
  // The version can contain spaces, so it is cut from the line itself, from field 3 up to the
  // space before the last field: "Linux h 6.1 #1 SMP x86_64" gives "#1 SMP".
  out.version = std::string(line.substr(b, e - 1 - b));
  return true;
}

bool parseDiskLine(std::string_view line, DiskLine& out) {
  line = chomp(line);
  // A path that could not be examined comes back with ok false and no size; 15 is the length of
  // both the prefix and the suffix.
  if (startsWith(line, "error stat-ing ") && endsWith(line, ", continuing...")) {
    out = DiskLine{std::string(line.substr(15, line.size() - 15 - 15)), false, 0};
    return !out.path.empty();
  }
  size_t tab = line.find(":\t");
  // Otherwise the shape is path, colon and tab, number, " bytes": "/var:\t1024 bytes" gives /var
  // and 1024; a number that does not parse leaves ok false.
  if (tab == std::string_view::npos || tab == 0 || !endsWith(line, " bytes")) return false;
  std::string_view num = line.substr(tab + 2, line.size() - tab - 2 - 6);
  out.path = std::string(line.substr(0, tab));
  out.ok = toU64(num, out.available);
  return out.ok;
}

bool parseSocketLine(std::string_view line, SocketLine& out) {
  line = chomp(line);
  // Protocol, local and foreign address are required, and both addresses must contain a colon.
  auto f = fields(line, "\t");
  if (f.size() < 3) return false;
  static const char* const protos[] = {"tcp", "tcp6", "udp", "udp6"};
  bool known = false;
  for (const char* p : protos) known |= f[0] == p;
  if (!known || f[1].find(':') == std::string_view::npos || f[2].find(':') == std::string_view::npos) return false;
  out = SocketLine{};
  out.proto = f[0];
  out.local = f[1];
  out.foreign = f[2];
  size_t next = 3;
  static const char* const states[] = {"ESTABLISHED", "SYN_SENT",  "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",
                                       "TIME_WAIT",   "CLOSE",     "CLOSE_WAIT", "LAST_ACK", "LISTEN",
                                       "CLOSING",     "NEW_SYN_RECV"};
  // The state column is optional; only a listed state is taken as one, otherwise that field starts
  // the owner.
  if (next < f.size())
    for (const char* s : states)
      if (f[next] == s) {
        out.state = s;
        ++next;
        break;
      }
  if (next >= f.size()) {
    // ownerPending marks that no owner was read from this line.
    out.ownerPending = true;
    return true;
  }
  // The owner is the rest of the line from its first field, tabs included.
  std::string_view owner = line.substr(static_cast<size_t>(f[next].data() - line.data()));
  // A directory error in the owner column is treated like a missing owner.
  if (startsWith(owner, "can't open directory ")) {
    out.ownerPending = true;
    return true;
  }
  out.owner = std::string(owner);
  return true;
}

bool parseOwnerLine(std::string_view line, std::string& owner) {
  line = chomp(line);
  // A lone dash is a valid owner; otherwise the text before the first slash must be a non-negative
  // decimal pid.
  if (line == "-") {
    owner = "-";
    return true;
  }
  size_t slash = line.find('/');
  long pid;
  if (slash == std::string_view::npos || !toLong(line.substr(0, slash), pid)) return false;
  owner = std::string(line);
  return true;
}

std::string_view portOf(std::string_view address) {
  // The port follows the last colon, so an IPv6 address's colons are passed over: "::1:22" gives
  // "22"; no colon gives an empty view.
  size_t c = address.rfind(':');
  return c == std::string_view::npos ? std::string_view() : address.substr(c + 1);
}

// "1234/sshd" gives pid 1234 and program sshd; text with no slash or a non-numeric pid gives pid
// -1 and an empty program.
void splitOwner(std::string_view owner, long& pid, std::string& program) {
  pid = -1;
  program.clear();
  size_t slash = owner.find('/');
  if (slash == std::string_view::npos || !toLong(owner.substr(0, slash), pid)) {
    pid = -1;
    return;
  }
  program = std::string(owner.substr(slash + 1));
}

bool parseProbeLine(std::string_view line, ProbeLine& out) {
  line = chomp(line);
  constexpr std::string_view head = "connection to port ";
  if (!startsWith(line, head)) return false;
  auto f = fields(line.substr(head.size()), " ");
  // Exactly four words must follow the head: port, "of", target, and success or failure, as in
  // "connection to port 443 of host success".
  if (f.size() != 4 || f[1] != "of" || (f[3] != "success" && f[3] != "failure")) return false;
  uint64_t port;
  // Ports above 65535 are refused.
  if (!toU64(f[0], port) || port > 65535) return false;
  out.port = static_cast<int>(port);
  out.target = std::string(f[2]);
  out.ok = f[3] == "success";
  return true;
}

bool parseProcLine(std::string_view line, ProcLine& out) {
  line = chomp(line);
  out = ProcLine{};
  size_t p = line.find("PID: ");
  if (p == std::string_view::npos) return false;
  std::string_view before = line.substr(0, p);
  // A line that starts at "PID: " has no user; otherwise the text before it must end in a tab, and
  // the user is what follows the last "UID: ".
  if (!before.empty()) {
    // Only the last UID column names the process's user (the real id).
    size_t u = before.rfind("UID: ");
    if (u == std::string_view::npos || before.back() != '\t') return false;
    out.user = std::string(before.substr(u + 5, before.size() - 1 - u - 5));
  }
  std::string_view rest = line.substr(p + 5);
  size_t t = rest.find("\tCMD: ");
  // The pid runs up to the tab before "CMD: " and must be decimal; the command is everything after
  // it, spaces included.
  if (t == std::string_view::npos || !toLong(rest.substr(0, t), out.pid)) return false;
  out.command = std::string(rest.substr(t + 6));
  return true;
}

bool parseLongListName(std::string_view line, std::string& name) {
  line = chomp(line);
  // A line with this marker carries the name straight after it, with no other columns.
  if (startsWith(line, "????  ")) {
    name = std::string(line.substr(6));
    return !name.empty();
  }
  // type+permissions, user, group, size, day, month, day of month, year; then two blanks and the name.
  size_t i = 0;
  // Each pass skips blanks and then one column, leaving i just past the eighth column.
  for (int n = 0; n < 8; ++n) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) return false;
    while (i < line.size() && line[i] != ' ') ++i;
  }
  // Exactly two blanks, then a non-empty name that keeps any spaces it contains.
  if (line.substr(i, 2) != "  " || i + 2 >= line.size()) return false;
  name = std::string(line.substr(i + 2));
  return true;
}

void parseDaemonControl(std::string_view report, DaemonControl& out) {
  out = DaemonControl{};
  // These messages are found anywhere in the report and only set flags.
  if (report.find("cannot stat /etc/orvantide/bin/orvaControl") != std::string_view::npos) out.noClient = true;
  if (report.find("cannot stat systemctl in either") != std::string_view::npos) out.noSystemctl = true;
  // The part after a heading, up to the next short separator.
  auto part = [&](std::string_view heading, std::string& text) {
    size_t b = report.find(heading);
    if (b == std::string_view::npos) return false;
    b += heading.size();
    size_t e = report.find(kShortSeparator, b);
    // With no separator after it, the part runs to the end of the report.
    text = std::string(report.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    return true;
  };
  // restarted is true only when the stop heading appears; the start status is read whether or not
  // it does.
  out.restarted = part("# systemctl stop orvadaemon\n# systemctl status orvadaemon\n", out.stopStatus);
  part("# systemctl start orvadaemon\n# systemctl status orvadaemon\n", out.startStatus);
  bool v = part("Attempting to contact daemon for version:\n", out.version);
  bool t = part("Attempting to contact daemon for time:\n", out.time);
  out.queried = v || t;
}

void parseUnitStatus(std::string_view text, UnitStatus& out) {
  out = UnitStatus{};
  size_t a = text.find("Active: ");
  if (a != std::string_view::npos) {
    size_t e = text.find('\n', a);
    // The Active value runs to the end of its line, cut where "  Main PID:" follows on the same
    // line; trailing blanks and line ends are then removed.
    std::string_view v = text.substr(a + 8, e == std::string_view::npos ? std::string_view::npos : e - a - 8);
    size_t cut = v.find("  Main PID:");
    out.active = std::string(chomp(v.substr(0, cut)));
    while (!out.active.empty() && out.active.back() == ' ') out.active.pop_back();
    out.found = true;
  }
  size_t m = text.find("Main PID: ");
  if (m != std::string_view::npos) {
    std::string_view rest = text.substr(m + 10);
    size_t e = 0;
    while (e < rest.size() && rest[e] >= '0' && rest[e] <= '9') ++e;
    // Only the digits right after "Main PID: " are read; none gives -1.
    if (!toLong(rest.substr(0, e), out.mainPid)) out.mainPid = -1;
  }
}

// A prefix test: "active (running)" counts, while "inactive" and an empty value do not.
bool unitRunning(const UnitStatus& s) { return s.found && startsWith(s.active, "active"); }

bool versionAnswered(std::string_view text, std::string& version) {
  text = chomp(text);
  // One non-empty line holding digit, dot, digit anywhere counts as a version, such as "2.1.0".
  if (text.empty() || text.find('\n') != std::string_view::npos) return false;
  for (size_t i = 0; i + 2 < text.size(); ++i)
    if (isdigit(static_cast<unsigned char>(text[i])) && text[i + 1] == '.' &&
        isdigit(static_cast<unsigned char>(text[i + 2]))) {
      version = std::string(text);
      return true;
    }
  return false;
}

bool timeAnswered(std::string_view text, int64_t& secs, std::string& shown) {
  text = chomp(text);
  // The answer must be one ctime line; shown is set only when it parses.
  if (text.find('\n') != std::string_view::npos || !parseCtime(text, secs)) return false;
  shown = std::string(text);
  return true;
}

std::string_view messageOf(std::string_view l) {
  // "prog[pid]: msg" yields msg; failing that, the text after the first ": "; failing that, the
  // whole line.
  size_t p = l.find("]: ");
  if (p != std::string_view::npos) return l.substr(p + 3);
  p = l.find(": ");
  return p == std::string_view::npos ? l : l.substr(p + 2);
}

bool errorLevelLine(std::string_view l) {
  // A record of our own log format carries its level.
  size_t lv = l.find("loglevel=");
  // Up to ten digits after "loglevel=" decide alone: an odd level is an error, an even one is not.
  // With no digits the other tests still run.
  if (lv != std::string_view::npos) {
    uint64_t level = 0;
    size_t e = lv + 9;
    for (; e < l.size() && e < lv + 19 && isdigit(static_cast<unsigned char>(l[e])); ++e) level = level * 10 + static_cast<uint64_t>(l[e] - '0');
    if (e > lv + 9) return level & 1;
  }
  // Apache's "[core:error]", "[error]".
  for (size_t p = l.find(']'); p != std::string_view::npos; p = l.find(']', p + 1)) {
    // At each ']', the letters before it must follow '[' or ':' and equal a level exactly,
    // ignoring case, so "[core:error]" and "[ERROR]" match but "[errors]" does not.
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
  // The tests above, including the prefix match after "level=", did not decide; from here the
  // opening of the message part decides.
  std::string_view msg = messageOf(l);
  // A message opening with a priority prefix from <0> to <3> counts as an error.
  if (msg.size() >= 3 && msg[0] == '<' && msg[1] >= '0' && msg[1] <= '3' && msg[2] == '>') return true;
  for (std::string_view w : {"error", "err:", "fatal", "critical", "crit:", "alert:", "emerg", "panic", "segfault",
                             "failed to start", "failed with result"})
    if (startsNoCase(msg, w)) return true;
  // A ": Failed with result" anywhere in the message also counts.
  return msg.find(": Failed with result") != std::string_view::npos;
}

bool journalNoteLine(std::string_view l) {
  // Lines beginning with "-- " or "# " are notes.
  if (l.substr(0, 3) == "-- " || l.substr(0, 2) == "# ") return true;
  // On an all-blank line find_first_not_of returns npos; the min turns that into an empty view
  // rather than an out-of-range substr.
  std::string_view t = l.substr(std::min(l.size(), l.find_first_not_of(' ')));
  return startsWith(t, "\xe2\x96\x91\xe2\x96\x91");
}

bool parseControlLogCode(std::string_view l, int32_t& code) {
  // Looks for a '-' after a blank or '=' with exactly four digits and then the end, ':', ' ' or
  // ')': "rc=-1234)" gives -1234. The first such number the result-code table knows is returned;
  // unknown ones are skipped.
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

ProxySettings parseProxySettings(std::string_view conf) {
  ProxySettings p;
  std::string v;
  // Any present element marks the settings found; the unset value leaves the field as
  // default-constructed.
  auto take = [&](const char* name, std::string& dest) {
    if (!elementText(conf, name, v)) return;
    p.found = true;
    if (v != daemon_contract::kUnsetValue) dest = v;
  };
  take("proxyIP", p.ip);
  take("proxyPort", p.port);
  take("proxyUser", p.user);
  if (elementText(conf, daemon_contract::kProxyPassKey, v)) {
    p.found = true;
    // Only the kind of password is kept, never its text: placeholder, masked, empty or set.
    p.pass = v == daemon_contract::kUnsetValue ? ProxySettings::kPlaceholder
             : v == kSecretMask ? ProxySettings::kMasked
             : v.empty() ? ProxySettings::kAbsent
                         : ProxySettings::kClear;
  }
  return p;
}

}  // namespace sitediag

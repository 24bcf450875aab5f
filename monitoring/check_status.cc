/*
 * Turns a measurement into the plugin's state and its one status line. The range parsers accept
 * only plain decimals and keep each threshold's text as given for the performance data. judge
 * rounds both values to the microsecond and rates each metric against its critical and then its
 * warning range. It takes the worse of the two states, explains each raised state by the range
 * that raised it, and formats the status line with the performance data. failure formats an error
 * the same way, and statusText keeps '|' and control characters out of any text.
 */
#include "monitoring/check_status.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// printf-style into a std::string.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf truncates a longer line to 2047 bytes, and n is then the length it would have had;
  // the min below keeps the copy inside buf.
  char buf[2048];  // the longest line: a 1024-byte failure text, or 200 of the daemon's and the rest
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative n means an output error, which yields an empty string.
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// A plain decimal number: digits, optionally a point and more digits; with
// a leading '-' when negative is true.
bool plainDecimal(std::string_view s, bool negative) {
  // At most one '-' is removed, so "--5" fails on its second '-'.
  if (negative && !s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t i = 0, digits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    size_t before = i++;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i == before + 1) return false;  // "5." is no number to show in performance data
  }
  // i reaching the end refuses any trailing character, as in "5 ", "1e1" or "0x1".
  return digits > 0 && i == s.size();
}

// Only called on text plainDecimal has accepted, so strtod consumes the whole string.
double number(std::string_view s) { return strtod(std::string(s).c_str(), nullptr); }

// Longer than any sensible threshold; keeps the status line short.
constexpr size_t kMaxThresholdText = 32;

// Relies on the enum's order Ok < Warning < Critical < Unknown.
PluginState worst(PluginState a, PluginState b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

// Critical is tried first, so a value outside both ranges is Critical.
PluginState against(double value, const Range& warn, const Range& crit) {
  if (crit.alerts(value)) return PluginState::Critical;
  if (warn.alerts(value)) return PluginState::Warning;
  return PluginState::Ok;
}

// Why a value raised the state, in the status text.
std::string reason(double value, const Range& r, const char* above, const char* name) {
  // An '@' range alerts only while the value is inside it, so "in its alert range" is the only
  // reason there.
  if (r.inside) return std::string(name) + " in its alert range";
  // With a bounded end and the value above it, the above-text is used; time 11 against "10" gives
  // "slow answer". Any other alert must be below the start.
  if (!r.noEnd && value > r.end) return above;
  return std::string(name) + " under its range";
}

// The value as the performance data print it ("%.6f"), and never -0.
double toMicroseconds(double v) { return std::round(v * 1e6) / 1e6 + 0.0; }

}  // namespace

const char* stateName(PluginState s) {
  switch (s) {
    case PluginState::Ok: return "OK";
    case PluginState::Warning: return "WARNING";
    case PluginState::Critical: return "CRITICAL";
    case PluginState::Unknown: break;
  }
  return "UNKNOWN";
}

bool Range::alerts(double value) const {
  bool within = (noStart || value >= start) && (noEnd || value <= end);
  return inside ? within : !within;
}

bool parseRange(std::string_view text, Range* range) {
  // The length limit is checked before anything is parsed.
  if (text.empty() || text.size() > kMaxThresholdText) return false;
  Range r;
  r.text = std::string(text);
  std::string_view t = text;
  if (t[0] == '@') {
    r.inside = true;
    t.remove_prefix(1);
  }
  size_t colon = t.find(':');
  // The END form keeps start at 0. "-5" becomes 0..-5 and is refused at the start > end check
  // below, so a negative END alone is never accepted.
  if (colon == std::string_view::npos) {  // END: 0..END
    if (!plainDecimal(t, true)) return false;
    r.end = number(t);
  } else {
    std::string_view from = t.substr(0, colon), to = t.substr(colon + 1);
    // '~' is accepted only as the whole START; "~10" and "1:~" fail as numbers.
    if (from == "~") {
      r.noStart = true;
    } else if (plainDecimal(from, true)) {
      r.start = number(from);
    } else {
      return false;  // ":END" too: the syntax leaves out START only with its ':'
    }
    if (to.empty()) {
      r.noEnd = true;
    } else if (plainDecimal(to, true)) {
      r.end = number(to);
    } else {
      return false;
    }
    if (r.noStart && r.noEnd) return false;  // "~:" bounds nothing
  }
  // A range like "20:10" is refused; "5:5" holds only the value 5.
  if (!r.noStart && !r.noEnd && r.start > r.end) return false;
  *range = std::move(r);
  return true;
}

bool parseSkewRange(std::string_view text, Range* range) {
  // Only an unsigned plain number becomes symmetric. A signed number or any form with ':' or '@'
  // goes to parseRange as given, so "-0" stays "-0".
  if (text.size() <= kMaxThresholdText && plainDecimal(text, false)) {
    std::string n(text);
    Range r;
    r.start = -number(n);
    r.end = number(n);
    // The text reuses the number as typed: ".5" becomes "-.5:.5". The 32-character limit applies
    // to the input, not to this text.
    r.text = "-" + n + ":" + n;
    *range = std::move(r);
    return true;
  }
  return parseRange(text, range);
}

// The defaults go through the same parsers, so their texts are exactly what the same options would
// produce.
Limits defaultWarning() {
  Limits l;
  parseSkewRange("5", &l.skew);
  parseRange("2", &l.time);
  return l;
}

Limits defaultCritical() {
  Limits l;
  parseSkewRange("60", &l.skew);
  parseRange("10", &l.time);
  return l;
}

bool parseLimits(const char* text, Limits* limits) {
  std::string_view all(text);
  size_t comma = all.find(',');
  std::string_view skew = all.substr(0, comma);
  // Without a comma the time part is empty, just as in "3,"; an empty part leaves that metric
  // unchanged.
  std::string_view time = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  Limits l = *limits;
  // "," gives two empty parts and is refused; a second comma leaves one in the time part, so
  // "1,2,3" is refused.
  if ((skew.empty() && time.empty()) || time.find(',') != std::string_view::npos) return false;
  if (!skew.empty() && !parseSkewRange(skew, &l.skew)) return false;
  if (!time.empty() && !parseRange(time, &l.time)) return false;
  *limits = std::move(l);
  return true;
}

bool parseSeconds(std::string_view text, double min, double max, double* seconds) {
  if (text.size() > kMaxThresholdText || !plainDecimal(text, false)) return false;
  double v = number(text);
  // Both bounds are inclusive: 0.1 and 3600 are accepted.
  if (v < min || v > max) return false;
  *seconds = v;
  return true;
}

std::string statusText(const std::string& raw, size_t limit) {
  std::string s;
  // The text is cut to limit bytes first; each unwanted byte becomes a space, so the length is
  // kept.
  for (unsigned char c : raw.substr(0, limit)) s += (c == '|' || c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return s;
}

Verdict judge(const Measurement& m, const Limits& warning, const Limits& critical) {
  // Judged on the rounded values: a time of 10.0000004 becomes 10.0 and stays inside "10".
  double skew = toMicroseconds(m.skewSeconds);
  double time = toMicroseconds(m.responseSeconds);
  PluginState skewState = against(skew, warning.skew, critical.skew);
  PluginState timeState = against(time, warning.time, critical.time);
  PluginState state = worst(skewState, timeState);
  // The range that raised the state explains it.
  auto raisedBy = [](PluginState s, const Limits& w, const Limits& c, const Range Limits::*metric) {
    return s == PluginState::Critical ? c.*metric : w.*metric;
  };
  std::string why;
  if (skewState != PluginState::Ok) {
    const Range& r = raisedBy(skewState, warning, critical, &Limits::skew);
    // The plain number's range is symmetric: beyond it either way is over the limit.
    bool symmetric = !r.inside && !r.noStart && !r.noEnd && r.start == -r.end;
    why += ", " + (symmetric ? std::string("clock skew over limit") : reason(skew, r, "clock skew over limit", "clock skew"));
  }
  if (timeState != PluginState::Ok)
    why += ", " + reason(time, raisedBy(timeState, warning, critical, &Limits::time), "slow answer", "response time");
  // The readable text shows the raw values to three decimals, with the skew's sign always shown.
  // The performance data show the rounded values judged above, with the given range texts, and 0
  // as the time's minimum.
  std::string line = format(
      "ORVADAEMON %s: %s, clock skew %+.3f s, response %.3f s%s | "
      "'skew'=%.6fs;%s;%s;; 'time'=%.6fs;%s;%s;0;",
      stateName(state), statusText(m.version).c_str(), m.skewSeconds, m.responseSeconds, why.c_str(), skew,
      warning.skew.text.c_str(), critical.skew.text.c_str(), time, warning.time.text.c_str(),
      critical.time.text.c_str());
  return {state, line};
}

Verdict failure(PluginState state, const std::string& text) {
  // The caller's own text is cut at 1024 bytes instead of statusText's default 200.
  return {state, format("ORVADAEMON %s: %s", stateName(state), statusText(text, 1024).c_str())};
}

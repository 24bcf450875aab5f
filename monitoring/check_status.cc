#include "monitoring/check_status.h"

#include <arpa/inet.h>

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
  char buf[2048];  // the longest line: a 1024-byte failure text, or 200 of the daemon's and the rest
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// A plain decimal number: digits, optionally a point and more digits.
bool plainDecimal(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    size_t before = i++;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i == before + 1) return false;  // "5." is no number to show in performance data
  }
  return digits > 0 && i == s.size();
}

bool parseBound(std::string_view part, Bound* out) {
  if (part.empty()) return true;  // part left out: keep the default
  // Longer than any sensible number of seconds; keeps the status line short.
  if (part.size() > 16 || !plainDecimal(part)) return false;
  std::string text(part);
  *out = {strtod(text.c_str(), nullptr), text};
  return true;
}

PluginState worst(PluginState a, PluginState b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

PluginState against(double value, double warn, double crit) {
  if (value > crit) return PluginState::Critical;
  if (value > warn) return PluginState::Warning;
  return PluginState::Ok;
}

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

bool parseLimits(const char* text, Limits* limits) {
  std::string_view all(text);
  size_t comma = all.find(',');
  Limits l = *limits;
  if (comma == std::string_view::npos || all.size() == 1) {
    if (all.empty() || comma == 0 || !parseBound(all, &l.skew)) return false;
  } else if (!parseBound(all.substr(0, comma), &l.skew) || !parseBound(all.substr(comma + 1), &l.time) ||
             all.find(',', comma + 1) != std::string_view::npos) {
    return false;
  }
  *limits = l;
  return true;
}

std::string statusText(const std::string& raw, size_t limit) {
  std::string s;
  for (unsigned char c : raw.substr(0, limit)) s += (c == '|' || c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return s;
}

Verdict judge(const Measurement& m, const Limits& warning, const Limits& critical) {
  PluginState skewState = against(std::fabs(m.skewSeconds), warning.skew.seconds, critical.skew.seconds);
  PluginState timeState = against(m.responseSeconds, warning.time.seconds, critical.time.seconds);
  PluginState state = worst(skewState, timeState);
  std::string why;
  if (skewState != PluginState::Ok) why += ", clock skew over limit";
  if (timeState != PluginState::Ok) why += ", slow answer";
  // Skew thresholds are ranges around zero: the daemon may be behind or ahead.
  std::string line = format(
      "ORVADAEMON %s: %s, clock skew %+.3f s, response %.3f s%s | "
      "'skew'=%.6fs;-%s:%s;-%s:%s;; 'time'=%.6fs;%s;%s;0;",
      stateName(state), statusText(m.version).c_str(), m.skewSeconds, m.responseSeconds, why.c_str(),
      m.skewSeconds, warning.skew.text.c_str(), warning.skew.text.c_str(), critical.skew.text.c_str(),
      critical.skew.text.c_str(), m.responseSeconds, warning.time.text.c_str(), critical.time.text.c_str());
  return {state, line};
}

Verdict failure(PluginState state, const std::string& text) {
  return {state, format("ORVADAEMON %s: %s", stateName(state), statusText(text, 1024).c_str())};
}

bool urlHost(const std::string& given, std::string* host) {
  auto allOf = [](std::string_view s, const char* allowed) {
    return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
  };
  std::string_view g(given);
  bool bracketed = g.size() > 2 && g.front() == '[' && g.back() == ']';
  if (bracketed) g = g.substr(1, g.size() - 2);
  if (!bracketed && g.find(':') == std::string_view::npos) {
    // A name or an IPv4 address; 253 is the longest DNS name.
    if (g.size() > 253 || !allOf(g, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_")) return false;
    *host = given;
    return true;
  }
  // An IPv6 literal, with a zone for a link-local address ("fe80::1%eth0",
  // in a URL "%25eth0"; given in brackets it is already in URL form).
  std::string_view zone;
  const char* percent = bracketed ? "%25" : "%";
  if (size_t p = g.find(percent); p != std::string_view::npos) {
    zone = g.substr(p + strlen(percent));
    g = g.substr(0, p);
    if (zone.size() > 15 || !allOf(zone, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_"))
      return false;
  }
  std::string addr(g);
  unsigned char bytes[16];
  if (addr.size() > 45 || inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return false;
  *host = "[" + addr + (zone.empty() ? "" : "%25" + std::string(zone)) + "]";
  return true;
}

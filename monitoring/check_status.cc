#include "monitoring/check_status.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// printf-style into a std::string.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

bool parseSeconds(const char* begin, const char* end, double* out) {
  if (begin == end) return true;  // part left out: keep the default
  std::string part(begin, end);
  char* stop = nullptr;
  double v = strtod(part.c_str(), &stop);
  if (stop == part.c_str() || *stop != '\0' || !std::isfinite(v) || v < 0) return false;
  *out = v;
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
  const char* comma = strchr(text, ',');
  const char* end = text + strlen(text);
  Limits l = *limits;
  if (!comma) {
    if (!*text || !parseSeconds(text, end, &l.skew)) return false;
  } else if (!parseSeconds(text, comma, &l.skew) || !parseSeconds(comma + 1, end, &l.time) ||
             strchr(comma + 1, ',')) {
    return false;
  }
  *limits = l;
  return true;
}

std::string statusText(const std::string& raw) {
  std::string s;
  for (unsigned char c : raw.substr(0, 200)) s += (c == '|' || c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  return s;
}

Verdict judge(const Measurement& m, const Limits& warning, const Limits& critical) {
  PluginState skewState = against(std::fabs(m.skewSeconds), warning.skew, critical.skew);
  PluginState timeState = against(m.responseSeconds, warning.time, critical.time);
  PluginState state = worst(skewState, timeState);
  std::string why;
  if (skewState != PluginState::Ok) why += ", clock skew over limit";
  if (timeState != PluginState::Ok) why += ", slow answer";
  // Skew thresholds are ranges around zero: the daemon may be behind or ahead.
  std::string line = format(
      "ORVADAEMON %s: %s, clock skew %+.3f s, response %.3f s%s | "
      "'skew'=%.6fs;-%g:%g;-%g:%g;; 'time'=%.6fs;%g;%g;0;",
      stateName(state), statusText(m.version).c_str(), m.skewSeconds, m.responseSeconds, why.c_str(),
      m.skewSeconds, warning.skew, warning.skew, critical.skew, critical.skew, m.responseSeconds,
      warning.time, critical.time);
  return {state, line};
}

Verdict failure(PluginState state, const std::string& text) {
  return {state, format("ORVADAEMON %s: %s", stateName(state), statusText(text).c_str())};
}

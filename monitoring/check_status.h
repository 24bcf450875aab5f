// The verdict of check_orvadaemon from its measurements, and its one status
// line in the monitoring plugins' format. Pure: no I/O.
#pragma once

#include <optional>
#include <string>

enum class PluginState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

const char* stateName(PluginState s);

// One upper bound in seconds, with its text as given: the performance data
// repeat that text, so a value is never shown in another notation (1e-06).
struct Bound {
  double seconds;
  std::string text;
};

// Skew is compared by its absolute value.
struct Limits {
  Bound skew;
  Bound time;
};

// "SKEW,TIME", "SKEW" or ",TIME": the parts given replace those of *limits.
// A part is a plain non-negative decimal number ("5", "0.25"); anything else
// (a sign, an exponent, blanks, "inf") is refused: false, *limits unchanged.
bool parseLimits(const char* text, Limits* limits);

struct Measurement {
  std::string version;   // the daemon's version text
  double skewSeconds;    // daemon minus host, the host's clock read at the middle of the time request
  double responseSeconds;
};

struct Verdict {
  PluginState state;
  std::string line;  // the status line, without newline
};

Verdict judge(const Measurement& m, const Limits& warning, const Limits& critical);

// A failure of the check itself or of a request: the state and our own text,
// which may be long (a hint names the trust stores), so it is cut only at
// 1024 bytes.
Verdict failure(PluginState state, const std::string& text);

// Text made safe for the status line: no '|' (it starts the performance
// data) and no control characters; at most limit bytes (200 for the
// daemon's own text).
std::string statusText(const std::string& raw, size_t limit = 200);

// The host part of the daemon's URL from -H: a name or IPv4 address as
// given, an IPv6 literal in brackets ("::1" -> "[::1]", a zone's '%' as
// "%25"). false for anything else (a '/', '@' or blank would move the
// request to another host, port or path).
bool urlHost(const std::string& given, std::string* host);

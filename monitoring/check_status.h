// The verdict of check_orvadaemon from its measurements, and its one status
// line in the monitoring plugins' format. Pure: no I/O.
#pragma once

#include <optional>
#include <string>

enum class PluginState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

const char* stateName(PluginState s);

// Upper bounds in seconds; skew is compared by its absolute value.
struct Limits {
  double skew;
  double time;
};

// "SKEW,TIME", "SKEW" or ",TIME": the parts given replace those of *limits.
// false when a part is not a non-negative number.
bool parseLimits(const char* text, Limits* limits);

struct Measurement {
  std::string version;   // the daemon's version text
  double skewSeconds;    // daemon clock minus ours, at the middle of the exchange
  double responseSeconds;
};

struct Verdict {
  PluginState state;
  std::string line;  // the status line, without newline
};

Verdict judge(const Measurement& m, const Limits& warning, const Limits& critical);

// A request that failed (code and its text) or did not end in time.
Verdict failure(PluginState state, const std::string& text);

// Daemon text made safe for the status line: no '|' (it starts the
// performance data) and no control characters; at most 200 bytes.
std::string statusText(const std::string& raw);

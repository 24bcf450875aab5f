// The verdict of check_orvadaemon from its measurements, and its one status
// line in the monitoring plugins' format. Pure: no I/O.
#pragma once

#include <string>
#include <string_view>

enum class PluginState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

const char* stateName(PluginState s);

// A threshold in the monitoring plugins' range syntax, in seconds:
//   END        0..END             START:    START..infinity
//   ~:END      -infinity..END     START:END START..END (START <= END)
// and each of them with a leading '@'. The state is raised when the value is
// outside the range, or, with '@', inside it; the ends belong to the range.
struct Range {
  bool inside = false;     // '@'
  bool noStart = false;    // "~:END"
  bool noEnd = false;      // "START:"
  double start = 0;
  double end = 0;
  std::string text;        // as the performance data show it: as given
  bool alerts(double value) const;
};

// Numbers are plain decimals ("-1.5", "0.25"): no exponent, no blanks, no
// "inf". false for anything else, *range unchanged.
bool parseRange(std::string_view text, Range* range);

// The skew's threshold. The skew is signed (the daemon behind or ahead), and
// a plain number N means -N:N, as it always has: "-w 5" is a skew beyond
// 5 s either way, and the performance data show "-5:5". Any other form
// applies to the signed skew as given.
bool parseSkewRange(std::string_view text, Range* range);

struct Limits {
  Range skew;
  Range time;
};
Limits defaultWarning();   // 5,2
Limits defaultCritical();  // 60,10

// "SKEW,TIME", "SKEW" or ",TIME": each part as its metric's threshold; the
// parts given replace those of *limits. false, *limits unchanged, when a
// part is malformed or both are left out.
bool parseLimits(const char* text, Limits* limits);

// Seconds as a plain decimal from min to max (-t). false otherwise.
bool parseSeconds(std::string_view text, double min, double max, double* seconds);

struct Measurement {
  std::string version;   // the daemon's version text
  double skewSeconds;    // daemon minus host, the host's clock read at the middle of the time request
  double responseSeconds;
};

struct Verdict {
  PluginState state;
  std::string line;  // the status line, without newline
};

// The values are judged as the performance data show them, to the
// microsecond, so that a reader of the performance data comes to the same
// state on a range's edge.
Verdict judge(const Measurement& m, const Limits& warning, const Limits& critical);

// A failure of the check itself or of a request: the state and our own text,
// which may be long (a hint names the trust stores), so it is cut only at
// 1024 bytes.
Verdict failure(PluginState state, const std::string& text);

// Text made safe for the status line: no '|' (it starts the performance
// data) and no control characters; at most limit bytes (200 for the
// daemon's own text).
std::string statusText(const std::string& raw, size_t limit = 200);

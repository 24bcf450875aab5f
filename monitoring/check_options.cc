/*
 * Turns check_orvadaemon's command line into CheckOptions and builds its help text. A first pass
 * over argv refuses any long option not spelled in full, before getopt_long can take it as an
 * abbreviation. getopt_long then fills a copy of *options, and each value goes to check_status's
 * parsers (parseLimits, parseSkewRange, parseRange, parseSeconds) or to urlHost. The copy replaces
 * *options only when every argument was accepted. Every error text is built from an option's name
 * or an argument's position, never from optarg, and getopt_long's own messages are switched off.
 */
#include "monitoring/check_options.h"

#include <getopt.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "orvasoap/transport.h"

namespace {

// getopt_long's values for the options without a letter.
enum : int {
  // Numbered from 0x100, above any char value, so they never clash with a short option's letter;
  // optionName depends on this to tell a long-only option from a letter.
  kPasswordFile = 0x100,
  kSkewWarning,
  kSkewCritical,
  kTimeWarning,
  kTimeCritical,
};

// The all-null last entry ends the table for getopt_long, for the first pass's search in
// parseCheckOptions and for optionName's loop.
const option kLongOptions[] = {
    {"hostname", required_argument, nullptr, 'H'},
    {"username", required_argument, nullptr, 'u'},
    {"password-file", required_argument, nullptr, kPasswordFile},
    {"warning", required_argument, nullptr, 'w'},
    {"critical", required_argument, nullptr, 'c'},
    {"skew-warning", required_argument, nullptr, kSkewWarning},
    {"skew-critical", required_argument, nullptr, kSkewCritical},
    {"time-warning", required_argument, nullptr, kTimeWarning},
    {"time-critical", required_argument, nullptr, kTimeCritical},
    {"timeout", required_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// With the leading ':', getopt_long returns ':' instead of '?' for a missing value, so the switch
// below can report "needs a value" apart from an unknown option.
constexpr char kShortOptions[] = ":H:u:w:c:t:Vh";  // ':' first: a missing value is told apart

// The option getopt_long stopped at: as written when given is the option
// itself ("--timeout"; the part after '=' is left out), else by its letter
// or, without one, its long name.
std::string optionName(int value, const char* given) {
  // strcspn stops at '=', so "--timeout=5" gives "--timeout" and the value is never part of the
  // name.
  if (strncmp(given, "--", 2) == 0) return std::string(given, strcspn(given, "="));
  // Only values from 0x100 up are looked up in the table: kTimeWarning gives "--time-warning",
  // while 'w' falls through to "-w", even when "--warning" was typed.
  for (const option* o = kLongOptions; o->name; ++o)
    if (o->val == value && value >= 0x100) return std::string("--") + o->name;
  return std::string("-") + static_cast<char>(value);
}

}  // namespace

const char kCheckUsage[] =
    "usage: check_orvadaemon [-H address] [-u user] --password-file FILE\n"
    "                        [-w skew,time] [-c skew,time] [-t seconds]\n"
    "                        [--skew-warning range] [--skew-critical range]\n"
    "                        [--time-warning range] [--time-critical range]\n"
    "       check_orvadaemon -V | --version | -h | --help\n";

bool parseCheckOptions(int argc, char** argv, CheckOptions* options, std::string* error) {
  // getopt_long would take "--password SECRET" as an abbreviation of
  // --password-file, and its error would show the secret: every long option
  // is checked by its full name first.
  for (int i = 1; i < argc; ++i) {
    // First pass: only the option names are checked here; the values are checked in the
    // getopt_long loop.
    const char* a = argv[i];
    // Everything after "--" is an operand, so it is left to the leftover check below; "--
    // --password=x" is refused by its position.
    if (strcmp(a, "--") == 0) break;
    if (strncmp(a, "--", 2) == 0) {
      // The name without '--' and without any "=value", so the error text below cannot carry what
      // follows '='.
      std::string name(a + 2, strcspn(a + 2, "="));
      const option* o = kLongOptions;
      while (o->name && name != o->name) ++o;
      // Reached for an unknown name and for an abbreviation alike, since only exact matches stop
      // the loop: "--pass" is refused here, not taken as --password-file.
      if (!o->name) {
        *error = "invalid option --" + name;
        return false;
      }
      // A value in the next argument is skipped, so "--warning --x" treats "--x" as the value and
      // leaves it to the value parser, which refuses it as a -w value.
      if (o->has_arg == required_argument && !strchr(a, '=')) ++i;
    } else if (a[0] == '-' && a[1] && strchr("Huwct", a[1]) && a[2] == '\0') {
      // Only the separate form "-w VALUE" skips; in "-w5" the value is part of the same argument
      // (a[2] is not '\0').
      ++i;  // a short option's value in the next argument
    }
  }
  // getopt_long moves the leftovers to the end: their positions are counted
  // in the vector as given.
  const std::vector<char*> given(argv, argv + argc);
  // Working on a copy leaves *options untouched when any argument is refused.
  CheckOptions o = *options;
  // getopt_long prints nothing itself; its messages could quote an argument.
  opterr = 0;
  // In glibc, optind 0 rather than 1 also resets getopt's internal state, which repeated calls in
  // one process (the tests) need.
  optind = 0;  // a fresh scan, also when called again
  // getopt_long permutes argv as it goes, moving non-options to the end; that is why the order as
  // given was copied first.
  for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    // By its letter or long name from the table: the argument before optind
    // may be the value.
    std::string name = optionName(c, "");
    // The error holds only the option's name and the expected form, never optarg.
    auto refuse = [&](const char* expected) {
      *error = "invalid " + name + " value: " + expected;
      return false;
    };
    switch (c) {
      case 'H':
        // urlHost also rewrites the host into its URL form, e.g. "::1" becomes "[::1]".
        if (!urlHost(optarg, &o.host)) return refuse("a host name or an IPv4 or IPv6 address expected");
        break;
      case 'u': o.user = optarg; break;
      case kPasswordFile: o.passwordFile = optarg; break;
      case 'w':
        // parseLimits changes only the parts given. Options apply in command-line order, so a
        // later --skew-warning replaces the skew set by an earlier -w.
        if (!parseLimits(optarg, &o.warning)) return refuse("SKEW,TIME ranges expected (see --help)");
        break;
      case 'c':
        if (!parseLimits(optarg, &o.critical)) return refuse("SKEW,TIME ranges expected (see --help)");
        break;
      case kSkewWarning:
        if (!parseSkewRange(optarg, &o.warning.skew)) return refuse("a range expected (see --help)");
        break;
      case kSkewCritical:
        if (!parseSkewRange(optarg, &o.critical.skew)) return refuse("a range expected (see --help)");
        break;
      case kTimeWarning:
        if (!parseRange(optarg, &o.warning.time)) return refuse("a range expected (see --help)");
        break;
      case kTimeCritical:
        if (!parseRange(optarg, &o.critical.time)) return refuse("a range expected (see --help)");
        break;
      case 't':
        if (!parseSeconds(optarg, 0.1, 3600, &o.timeoutSeconds))
          return refuse("seconds from 0.1 to 3600 expected");
        o.timeoutText = optarg;
        break;
      case 'V': o.action = CheckOptions::Action::Version; break;
      case 'h': o.action = CheckOptions::Action::Help; break;
      // Missing value: argv[optind - 1] is the option as written, so "--timeout" shows by its long
      // name and "-t" by its letter.
      case ':':
        *error = optionName(optopt, argv[optind - 1]) + " needs a value";
        return false;
      // '?' comes for an unknown short letter, and for a long option that takes no value but was
      // given one with '='.
      default:
        // A long option was refused above unless it was given a value it
        // does not take; optopt then holds its letter.
        if (optopt == 'V' || optopt == 'h')
          *error = optionName(optopt, argv[optind - 1]) + " takes no value";
        else
          *error = std::string("unknown option -") + static_cast<char>(optopt);
        return false;
    }
    // Stops scanning, so whatever follows --help or --version, even a stray operand, is not
    // checked.
    if (o.action != CheckOptions::Action::Check) break;  // --help and --version stand alone
  }
  // After the permutation argv[optind] is the first non-option. Its index in the original order is
  // found by comparing pointers, so the same text elsewhere cannot be mistaken for it: "-w 5 X"
  // gives "argument 3".
  if (o.action == CheckOptions::Action::Check && optind != argc) {
    long position = std::find(given.begin(), given.end(), argv[optind]) - given.begin();
    *error = "argument " + std::to_string(position) + " is not an option; the check takes no other arguments";
    return false;
  }
  *options = std::move(o);
  return true;
}

// The version goes on the first line. Every line of the text is kept within 80 columns, which the
// tests check.
std::string checkHelp(const char* version) {
  return std::string("check_orvadaemon ") + version +
         "\n"
         "Logs in to orvadaemon on its control port (16699), asks its version and\n"
         "its time, and judges the clock skew and the response time.\n"
         "\n" +
         kCheckUsage +
         "\n"
         "Options:\n"
         "  -H, --hostname ADDRESS    the daemon's host name, IPv4 or IPv6 address\n"
         "                            (127.0.0.1)\n"
         "  -u, --username USER       the control user (admin)\n"
         "      --password-file FILE  the file whose first line is the password; a\n"
         "                            regular file of the caller or root, mode 0600\n"
         "                            or 0400; - for standard input\n"
         "  -w, --warning SKEW,TIME   WARNING ranges of the skew and the response\n"
         "                            time (5,2); a part left out stays (-w ,0.5)\n"
         "  -c, --critical SKEW,TIME  CRITICAL ranges, as for -w (60,10)\n"
         "      --skew-warning RANGE, --skew-critical RANGE,\n"
         "      --time-warning RANGE, --time-critical RANGE\n"
         "                            one threshold each, as a part of -w or -c\n"
         "  -t, --timeout SECONDS     the time limit of the whole run, 0.1 to 3600\n"
         "                            (10); past it CRITICAL, or UNKNOWN while the\n"
         "                            password file is still being read\n"
         "  -V, --version             print the version and exit 0\n"
         "  -h, --help                print this help and exit 3\n"
         "\n"
         "Thresholds are ranges in seconds, in the monitoring plugins' syntax; the\n"
         "state is raised when the value is outside the range (its ends belong to\n"
         "it), or inside it when the range starts with @:\n"
         "  10        outside 0 to 10\n"
         "  10:       below 10\n"
         "  ~:10      above 10\n"
         "  10:20     outside 10 to 20\n"
         "  @10:20    from 10 to 20\n"
         "Numbers are plain decimals (-1.5, 0.25). The skew is the daemon's clock\n"
         "minus the host's, read at the middle of the time request: negative when\n"
         "the daemon is behind. For the skew, a plain number N means -N:N, so\n"
         "-w 5 warns of a skew beyond 5 s either way. The performance data show\n"
         "the ranges as given (-N:N for such a number).\n"
         "\n"
         "Examples:\n"
         "  check_orvadaemon -H 192.0.2.7 --password-file /etc/nagios/orvadaemon.pw\n"
         "  check_orvadaemon -H ::1 --password-file /etc/nagios/orvadaemon.pw \\\n"
         "      -w 5,2 -c 60,10\n"
         "  check_orvadaemon -H relay1.example.net \\\n"
         "      --password-file /etc/nagios/orvadaemon.pw \\\n"
         "      --skew-warning -1:3 --time-critical 0.5 -t 2.5\n"
         "\n"
         "Exit statuses:\n"
         "  0  OK\n"
         "  1  WARNING: a warning range was crossed\n"
         "  2  CRITICAL: a critical range was crossed, the daemon is unreachable or\n"
         "     failing, the login was refused, or no answer came within -t\n"
         "  3  UNKNOWN: a refused option or password file, the password file not\n"
         "     read within -t, the status line not written, or --help\n";
}

/*
 * Tests parseCheckOptions and checkHelp: that every refusal names an option or a position and
 * never the value, that thresholds from -w, -c and the per-metric options combine in order, that
 * the defaults hold, and that the help text is complete and fits a terminal.
 */
#include "monitoring/check_options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr char kSecret[] = "mys3cretpw";

// parseCheckOptions over a fresh, writable argument vector (getopt_long
// permutes it).
bool parse(std::initializer_list<std::string> args, CheckOptions* o, std::string* error) {
  // argv[0] first, as getopt_long starts at index 1. storage owns the strings, so the char
  // pointers stay valid and writable while getopt_long permutes them.
  std::vector<std::string> storage{"check_orvadaemon"};
  storage.insert(storage.end(), args);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  // The null entry closes argv as in main; argc does not count it.
  argv.push_back(nullptr);
  return parseCheckOptions(static_cast<int>(storage.size()), argv.data(), o, error);
}

TEST(CheckOptions, RefusalsNameTheOptionOrPositionNeverTheValue) {
  struct Case {
    std::initializer_list<std::string> args;
    const char* error;
  };
  // The cases put this value in every place an argument can go: as an operand, as a value, after
  // '=', and after "--". No expected error contains it.
  const std::string s = kSecret;
  const Case cases[] = {
      {{s}, "argument 1 is not an option; the check takes no other arguments"},
      {{"-w", "5", s}, "argument 3 is not an option; the check takes no other arguments"},
      {{"--", "--password=" + s}, "argument 2 is not an option; the check takes no other arguments"},
      {{"--password=" + s}, "invalid option --password"},
      {{"--pass", s}, "invalid option --pass"},
      {{"-w", "-" + s}, "invalid -w value: SKEW,TIME ranges expected (see --help)"},
      {{"--warning", "--" + s}, "invalid -w value: SKEW,TIME ranges expected (see --help)"},
      {{"--skew-critical=" + s}, "invalid --skew-critical value: a range expected (see --help)"},
      {{"--time-warning", s}, "invalid --time-warning value: a range expected (see --help)"},
      {{"-t", s}, "invalid -t value: seconds from 0.1 to 3600 expected"},
      {{"-H", s + "/x"}, "invalid -H value: a host name or an IPv4 or IPv6 address expected"},
      {{"--version=" + s}, "--version takes no value"},
      {{"-t"}, "-t needs a value"},
      {{"--timeout"}, "--timeout needs a value"},
      {{"--password-file"}, "--password-file needs a value"},
      {{"-x"}, "unknown option -x"},
  };
  for (const auto& c : cases) {
    // The last argument tells the cases apart in a failure's trace.
    SCOPED_TRACE(*std::prev(c.args.end()));
    CheckOptions o;
    std::string error;
    EXPECT_FALSE(parse(c.args, &o, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(CheckOptions, ThresholdsPerMetricAndShorthand) {
  CheckOptions o;
  std::string error;
  ASSERT_TRUE(parse({"-w", "3,1", "--skew-warning", "@-1:1", "-c", ",5", "--time-critical", "~:4",
                     "--skew-critical", "30", "-t", "2.5", "-H", "::1", "-u", "nagios", "--password-file=/p"},
                    &o, &error))
      << error;
  // "-w 3,1" first sets the skew to -3:3; the later --skew-warning replaces it, while the time
  // keeps "1" from -w.
  EXPECT_EQ(o.warning.skew.text, "@-1:1");  // the later option wins
  EXPECT_EQ(o.warning.time.text, "1");
  // A plain "30" for the skew is stored as its symmetric range "-30:30".
  EXPECT_EQ(o.critical.skew.text, "-30:30");
  EXPECT_EQ(o.critical.time.text, "~:4");
  EXPECT_DOUBLE_EQ(o.timeoutSeconds, 2.5);
  EXPECT_EQ(o.timeoutText, "2.5");
  // The host in URL form, bracketed by urlHost.
  EXPECT_EQ(o.host, "[::1]");
  EXPECT_EQ(o.user, "nagios");
  EXPECT_EQ(o.passwordFile, "/p");
  EXPECT_EQ(o.action, CheckOptions::Action::Check);

  CheckOptions defaults;
  // No arguments leave the defaults, 5,2 for warning and 60,10 for critical, with the skew parts
  // shown as symmetric ranges.
  ASSERT_TRUE(parse({}, &defaults, &error));
  EXPECT_EQ(defaults.warning.skew.text + " " + defaults.warning.time.text + " " + defaults.critical.skew.text +
                " " + defaults.critical.time.text,
            "-5:5 2 -60:60 10");
}

TEST(CheckOptions, HelpCoversEveryOption) {
  std::string help = checkHelp("9.9");
  EXPECT_EQ(help.rfind("check_orvadaemon 9.9\n", 0), 0u);
  for (const char* part :
       {"--hostname", "--username", "--password-file", "--warning", "--critical", "--skew-warning",
        "--skew-critical", "--time-warning", "--time-critical", "--timeout", "--version", "--help", "@10:20",
        "~:10", "Examples:", "Exit statuses:"})
    EXPECT_NE(help.find(part), std::string::npos) << part;
  // Walks the help text one newline-ended line at a time and checks each line's length.
  for (size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LE(end - at, 80u) << help.substr(at, end - at);  // a terminal's width
  CheckOptions o;
  std::string error;
  // --help ends the scan, so the stray operand after it is not refused.
  ASSERT_TRUE(parse({"--help", "stray"}, &o, &error));
  EXPECT_EQ(o.action, CheckOptions::Action::Help);
}

}  // namespace

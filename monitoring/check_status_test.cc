/*
 * Tests check_status: which range texts parse and which are refused with *range unchanged, each
 * form's decisions one microsecond on either side of its ends, how parseLimits merges parts and
 * keeps the old ones on refusal, the bounds of parseSeconds, and the 32-character limit. It also
 * checks that judge's line is one line with exactly two well-formed performance data, that the
 * thresholds show as given, how failure lines are cut, and that the transport hints name the
 * check's own option.
 */
#include "monitoring/check_status.h"

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "common/result_code.h"
#include "control/hints.h"

namespace {

// One performance datum: 'label'=value[UOM];[warn];[crit];[min];[max]
const std::regex kPerf(R"('[^'=]+'=-?[0-9.]+(s|%|B|KB|MB|TB|c|us|ms)?(;[-0-9.:~@]*){0,4})");

// The shipped defaults, 5,2 for warning and 60,10 for critical.
const Limits kWarn = defaultWarning();
const Limits kCrit = defaultCritical();

TEST(CheckStatus, ParseRange) {
  struct Case {
    const char* in;
    bool inside, noStart, noEnd;
    double start, end;
  };
  const Case cases[] = {
      {"10", false, false, false, 0, 10},         {"10:", false, false, true, 10, 0},
      {"~:10", false, true, false, 0, 10},        {"10:20", false, false, false, 10, 20},
      {"@10:20", true, false, false, 10, 20},     {"@10", true, false, false, 0, 10},
      {"-1.5:-0.5", false, false, false, -1.5, -0.5}, {"~:-5", false, true, false, 0, -5},
      {"0.25:.5", false, false, false, 0.25, 0.5}, {"5:5", false, false, false, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Range r;
    ASSERT_TRUE(parseRange(c.in, &r));
    EXPECT_EQ(r.text, c.in);
    EXPECT_EQ(std::tie(r.inside, r.noStart, r.noEnd), std::tie(c.inside, c.noStart, c.noEnd));
    // Only a bounded side's number is compared; for "~:" or ":" forms the other side is not part
    // of the result.
    if (!r.noStart) {
      EXPECT_DOUBLE_EQ(r.start, c.start);
    }
    if (!r.noEnd) {
      EXPECT_DOUBLE_EQ(r.end, c.end);
    }
  }
  // Every refused text must leave the Range as it was, which the sentinel text shows. The last
  // entry is 33 characters, one past the limit.
  for (const char* in : {"", ":", ":10", "~:", "@", "20:10", "-5", "1e1", " 5", "5 ", "1:2:3", "~10", "@@1",
                         "1:~", "inf", "0x1", "5.", "--5", "10,20", "123456789012345678901234567890123"}) {
    SCOPED_TRACE(in);
    Range r;
    r.text = "unchanged";
    EXPECT_FALSE(parseRange(in, &r));
    EXPECT_EQ(r.text, "unchanged");
  }
}

// The decisions on each form's edges: the ends belong to the range.
TEST(CheckStatus, RangeAlertsOnItsEdges) {
  struct Case {
    const char* range;
    double value;
    bool alerts;
  };
  // Each case lies on an end or one microsecond past it, the finest step judge keeps after
  // rounding.
  const Case cases[] = {
      {"10", -0.000001, true}, {"10", 0, false},        {"10", 10, false},       {"10", 10.000001, true},
      {"10:", 9.999999, true}, {"10:", 10, false},      {"10:", 1e12, false},
      {"~:10", -1e12, false},  {"~:10", 10, false},     {"~:10", 10.000001, true},
      {"10:20", 9.999999, true}, {"10:20", 10, false},  {"10:20", 20, false},    {"10:20", 20.000001, true},
      {"@10:20", 9.999999, false}, {"@10:20", 10, true}, {"@10:20", 20, true},   {"@10:20", 20.000001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.range << " " << c.value);
    Range r;
    ASSERT_TRUE(parseRange(c.range, &r));
    EXPECT_EQ(r.alerts(c.value), c.alerts);
  }
}

TEST(CheckStatus, ParseLimits) {
  struct Case {
    const char* in;
    bool ok;
    const char* skew;  // the texts afterwards
    const char* time;
  };
  const Case cases[] = {
      // A plain number for the skew is either way; any other form as given.
      {"5,2", true, "-5:5", "2"},         {"7", true, "-7:7", "9"},          {",0.5", true, "-1:1", "0.5"},
      {"3,", true, "-3:3", "9"},          {".5", true, "-.5:.5", "9"},       {"0.000001", true, "-0.000001:0.000001", "9"},
      {"~:1,@0:0.5", true, "~:1", "@0:0.5"}, {"-2:10,10:", true, "-2:10", "10:"}, {"-0", true, "-0", "9"},
      // Refused: the defaults stay.
      {"", false, "-1:1", "9"},     {",", false, "-1:1", "9"},      {"x", false, "-1:1", "9"},
      {"-1,2", false, "-1:1", "9"}, {"+1", false, "-1:1", "9"},     {" 1", false, "-1:1", "9"},
      {"1,2,3", false, "-1:1", "9"}, {"1e-6", false, "-1:1", "9"},  {"5.", false, "-1:1", "9"},
      {"2s,1", false, "-1:1", "9"}, {"1,-1", false, "-1:1", "9"},   {"1,5:2", false, "-1:1", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Limits l;
    // Each case starts from a skew of "1" and a time of "9", so a refused input shows as "-1:1"
    // and "9" kept.
    ASSERT_TRUE(parseSkewRange("1", &l.skew) && parseRange("9", &l.time));
    EXPECT_EQ(parseLimits(c.in, &l), c.ok);
    EXPECT_EQ(l.skew.text, c.skew);
    EXPECT_EQ(l.time.text, c.time);
  }
}

TEST(CheckStatus, ParseSeconds) {
  struct Case {
    const char* in;
    bool ok;
    double want;
  };
  const Case cases[] = {{"10", true, 10},   {"1.5", true, 1.5},  {"0.1", true, 0.1},  {"3600", true, 3600},
                        {"0.05", false, 0}, {"0", false, 0},     {"3600.5", false, 0}, {"-1", false, 0},
                        {"1e1", false, 0},  {" 2", false, 0},    {"", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A sentinel that a refused input must leave untouched.
    double v = -7;
    EXPECT_EQ(parseSeconds(c.in, 0.1, 3600, &v), c.ok);
    EXPECT_DOUBLE_EQ(v, c.ok ? c.want : -7);
  }
}

// A threshold's text is at most 32 characters: one on the limit is read as
// any other, one past it refused, in each of the three readers.
TEST(CheckStatus, ThresholdTextOnItsLimit) {
  // Exactly 32 characters, on the limit; one more character must be refused by each parser.
  const std::string digits32 = "12345678901234567890123456789012";
  const std::string seconds32 = "10.00000000000000000000000000000";
  ASSERT_EQ(digits32.size(), 32u);
  ASSERT_EQ(seconds32.size(), 32u);
  Range r;
  EXPECT_TRUE(parseRange(digits32, &r));
  EXPECT_EQ(r.text, digits32);
  EXPECT_FALSE(parseRange(digits32 + "3", &r));
  EXPECT_TRUE(parseSkewRange(digits32, &r));
  // The symmetric text is 66 characters; only the input is limited.
  EXPECT_EQ(r.text, "-" + digits32 + ":" + digits32);  // either way, as a plain number is
  EXPECT_FALSE(parseSkewRange(digits32 + "3", &r));
  double v = 0;
  EXPECT_TRUE(parseSeconds(seconds32, 0.1, 3600, &v));
  EXPECT_DOUBLE_EQ(v, 10);
  EXPECT_FALSE(parseSeconds(seconds32 + "0", 0.1, 3600, &v));
}

TEST(CheckStatus, JudgeStatesAndFormat) {
  struct Case {
    double skew, time;
    PluginState want;
  };
  const Case cases[] = {{0.01, 0.05, PluginState::Ok},        {-4.9, 1.9, PluginState::Ok},
                        {-6, 0.1, PluginState::Warning},      {6, 0.1, PluginState::Warning},
                        {0, 2.5, PluginState::Warning},       {-61, 0.1, PluginState::Critical},
                        {3, 11, PluginState::Critical},       {6, 11, PluginState::Critical}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skew << " " << c.time);
    // The version holds a '|' and a newline; both must become spaces, giving "orvadaemon 4.0   x
    // y".
    Verdict v = judge({"orvadaemon 4.0 | x\ny", c.skew, c.time}, kWarn, kCrit);
    EXPECT_EQ(v.state, c.want);
    // One line; exactly one '|', the daemon's own '|' and newline replaced.
    EXPECT_EQ(v.line.find('\n'), std::string::npos);
    auto bar = v.line.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(v.line.find('|', bar + 1), std::string::npos);
    EXPECT_EQ(v.line.rfind(std::string("ORVADAEMON ") + stateName(c.want) + ": orvadaemon 4.0   x y,", 0), 0u)
        << v.line;
    // bar + 2 skips "| " and leaves only the performance data.
    std::string perf = v.line.substr(bar + 2);
    std::smatch m;
    std::string rest = perf;
    int n = 0;
    // Each datum must match at the very start of what is left, with one space between data;
    // exactly two must match, and nothing may remain.
    while (std::regex_search(rest, m, kPerf) && m.position(0) == 0) {
      ++n;
      rest = m.suffix().str();
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
    EXPECT_EQ(n, 2) << perf;
    EXPECT_TRUE(rest.empty()) << perf;
  }
}

// Thresholds show as given, values in plain decimals, and the state is
// that of the value as shown.
TEST(CheckStatus, PerformanceDataAsGiven) {
  Limits warn = kWarn, crit = kCrit;
  ASSERT_TRUE(parseLimits("0.000001,@0.1:0.5", &warn));
  ASSERT_TRUE(parseLimits("100000000,~:3", &crit));
  // The skew -0.0000004 rounds to 0 and stays within ±0.000001, so it is Ok. The time 0.25 lies
  // inside @0.1:0.5, so it is Warning, and ~:3 does not raise it to Critical.
  Verdict v = judge({"v", -0.0000004, 0.25}, warn, crit);
  EXPECT_NE(v.line.find("| 'skew'=0.000000s;-0.000001:0.000001;-100000000:100000000;; "
                        "'time'=0.250000s;@0.1:0.5;~:3;0;"),
            std::string::npos)
      << v.line;
  EXPECT_EQ(v.state, PluginState::Warning);
  EXPECT_NE(v.line.find(", response time in its alert range |"), std::string::npos) << v.line;
  // 10.0000004 shows as 10.000000, which "10" holds.
  EXPECT_EQ(judge({"v", 0, 10.0000004}, kWarn, kCrit).state, PluginState::Warning);
  // The %.6f format never uses exponent notation, even for 1e-7.
  EXPECT_EQ(judge({"v", 1e-7, 1e-7}, kWarn, kCrit).line.find("e-"), std::string::npos);
}

TEST(CheckStatus, FailureLine) {
  Verdict v = failure(PluginState::Critical, "SOAP Couldn't connect to host (-4304)");
  EXPECT_EQ(v.line, "ORVADAEMON CRITICAL: SOAP Couldn't connect to host (-4304)");
  EXPECT_EQ(static_cast<int>(v.state), 2);
  // statusText's default limit is 200 bytes.
  EXPECT_EQ(statusText(std::string(300, 'a')).size(), 200u);
  // Our own texts (a hint naming the trust stores) are not cut at 200.
  EXPECT_EQ(failure(PluginState::Critical, std::string(300, 'a') + "|\n").line,
            "ORVADAEMON CRITICAL: " + std::string(300, 'a') + "  ");
  // 21 bytes of "ORVADAEMON CRITICAL: " plus the 1024-byte cut.
  EXPECT_EQ(failure(PluginState::Critical, std::string(5000, 'a')).line.size(), 21u + 1024u);
}

// The check shows orvaControl's transport hints in its own words.
TEST(CheckStatus, TransportHintsNameTheCheck) {
  // Each code in transportHintCodes is rewritten for the check: the text must not mention
  // orvaControl or its option, and wherever orvaControl's own hint named --ControlDaemonIP, the
  // rewritten text must name (-H) instead.
  DaemonFacts facts{"[::1]", "16699", "the system store /etc/ssl/certs"};
  ASSERT_FALSE(transportHintCodes().empty());
  for (int32_t code : transportHintCodes()) {
    SCOPED_TRACE(code);
    std::string own = transportHint(code, facts);
    std::string text = transportHintFor(code, facts, "check_orvadaemon", "-H");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("orvaControl"), std::string::npos) << text;
    EXPECT_EQ(text.find("--ControlDaemonIP"), std::string::npos) << text;
    if (own.find("--ControlDaemonIP") != std::string::npos) {
      EXPECT_NE(text.find("(-H)"), std::string::npos) << text;
    }
  }
  // A host of that name is the host, not a word of the text.
  EXPECT_NE(transportHintFor(RC_NET_HOST, {"orvaControl", "16699", ""}, "check_orvadaemon", "-H")
                .find("'orvaControl'"),
            std::string::npos);
  // Code 0 has no hint, and yields an empty text.
  EXPECT_EQ(transportHintFor(0, facts, "check_orvadaemon", "-H"), "");
}

}  // namespace

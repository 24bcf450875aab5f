#include "monitoring/check_status.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/result_code.h"
#include "control/hints.h"

namespace {

// One performance datum: 'label'=value[UOM];[warn];[crit];[min];[max]
const std::regex kPerf(R"('[^'=]+'=-?[0-9.]+(s|%|B|KB|MB|TB|c|us|ms)?(;[-0-9.:~@]*){0,4})");

const Limits kWarn{{5, "5"}, {2, "2"}};
const Limits kCrit{{60, "60"}, {10, "10"}};

TEST(CheckStatus, ParseLimitsIsStrict) {
  struct Case {
    const char* in;
    bool ok;
    const char* skew;  // the texts afterwards
    const char* time;
  };
  const Case cases[] = {
      {"5,2", true, "5", "2"},           {"7", true, "7", "9"},        {",0.5", true, "1", "0.5"},
      {"3,", true, "3", "9"},            {".5", true, ".5", "9"},      {"0.000001", true, "0.000001", "9"},
      // Refused: the defaults stay.
      {"", false, "1", "9"},             {",", false, "1", "9"},       {"x", false, "1", "9"},
      {"-1,2", false, "1", "9"},         {"-0", false, "1", "9"},      {"+1", false, "1", "9"},
      {" 1", false, "1", "9"},           {"1 ", false, "1", "9"},      {"1,2,3", false, "1", "9"},
      {"1e999", false, "1", "9"},        {"1e-6", false, "1", "9"},    {"0x10", false, "1", "9"},
      {"inf", false, "1", "9"},          {"nan", false, "1", "9"},     {"5.", false, "1", "9"},
      {"1.2.3", false, "1", "9"},        {"2s,1", false, "1", "9"},    {"1,-0", false, "1", "9"},
      {"12345678901234567", false, "1", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Limits l{{1, "1"}, {9, "9"}};
    EXPECT_EQ(parseLimits(c.in, &l), c.ok);
    EXPECT_EQ(l.skew.text, c.skew);
    EXPECT_EQ(l.time.text, c.time);
    EXPECT_DOUBLE_EQ(l.skew.seconds, strtod(c.skew, nullptr));
    EXPECT_DOUBLE_EQ(l.time.seconds, strtod(c.time, nullptr));
  }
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
    Verdict v = judge({"orvadaemon 4.0 | x\ny", c.skew, c.time}, kWarn, kCrit);
    EXPECT_EQ(v.state, c.want);
    // One line; exactly one '|', the daemon's own '|' and newline replaced.
    EXPECT_EQ(v.line.find('\n'), std::string::npos);
    auto bar = v.line.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(v.line.find('|', bar + 1), std::string::npos);
    EXPECT_EQ(v.line.rfind(std::string("ORVADAEMON ") + stateName(c.want) + ": orvadaemon 4.0   x y,", 0), 0u)
        << v.line;
    std::string perf = v.line.substr(bar + 2);
    std::smatch m;
    std::string rest = perf;
    int n = 0;
    while (std::regex_search(rest, m, kPerf) && m.position(0) == 0) {
      ++n;
      rest = m.suffix().str();
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
    EXPECT_EQ(n, 2) << perf;
    EXPECT_TRUE(rest.empty()) << perf;
  }
}

// Thresholds show as given, never in another notation.
TEST(CheckStatus, PerformanceDataKeepsThresholdTexts) {
  Limits warn = kWarn, crit = kCrit;
  ASSERT_TRUE(parseLimits("0.000001,0.5", &warn));
  ASSERT_TRUE(parseLimits("100000000,3", &crit));
  Verdict v = judge({"v", 0.0000004, 0.25}, warn, crit);
  EXPECT_NE(v.line.find("| 'skew'=0.000000s;-0.000001:0.000001;-100000000:100000000;; "
                        "'time'=0.250000s;0.5;3;0;"),
            std::string::npos)
      << v.line;
  EXPECT_EQ(v.state, PluginState::Ok);
}

TEST(CheckStatus, FailureLine) {
  Verdict v = failure(PluginState::Critical, "SOAP Couldn't connect to host (-4304)");
  EXPECT_EQ(v.line, "ORVADAEMON CRITICAL: SOAP Couldn't connect to host (-4304)");
  EXPECT_EQ(static_cast<int>(v.state), 2);
  EXPECT_EQ(statusText(std::string(300, 'a')).size(), 200u);
  // Our own texts (a hint naming the trust stores) are not cut at 200.
  EXPECT_EQ(failure(PluginState::Critical, std::string(300, 'a') + "|\n").line,
            "ORVADAEMON CRITICAL: " + std::string(300, 'a') + "  ");
  EXPECT_EQ(failure(PluginState::Critical, std::string(5000, 'a')).line.size(), 21u + 1024u);
}

TEST(CheckStatus, UrlHost) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"daemon.example.net", "daemon.example.net"},
      {"::1", "[::1]"},
      {"[::1]", "[::1]"},
      {"2001:db8::7", "[2001:db8::7]"},
      {"::ffff:192.0.2.7", "[::ffff:192.0.2.7]"},
      {"fe80::1%eth0", "[fe80::1%25eth0]"},
      {"[fe80::1%25eth0]", "[fe80::1%25eth0]"},
      // What a URL would read as another host, port, path or user.
      {"", nullptr},
      {"evil.example/x", nullptr},
      {"user@host", nullptr},
      {"host:443", nullptr},
      {"a b", nullptr},
      {"host?x", nullptr},
      {"host#x", nullptr},
      {"::g", nullptr},
      {"[::1", nullptr},
      {"[::1]:443", nullptr},
      {"[127.0.0.1]", nullptr},
      {"fe80::1%eth0/x", nullptr},
      {"[fe80::1%eth0]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host = "unchanged";
    EXPECT_EQ(urlHost(c.in, &host), c.want != nullptr);
    EXPECT_EQ(host, c.want ? c.want : "unchanged");
  }
}

// The check shows orvaControl's transport hints in its own words.
TEST(CheckStatus, TransportHintsNameTheCheck) {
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
  EXPECT_EQ(transportHintFor(0, facts, "check_orvadaemon", "-H"), "");
}

}  // namespace

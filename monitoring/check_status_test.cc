#include "monitoring/check_status.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// One performance datum: 'label'=value[UOM];[warn];[crit];[min];[max]
const std::regex kPerf(R"('[^'=]+'=-?[0-9.]+(s|%|B|KB|MB|TB|c|us|ms)?(;[-0-9.:~@]*){0,4})");

TEST(CheckStatus, ParseLimits) {
  struct Case {
    const char* in;
    bool ok;
    double skew, time;
  };
  const Case cases[] = {{"5,2", true, 5, 2},     {"7", true, 7, 9},     {",0.5", true, 1, 0.5},
                        {"3,", true, 3, 9},      {"", false, 1, 9},     {"x", false, 1, 9},
                        {"-1,2", false, 1, 9},   {"1,2,3", false, 1, 9}, {"1e999", false, 1, 9},
                        {"2s,1", false, 1, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Limits l{1, 9};
    EXPECT_EQ(parseLimits(c.in, &l), c.ok);
    EXPECT_DOUBLE_EQ(l.skew, c.skew);
    EXPECT_DOUBLE_EQ(l.time, c.time);
  }
}

TEST(CheckStatus, JudgeStatesAndFormat) {
  struct Case {
    double skew, time;
    PluginState want;
  };
  const Limits warn{5, 2}, crit{60, 10};
  const Case cases[] = {{0.01, 0.05, PluginState::Ok},        {-4.9, 1.9, PluginState::Ok},
                        {-6, 0.1, PluginState::Warning},      {6, 0.1, PluginState::Warning},
                        {0, 2.5, PluginState::Warning},       {-61, 0.1, PluginState::Critical},
                        {3, 11, PluginState::Critical},       {6, 11, PluginState::Critical}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.skew << " " << c.time);
    Verdict v = judge({"orvadaemon 4.0 | x\ny", c.skew, c.time}, warn, crit);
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

TEST(CheckStatus, FailureLine) {
  Verdict v = failure(PluginState::Critical, "SOAP Couldn't connect to host (-4304)");
  EXPECT_EQ(v.line, "ORVADAEMON CRITICAL: SOAP Couldn't connect to host (-4304)");
  EXPECT_EQ(static_cast<int>(v.state), 2);
  EXPECT_EQ(statusText(std::string(300, 'a')).size(), 200u);
}

}  // namespace

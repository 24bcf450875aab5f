#include "lan/tools/diagnostics/driver.h"

#include <gtest/gtest.h>

namespace sitediag {
namespace {

TEST(AnswerContinues, FirstOrSecondCharacterIsY) {
  struct Case { const char* answer; bool want; };
  const Case cases[] = {{"y\n", true},  {"Y\n", true},  {"yes\n", true}, {" y\n", true}, {"ny\n", true},
                        {"\n", false},  {"n\n", false}, {"N\n", false},  {"", false},    {"  y\n", false},
                        {"no\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(answerContinues(c.answer), c.want);
  }
}

}  // namespace
}  // namespace sitediag

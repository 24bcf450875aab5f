#include "lan/tools/diagnostics/restart.h"

#include <gtest/gtest.h>

namespace sitediag {
namespace {

TEST(ActiveWord, TheFirstWordOrUnknown) {
  struct Case { const char* answer; const char* want; };
  const Case cases[] = {{"active\n", "active"},       {"inactive\n", "inactive"}, {"failed", "failed"},
                        {"  activating \n", "activating"}, {"", "unknown"},        {" \n\t", "unknown"},
                        {"active\nmore\n", "active"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(activeWord(c.answer), c.want);
  }
}

}  // namespace
}  // namespace sitediag

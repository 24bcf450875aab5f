/*
 * Table tests for the two pure helpers of the restart: how a `systemctl is-active` answer becomes
 * one word, and which before/after pair of words counts as the restart leaving the daemon down.
 */
#include "lan/tools/diagnostics/restart.h"

#include <gtest/gtest.h>

#include <string>

namespace sitediag {
namespace {

TEST(ActiveWord, TheFirstWordOrUnknown) {
  struct Case { const char* answer; const char* want; };
  // Leading blanks are skipped and only the first word is kept, so "  activating \n" gives
  // "activating"; an empty or blank-only answer gives "unknown".
  const Case cases[] = {{"active\n", "active"},       {"inactive\n", "inactive"}, {"failed", "failed"},
                        {"  activating \n", "activating"}, {"", "unknown"},        {" \n\t", "unknown"},
                        {"active\nmore\n", "active"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(activeWord(c.answer), c.want);
  }
}

// Only a daemon that ran before and does not after is the restart's fault.
TEST(RestartLeftDaemonDown, ActiveBeforeAndNotAfter) {
  struct Case { const char* before; const char* after; bool down; };
  // Only "active" before with any other word after is true, "activating" included; the empty pair
  // of a step without a restart is false.
  const Case cases[] = {{"active", "active", false},    {"active", "failed", true},
                        {"active", "inactive", true},   {"active", "unknown", true},
                        {"active", "activating", true}, {"inactive", "inactive", false},
                        {"inactive", "active", false},  {"unknown", "failed", false},
                        {"failed", "failed", false},    {"", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
    EXPECT_EQ(restartLeftDaemonDown(c.before, c.after), c.down);
  }
}

}  // namespace
}  // namespace sitediag

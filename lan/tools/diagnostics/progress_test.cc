/*
 * Checks progressText for one step with no command, with a command in its first second (which adds
 * no suffix), and with commands running 1 and 95 seconds.
 */
#include "lan/tools/diagnostics/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace sitediag {
namespace {

TEST(ProgressText, StepWordsAndTheRunningCommandsSeconds) {
  struct Case { const char* name; int seconds; const char* want; };
  const Case cases[] = {
      {nullptr, -1, "[8/11] restarting orvadaemon and asking its version"},
      {"systemctl", 0, "[8/11] restarting orvadaemon and asking its version"},  // not before the first second
      {"systemctl", 1, "[8/11] restarting orvadaemon and asking its version (systemctl, 1 s)"},
      {"orvaControl", 95, "[8/11] restarting orvadaemon and asking its version (orvaControl, 95 s)"},
  };
  for (const auto& c : cases) {
    // A failing case is reported under its expected line.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(std::string(progressText(8, 11, "restarting orvadaemon and asking its version", c.name, c.seconds)),
              c.want);
  }
}

}  // namespace
}  // namespace sitediag

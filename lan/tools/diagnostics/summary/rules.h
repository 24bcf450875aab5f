// The diagnosis rules: one table, each rule one condition over the facts,
// with the lines it cites and a remedy. The manual page's RULES section is
// kept equal to this table by a test.
#pragma once

#include <string>
#include <vector>

#include "lan/tools/diagnostics/summary/summary.h"

namespace sitediag {

struct Rule {
  const char* id;
  Severity severity;
  const char* needs;    // the facts it reads
  const char* title;    // what it means, as the manual page gives it
  const char* remedy;
  std::vector<const char*> explains;  // rules whose findings its cause explains
  // True when the rule holds; fills the finding's title and evidence.
  bool (*check)(const Summary& s, Finding& f);
};

const std::vector<Rule>& rules();
const char* severityName(Severity s);

// Runs every rule over the facts: findings ranked by severity then table
// order, those explained by an earlier cause folded into its explains.
void applyRules(Summary& s);

// "critical", "warning" or "healthy": the worst severity among the findings
// (notices leave a host healthy).
const char* verdictWord(const Summary& s);

}  // namespace sitediag

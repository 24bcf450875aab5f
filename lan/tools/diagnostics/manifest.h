// The account of a run that goes into the archive as manifest.json: every
// step with its outcome, every child with how it ended, never the password.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/clock.h"
#include "lan/tools/diagnostics/step_result.h"

namespace sitediag {

struct StepRecord {
  int number = 0;
  std::string name, report;
  time_t started = 0;
  double seconds = 0;
  Outcome outcome = Outcome::Done;
  std::string timedOutCommand;  // the program's base name, with TimedOut
  std::string error;            // with Failed: the first thing that could not be done
  std::vector<ChildRecord> children;
};

struct RunRecord {
  std::string version, host, kernel;
  bool passwordGiven = false;
  bool asRoot = false;  // effective uid 0 when the run started
  time_t started = 0;
  double seconds = 0;
  std::vector<FileSystemRecord> fileSystems;  // in the order diskspace.txt lists them
  std::vector<StepRecord> steps;
  // systemctl's word for the daemon before the restart's stop and after its
  // start; both empty (and left out) when the run did not stop the daemon.
  std::string daemonBefore, daemonAfter;
};

// The manifest's JSON text (pure; any bytes in the strings are safe).
std::string manifestJson(const RunRecord& run);

// The record of this run, filled in as it goes: each step begins, runs with
// its StepResult in scope, and ends with what it did.
void beginRun(bool passwordGiven);
void beginStep(int number, const char* name, const char* report);
void endStep(StepResult&& result);
const RunRecord& currentRun();

// Writes the record into the collection directory; 0, or -1 with errno.
int writeManifest();

}  // namespace sitediag

// The account of a run that goes into the archive as manifest.json: every
// step with its outcome, every child with how it ended, never the password.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/child.h"

namespace sitediag {

enum class Outcome { Done, ReportNotCreated, TimedOut, Skipped, Failed };

struct ChildRecord {
  std::vector<std::string> argv;  // already masked
  ChildResult result;
};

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

// One file system as statfs saw it in the diskSpace step; error set instead
// of the sizes when the call failed.
struct FileSystemRecord {
  std::string path;
  uint64_t total = 0, free = 0, available = 0;  // bytes
  std::string error;
};

struct RunRecord {
  std::string version, host, kernel;
  bool passwordGiven = false;
  bool asRoot = false;  // effective uid 0 when the run started
  time_t started = 0;
  double seconds = 0;
  std::vector<FileSystemRecord> fileSystems;  // in the order diskspace.txt lists them
  std::vector<StepRecord> steps;
};

// The manifest's JSON text (pure; any bytes in the strings are safe).
std::string manifestJson(const RunRecord& run);

double monotonicSeconds();

// The record of this run, filled in as it goes.
void beginRun(bool passwordGiven);
void beginStep(int number, const char* name, const char* report);
void noteChild(std::vector<std::string> argv, const ChildResult& result);
void noteReportNotCreated();
void noteSkipped();
// The step could not do part of its work (a copy not made, a command not
// started): it becomes "failed" with reason, unless it already has an outcome.
void noteFailure(const std::string& reason);
// The sizes from fs, or error (an errno value) when fs is null.
void noteFileSystem(const char* path, const struct statfs* fs, int error);
void endStep();
const RunRecord& currentRun();

// Writes the record into the collection directory; 0, or -1 with errno.
int writeManifest();

}  // namespace sitediag

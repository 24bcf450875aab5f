// What one collection step did: the children it ran and how each ended, a
// report it could not create, a part of its work it could not do, the file
// systems it measured. The layers that do the work tell it here; the driver
// records it into the manifest. Nothing here knows the manifest.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lan/tools/diagnostics/child.h"

namespace sitediag {

enum class Outcome { Done, ReportNotCreated, TimedOut, Skipped, Failed };

struct ChildRecord {
  std::vector<std::string> argv;  // already masked
  CommandResult result;
};

// One file system as statfs saw it; error set instead of the sizes when the
// call failed.
struct FileSystemRecord {
  std::string path;
  uint64_t total = 0, free = 0, available = 0;  // bytes
  std::string error;
};

// A copy cut to its size limit: its name in the archive and the bytes left out.
struct CutFile {
  std::string file;
  uint64_t cutBytes = 0;
};

struct StepResult {
  Outcome outcome = Outcome::Done;
  std::string timedOutCommand;  // the program's base name, with TimedOut
  std::string error;            // with Failed: the first thing that could not be done
  std::vector<ChildRecord> children;
  std::vector<FileSystemRecord> fileSystems;  // in the order they were measured
  // What `systemctl is-active orvadaemon` said before the step's stop and
  // after its start; empty when the step did not stop the daemon.
  std::string daemonBefore, daemonAfter;
  std::vector<CutFile> cutFiles;  // only the copies that were cut
};

// While alive, what the running step's layers tell goes into result; told
// outside any step (packing, clean-up), it is dropped.
class StepScope {
 public:
  explicit StepScope(StepResult& result);
  ~StepScope();
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  StepResult* previous_;
};

// A child ran (argv already masked). A time-out names the command; a child
// not started fails the step with the reason.
void noteChild(std::vector<std::string> argv, const CommandResult& result);
void noteReportNotCreated();
void noteSkipped();
// The step could not do part of its work (a copy not made, a command not
// started): it becomes "failed" with reason, unless it already has an outcome.
void noteFailure(const std::string& reason);
// The daemon's state before the stop and after the start (a word each).
void noteDaemonStates(std::string before, std::string after);
// A copy named file in the archive left cutBytes of its source out.
void noteCutFile(std::string file, uint64_t cutBytes);
// The sizes from fs, or error (an errno value) when fs is null.
void noteFileSystem(const char* path, const struct statfs* fs, int error);

}  // namespace sitediag

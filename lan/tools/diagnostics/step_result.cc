/*
 * Routes what the collection layers report into the StepResult of the running step through one
 * file-level pointer. StepScope sets that pointer and restores the previous one when it ends, so
 * scopes nest and must end in reverse order; every note function does nothing while no scope is
 * alive.
 */
#include "lan/tools/diagnostics/step_result.h"

#include <cstring>

namespace sitediag {
namespace {

StepResult* current = nullptr;

}  // namespace

StepScope::StepScope(StepResult& result) : previous_(current) { current = &result; }
StepScope::~StepScope() { current = previous_; }

void noteChild(std::vector<std::string> argv, const CommandResult& result) {
  StepResult* s = current;
  if (!s) return;
  // A time-out replaces Failed, ReportNotCreated or Skipped too; only the first timed-out command
  // is named, by the text after its last '/', or all of argv[0] when there is none, since npos + 1
  // is 0.
  if (result.end == ChildEnd::TimedOut && s->outcome != Outcome::TimedOut) {
    s->outcome = Outcome::TimedOut;
    const std::string& prog = argv.empty() ? std::string() : argv[0];
    s->timedOutCommand = prog.substr(prog.rfind('/') + 1);
  }
  // noteFailure keeps only the first reason, and only while the outcome is still Done.
  if (result.end == ChildEnd::NotStarted) {
    const std::string& prog = argv.empty() ? std::string() : argv[0];
    noteFailure(prog + " not started: " + notStartedReason(result));
  }
  // argv is moved only here, after its first element was read above.
  s->children.push_back(ChildRecord{std::move(argv), result});
}

void noteFailure(const std::string& reason) {
  StepResult* s = current;
  if (!s || s->outcome != Outcome::Done) return;
  s->outcome = Outcome::Failed;
  s->error = reason;
}

void noteReportNotCreated() {
  if (current && current->outcome == Outcome::Done) current->outcome = Outcome::ReportNotCreated;
}

void noteSkipped() {
  // Skipped replaces whatever outcome was already set.
  if (current) current->outcome = Outcome::Skipped;
}

void noteDaemonStates(std::string before, std::string after) {
  if (!current) return;
  current->daemonBefore = std::move(before);
  current->daemonAfter = std::move(after);
}

void noteCutFile(std::string file, uint64_t cutBytes) {
  if (current) current->cutFiles.push_back(CutFile{std::move(file), cutBytes});
}

void noteFileSystem(const char* path, const struct statfs* fs, int error) {
  if (!current) return;
  FileSystemRecord f;
  f.path = path;
  if (!fs) {
    f.error = std::string("statfs failed: ") + strerror(error);
  } else {
    // Block counts are in fragments; f_bsize is only the preferred I/O size
    // (on NFS it can be far larger). Old kernels leave f_frsize zero.
    uint64_t unit = static_cast<uint64_t>(fs->f_frsize ? fs->f_frsize : fs->f_bsize);
    // Example: f_frsize 4096 and f_blocks 1000 give a total of 4096000 bytes.
    f.total = unit * static_cast<uint64_t>(fs->f_blocks);
    f.free = unit * static_cast<uint64_t>(fs->f_bfree);
    f.available = unit * static_cast<uint64_t>(fs->f_bavail);
  }
  current->fileSystems.push_back(std::move(f));
}

}  // namespace sitediag

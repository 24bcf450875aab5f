#include "lan/tools/diagnostics/manifest.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "lan/tools/diagnostics/report.h"

namespace sitediag {
namespace {

using Json = nlohmann::ordered_json;

RunRecord theRun;
double runStart = 0, stepStart = 0;
bool inStep = false;

std::string utcText(time_t t) {
  struct tm tm;
  char buf[32];
  if (!gmtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return buf;
}

// Milliseconds are enough, and keep the text short. (Integer rounding: the
// libm function would add a library to a program that needs libc alone.)
double rounded(double seconds) {
  return seconds <= 0 ? 0 : static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000;
}

const char* outcomeText(Outcome o) {
  switch (o) {
    case Outcome::Done: return "done";
    case Outcome::ReportNotCreated: return "report_not_created";
    case Outcome::TimedOut: return "timed_out";
    case Outcome::Skipped: return "skipped";
    case Outcome::Failed: return "failed";
  }
  return "done";
}

const char* endText(ChildEnd e) {
  switch (e) {
    case ChildEnd::Exited: return "exited";
    case ChildEnd::Signaled: return "signaled";
    case ChildEnd::TimedOut: return "timed_out";
    case ChildEnd::NotStarted: return "not_started";
  }
  return "not_started";
}

Json childJson(const ChildRecord& c) {
  Json j;
  j["argv"] = c.argv;
  j["end"] = endText(c.result.end);
  j["exit_code"] = c.result.end == ChildEnd::Exited ? Json(c.result.exitCode) : Json(nullptr);
  bool bySignal = c.result.end == ChildEnd::Signaled || c.result.end == ChildEnd::TimedOut;
  j["signal"] = bySignal ? Json(c.result.signal) : Json(nullptr);
  j["duration_s"] = rounded(c.result.seconds);
  if (c.result.end == ChildEnd::NotStarted) j["error"] = notStartedReason(c.result);
  // Only captured output is counted; stop and start write to the terminal.
  if (c.result.captured) {
    j["output_bytes"] = c.result.outputBytes;
    j["output_cut_bytes"] = c.result.outputCut;
  }
  return j;
}

Json stepJson(const StepRecord& s) {
  Json j;
  j["number"] = s.number;
  j["name"] = s.name;
  j["report"] = s.report;
  j["started"] = utcText(s.started);
  j["duration_s"] = rounded(s.seconds);
  j["outcome"] = outcomeText(s.outcome);
  if (s.outcome == Outcome::TimedOut) j["timed_out_command"] = s.timedOutCommand;
  if (s.outcome == Outcome::Failed) j["error"] = s.error;
  j["children"] = Json::array();
  for (const auto& c : s.children) j["children"].push_back(childJson(c));
  return j;
}

Json fileSystemJson(const FileSystemRecord& f) {
  Json j;
  j["path"] = f.path;
  if (!f.error.empty()) {
    j["error"] = f.error;
    return j;
  }
  j["total_bytes"] = f.total;
  j["free_bytes"] = f.free;
  j["available_bytes"] = f.available;
  return j;
}

// Packing and clean-up come after the steps and belong to none.
StepRecord* currentStep() { return inStep && !theRun.steps.empty() ? &theRun.steps.back() : nullptr; }

}  // namespace

std::string manifestJson(const RunRecord& run) {
  Json j;
  j["manifest_version"] = kManifestVersion;
  j["program"] = "sitediag";
  j["version"] = run.version;
  j["host"] = run.host;
  j["kernel"] = run.kernel;
  j["password_given"] = run.passwordGiven;
  j["run_as_root"] = run.asRoot;
  j["started"] = utcText(run.started);
  j["duration_s"] = rounded(run.seconds);
  j["filesystems"] = Json::array();
  for (const auto& f : run.fileSystems) j["filesystems"].push_back(fileSystemJson(f));
  j["steps"] = Json::array();
  for (const auto& s : run.steps) j["steps"].push_back(stepJson(s));
  // Bytes that are not UTF-8 (a host name, a path) become U+FFFD rather than
  // failing the whole manifest.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void beginRun(bool passwordGiven) {
  theRun = RunRecord{};
  theRun.version = ORVA_VERSION_TEXT;
  struct utsname u;
  if (uname(&u) == 0) {
    theRun.host = u.nodename;
    theRun.kernel = u.release;
  }
  theRun.passwordGiven = passwordGiven;
  theRun.asRoot = geteuid() == 0;
  theRun.started = time(nullptr);
  runStart = monotonicSeconds();
}

void beginStep(int number, const char* name, const char* report) {
  StepRecord s;
  s.number = number;
  s.name = name;
  s.report = report;
  s.started = time(nullptr);
  theRun.steps.push_back(std::move(s));
  inStep = true;
  stepStart = monotonicSeconds();
}

void noteChild(std::vector<std::string> argv, const ChildResult& result) {
  StepRecord* s = currentStep();
  if (!s) return;
  if (result.end == ChildEnd::TimedOut && s->outcome != Outcome::TimedOut) {
    s->outcome = Outcome::TimedOut;
    const std::string& prog = argv.empty() ? std::string() : argv[0];
    s->timedOutCommand = prog.substr(prog.rfind('/') + 1);
  }
  if (result.end == ChildEnd::NotStarted) {
    const std::string& prog = argv.empty() ? std::string() : argv[0];
    noteFailure(prog + " not started: " + notStartedReason(result));
  }
  s->children.push_back(ChildRecord{std::move(argv), result});
}

void noteFailure(const std::string& reason) {
  StepRecord* s = currentStep();
  if (!s || s->outcome != Outcome::Done) return;
  s->outcome = Outcome::Failed;
  s->error = reason;
}

void noteReportNotCreated() {
  if (StepRecord* s = currentStep(); s && s->outcome == Outcome::Done) s->outcome = Outcome::ReportNotCreated;
}

void noteSkipped() {
  if (StepRecord* s = currentStep()) s->outcome = Outcome::Skipped;
}

void noteFileSystem(const char* path, const struct statfs* fs, int error) {
  FileSystemRecord f;
  f.path = path;
  if (!fs) {
    f.error = std::string("statfs failed: ") + strerror(error);
  } else {
    // Block counts are in fragments; f_bsize is only the preferred I/O size
    // (on NFS it can be far larger). Old kernels leave f_frsize zero.
    uint64_t unit = static_cast<uint64_t>(fs->f_frsize ? fs->f_frsize : fs->f_bsize);
    f.total = unit * static_cast<uint64_t>(fs->f_blocks);
    f.free = unit * static_cast<uint64_t>(fs->f_bfree);
    f.available = unit * static_cast<uint64_t>(fs->f_bavail);
  }
  theRun.fileSystems.push_back(std::move(f));
}

void endStep() {
  if (StepRecord* s = currentStep()) s->seconds = monotonicSeconds() - stepStart;
  inStep = false;
}

const RunRecord& currentRun() { return theRun; }

int writeManifest() {
  theRun.seconds = monotonicSeconds() - runStart;
  std::string text = manifestJson(theRun);
  Fd fd(createFresh(reportPath(kManifestName)));
  if (!fd) return -1;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return fd.reset() == 0 ? 0 : -1;
}

}  // namespace sitediag

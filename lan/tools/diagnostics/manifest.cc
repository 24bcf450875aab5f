/*
 * Keeps one record of the run in file-scope state and turns it into manifest.json. beginRun resets
 * the record and fills in host, kernel, effective uid and start time. Each beginStep appends a
 * step, and endStep fills in that last step from a StepResult and adds its file systems and daemon
 * states to the run. writeManifest then sets the run's duration, serialises the record with
 * manifestJson and writes it. Start stamps come from time(); durations come from monotonicSeconds.
 */
#include "lan/tools/diagnostics/manifest.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "common/file_io.h"
#include "lan/tools/diagnostics/report.h"

namespace sitediag {
namespace {

using Json = nlohmann::ordered_json;
namespace key = manifest_key;

// The single run record; beginRun must come first, since it is what clears a previous run.
RunRecord theRun;
double runStart = 0, stepStart = 0;
// True between beginStep and endStep; an endStep outside a step leaves every step untouched.
bool inStep = false;

std::string utcText(time_t t) {
  struct tm tm;
  char buf[32];
  // Empty text when the time cannot be converted or formatted.
  if (!gmtime_r(&t, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return buf;
}

// Milliseconds are enough, and keep the text short. (Integer rounding: the
// libm function would add a library to a program that needs libc alone.)
double rounded(double seconds) {
  // E.g. 1.23456 s gives 1234.56 + 0.5 = 1235.06, cut to 1235, so 1.235; zero or a negative value
  // gives 0.
  return seconds <= 0 ? 0 : static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000;
}

const char* outcomeText(Outcome o) {
  switch (o) {
    case Outcome::Done: return outcome_text::kDone;
    case Outcome::ReportNotCreated: return outcome_text::kReportNotCreated;
    case Outcome::TimedOut: return outcome_text::kTimedOut;
    case Outcome::Skipped: return outcome_text::kSkipped;
    case Outcome::Failed: return outcome_text::kFailed;
  }
  // Reached only for values outside the enum.
  return outcome_text::kDone;
}

const char* endText(ChildEnd e) {
  switch (e) {
    case ChildEnd::Exited: return end_text::kExited;
    case ChildEnd::Signaled: return end_text::kSignaled;
    case ChildEnd::TimedOut: return end_text::kTimedOut;
    case ChildEnd::NotStarted: return end_text::kNotStarted;
  }
  return end_text::kNotStarted;
}

Json childJson(const ChildRecord& c) {
  Json j;
  j[key::kArgv] = c.argv;
  j[key::kEnd] = endText(c.result.end);
  // Both keys are always present, with null when they do not apply: an exit code only for Exited,
  // a signal for Signaled and TimedOut.
  j[key::kExitCode] = c.result.end == ChildEnd::Exited ? Json(c.result.exitCode) : Json(nullptr);
  bool bySignal = c.result.end == ChildEnd::Signaled || c.result.end == ChildEnd::TimedOut;
  j[key::kSignal] = bySignal ? Json(c.result.signal) : Json(nullptr);
  j[key::kDuration] = rounded(c.result.seconds);
  // Only a child that never started gets a reason.
  if (c.result.end == ChildEnd::NotStarted) j[key::kError] = notStartedReason(c.result);
  // Only captured output is counted; stop and start write to the terminal.
  if (c.result.captured) {
    j[key::kOutputBytes] = c.result.outputBytes;
    j[key::kOutputCutBytes] = c.result.outputCut;
  }
  return j;
}

Json stepJson(const StepRecord& s) {
  Json j;
  j[key::kNumber] = s.number;
  j[key::kName] = s.name;
  j[key::kReport] = s.report;
  j[key::kStarted] = utcText(s.started);
  j[key::kDuration] = rounded(s.seconds);
  j[key::kOutcome] = outcomeText(s.outcome);
  if (s.outcome == Outcome::TimedOut) j[key::kTimedOutCommand] = s.timedOutCommand;
  if (s.outcome == Outcome::Failed) j[key::kError] = s.error;
  j[key::kChildren] = Json::array();
  for (const auto& c : s.children) j[key::kChildren].push_back(childJson(c));
  return j;
}

Json fileSystemJson(const FileSystemRecord& f) {
  Json j;
  j[key::kPath] = f.path;
  if (!f.error.empty()) {
    j[key::kError] = f.error;
    return j;
  }
  j[key::kTotalBytes] = f.total;
  j[key::kFreeBytes] = f.free;
  j[key::kAvailableBytes] = f.available;
  return j;
}

// Packing and clean-up come after the steps and belong to none.
StepRecord* currentStep() { return inStep && !theRun.steps.empty() ? &theRun.steps.back() : nullptr; }

}  // namespace

std::string manifestJson(const RunRecord& run) {
  Json j;
  j[key::kVersion] = kManifestVersion;
  j[key::kProgram] = "sitediag";
  j[key::kProgramVersion] = run.version;
  j[key::kHost] = run.host;
  j[key::kKernel] = run.kernel;
  j[key::kPasswordGiven] = run.passwordGiven;
  j[key::kRunAsRoot] = run.asRoot;
  // Both daemon keys are written together when either one has text, and both are left out
  // otherwise.
  if (!run.daemonBefore.empty() || !run.daemonAfter.empty()) {
    j[key::kDaemonBefore] = run.daemonBefore;
    j[key::kDaemonAfter] = run.daemonAfter;
  }
  j[key::kStarted] = utcText(run.started);
  j[key::kDuration] = rounded(run.seconds);
  j[key::kFileSystems] = Json::array();
  for (const auto& f : run.fileSystems) j[key::kFileSystems].push_back(fileSystemJson(f));
  j[key::kSteps] = Json::array();
  for (const auto& s : run.steps) j[key::kSteps].push_back(stepJson(s));
  // Bytes that are not UTF-8 (a host name, a path) become U+FFFD rather than
  // failing the whole manifest.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void beginRun(bool passwordGiven) {
  // Clears everything a previous run left, steps and file systems included.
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
  // The step stays last until endStep, which finds it through currentStep.
  theRun.steps.push_back(std::move(s));
  inStep = true;
  stepStart = monotonicSeconds();
}

void endStep(StepResult&& result) {
  if (StepRecord* s = currentStep()) {
    s->seconds = monotonicSeconds() - stepStart;
    s->outcome = result.outcome;
    s->timedOutCommand = std::move(result.timedOutCommand);
    s->error = std::move(result.error);
    s->children = std::move(result.children);
  }
  // File systems and daemon states are taken even when no step is open.
  for (auto& f : result.fileSystems) theRun.fileSystems.push_back(std::move(f));
  // Only a non-empty before state replaces the stored pair; the after state moves with it, even
  // when empty.
  if (!result.daemonBefore.empty()) {
    theRun.daemonBefore = std::move(result.daemonBefore);
    theRun.daemonAfter = std::move(result.daemonAfter);
  }
  inStep = false;
}

const RunRecord& currentRun() { return theRun; }

int writeManifest() {
  // Measured before the manifest is written, so the time spent writing it is not counted.
  theRun.seconds = monotonicSeconds() - runStart;
  std::string text = manifestJson(theRun);
  Fd fd(createFresh(reportPath(report_name::kManifest)));
  if (!fd) return -1;
  if (int e = writeAll(fd.get(), text.data(), text.size()); e != 0) {
    // writeAll returns its error number; putting it into errno keeps the -1-with-errno contract.
    errno = e;
    return -1;
  }
  // reset must also give 0, so a failure it reports makes the result -1.
  return fd.reset() == 0 ? 0 : -1;
}

}  // namespace sitediag

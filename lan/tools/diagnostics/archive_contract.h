// What sitediag writes and sitediag-summary reads: the archive's names, the
// report separators, and the manifest's keys and values. Both sides take
// them from here, so a name changed on one side is changed on the other.
#pragma once

#include <cstddef>

namespace sitediag {

// The archive and the one directory inside it.
inline constexpr const char* kArchivePath = "/tmp/OrvantideDiag.tgz";
inline constexpr const char* kCollectionDirName = "OrvantideDiagnostic";
inline constexpr const char* kCollectionDir = "/tmp/OrvantideDiagnostic/";

// The reports, one file each inside the collection directory.
namespace report_name {
inline constexpr const char* kDaemon = "daemon.txt";
inline constexpr const char* kWebpage = "webpage.txt";
inline constexpr const char* kDiskSpace = "diskspace.txt";
inline constexpr const char* kPidList = "pidlist.txt";
inline constexpr const char* kProcList = "proclist.txt";
inline constexpr const char* kNetwork = "network.txt";
inline constexpr const char* kDaemonControl = "daemonControl.txt";
inline constexpr const char* kSystemctl = "systemctl.log";
inline constexpr const char* kJournal = "journalctl.log";
inline constexpr const char* kSyslog = "syslog.txt";
inline constexpr const char* kManifest = "manifest.json";
// Copies of the daemon's files, under their own names.
inline constexpr const char* kConf = "RelayHarbourd.conf";
inline constexpr const char* kNoConf = "RelayHarbourd.noconf";
inline constexpr const char* kErrorLog = "error_log";
inline constexpr const char* kWwwErrorLog = "www-error.log";
inline constexpr const char* kControlLog = "control.log";  // orvaControl's log, among the copied logs
}  // namespace report_name

// Every report the collector writes begins with the header: the time it was
// begun, in ctime form ("Thu Dec 14 10:26:00 2023"), or kUnknownTime when the
// clock could not be read, then a blank line. The copies of files (the
// configuration, the logs) and manifest.json have none.
inline constexpr size_t kReportHeaderLines = 2;
inline constexpr const char* kUnknownTime = "?";

// Between the sections of a report; daemonControl.txt's parts end with the
// short one (the separator without its leading blank line).
inline constexpr const char* kSeparator = "\n---------------------\n\n";
inline constexpr const char* kShortSeparator = kSeparator + 1;

// The last line of a copy cut to its size limit: the lead, the number of
// bytes left out of the file's start, the rest. What is above it is the end
// of the file, from the start of a line where one was near the cut.
inline constexpr const char* kCopyCutLead = "[sitediag: the first ";
inline constexpr const char* kCopyCutRest = " bytes of this file were cut; its end is above]\n";
// The whole text of a configuration copy over that limit: the proxy password
// is masked only in a whole text, which a copy does not hold past the limit.
// Its manifest entry counts every byte of the file as cut.
inline constexpr const char* kCopyWithheld =
    "[sitediag: configuration text withheld: larger than a copy keeps, and the proxy password is masked "
    "only in a whole text]\n";

// manifest.json: its schema version and keys.
inline constexpr int kManifestVersion = 1;
namespace manifest_key {
inline constexpr const char* kVersion = "manifest_version";
inline constexpr const char* kProgram = "program";
inline constexpr const char* kProgramVersion = "version";
inline constexpr const char* kHost = "host";
inline constexpr const char* kKernel = "kernel";
inline constexpr const char* kPasswordGiven = "password_given";
inline constexpr const char* kRunAsRoot = "run_as_root";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kDuration = "duration_s";
inline constexpr const char* kFileSystems = "filesystems";
inline constexpr const char* kSteps = "steps";
// What `systemctl is-active orvadaemon` said before the collector's stop and
// after its start; present only when the run stopped the daemon. The word as
// systemctl printed it, or "unknown" when it printed nothing or could not run.
inline constexpr const char* kDaemonBefore = "daemon_before";
inline constexpr const char* kDaemonAfter = "daemon_after";
// A step.
inline constexpr const char* kNumber = "number";
inline constexpr const char* kName = "name";
inline constexpr const char* kReport = "report";
inline constexpr const char* kOutcome = "outcome";
inline constexpr const char* kTimedOutCommand = "timed_out_command";
inline constexpr const char* kError = "error";  // a step, a child or a file system
inline constexpr const char* kChildren = "children";
// A child.
inline constexpr const char* kArgv = "argv";
inline constexpr const char* kEnd = "end";
inline constexpr const char* kExitCode = "exit_code";
inline constexpr const char* kSignal = "signal";
inline constexpr const char* kOutputBytes = "output_bytes";
inline constexpr const char* kOutputCutBytes = "output_cut_bytes";
// The copies of a step that were cut to their size limit (only those).
inline constexpr const char* kCutFiles = "cut_files";
inline constexpr const char* kFile = "file";  // the name inside the archive
inline constexpr const char* kCutBytes = "cut_bytes";
// A file system.
inline constexpr const char* kPath = "path";
inline constexpr const char* kTotalBytes = "total_bytes";
inline constexpr const char* kFreeBytes = "free_bytes";
inline constexpr const char* kAvailableBytes = "available_bytes";
}  // namespace manifest_key

// The values of a step's "outcome".
namespace outcome_text {
inline constexpr const char* kDone = "done";
inline constexpr const char* kReportNotCreated = "report_not_created";
inline constexpr const char* kTimedOut = "timed_out";
inline constexpr const char* kSkipped = "skipped";
inline constexpr const char* kFailed = "failed";
}  // namespace outcome_text

// The values of a child's "end".
namespace end_text {
inline constexpr const char* kExited = "exited";
inline constexpr const char* kSignaled = "signaled";
inline constexpr const char* kTimedOut = "timed_out";
inline constexpr const char* kNotStarted = "not_started";
}  // namespace end_text

}  // namespace sitediag

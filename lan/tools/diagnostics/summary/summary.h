// The verdict on one support archive: the facts gathered from its reports as
// they stream past, in bounded memory, and the problems they show.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/daemon_contract.h"
#include "lan/tools/diagnostics/report_parse.h"
#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/manifest_reader.h"

namespace sitediag {

inline constexpr double kFullUsedPercent = 90.0;  // disk-low at or above, as df's Use%
inline constexpr int64_t kSkewSeconds = 60;        // clock-skew beyond this
inline constexpr size_t kLastErrorLines = 5;     // kept per source
inline constexpr size_t kKeptListeners = 16;     // listeners on the control port shown
inline constexpr size_t kKeptErrorSources = 16;  // logs with error lines kept; the rest only counted
inline constexpr size_t kKeptNames = 64;         // report names, cut reports, duplicates kept
inline constexpr size_t kKeptFileSystems = 64;   // diskspace.txt's lines kept (the collector measures a handful)
inline constexpr size_t kKeptProcesses = 16;     // daemon processes kept for display; all are counted
inline constexpr size_t kKeptPids = 4096;        // pids remembered to count a process once
inline constexpr size_t kKeptProbes = 16;        // connection tests kept (the collector makes two)
inline constexpr size_t kKeptCutFiles = 16;      // the manifest's cut copies kept
inline constexpr size_t kKeptChildren = 16;      // the manifest's children that ended badly, kept
inline constexpr size_t kWholeReportBytes = 1 << 20;  // reports read whole (status, conf, daemonControl)
inline constexpr size_t kManifestBytes = 256 << 10;   // a real manifest is about 10 KiB

// A line of the archive that a fact or a finding rests on.
struct Evidence {
  std::string report;  // member name inside OrvantideDiagnostic/
  uint64_t line = 0;   // 1-based; 0 when the report as a whole is meant
  std::string text;    // the line as read (cut to a screen width)
};

struct Listener {
  std::string proto, local, owner;
  long pid = -1;
  std::string program;
  uint64_t line = 0;  // in network.txt
};

struct ErrorSource {
  std::string name;  // the report or copied log
  uint64_t count = 0;
  std::deque<std::string> last;
};

struct FileSystem {
  std::string path;
  bool ok = false;
  bool haveSize = false;  // from the manifest; else free bytes only (diskspace.txt)
  uint64_t total = 0, used = 0, available = 0;
  double usedPercent = 0;  // as df's Use%: used / (used + available), rounded up
  bool low = false;
  uint64_t line = 0;  // in diskspace.txt
};

enum class Severity { kCritical, kWarning, kNotice };

// One rule that held: what it says, the lines it rests on, what to do, and
// the findings of other rules that its cause explains (those are not shown
// as findings of their own).
struct Finding {
  std::string id;
  Severity severity = Severity::kNotice;
  std::string title;
  std::vector<Evidence> evidence;
  std::string remedy;
  std::vector<std::string> explains;
};

// A child of the collector that ended badly, from the manifest.
struct ChildTrouble {
  int step = 0;
  std::string command;  // argv[0]'s base name
  std::string end;      // exited, signaled, timed_out, not_started
  long exitCode = -1;
  std::string error;
  uint64_t outputCutBytes = 0;
};

struct Summary {
  std::string source;
  ReadResult read;
  std::vector<std::string> reports;  // known reports seen, in archive order (the first kKeptNames)
  std::set<ReportKind> kinds;        // every kind of report read, whatever the cap on names

  // Collection
  std::string collectedText;  // host's local time, ctime form
  std::optional<HostLine> host;

  // Daemon. A fact the archive does not prove is unset, with the reason.
  std::optional<UnitStatus> unit;    // systemctl.log
  bool unitCut = false;              // systemctl stopped at its time limit
  // Facts have a moment: processes and sockets are read before the
  // collector's restart (steps 5-7), systemctl.log and the queries after it.
  // No rule combines facts of different moments.
  std::optional<bool> running;       // at the end of the collection
  std::string runningWhy;            // what proves it, or why it is unknown
  bool restarted = false;            // the collector stopped and started the daemon
  std::optional<bool> runningAtSockets;  // when the sockets were read (before any restart)
  std::string runningAtSocketsWhy;
  std::optional<bool> pidFile;       // pidlist.txt lists RelayHarbourd.pid
  std::vector<ProcLine> daemonProcesses;  // the first 16, each pid once
  uint64_t daemonProcessCount = 0;
  bool controlReportPresent = false;  // daemonControl.txt present: control holds its parts
  DaemonControl control;
  std::optional<std::string> version, daemonTime;
  std::optional<int64_t> skewSeconds;  // daemon's clock minus the host's, at the middle of the query window
  int64_t skewWindow = 0;              // the true skew lies within skewSeconds ± half of it, rounded up
  std::optional<Evidence> startFailure;   // the journal's reason why the daemon did not start
  std::optional<Evidence> tlsFailure;     // a query failed on the certificate or the TLS version
  std::optional<Evidence> passwordRefused;
  struct ControlError {
    int32_t code = 0;
    Evidence where;
  };
  std::optional<ControlError> controlError;  // the latest error record of control.log with a result code
  std::optional<Evidence> controlLogFault;   // the latest rotation or copy error record of control.log

  // Network
  bool network = false;
  uint64_t sockets = 0;
  std::vector<Listener> listeners;
  uint64_t moreListeners = 0;
  std::vector<ProbeLine> probes;

  std::vector<FileSystem> fileSystems;
  std::vector<ErrorSource> errors;
  uint64_t moreErrorSources = 0;  // logs with error lines beyond kKeptErrorSources
  std::optional<Manifest> manifest;
  std::string manifestError;
  std::optional<ProxySettings> proxy;
  bool noConf = false;
  bool proxyCopies = false;  // more than one copy of the configuration was read
  std::vector<std::string> cutReports;  // reports with lines or text cut at a limit
  std::vector<std::string> duplicates;  // report names met more than once
  std::vector<ChildTrouble> children;   // from the manifest
  std::vector<ManifestCutFile> cutFiles;  // copies the collector cut to its size limit (the first 16)
  uint64_t moreReports = 0;             // names beyond kKeptNames

  std::vector<Finding> findings;  // ranked; filled by applyRules
};

// "1.5 GiB", "512 B".
std::string humanBytes(uint64_t bytes);

// Receives the reports from the reader and fills a Summary.
class SummaryBuilder : public ReportSink {
 public:
  explicit SummaryBuilder(const ReadLimits& limits) : limits_(limits) {}
  void begin(ReportKind kind, const std::string& name) override;
  void data(const char* p, size_t n) override;
  void end() override;
  // Completes the facts and applies the rules.
  Summary finish(const std::string& source, const ReadResult& read);

 private:
  // How one kind of report is read: whole (up to wholeBytes) or line by
  // line, whether it begins with the report header and then the host line,
  // and its reader.
  struct KindRow {
    ReportKind kind;
    size_t wholeBytes;  // 0: line by line
    bool header;
    bool hostLine;
    void (SummaryBuilder::*line)(std::string_view l);
    void (SummaryBuilder::*whole)();  // reads whole_
  };
  static const KindRow& rowOf(ReportKind kind);

  void line(std::string_view l);
  bool headerLine(std::string_view l);
  void noteHeader(std::string_view text, int64_t secs);
  void noteError(std::string_view l, bool isError);
  void finishRow();  // a socket row is complete: note it if it listens on the control port
  void startFailureLine(std::string_view l, bool isError);
  // The readers of the table.
  void diskSpaceLine(std::string_view l);
  void pidListLine(std::string_view l);
  void procListLine(std::string_view l);
  void networkLine(std::string_view l);
  void journalLine(std::string_view l);
  void daemonLogLine(std::string_view l);
  void errorLogLine(std::string_view l);
  void systemctlReport();
  void daemonControlReport();
  void confReport();
  void manifestReport();

  const ReadLimits& limits_;
  Summary s_;
  ReportKind kind_ = ReportKind::kNone;
  const KindRow* row_ = &rowOf(ReportKind::kNone);
  std::string name_;
  std::string line_;
  bool lineCut_ = false, memberCut_ = false;
  uint64_t lineNo_ = 0;
  uint64_t bodyLines_ = 0;  // lines after the header
  size_t headerLeft_ = 0;   // header lines still expected
  std::string whole_;
  std::string section_;
  std::optional<SocketLine> pending_;
  std::map<std::string, size_t> errorIndex_;
  std::map<ReportKind, int64_t> headers_;
  std::vector<long> seenPids_;
  std::set<uint64_t> seenNames_;  // hashes of every report name met, for duplicates past the kept names
  std::vector<DiskLine> disk_;
  std::vector<uint64_t> diskLines_;
  uint64_t pendingLine_ = 0;
  bool controlRead_ = false;
  Evidence lastDaemonError_;
};

}  // namespace sitediag

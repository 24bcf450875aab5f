// The verdict on one support archive: the facts gathered from its reports as
// they stream past, in bounded memory, and the problems they show.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lan/tools/diagnostics/report_parse.h"
#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/manifest.h"

namespace sitediag {

inline constexpr int kControlPort = 16699;
inline constexpr double kLowFreePercent = 10.0;
inline constexpr size_t kLastErrorLines = 5;     // kept per source
inline constexpr size_t kKeptListeners = 16;     // listeners on the control port shown
inline constexpr size_t kWholeReportBytes = 1 << 20;  // reports read whole (status, conf, manifest)

struct Listener {
  std::string proto, local, owner;
  long pid = -1;
  std::string program;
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
  double freePercent = 0;
  bool low = false;
};

struct Summary {
  std::string source;
  ReadResult read;
  std::vector<std::string> reports;  // known reports seen, in archive order

  // Collection
  std::string collectedText;  // host's local time, ctime form
  std::optional<HostLine> host;

  // Daemon
  std::optional<UnitStatus> unit;    // systemctl.log
  std::optional<bool> pidFile;       // pidlist.txt lists RelayHarbourd.pid
  std::vector<ProcLine> daemonProcesses;  // the first 16
  uint64_t daemonProcessCount = 0;
  bool daemonControl = false;        // daemonControl.txt present
  DaemonControl control;
  std::optional<std::string> version, daemonTime;
  std::optional<int64_t> skewSeconds;

  // Network
  bool network = false;
  uint64_t sockets = 0;
  std::vector<Listener> listeners;
  uint64_t moreListeners = 0;
  std::vector<ProbeLine> probes;

  std::vector<FileSystem> fileSystems;
  std::vector<ErrorSource> errors;
  std::optional<Manifest> manifest;
  std::string manifestError;
  std::optional<ProxySettings> proxy;
  bool noConf = false;
  std::vector<std::string> cutReports;  // reports with lines or text cut at a limit

  // Each problem with the part of the verdict it belongs to: read, daemon,
  // port, probes, disk, errors, steps, proxy.
  struct Problem {
    std::string part, text;
  };
  std::vector<Problem> problems;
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
  // Completes the facts and lists the problems, in reading order.
  Summary finish(const std::string& source, const ReadResult& read);

 private:
  void line(std::string_view l);
  void wholeReport();
  void noteError(std::string_view l);
  void header(std::string_view l);
  void finishRow();  // a socket row is complete: note it if it listens on the control port

  const ReadLimits& limits_;
  Summary s_;
  ReportKind kind_ = ReportKind::kNone;
  std::string name_;
  std::string line_;
  bool lineCut_ = false, memberCut_ = false;
  uint64_t lineNo_ = 0;
  std::string whole_;
  std::string section_;
  std::optional<SocketLine> pending_;
  std::map<std::string, size_t> errorIndex_;
  std::map<ReportKind, int64_t> headers_;
  std::vector<DiskLine> disk_;
};

}  // namespace sitediag

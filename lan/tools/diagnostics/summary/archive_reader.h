// Reads a support archive (gzip-compressed tar) as a stream, or an unpacked
// collection directory, and hands the bytes of the known reports to a sink.
// Nothing is written to disk and no member name is used as a path: a name
// only selects one of the known report kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sitediag {

// Bounds on what one archive may cost; reading stops at the first one crossed.
struct ReadLimits {
  uint64_t maxMembers = 10000;             // entries of any name
  uint64_t maxMemberBytes = 256ull << 20;  // one entry, as its header states
  uint64_t maxTotalBytes = 512ull << 20;   // all entries together, read or skipped
  size_t maxLineBytes = 64 << 10;          // longer lines are cut
};

enum class ReportKind {
  kNone,
  kDaemon,          // daemon.txt
  kWebpage,         // webpage.txt
  kDiskSpace,       // diskspace.txt
  kPidList,         // pidlist.txt
  kProcList,        // proclist.txt
  kNetwork,         // network.txt
  kDaemonControl,   // daemonControl.txt
  kSystemctl,       // systemctl.log
  kJournal,         // journalctl.log
  kSyslog,          // syslog.txt
  kManifest,        // manifest.json
  kConf,            // RelayHarbourd.conf
  kNoConf,          // RelayHarbourd.noconf
  kDaemonLog,       // a copied log: a name whose first "log" ends it
  kErrorLog,        // error_log, www-error.log
};

// The kind of a member name: "OrvantideDiagnostic/<known name>" (an optional
// leading "./" allowed), anything else kNone.
ReportKind classifyMember(std::string_view name, std::string& base);

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void begin(ReportKind kind, const std::string& name) = 0;
  virtual void data(const char* p, size_t n) = 0;
  virtual void end() = 0;
};

struct ReadResult {
  enum Status { kComplete, kStopped, kUnreadable } status = kComplete;
  std::string stopped;  // where and why reading stopped
  uint64_t members = 0, bytes = 0;
};

// regularOnly: a path that is not a regular file (a FIFO, a device, a link
// to one) is refused without being opened, so it cannot block.
ReadResult readArchiveFile(const char* path, const ReadLimits& limits, ReportSink& sink, bool regularOnly = false);
ReadResult readArchiveMemory(const void* data, size_t size, const ReadLimits& limits, ReportSink& sink);
// An unpacked collection directory: only the known names inside it are
// opened, without following links, and only regular files are read.
ReadResult readDirectory(const char* path, const ReadLimits& limits, ReportSink& sink);

}  // namespace sitediag

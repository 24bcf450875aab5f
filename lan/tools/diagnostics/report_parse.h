// Readers of the report formats that sitediag writes: the inverse of the
// writers beside them, pure functions over text, used by sitediag-summary.
// Every reader accepts any bytes; what does not match the format is refused
// (false), never guessed at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sitediag {

// A time in the ctime form ("Thu Dec 14 10:26:00 2023"), as seconds counted
// as if the fields were UTC: good for differences between times of one host.
bool parseCtime(std::string_view text, int64_t& secs);

// The report header: the first line in ctime form followed by a blank line.
bool parseReportHeader(std::string_view report, int64_t& secs, std::string& text);
// The header's first line, for a report read line by line: a time (known,
// with secs) or the writer's mark of a clock it could not read.
bool parseHeaderTimeLine(std::string_view line, bool& known, int64_t& secs);

// The host line: system name, node name, release, version (may hold blanks), machine.
struct HostLine {
  std::string system, node, release, version, machine;
};
bool parseHostLine(std::string_view line, HostLine& out);

// A line of diskspace.txt ("/var:\t123 bytes") or its stat error line.
struct DiskLine {
  std::string path;
  bool ok = false;
  uint64_t available = 0;
};
bool parseDiskLine(std::string_view line, DiskLine& out);

// A row of the network report's socket table. A row whose owner column was
// pushed to a later line (an error line landed in it) has ownerPending set.
struct SocketLine {
  std::string proto, local, foreign, state;
  std::string owner;  // "812/cupsd", "-" or "--"
  bool ownerPending = false;
};
bool parseSocketLine(std::string_view line, SocketLine& out);
// An owner column on a line of its own: "812/cupsd" or "-".
bool parseOwnerLine(std::string_view line, std::string& owner);
// The port of an address column ("127.0.0.1:631" gives "631", ":::*" gives "*").
std::string_view portOf(std::string_view address);
// The process id and name of an owner column; pid -1 when there is none.
void splitOwner(std::string_view owner, long& pid, std::string& program);

// A line of the connection tests: port, target as configured, success.
struct ProbeLine {
  int port = 0;
  std::string target;
  bool ok = false;
};
bool parseProbeLine(std::string_view line, ProbeLine& out);

// A line of proclist.txt: "UID: root\tPID: 77\tCMD: /usr/sbin/RelayHarbourd".
struct ProcLine {
  std::string user;  // empty when the status file could not be read
  long pid = -1;
  std::string command;
};
bool parseProcLine(std::string_view line, ProcLine& out);

// The file name at the end of a long-listing line (pidlist.txt, daemon.txt).
bool parseLongListName(std::string_view line, std::string& name);

// daemonControl.txt: the parts between its separators.
struct DaemonControl {
  bool noClient = false;     // "cannot stat ..." before anything was run
  bool noSystemctl = false;
  bool restarted = false;    // the stop and start were run
  bool queried = false;      // the version and time queries were run
  std::string stopStatus, startStatus, version, time;
};
void parseDaemonControl(std::string_view report, DaemonControl& out);

// What systemctl status says: the "Active:" value and the main pid.
struct UnitStatus {
  bool found = false;
  std::string active;  // "active (running) since ...", "inactive (dead)", ...
  long mainPid = -1;
};
void parseUnitStatus(std::string_view text, UnitStatus& out);
bool unitRunning(const UnitStatus& s);

// An answer of the version query counts when it carries a version number
// (digits and dots); failures print a result message without one.
bool versionAnswered(std::string_view text, std::string& version);
// An answer of the time query counts when it is one time in ctime form.
bool timeAnswered(std::string_view text, int64_t& secs, std::string& shown);

// Log lines (the journal, the system log, copied logs). An error by its
// level: our log's loglevel, a level tag, or the word the message begins
// with; never a word further on in the text. Checked on every line of logs
// that may be hundreds of megabytes: no copy, no allocation.
bool errorLevelLine(std::string_view line);
// The message of a syslog or journal line: what follows "prog[pid]: " or the
// first ": " (a time stamp has no blank after its colons).
std::string_view messageOf(std::string_view line);
// The journal's own lines, no record of the unit: "-- Logs begin ...", the
// command line the collector wrote ("# journalctl ..."), and journalctl -x's
// explanations (catalogue text, indented, led by "░░").
bool journalNoteLine(std::string_view line);
// The result code in a record of orvaControl's log ("main.cc:148 -
// -5033:Daemon invalid password"): a negative number of four digits that the
// result table knows.
bool parseControlLogCode(std::string_view record, int32_t& code);

// The proxy settings of the daemon's configuration file as copied.
struct ProxySettings {
  bool found = false;  // any proxy element present
  std::string ip, port, user;
  enum Pass { kAbsent, kPlaceholder, kMasked, kClear } pass = kAbsent;
};
ProxySettings parseProxySettings(std::string_view conf);

}  // namespace sitediag

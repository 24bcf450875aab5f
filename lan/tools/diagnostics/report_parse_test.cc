// The readers against the writers: each case formats with sitediag's own
// functions and reads the text back, so a change of a format fails here.
#include "lan/tools/diagnostics/report_parse.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/proxy_pass_mask.h"
#include "lan/tools/diagnostics/long_list.h"
#include "lan/tools/diagnostics/network.h"
#include "lan/tools/diagnostics/report.h"
#include "lan/tools/diagnostics/table_rows.h"

namespace sitediag {
namespace {

// Runs a writer into memory and returns its text.
template <class F>
std::string written(F&& write) {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream grows buf as the writer prints; buf and len hold the final text only once the
  // stream is flushed or closed, so the copy is made after fclose, and the buffer is then the
  // caller's to free.
  FILE* f = open_memstream(&buf, &len);
  write(f);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(ReportParse, HeaderAndHostLineRoundTrip) {
  // The time is read before the writer runs, so the header's time can trail it by the length of
  // the run; the check below allows two seconds either way.
  time_t before = time(nullptr);
  std::string text = written([](FILE* f) {
    writeHeader(f);
    writeHostLine(f);
  });
  int64_t secs = 0;
  std::string shown;
  ASSERT_TRUE(parseReportHeader(text, secs, shown)) << text;
  struct tm lt;
  localtime_r(&before, &lt);
  // parseCtime counts the local fields as if they were UTC, so the expected value is the epoch
  // time plus the zone's offset from UTC, which tm_gmtoff holds.
  int64_t local = static_cast<int64_t>(before) + lt.tm_gmtoff;
  EXPECT_LE(std::llabs(secs - local), 2);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // The host line follows the header's blank line: skip past the first "\n\n" and cut up to the
  // next newline, leaving the newline out.
  size_t b = text.find("\n\n") + 2;
  HostLine h;
  ASSERT_TRUE(parseHostLine(text.substr(b, text.find('\n', b) - b), h));
  EXPECT_EQ(h.system, u.sysname);
  EXPECT_EQ(h.node, u.nodename);
  EXPECT_EQ(h.release, u.release);
  EXPECT_EQ(h.version, u.version);
  EXPECT_EQ(h.machine, u.machine);
  // The writer's error text in place of a host line is refused, not read as fields.
  EXPECT_FALSE(parseHostLine("uname error, continuing...", h));
}

// A report read line by line: the header's time line, then its blank line.
TEST(ReportParse, HeaderLineByLine) {
  std::string text = written([](FILE* f) { writeHeader(f); });
  size_t nl = text.find('\n');
  // The header is one line followed by an empty one, so everything from the first newline on is
  // exactly two newline characters.
  ASSERT_EQ(text.substr(nl), "\n\n");
  int64_t whole = 0, secs = 0;
  std::string shown;
  ASSERT_TRUE(parseReportHeader(text, whole, shown));
  bool known = false;
  // The time line alone, without its newline, must give the same seconds as the whole header.
  EXPECT_TRUE(parseHeaderTimeLine(text.substr(0, nl), known, secs));
  EXPECT_TRUE(known);
  EXPECT_EQ(secs, whole);
  // The writer's mark of a clock it could not read is a header without a time.
  EXPECT_TRUE(parseHeaderTimeLine(kUnknownTime, known, secs));
  EXPECT_FALSE(known);
  // Refused: empty text, a host line, other text, and a ctime form that lacks its year.
  for (const char* other : {"", "Linux orvahost 6.1.0 #1 SMP x86_64", "??", "Thu Dec 14 10:26:00"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parseHeaderTimeLine(other, known, secs));
  }
}

TEST(ReportParse, Ctime) {
  struct Case {
    const char* in;
    bool ok;
    int64_t secs;
  };
  // The epoch gives 0, and a trailing newline is accepted; a wrong day name, missing seconds, day
  // 32 and hour 25 are all refused.
  const Case cases[] = {{"Thu Jan  1 00:00:00 1970", true, 0},
                        {"Thu Dec 14 10:26:00 2023", true, 1702549560},
                        {"Thu Dec 14 10:26:00 2023\n", true, 1702549560},
                        {"Xyz Dec 14 10:26:00 2023", false, 0},
                        {"Thu Dec 14 10:26 2023", false, 0},
                        {"Thu Dec 32 10:26:00 2023", false, 0},
                        {"Thu Dec 14 25:26:00 2023", false, 0},
                        {"", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // s starts at -1 so a reader that returns true without setting it fails the comparison.
    int64_t s = -1;
    EXPECT_EQ(parseCtime(c.in, s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.secs);
    }
  }
}

TEST(ReportParse, DiskLines) {
  DiskLine d;
  // The available count is the number between the tab and " bytes"; the trailing newline is
  // accepted.
  ASSERT_TRUE(parseDiskLine("/var:\t123456 bytes\n", d));
  EXPECT_EQ(d.path, "/var");
  EXPECT_EQ(d.available, 123456u);
  // A stat error line still yields its path, with ok false, so the summary can name the directory
  // that failed.
  ASSERT_TRUE(parseDiskLine("error stat-ing /boot, continuing...\n", d));
  EXPECT_EQ(d.path, "/boot");
  EXPECT_FALSE(d.ok);
  // Refused: the section heading, a count that is not a number, empty text, and a count past
  // uint64_t's range.
  for (const char* bad : {"Free space available for selected directories:", "/var:\tmany bytes", "",
                          "/var:\t99999999999999999999999 bytes"})
    EXPECT_FALSE(parseDiskLine(bad, d)) << bad;
}

TEST(ReportParse, SocketRowsRoundTrip) {
  struct Case {
    const char* kernel;
    const char* label;
    bool ipv6;
    const char* owner;
    const char* local;
    const char* state;
  };
  // Each case is a kernel socket-table row with its label; formatSocketRow turns it into the
  // report's columns and the owner is appended as the writer does. The second owner has a blank in
  // the program name, and the last case expects an empty state column.
  const Case cases[] = {
      {"0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1234", "tcp\t", false,
       "812/cupsd", "127.0.0.1:631", "LISTEN"},
      {"0: 00000000:413B 00000000:0000 0A 0:0 0:0 0 0 0 99", "tcp\t", false, "77/Relay Harbour", "0.0.0.0:16699",
       "LISTEN"},
      {"1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 5",
       "tcp6\t", true, "-", ":::22", "LISTEN"},
      {"2: 0100007F:14E9 00000000:0000 07 0:0 0:0 0 0 0 6", "udp\t", false, "9/x", "127.0.0.1:5353", "CLOSE"},
      {"3: 0100007F:14E9 0100007F:0277 0F 0:0 0:0 0 0 0 6", "tcp\t", false, "9/x", "127.0.0.1:5353", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    SocketRow row;
    ASSERT_TRUE(formatSocketRow(c.kernel, c.label, c.ipv6, row));
    SocketLine got;
    // The row text ends before the owner column, so appending an owner and a newline rebuilds a
    // complete report line.
    ASSERT_TRUE(parseSocketLine(row.text + c.owner + "\n", got)) << row.text;
    EXPECT_EQ(got.local, c.local);
    EXPECT_EQ(got.state, c.state);
    EXPECT_EQ(got.owner, c.owner);
    EXPECT_FALSE(got.ownerPending);
    // An error line that lands in the row pushes the owner to a later line.
    ASSERT_TRUE(parseSocketLine(row.text + "can't open directory /proc/5/fd, continuing...\n", got));
    EXPECT_TRUE(got.ownerPending);
  }
  SocketLine got;
  // A program name with a blank must stay whole in the owner column and in splitOwner's result.
  ASSERT_TRUE(parseSocketLine("tcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t77/Relay Harbour\n", got));
  EXPECT_EQ(portOf(got.local), "16699");
  long pid;
  std::string prog;
  splitOwner(got.owner, pid, prog);
  EXPECT_EQ(pid, 77);
  EXPECT_EQ(prog, "Relay Harbour");
  // The "-" owner has no process: splitOwner gives pid -1.
  splitOwner("-", pid, prog);
  EXPECT_EQ(pid, -1);
  std::string owner;
  EXPECT_TRUE(parseOwnerLine("812/cupsd\n", owner));
  // An error line is refused as an owner line, so it cannot complete a pending row.
  EXPECT_FALSE(parseOwnerLine("can't open directory /proc/1/fd, continuing...", owner));
  // Refused: the table heading, the netstat label, a bare protocol, and an error line with the
  // start of a row glued behind it.
  for (const char* bad : {"Proto\tLocal Address\t\tForeign Address\t\tState\t\tPID/Program name",
                          "netstat:", "tcp", "file open error for /proc/net/tcp6, continuing...udp\tx"})
    EXPECT_FALSE(parseSocketLine(bad, got)) << bad;
}

TEST(ReportParse, ProbeLinesRoundTrip) {
  // All four pairs of success and target are written by writeProbeLine and read back unchanged.
  for (bool ok : {true, false})
    for (const char* target : {"127.0.0.1", "support.example"}) {
      std::string text = written([&](FILE* f) { writeProbeLine(f, 443, target, ok); });
      ProbeLine p;
      ASSERT_TRUE(parseProbeLine(text, p)) << text;
      EXPECT_EQ(p.port, 443);
      EXPECT_EQ(p.target, target);
      EXPECT_EQ(p.ok, ok);
    }
  ProbeLine p;
  // A port beyond 65535 and the section heading are refused.
  EXPECT_FALSE(parseProbeLine("connection to port 99999 of x success", p));
  EXPECT_FALSE(parseProbeLine("connection tests:", p));
}

TEST(ReportParse, LongListNameRoundTrip) {
  // Zero-initialised so that only the mode, size and time reach formatLongList.
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 123456789;
  st.st_mtime = 1700000000;
  // The second name holds a blank, so the name must be everything after the listing's fields, not
  // its last word.
  for (const char* name : {"RelayHarbourd.pid", "a b.pid"}) {
    std::string name_got;
    ASSERT_TRUE(parseLongListName(formatLongList(&st, "root", "root") + name + "\n", name_got));
    EXPECT_EQ(name_got, name);
    // A listing made without a stat and with empty owner names must still leave the name
    // recoverable, here with no trailing newline.
    ASSERT_TRUE(parseLongListName(formatLongList(nullptr, "", "") + name, name_got));
    EXPECT_EQ(name_got, name);
  }
}

TEST(ReportParse, ProcLines) {
  ProcLine p;
  ASSERT_TRUE(parseProcLine("UID: root\tPID: 77\tCMD: /usr/sbin/RelayHarbourd\n", p));
  EXPECT_EQ(p.user, "root");
  EXPECT_EQ(p.pid, 77);
  EXPECT_EQ(p.command, "/usr/sbin/RelayHarbourd");
  // A line without the UID field, as when the status file could not be read, parses with the user
  // left empty.
  ASSERT_TRUE(parseProcLine("PID: 8\tCMD: postgres", p));
  EXPECT_EQ(p.user, "");
  // An error line is refused rather than read as a process.
  EXPECT_FALSE(parseProcLine("can't open file /proc/9/cmdline, continuing...", p));
}

TEST(ReportParse, DaemonControlAndUnitStatus) {
  // Two lines of systemctl status output: the Active value and the Main PID with the program in
  // parentheses.
  const std::string status = "* orvadaemon.service\n     Active: active (running) since Mon; 1s ago\n"
                             "   Main PID: 4242 (RelayHarbourd)\n";
  // A whole daemonControl.txt: header, title, then the stop, start, version and time sections,
  // each closed by a dashed separator and a blank line.
  const std::string report = "Thu Dec 14 10:26:00 2023\n\norvaControl info\n=====================\n"
                             "Attempting to halt daemon:\n# systemctl stop orvadaemon\n# systemctl status orvadaemon\n"
                             "     Active: inactive (dead)\n---------------------\n\n"
                             "Attempting to start daemon:\n# systemctl start orvadaemon\n# systemctl status orvadaemon\n" +
                             status + "---------------------\n\n"
                             "Attempting to contact daemon for version:\norvadaemon 4.0.0.29\n---------------------\n\n"
                             "Attempting to contact daemon for time:\nThu Dec 14 10:26:07 2023\n---------------------\n\n";
  DaemonControl dc;
  parseDaemonControl(report, dc);
  EXPECT_TRUE(dc.queried);
  EXPECT_TRUE(dc.restarted);
  EXPECT_FALSE(dc.noClient);
  std::string v, shown;
  int64_t t;
  EXPECT_TRUE(versionAnswered(dc.version, v));
  // versionAnswered hands back the whole answer line, name included, not only the number.
  EXPECT_EQ(v, "orvadaemon 4.0.0.29");
  EXPECT_TRUE(timeAnswered(dc.time, t, shown));
  EXPECT_EQ(shown, "Thu Dec 14 10:26:07 2023");
  UnitStatus u;
  // The stop section's status is inactive, so the unit is not running.
  parseUnitStatus(dc.stopStatus, u);
  EXPECT_FALSE(unitRunning(u));
  parseUnitStatus(dc.startStatus, u);
  EXPECT_TRUE(unitRunning(u));
  EXPECT_EQ(u.mainPid, 4242);
  // With the Active value and Main PID on one line, the value ends before the run of blanks that
  // leads Main PID.
  parseUnitStatus("     Active: active (running)  Main PID: 12\n", u);
  EXPECT_EQ(u.active, "active (running)");
  EXPECT_EQ(u.mainPid, 12);
  // Failures print a result message, never a version or a time.
  EXPECT_FALSE(versionAnswered("Can't connect to the daemon\n", v));
  EXPECT_FALSE(timeAnswered("SOAP transmission error 7\n", t, shown));
  // A report whose client could not be stat-ed sets noClient and neither restarted nor queried.
  parseDaemonControl("x\n\norvaControl info\n=====================\n"
                     "cannot stat /etc/orvantide/bin/orvaControl, continuing...\n\n", dc);
  EXPECT_TRUE(dc.noClient);
  EXPECT_FALSE(dc.queried);
  EXPECT_FALSE(dc.restarted);
}

// journalctl -x as the collector writes it: its command line, the journal's
// own lines and the catalogue's explanations are no records of the unit.
TEST(ReportParse, JournalNoteLines) {
  struct Case {
    const char* line;
    bool note;
  };
  // Notes are the command line, the "-- Logs begin" line and catalogue lines led by the marker, at
  // the line start or indented; a daemon record and the near misses "--no separator" and
  // "#journal" are not.
  const Case cases[] = {
      {"# journalctl -x -u orvadaemon", true},
      {"-- Logs begin at Thu 2023-12-14 10:00:00 UTC. --", true},
      {"\xe2\x96\x91\xe2\x96\x91 Subject: A start job for unit orvadaemon.service has failed", true},
      {"    \xe2\x96\x91\xe2\x96\x91 The unit has entered the 'failed' state", true},
      {"Dec 14 10:00:05 orvahost RelayHarbourd[77]: error: cannot open kra.conf", false},
      {"--no separator", false},
      {"#journal", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(journalNoteLine(c.line), c.note);
  }
}

// The result code of a record of orvaControl's log: only a code the result
// table knows, in the position the error record puts it.
TEST(ReportParse, ControlLogCodes) {
  struct Case {
    const char* record;
    bool found;
    int32_t code;
  };
  // Two codes the table knows are found; an unknown code, five digits, a code inside a word and a
  // code followed by a letter are refused.
  const Case cases[] = {
      {"<logmessage type=\"ERROR\" loglevel=33 thid=1, pid=2>main.cc:148 - -5033:Daemon invalid password", true, -5033},
      {"<logmessage type=\"ERROR\" loglevel=33 thid=1, pid=2>main.cc:148 - -4304:SOAP Couldn't connect to host", true,
       -4304},
      {"<logmessage loglevel=33>main.cc:148 - -1234:x", false, 0},      // no such code
      {"<logmessage loglevel=33>main.cc:148 - -50331:x", false, 0},     // five digits
      {"<logmessage loglevel=33>main.cc:148 - x-5033:x", false, 0},     // inside a word
      {"<logmessage loglevel=33>main.cc:148 - -5033x", false, 0},       // followed by a letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    int32_t code = 0;
    EXPECT_EQ(parseControlLogCode(c.record, code), c.found);
    if (c.found) {
      EXPECT_EQ(code, c.code);
    }
  }
}

TEST(ReportParse, ProxySettingsAfterMasking) {
  // The password is entity-escaped in the XML, as a configuration file holds it.
  const std::string conf =
      "<orvaConfig><proxyIP>10.0.0.8</proxyIP><proxyPort>3128</proxyPort>"
      "<proxyPass>s&amp;cret</proxyPass><proxyUser>RIRUZO</proxyUser></orvaConfig>";
  ProxySettings clear = parseProxySettings(conf);
  EXPECT_TRUE(clear.found);
  EXPECT_EQ(clear.ip, "10.0.0.8");
  EXPECT_EQ(clear.port, "3128");
  EXPECT_EQ(clear.user, "");
  // A readable password is kClear; after maskProxyPass the same file reads as kMasked, and a file
  // with no proxy element sets found false.
  EXPECT_EQ(clear.pass, ProxySettings::kClear);
  EXPECT_EQ(parseProxySettings(maskProxyPass(conf)).pass, ProxySettings::kMasked);
  EXPECT_FALSE(parseProxySettings("<orvaConfig/>").found);
}

}  // namespace
}  // namespace sitediag

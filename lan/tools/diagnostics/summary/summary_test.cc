// The reader and the verdict over archives made in memory, and the escaping
// of archive text. Hostile archives of real size are in the end-to-end tests.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "control/control_args.h"
#include "runtime/log.h"
#include "tests/file_text.h"
#include "tests/test_dir.h"

#include "lan/tools/diagnostics/manifest.h"
#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/fleet.h"
#include "lan/tools/diagnostics/summary/rules.h"
#include "lan/tools/diagnostics/summary/render.h"
#include "lan/tools/diagnostics/summary/summary.h"

namespace sitediag {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// control.log as orvaControl's log writer leaves it after `write`.
std::string controlLogOf(const std::function<void(LogHandle)>& write) {
  TestDir dir("control-log");
  std::string path = dir.path() + "/control.log";
  LogHandle log = nullptr;
  EXPECT_EQ(logOpen(&log, 0, 16, 63, path.c_str()), RC_OK);
  EXPECT_EQ(logSetLabel("orvaControl", log), RC_OK);
  write(log);
  EXPECT_EQ(logClose(log), RC_OK);
  return readFileText(path);
}

// The front end's record of an action that failed with code.
std::string controlLogError(int32_t code, const char* text) {
  return controlLogOf([&](LogHandle log) { logMessage(LVL_EXIT | LVL_ERROR, log, "%s:%d - %d:%s", "main.cc", 148, code, text); });
}

std::string controlLogInfo(const char* text) {
  return controlLogOf([&](LogHandle log) { logMessage(LVL_INFO, log, "%s", text); });
}

std::string makeTgz(const Members& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* c, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(c)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, text] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_write_header(a, e);
    archive_write_data(a, text.data(), text.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

Summary summarise(const std::string& tgz, const ReadLimits& limits = ReadLimits{}) {
  SummaryBuilder b(limits);
  ReadResult r = readArchiveMemory(tgz.data(), tgz.size(), limits, b);
  return b.finish("test.tgz", r);
}

std::vector<std::string> ids(const Summary& s) {
  std::vector<std::string> out;
  for (const auto& f : s.findings) out.push_back(f.id);
  return out;
}

const Finding* finding(const Summary& s, const std::string& id) {
  for (const auto& f : s.findings)
    if (f.id == id) return &f;
  return nullptr;
}

const char* kHead = "Thu Dec 14 10:26:00 2023\n\n";

Members healthy() {
  std::string net = std::string(kHead) + "Linux orvahost 6.1.0 #1 SMP x86_64\n\nDevices\n" +
                    "connection tests:\n\nconnection to port  80 of        127.0.0.1 success\n\n"
                    "---------------------\n\nnetstat:\n\nActive Internet connections (only servers)\n"
                    "Proto\tLocal Address\t\tForeign Address\t\tState\t\tPID/Program name\n"
                    "tcp\t0.0.0.0:22\t\t0.0.0.0:*\t\tLISTEN\t\t9/sshd\n"
                    "tcp\t127.0.0.1:16699\t\t0.0.0.0:*\t\tLISTEN\t\tcan't open directory /proc/3/fd, continuing...\n"
                    "77/RelayHarbourd\n"
                    "\n---------------------\n\n";
  return {{"OrvantideDiagnostic/network.txt", net},
          {"OrvantideDiagnostic/systemctl.log",
           std::string(kHead) + "# systemctl -l status orvadaemon\n   Active: active (running)\n Main PID: 77\n"},
          {"OrvantideDiagnostic/diskspace.txt", std::string(kHead) + "x\n\n/var:\t50 bytes\n/usr:\t900 bytes\n"},
          {"OrvantideDiagnostic/manifest.json",
           R"({"manifest_version": 1, "filesystems": [
                {"path": "/var", "total_bytes": 1000, "free_bytes": 50, "available_bytes": 50},
                {"path": "/usr", "total_bytes": 1000, "free_bytes": 900, "available_bytes": 900}]})"},
          {"OrvantideDiagnostic/pidlist.txt",
           std::string(kHead) + "/var/run/*pid:\n-rw-r--r--  root root           3  Thu Dec 14 2023  RelayHarbourd.pid\n"}};
}

TEST(Summary, FactsAndProblemsFromReports) {
  Members m = healthy();
  m.push_back({"OrvantideDiagnostic/journalctl.log",
               std::string(kHead) + "# journalctl -x -u orvadaemon\n-- Logs begin --\n"
                                    "Dec 14 orvahost RelayHarbourd[77]: ERROR one\nDec 14 ok\n"});
  Summary s = summarise(makeTgz(m));
  EXPECT_EQ(s.read.status, ReadResult::kComplete);
  EXPECT_EQ(s.collectedText, "Thu Dec 14 10:26:00 2023");
  ASSERT_TRUE(s.host);
  EXPECT_EQ(s.host->node, "orvahost");
  ASSERT_TRUE(s.unit);
  EXPECT_TRUE(unitRunning(*s.unit));
  EXPECT_EQ(s.pidFile, std::optional<bool>(true));
  ASSERT_EQ(s.listeners.size(), 1u);  // the owner came on the line after an error line
  EXPECT_EQ(s.listeners[0].pid, 77);
  EXPECT_EQ(s.listeners[0].program, "RelayHarbourd");
  EXPECT_EQ(s.sockets, 2u);
  ASSERT_EQ(s.fileSystems.size(), 2u);
  EXPECT_TRUE(s.fileSystems[0].low);
  EXPECT_FALSE(s.fileSystems[1].low);
  EXPECT_EQ(s.running, std::optional<bool>(true));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"disk-low", "collected-without-password", "log-errors"}));
  EXPECT_EQ(exitStatus(s), 1);
  // Text: the verdict first, then the findings ranked, then the facts.
  std::string text = renderText(s, false);
  EXPECT_EQ(text.rfind("Verdict: warning: file system nearly full: /var is 95% full", 0), 0u) << text;
  EXPECT_LT(text.find("[warning] disk-low"), text.find("[notice] log-errors"));
  EXPECT_LT(text.find("[notice] log-errors"), text.find("\nFacts\n"));
  EXPECT_NE(text.find("      evidence  diskspace.txt:5: /var: 95% used of 1000 B\n"), std::string::npos) << text;
}

// Sizes come only from the manifest; diskspace.txt alone gives free bytes
// that cannot be judged, and the verdict says so rather than passing them.
TEST(Summary, FileSystemSizesComeFromTheManifest) {
  const std::string disk = std::string(kHead) + "x\n\n/var:\t50 bytes\nerror stat-ing /boot, continuing...\n";
  auto manifest = [](const std::string& fss) {
    return R"({"manifest_version": 1, "steps": [])" + (fss.empty() ? "" : ", \"filesystems\": " + fss) + "}";
  };
  struct Case {
    const char* what;
    Members members;
    bool sized, low;
    double usedPercent;
  };
  const std::string var = R"({"path": "/var", )";
  const Case cases[] = {
      // 950 used, 50 available, 10 reserved for root: as df, 950 of 1000 usable is 95 %, and the size is 1010.
      {"sized", {{"OrvantideDiagnostic/diskspace.txt", disk},
                 {"OrvantideDiagnostic/manifest.json",
                  manifest("[" + var + R"("total_bytes": 1010, "free_bytes": 60, "available_bytes": 50}])")}},
       true, true, 95.0},
      // 899 of 1000 is 89.9 %, which df rounds up to 90 %.
      {"rounded up as df", {{"OrvantideDiagnostic/diskspace.txt", disk},
                 {"OrvantideDiagnostic/manifest.json",
                  manifest("[" + var + R"("total_bytes": 1000, "free_bytes": 101, "available_bytes": 101}])")}},
       true, true, 90.0},
      {"below the threshold", {{"OrvantideDiagnostic/diskspace.txt", disk},
                 {"OrvantideDiagnostic/manifest.json",
                  manifest("[" + var + R"("total_bytes": 1000, "free_bytes": 110, "available_bytes": 110}])")}},
       true, false, 89.0},
      {"no manifest", {{"OrvantideDiagnostic/diskspace.txt", disk}}, false, false, 0},
      {"manifest without them", {{"OrvantideDiagnostic/diskspace.txt", disk}, {"OrvantideDiagnostic/manifest.json", manifest("")}},
       false, false, 0},
      {"free over total", {{"OrvantideDiagnostic/diskspace.txt", disk},
                           {"OrvantideDiagnostic/manifest.json",
                            manifest("[" + var + R"("total_bytes": 10, "free_bytes": 60, "available_bytes": 50}])")}},
       false, false, 0},
      {"negative and text", {{"OrvantideDiagnostic/diskspace.txt", disk},
                             {"OrvantideDiagnostic/manifest.json",
                              manifest("[" + var + R"("total_bytes": -1, "free_bytes": "60", "available_bytes": 50}])")}},
       false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Summary s = summarise(makeTgz(c.members));
    ASSERT_EQ(s.fileSystems.size(), 2u);
    const FileSystem& v = s.fileSystems[0];
    EXPECT_EQ(v.path, "/var");
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.haveSize, c.sized);
    EXPECT_EQ(v.low, c.low);
    EXPECT_NEAR(v.usedPercent, c.usedPercent, 0.001);
    EXPECT_FALSE(s.fileSystems[1].ok);
    std::string text = renderText(s, false);
    // Unknown is said as unknown, never as 0 % free.
    EXPECT_EQ(text.find("% used unknown") != std::string::npos, !c.sized) << text;
    auto j = nlohmann::json::parse(renderJson(s));
    EXPECT_EQ(j["file_systems"][0]["total_bytes"].is_null(), !c.sized);
    EXPECT_EQ(j["file_systems"][0]["used_percent"].is_null(), !c.sized);
    EXPECT_EQ(j["file_systems"][0]["low"].is_null(), !c.sized);
    EXPECT_EQ(finding(s, "disk-low") != nullptr, c.low);
  }
  // The manifest alone is enough to know the disks; an error entry reads as one.
  Summary m = summarise(makeTgz({{"OrvantideDiagnostic/manifest.json",
                                  manifest(R"([{"path": "/boot", "error": "statfs failed: No such file or directory"}])")}}));
  ASSERT_EQ(m.fileSystems.size(), 1u);
  EXPECT_FALSE(m.fileSystems[0].ok);
}

TEST(Summary, StopsAtLimitsAndKeepsWhatWasRead) {
  Members m = healthy();
  // A log that does not compress, so that a cut lands inside it.
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < 200000; ++i) noise += "0123456789abcdef\n"[(x = x * 1103515245 + 12345) >> 28];
  m.push_back({"OrvantideDiagnostic/control.log", noise});
  std::string tgz = makeTgz(m);
  struct Case {
    const char* what;
    std::string data;
    ReadLimits limits;
    const char* stopped;
  };
  std::string corrupt = tgz;
  for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  ReadLimits few;
  few.maxMembers = 2;
  ReadLimits small;
  small.maxMemberBytes = 100;
  ReadLimits total;
  total.maxTotalBytes = 5000;
  const Case cases[] = {
      {"truncated", tgz.substr(0, tgz.size() / 2), ReadLimits{}, "reading stopped after 6 members"},
      {"corrupt", corrupt, ReadLimits{}, "reading stopped after"},
      {"members", tgz, few, "more than 2 members"},
      {"member size", tgz, small, "over the limit of 100"},
      {"total", tgz, total, "bytes in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Summary s = summarise(c.data, c.limits);
    SCOPED_TRACE(std::to_string(c.data.size()) + " bytes, " + std::to_string(s.read.members) + " members");
    EXPECT_EQ(s.read.status, ReadResult::kStopped);
    EXPECT_NE(s.read.stopped.find(c.stopped), std::string::npos) << s.read.stopped;
    const Finding* f = finding(s, "archive-incomplete");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->evidence.front().text, s.read.stopped);
    EXPECT_EQ(exitStatus(s), 1);
  }
  Summary junk = summarise("not an archive at all, not even gzip");
  EXPECT_EQ(exitStatus(junk), 2);
}

TEST(Summary, OnlyKnownMemberNames) {
  struct Case {
    const char* name;
    ReportKind kind;
  };
  const Case cases[] = {{"OrvantideDiagnostic/network.txt", ReportKind::kNetwork},
                        {"./OrvantideDiagnostic/daemon.txt", ReportKind::kDaemon},
                        {"OrvantideDiagnostic/control.log", ReportKind::kDaemonLog},
                        {"OrvantideDiagnostic/control.log.1", ReportKind::kNone},
                        {"OrvantideDiagnostic/../etc/passwd", ReportKind::kNone},
                        {"/OrvantideDiagnostic/network.txt", ReportKind::kNone},
                        {"OrvantideDiagnostic/sub/network.txt", ReportKind::kNone},
                        {"OrvantideDiagnostic/", ReportKind::kNone},
                        {"Other/network.txt", ReportKind::kNone}};
  for (const auto& c : cases) {
    std::string base;
    EXPECT_EQ(classifyMember(c.name, base), c.kind) << c.name;
  }
}

TEST(Summary, ArchiveTextIsShownSafely) {
  EXPECT_EQ(safeText("a\x1b[2Jb\x07"), "a\\x1b[2Jb\\x07");
  EXPECT_EQ(safeText("caf\xc3\xa9 \xe2\x80\xae! \xc2\x9b \xff"), "caf\xc3\xa9 \\u202e! \\u009b \\xff");
  EXPECT_EQ(htmlText("<script>&\"'"), "&lt;script&gt;&amp;&quot;&#39;");
  Members m = healthy();
  m.push_back({"OrvantideDiagnostic/syslog.txt", std::string(kHead) + "Dec 14 h RelayH[1]: error <script>alert(1)</script>\x1b]0;x\x07\n"});
  Summary s = summarise(makeTgz(m));
  std::string text = renderText(s, false), html = renderHtml(s), json = renderJson(s);
  for (const std::string* out : {&text, &html, &json}) EXPECT_EQ(out->find('\x1b'), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
}


// A manifest as the collector writes it (its own writer), with the keys of
// newer collectors added where a case needs them.
std::string collectorManifest(bool password, int steps = 3, const std::function<void(RunRecord&)>& edit = {},
                              const nlohmann::json& extra = nlohmann::json::object()) {
  RunRecord run;
  run.version = "4.0.0.29";
  run.host = "orvahost";
  run.passwordGiven = password;
  run.started = 1702549560;
  for (int i = 1; i <= steps; ++i) {
    StepRecord st;
    st.number = i;
    st.name = "step" + std::to_string(i);
    st.report = "r.txt";
    run.steps.push_back(st);
  }
  run.fileSystems.push_back({"/var", 1000, 500, 500, ""});
  if (edit) edit(run);
  auto j = nlohmann::json::parse(manifestJson(run));
  j.update(extra);
  return j.dump();
}

void put(Members& m, const std::string& name, const std::string& text) {
  for (auto& [n, t] : m)
    if (n == "OrvantideDiagnostic/" + name) {
      t = text;
      return;
    }
  m.push_back({"OrvantideDiagnostic/" + name, text});
}

std::string netWith(const std::string& rows) {
  return std::string(kHead) + "Linux orvahost 6.1.0 #1 SMP x86_64\n\nconnection tests:\n\n"
                              "connection to port  80 of        127.0.0.1 success\n\n---------------------\n\nnetstat:\n\n"
                              "Proto\tLocal Address\t\tForeign Address\t\tState\t\tPID/Program name\n" + rows + "\n";
}

std::string control(const std::string& version, const std::string& time) {
  return std::string(kHead) + "orvaControl info\n=====================\n"
         "Attempting to halt daemon:\n# systemctl stop orvadaemon\n# systemctl status orvadaemon\n---------------------\n\n"
         "Attempting to start daemon:\n# systemctl start orvadaemon\n# systemctl status orvadaemon\n---------------------\n\n"
         "Attempting to contact daemon for version:\n" + version + "\n---------------------\n\n"
         "Attempting to contact daemon for time:\n" + time + "\n---------------------\n\n";
}

const char* kOwnRow = "tcp\t127.0.0.1:16699\t\t0.0.0.0:*\t\tLISTEN\t\t77/RelayHarbourd\n";
const char* kSquidRow = "tcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t4242/squid\n";
const char* kDead = "Thu Dec 14 10:26:00 2023\n\n# systemctl -l status orvadaemon\n   Active: inactive (dead)\n";

// A healthy host collected with the password: every rule stays quiet but the notices.
Members quiet() {
  Members m = healthy();
  put(m, "network.txt", netWith(kOwnRow));
  put(m, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", true}}));
  put(m, "daemonControl.txt", control("orvadaemon 4.0.0.29", "Thu Dec 14 10:26:00 2023"));
  put(m, "diskspace.txt", std::string(kHead) + "x\n\n/var:\t500 bytes\n");
  return m;
}

TEST(Rules, EachRuleHasATriggerAndANearMiss) {
  const std::string journalHead = std::string(kHead) + "# journalctl -x -u orvadaemon\n";
  struct Case {
    const char* id;
    std::function<void(Members&)> fires, near;
  };
  const Case cases[] = {
      {"port-conflict", [](Members& m) { put(m, "network.txt", netWith(kSquidRow)); put(m, "systemctl.log", kDead); },
       // Its own daemon on the port, under the stand-in's name.
       [](Members& m) { put(m, "network.txt", netWith("tcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t306/orvadaemon-stan\n")); }},
      {"proxy-password-clear",
       [](Members& m) { put(m, "RelayHarbourd.conf", "<c><proxyIP>10.0.0.8</proxyIP><proxyPass>s3cret</proxyPass></c>"); },
       [](Members& m) { put(m, "RelayHarbourd.conf", "<c><proxyIP>10.0.0.8</proxyIP><proxyPass>********</proxyPass></c>"); }},
      {"password-refused",
       [](Members& m) { put(m, "control.log", controlLogError(-5033, "Daemon invalid password")); },
       [](Members& m) { put(m, "control.log", controlLogInfo("asked with -5033 in mind")); }},
      {"daemon-start-failed",
       [&](Members& m) {
         put(m, "systemctl.log", kDead);
         put(m, "network.txt", netWith(""));
         put(m, "journalctl.log", journalHead + "Dec 14 orvahost RelayHarbourd[77]: cannot bind 0.0.0.0:16699: Address already in use\n"
                                                "Dec 14 orvahost systemd[1]: orvadaemon.service: Failed with result 'exit-code'.\n");
       },
       // A bind error while it still runs is a log line, not a failed start.
       [&](Members& m) {
         put(m, "journalctl.log", journalHead + "Dec 14 orvahost RelayHarbourd[77]: cannot bind 0.0.0.0:16699: Address already in use\n");
       }},
      {"restart-left-daemon-down",
       [](Members& m) {
         put(m, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", true}, {"daemon_before", "active"}, {"daemon_after", "failed"}}));
       },
       // Down before sitediag came: not its restart's doing.
       [](Members& m) {
         put(m, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", true}, {"daemon_before", "inactive"}, {"daemon_after", "inactive"}}));
       }},
      {"daemon-not-running", [](Members& m) { put(m, "systemctl.log", kDead); put(m, "network.txt", netWith("")); },
       // systemctl stopped at its limit proves nothing; the listener proves it ran.
       [](Members& m) {
         put(m, "systemctl.log", "Thu Dec 14 10:26:00 2023\n\n# systemctl -l status orvadaemon\n"
                                 "systemctl did not finish within 30 s; stopped\n");
       }},
      // Running when the sockets were read: systemctl is-active just before sitediag's stop.
      {"daemon-not-listening",
       [](Members& m) {
         put(m, "network.txt", netWith("tcp\t0.0.0.0:22\t\t0.0.0.0:*\t\tLISTEN\t\t9/sshd\n"));
         put(m, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", true}, {"daemon_before", "active"}, {"daemon_after", "active"}}));
       },
       // A password run on a stopped daemon: nothing listened before the
       // restart, and systemctl after it says active. Different moments.
       [](Members& m) {
         put(m, "network.txt", netWith("tcp\t0.0.0.0:22\t\t0.0.0.0:*\t\tLISTEN\t\t9/sshd\n"));
         put(m, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", true}, {"daemon_before", "inactive"}, {"daemon_after", "active"}}));
       }},
      {"daemon-not-listening",  // a daemon process found just before the sockets
       [](Members& m) {
         put(m, "network.txt", netWith("tcp\t0.0.0.0:22\t\t0.0.0.0:*\t\tLISTEN\t\t9/sshd\n"));
         put(m, "proclist.txt", std::string(kHead) + "UID: root\tPID: 77\tCMD: /usr/sbin/RelayHarbourd\n");
       },
       [](Members& m) { put(m, "network.txt", netWith("tcp\t0.0.0.0:22\t\t0.0.0.0:*\t\tLISTEN\t\t9/sshd\n")); }},
      {"tls-failure",
       [](Members& m) { put(m, "daemonControl.txt", control("SOAP transmission error 60\n", "SOAP transmission error 60\n")); },
       [](Members& m) { put(m, "daemonControl.txt", control("SOAP transmission error 52\n", "SOAP transmission error 52\n")); }},
      {"daemon-no-answer",
       [](Members& m) { put(m, "daemonControl.txt", control("SOAP transmission error 52\n", "SOAP transmission error 52\n")); },
       [](Members&) {}},
      {"clock-skew",
       [](Members& m) { put(m, "daemonControl.txt", control("orvadaemon 4.0.0.29", "Thu Dec 14 10:28:00 2023")); },
       [](Members& m) { put(m, "daemonControl.txt", control("orvadaemon 4.0.0.29", "Thu Dec 14 10:27:00 2023")); }},
      {"disk-low", [](Members& m) { put(m, "manifest.json", collectorManifest(true, 3, [](RunRecord& r) { r.fileSystems[0] = {"/var", 1000, 100, 100, ""}; }, {{"run_as_root", true}})); },
       [](Members& m) { put(m, "manifest.json", collectorManifest(true, 3, [](RunRecord& r) { r.fileSystems[0] = {"/var", 1000, 110, 110, ""}; }, {{"run_as_root", true}})); }},
      {"step-timed-out",
       [](Members& m) { put(m, "manifest.json", collectorManifest(true, 3, [](RunRecord& r) { r.steps[1].outcome = Outcome::TimedOut; r.steps[1].timedOutCommand = "journalctl"; }, {{"run_as_root", true}})); },
       [](Members& m) { put(m, "manifest.json", collectorManifest(true, 3, [](RunRecord& r) { r.steps[1].outcome = Outcome::Skipped; }, {{"run_as_root", true}})); }},
      {"step-failed",
       [](Members& m) {
         auto j = nlohmann::json::parse(collectorManifest(true));
         j["run_as_root"] = true;
         j["steps"][1]["outcome"] = "failed";
         j["steps"][1]["error"] = "fork failed: Too many open files";
         put(m, "manifest.json", j.dump());
       },
       // A report not created (no syslog on the host) is no failure.
       [](Members& m) { put(m, "manifest.json", collectorManifest(true, 3, [](RunRecord& r) { r.steps[2].outcome = Outcome::ReportNotCreated; }, {{"run_as_root", true}})); }},
      {"step-failed",  // a child that never started, as the collector records it
       [](Members& m) {
         put(m, "manifest.json", collectorManifest(true, 3, [](RunRecord& r) {
           r.steps[0].children.push_back(ChildRecord{{"/bin/netstat", "-tunap"}, CommandResult{}});
         }, {{"run_as_root", true}}));
       },
       [](Members& m) {
         put(m, "manifest.json", collectorManifest(true, 3, [](RunRecord& r) {
           CommandResult ok;
           ok.end = ChildEnd::Exited;
           r.steps[0].children.push_back(ChildRecord{{"/bin/netstat", "-tunap"}, ok});
         }, {{"run_as_root", true}}));
       }},
      {"control-log-errors",
       [](Members& m) { put(m, "control.log", controlLogError(-4304, "x")); },
       [](Members& m) { put(m, "control.log", controlLogError(-1234, "x")); }},
      {"control-log-errors",  // the log's own rotation and copy error records
       [](Members& m) {
         put(m, "control.log", "<logCopyError>Error opening log copy file, skipping log truncate (Read-only file system)</logCopyError>\n");
       },
       [](Members& m) {
         put(m, "control.log", "<logTruncated>1702549560000000: 4.0.0.29 4.0.0.29 revision: 7554</logTruncated>\n");
       }},
      {"archive-incomplete", [](Members& m) { m.erase(m.begin()); },  // network.txt missing
       [](Members& m) { put(m, "extra.txt", "not a report"); }},
      {"archive-incomplete",  // a copy the collector cut to its size limit
       [](Members& m) {
         auto j = nlohmann::json::parse(collectorManifest(true, 3, {}, {{"run_as_root", true}}));
         j["steps"][1]["cut_files"] = {{{"file", "orva.log"}, {"cut_bytes", 5000}}};
         put(m, "manifest.json", j.dump());
       },
       [](Members& m) {
         auto j = nlohmann::json::parse(collectorManifest(true, 3, {}, {{"run_as_root", true}}));
         j["steps"][1]["cut_files"] = nlohmann::json::array();
         put(m, "manifest.json", j.dump());
       }},
      {"duplicate-members", [](Members& m) { m.push_back(m.front()); },
       [](Members& m) { m.push_back({"Other/network.txt", m.front().second}); }},
      {"no-pid-file", [](Members& m) { put(m, "pidlist.txt", std::string(kHead) + "/var/run/*pid:\n"); },
       [](Members& m) { m.erase(std::remove_if(m.begin(), m.end(), [](const auto& x) { return x.first.find("pidlist") != std::string::npos; }), m.end()); }},
      {"collected-without-password", [](Members& m) { put(m, "manifest.json", collectorManifest(false, 3, {}, {{"run_as_root", true}})); },
       [](Members&) {}},
      {"collected-without-root", [](Members& m) { put(m, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", false}})); },
       // An older manifest without the key says nothing either way.
       [](Members& m) {
         auto j = nlohmann::json::parse(collectorManifest(true));
         j.erase("run_as_root");
         put(m, "manifest.json", j.dump());
       }},
      {"web-probe-failed",
       [](Members& m) { put(m, "network.txt", netWith(kOwnRow)); m.front().second.replace(m.front().second.find("success"), 7, "failure"); },
       [](Members&) {}},
      {"log-errors", [](Members& m) { put(m, "syslog.txt", std::string(kHead) + "Dec 14 orvahost kernel: error: disk on fire\n"); },
       // A word in the text is no level.
       [](Members& m) { put(m, "syslog.txt", std::string(kHead) + "Dec 14 orvahost app: finished with 0 errors, no failure\n"); }},
  };
  std::vector<std::string> covered;  // each rule once, in table order
  Summary base = summarise(makeTgz(quiet()));
  EXPECT_EQ(ids(base), std::vector<std::string>{}) << renderText(base, false);
  EXPECT_EQ(exitStatus(base), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (covered.empty() || covered.back() != c.id) covered.push_back(c.id);
    Members on = quiet(), off = quiet();
    c.fires(on);
    c.near(off);
    Summary yes = summarise(makeTgz(on)), no = summarise(makeTgz(off));
    const Finding* f = finding(yes, c.id);
    ASSERT_TRUE(f) << renderText(yes, false);
    EXPECT_FALSE(f->evidence.empty());
    EXPECT_FALSE(f->title.empty());
    EXPECT_FALSE(finding(no, c.id)) << renderText(no, false);
  }
  std::vector<std::string> all;
  for (const Rule& r : rules()) all.push_back(r.id);
  EXPECT_EQ(covered, all);
}

// A cause folds the symptoms it explains: squid on the port makes one
// finding, not four.
TEST(Rules, CausesFoldTheirSymptoms) {
  Members m = quiet();
  put(m, "network.txt", netWith(kSquidRow));
  put(m, "systemctl.log", kDead);
  put(m, "pidlist.txt", std::string(kHead) + "/var/run/*pid:\n");
  put(m, "daemonControl.txt", control("SOAP Couldn't connect to host\n", "SOAP Couldn't connect to host\n"));
  Summary s = summarise(makeTgz(m));
  ASSERT_EQ(ids(s), std::vector<std::string>{"port-conflict"}) << renderText(s, false);
  EXPECT_EQ(s.findings[0].explains, (std::vector<std::string>{"daemon-not-running", "no-pid-file", "daemon-no-answer"}));
  EXPECT_EQ(s.findings[0].evidence[0].report, "network.txt");
  EXPECT_EQ(s.findings[0].evidence[0].line, 14u);
  // The refused query's trailing newlines are no part of its text.
  std::string text = renderText(s, false);
  EXPECT_EQ(text.find("\\x0a"), std::string::npos) << text;
  EXPECT_NE(text.find("no answer: SOAP Couldn't connect to host\n"), std::string::npos) << text;
  auto j = nlohmann::json::parse(renderJson(s));
  EXPECT_EQ(j["schema"], "sitediag-summary/2");
  EXPECT_EQ(j["verdict"], "critical");
  EXPECT_EQ(j["findings"][0]["evidence"][0]["line"], 14);

  // A restart that did not take: the daemon down and silent are its symptoms.
  for (const char* after : {"failed", "unknown"}) {
    SCOPED_TRACE(after);
    Members r = quiet();
    put(r, "systemctl.log", kDead);
    put(r, "network.txt", netWith(kOwnRow));
    put(r, "daemonControl.txt", control("SOAP Couldn't connect to host\n", "SOAP Couldn't connect to host\n"));
    put(r, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", true}, {"daemon_before", "active"}, {"daemon_after", after}}));
    Summary d = summarise(makeTgz(r));
    ASSERT_EQ(ids(d), std::vector<std::string>{"restart-left-daemon-down"}) << renderText(d, false);
    EXPECT_EQ(d.findings[0].explains, (std::vector<std::string>{"daemon-not-running", "daemon-no-answer"}));
    EXPECT_EQ(d.findings[0].evidence[0].text, std::string("daemon_before: active, daemon_after: ") + after);
    EXPECT_EQ(d.findings[0].title.find("may have") != std::string::npos, std::string(after) == "unknown");
  }
}

// Facts the archive does not prove are unknown, with the reason.
TEST(Facts, UnknownIsNotNo) {
  const std::string cut = "Thu Dec 14 10:26:00 2023\n\n# systemctl -l status orvadaemon\nsystemctl did not finish within 30 s; stopped\n";
  struct Case {
    const char* what;
    std::function<void(Members&)> edit;
    std::optional<bool> running;
    const char* why;
  };
  const Case cases[] = {
      {"systemctl active", [](Members&) {}, true, "systemctl: active (running)"},
      // Without a restart the listener proves it ran; after sitediag's
      // restart it proves nothing about the daemon now.
      {"systemctl cut, listener",
       [&](Members& m) {
         put(m, "systemctl.log", cut);
         m.erase(std::remove_if(m.begin(), m.end(), [](const auto& x) { return x.first.find("daemonControl") != std::string::npos; }), m.end());
       },
       true, "network.txt: RelayHarbourd listens"},
      {"systemctl cut after the restart, listener before it", [&](Members& m) { put(m, "systemctl.log", cut); }, std::nullopt,
       "systemctl status stopped at its time limit; processes and sockets were read before sitediag's restart"},
      {"systemctl cut, is-active after the restart",
       [&](Members& m) {
         put(m, "systemctl.log", cut);
         put(m, "manifest.json", collectorManifest(true, 3, {}, {{"daemon_before", "active"}, {"daemon_after", "active"}}));
       },
       true, "systemctl is-active after sitediag's restart: active"},
      {"systemctl cut, nothing else",
       [&](Members& m) { put(m, "systemctl.log", cut); put(m, "network.txt", netWith("")); }, std::nullopt,
       "systemctl status stopped at its time limit"},
      {"no systemctl.log",
       [&](Members& m) { m.erase(m.begin() + 1); put(m, "network.txt", netWith("")); }, std::nullopt, "no systemctl.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Members m = quiet();
    c.edit(m);
    Summary s = summarise(makeTgz(m));
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(s.runningWhy.rfind(c.why, 0), 0u) << s.runningWhy;
    auto j = nlohmann::json::parse(renderJson(s));
    EXPECT_EQ(j["daemon"]["running"].is_null(), !c.running);
    EXPECT_FALSE(finding(s, "daemon-not-running"));
  }
}

TEST(Facts, CountedOnceByLevelAndAsDfStatesThem) {
  Members m = quiet();
  // One process found by two searches.
  put(m, "proclist.txt", std::string(kHead) + "UID: root\tPID: 77\tCMD: /usr/sbin/RelayHarbourd\n"
                                              "UID: root\tPID: 77\tCMD: /usr/sbin/RelayHarbourd\n"
                                              "UID: root\tPID: 78\tCMD: /usr/sbin/RelayHarbourd --worker\n");
  // journalctl -x's explanation lines are no errors and do not push the cause out.
  std::string journal = std::string(kHead) + "# journalctl -x -u orvadaemon\n"
                        "Dec 14 orvahost RelayHarbourd[77]: cannot bind 0.0.0.0:16699: Address already in use\n";
  for (int i = 0; i < 8; ++i) journal += "\xe2\x96\x91\xe2\x96\x91 The unit has entered the 'failed' state with result 'exit-code'.\n";
  journal += "Dec 14 orvahost RelayHarbourd[77]: error: cannot bind 0.0.0.0:16699: Address already in use\n";
  put(m, "journalctl.log", journal);
  Summary s = summarise(makeTgz(m));
  EXPECT_EQ(s.daemonProcessCount, 2u);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].count, 1u);
  EXPECT_NE(s.errors[0].last.back().find("Address already in use"), std::string::npos);

  struct Line {
    const char* text;
    bool error;
  };
  const Line lines[] = {
      {"Dec 14 10:00:00 h app[1]: error: cannot open", true},
      {"Dec 14 10:00:00 h app[1]: ERROR db down", true},
      {"Dec 14 10:00:00 h app[1]: <3>disk", true},
      {"Dec 14 10:00:00 h app[1]: request done, 0 errors", false},
      {"Dec 14 10:00:00 h app[1]: no failure seen", false},
      {"[Thu Dec 14 10:00:00 2023] [core:error] [pid 9] AH00035", true},
      {"<logmessage type=\"INFO\" loglevel=2 thid=1, pid=2>error words inside", false},
      {"<logmessage type=\"ERROR\" loglevel=33 thid=1, pid=2>all fine", true},
  };
  for (const auto& l : lines) EXPECT_EQ(errorLevelLine(l.text), l.error) << l.text;
}

// Skew: the daemon's clock minus the host's, from the middle of the window
// between the report begun before the queries and the one begun after them.
// Every time is cut to the second, so the window is two seconds wider than
// the reports' times are apart.
TEST(Facts, ClockSkewHasASignAndAMiddle) {
  struct Case {
    const char* daemon;
    const char* after;  // systemctl.log's header; daemonControl.txt's is 10:26:00
    int64_t skew;
    int64_t window;
    bool flagged;
    const char* shown;  // in the text, with the window
  };
  const Case cases[] = {
      {"Thu Dec 14 10:26:00 2023", "Thu Dec 14 10:26:00 2023", 0, 2, false, "skew none measurable (within \u00b1 1 s)"},
      {"Thu Dec 14 10:26:01 2023", "Thu Dec 14 10:26:00 2023", 1, 2, false, "skew none measurable (within \u00b1 1 s)"},
      {"Thu Dec 14 10:26:02 2023", "Thu Dec 14 10:26:00 2023", 2, 2, false, "skew 2 s \u00b1 1 s"},
      {"Thu Dec 14 10:28:00 2023", "Thu Dec 14 10:26:00 2023", 120, 2, true, "skew 120 s \u00b1 1 s"},
      {"Thu Dec 14 10:24:00 2023", "Thu Dec 14 10:26:00 2023", -120, 2, true, "skew -120 s \u00b1 1 s"},
      {"Thu Dec 14 10:27:01 2023", "Thu Dec 14 10:26:00 2023", 61, 2, false, "skew 61 s \u00b1 1 s"},
      {"Thu Dec 14 10:27:02 2023", "Thu Dec 14 10:26:00 2023", 62, 2, true, "skew 62 s \u00b1 1 s"},
      {"Thu Dec 14 10:28:00 2023", "Thu Dec 14 10:28:00 2023", 60, 122, false, "skew none measurable (within \u00b1 61 s)"},
      // One clock, reports 8 s apart: 5 s from the middle is nothing measured.
      {"Thu Dec 14 10:26:09 2023", "Thu Dec 14 10:26:08 2023", 5, 10, false, "skew none measurable (within \u00b1 5 s)"},
      {"Thu Dec 14 10:26:10 2023", "Thu Dec 14 10:26:08 2023", 6, 10, false, "skew 6 s \u00b1 5 s"},
      // A daemon 2.6 s ahead, asked late in the last second of a 7 s gap:
      // 4.4 s from the truth, which half the gap alone (4 s) did not hold.
      {"Thu Dec 14 10:26:10 2023", "Thu Dec 14 10:26:07 2023", 7, 9, false, "skew 7 s \u00b1 5 s"},
      // On the threshold widened by half the window, either way, and one past it.
      {"Thu Dec 14 10:27:09 2023", "Thu Dec 14 10:26:08 2023", 65, 10, false, "skew 65 s \u00b1 5 s"},
      {"Thu Dec 14 10:27:10 2023", "Thu Dec 14 10:26:08 2023", 66, 10, true, "skew 66 s \u00b1 5 s"},
      {"Thu Dec 14 10:24:59 2023", "Thu Dec 14 10:26:08 2023", -65, 10, false, "skew -65 s \u00b1 5 s"},
      {"Thu Dec 14 10:24:58 2023", "Thu Dec 14 10:26:08 2023", -66, 10, true, "skew -66 s \u00b1 5 s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.daemon);
    Members m = quiet();
    put(m, "daemonControl.txt", control("orvadaemon 4.0.0.29", c.daemon));
    put(m, "systemctl.log", std::string(c.after) + "\n\n   Active: active (running)\n");
    Summary s = summarise(makeTgz(m));
    ASSERT_TRUE(s.skewSeconds);
    EXPECT_EQ(*s.skewSeconds, c.skew);
    EXPECT_EQ(s.skewWindow, c.window);
    const Finding* f = finding(s, "clock-skew");
    EXPECT_EQ(f != nullptr, c.flagged);
    EXPECT_NE(renderText(s, false).find(std::string(", ") + c.shown + " (daemon minus host)\n"), std::string::npos)
        << renderText(s, false);
    EXPECT_NE(renderHtml(s).find(c.shown), std::string::npos);
    if (f) {
      EXPECT_NE(f->title.find(c.skew > 0 ? "ahead of" : "behind"), std::string::npos);
    }
  }
}

// The header rule: a report whose clock could not be read keeps its host
// line; one without a header gives every line to its reader, none dropped.
TEST(Facts, ReportHeaderAsTheCollectorWritesIt) {
  Members m = quiet();
  put(m, "daemon.txt", "?\n\nLinux otherhost 6.1.0 #1 SMP x86_64\n");
  put(m, "network.txt", "?\n\nLinux otherhost 6.1.0 #1 SMP x86_64\n\nnetstat:\n" + std::string(kOwnRow));
  put(m, "diskspace.txt", "/var:\t500 bytes\n/usr:\t900 bytes\n");
  Summary s = summarise(makeTgz(m));
  ASSERT_TRUE(s.host);
  EXPECT_EQ(s.host->node, "otherhost");
  EXPECT_EQ(s.collectedText, "Thu Dec 14 10:26:00 2023");  // from the reports that have a time
  ASSERT_EQ(s.listeners.size(), 1u);
  EXPECT_EQ(s.listeners[0].line, 6u);
  ASSERT_EQ(s.fileSystems.size(), 2u);
  EXPECT_EQ(s.fileSystems[0].path, "/var");
  EXPECT_EQ(s.fileSystems[0].line, 1u);
  EXPECT_EQ(s.fileSystems[1].line, 2u);
}

// Duplicate members: every copy is read, the worse reading wins, and the
// duplicate is flagged, whichever copy comes last.
TEST(Facts, DuplicateMembersTheWorseReadingWins) {
  const std::string clear = "<c><proxyPass>Pr0xy</proxyPass></c>", masked = "<c><proxyPass>********</proxyPass></c>";
  for (bool clearFirst : {true, false}) {
    SCOPED_TRACE(clearFirst);
    Members m = quiet();
    put(m, "RelayHarbourd.conf", clearFirst ? clear : masked);
    m.push_back({"OrvantideDiagnostic/RelayHarbourd.conf", clearFirst ? masked : clear});
    m.push_back({"OrvantideDiagnostic/systemctl.log", kDead});
    Summary s = summarise(makeTgz(m));
    ASSERT_TRUE(s.proxy);
    EXPECT_EQ(s.proxy->pass, ProxySettings::kClear);
    EXPECT_TRUE(finding(s, "proxy-password-clear"));
    ASSERT_TRUE(finding(s, "duplicate-members"));
    EXPECT_EQ(s.duplicates, (std::vector<std::string>{"RelayHarbourd.conf", "systemctl.log"}));
    EXPECT_EQ(s.running, std::optional<bool>(false));
    EXPECT_EQ(renderText(s, false).find("Pr0xy"), std::string::npos);
  }
  // The mask's own reading: a prefixed element, and a document type that
  // the mask withholds whole, are clear passwords too.
  for (const char* conf : {"<c><x:proxyPass xmlns:x=\"u\">Pr0xy</x:proxyPass></c>",
                           "<!DOCTYPE c [<!ENTITY p \"Pr0xy\">]><c><proxyPass>&p;</proxyPass></c>"}) {
    Members m = quiet();
    put(m, "RelayHarbourd.conf", conf);
    EXPECT_TRUE(finding(summarise(makeTgz(m)), "proxy-password-clear")) << conf;
  }
}

// The restart splits the facts in two moments: processes and sockets before
// it, systemctl and the answers after it. A password run on a stopped daemon
// is the case that mixed them.
TEST(Facts, HaveAMoment) {
  Members m = quiet();
  put(m, "network.txt", netWith("tcp\t0.0.0.0:22\t\t0.0.0.0:*\t\tLISTEN\t\t9/sshd\n"));
  put(m, "manifest.json",
      collectorManifest(true, 3, {}, {{"run_as_root", true}, {"daemon_before", "inactive"}, {"daemon_after", "active"}}));
  Summary s = summarise(makeTgz(m));
  EXPECT_EQ(ids(s), std::vector<std::string>{}) << renderText(s, false);
  EXPECT_EQ(s.running, std::optional<bool>(true));
  EXPECT_EQ(s.runningAtSockets, std::optional<bool>(false));
  std::string text = renderText(s, false);
  EXPECT_NE(text.find("\n  restart      restarted by sitediag in step 8: before inactive, after active "
                      "(processes and sockets were read before it, systemctl and the answers after)\n"),
            std::string::npos)
      << text;
  // An older collector's archive: the restart is seen in daemonControl.txt, its states were not recorded.
  put(m, "manifest.json", collectorManifest(true, 3, {}, {{"run_as_root", true}}));
  text = renderText(summarise(makeTgz(m)), false);
  EXPECT_NE(text.find("restarted by sitediag in step 8: before not recorded, after not recorded"), std::string::npos) << text;
  // No restart, no such fact.
  m.erase(std::remove_if(m.begin(), m.end(), [](const auto& x) { return x.first.find("daemonControl") != std::string::npos; }),
          m.end());
  EXPECT_EQ(renderText(summarise(makeTgz(m)), false).find("  restart "), std::string::npos);
}

// A report is present because it was read, not because its name made the
// list kept for display: network.txt after 64 copied logs.
TEST(Facts, PresentMeansRead) {
  Members m = quiet();
  Members logs;
  for (int i = 0; i < 63; ++i) logs.push_back({"OrvantideDiagnostic/app" + std::to_string(i) + ".log", "fine\n"});
  m.insert(m.begin(), logs.begin(), logs.end());
  for (auto& [n, t] : m)
    if (n == "OrvantideDiagnostic/network.txt") t = netWith(kSquidRow);
  std::rotate(m.begin() + 63, m.begin() + 64, m.end());  // network.txt last of 69
  ASSERT_EQ(m.size(), 69u);
  ASSERT_EQ(m.back().first, "OrvantideDiagnostic/network.txt");
  Summary s = summarise(makeTgz(m));
  EXPECT_EQ(s.reports.size(), kKeptNames);
  EXPECT_EQ(s.moreReports, 5u);
  ASSERT_TRUE(finding(s, "port-conflict")) << renderText(s, false);
  EXPECT_FALSE(finding(s, "archive-incomplete")) << renderText(s, false);
  // A second copy past the kept names is a duplicate all the same.
  m.push_back(m.back());
  Summary twice = summarise(makeTgz(m));
  EXPECT_TRUE(finding(twice, "duplicate-members")) << renderText(twice, false);
  EXPECT_EQ(twice.duplicates, std::vector<std::string>{"network.txt"});
}

// An empty proxyPass holds no password; anything in it, even a blank, does.
TEST(Facts, EmptyProxyPasswordIsAbsent) {
  struct Case {
    const char* conf;
    const char* shown;  // the JSON's proxy.password
  };
  const Case cases[] = {
      {"<c><proxyIP>10.0.0.8</proxyIP><proxyPass></proxyPass></c>", "absent"},
      {"<c><proxyIP>10.0.0.8</proxyIP><proxyPass/></c>", "absent"},
      {"<c><proxyPass></proxyPass><proxyUser></proxyUser></c>", "absent"},
      {"<c><proxyPass>RIRUZO</proxyPass></c>", "absent"},
      {"<c><proxyPass>********</proxyPass></c>", "masked"},
      {"<c><proxyPass> </proxyPass></c>", "clear"},
      {"<c><proxyPass>*</proxyPass></c>", "clear"},
      {"<c><proxyPass></proxyPass><proxyPass>s3cret</proxyPass></c>", "clear"},
      {"<c><x:proxyPass xmlns:x=\"u\"></x:proxyPass><proxyPass>********</proxyPass></c>", "masked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    Members m = quiet();
    put(m, "RelayHarbourd.conf", c.conf);
    Summary s = summarise(makeTgz(m));
    EXPECT_EQ(nlohmann::json::parse(renderJson(s))["proxy"]["password"], c.shown);
    EXPECT_EQ(finding(s, "proxy-password-clear") != nullptr, std::string(c.shown) == "clear");
  }
}

// The log's own rotation and copy error records are error lines of it.
TEST(Facts, ControlLogRotationRecordsAreErrors) {
  Members m = quiet();
  put(m, "control.log",
      "<logmessage type=\"INFO\" gress=\"x\" loglevel=2 thid=1, pid=2>started\n"
      "<logRotationError>File delete error for /etc/orvantide/logs/control.log_1</logRotationError>\n"
      "<logTruncated>1702549560000000: 4.0.0.29 4.0.0.29 revision: 7554</logTruncated>\n");
  Summary s = summarise(makeTgz(m));
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0].name, "control.log");
  EXPECT_EQ(s.errors[0].count, 1u);
  const Finding* f = finding(s, "control-log-errors");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->evidence[0].line, 2u);
  EXPECT_NE(f->title.find("File delete error"), std::string::npos) << f->title;
}

// Each value shown in the text and the page has a width; the JSON keeps it
// whole. The fields that were printed whole: a version answer, an Active:
// line, socket owners and a proxy user.
TEST(Output, EveryShownValueHasAWidth) {
  const std::string big(1000000, 'v');
  Members m = quiet();
  put(m, "daemonControl.txt", control("orvadaemon 4.0." + big, "no time: " + big));
  put(m, "systemctl.log", std::string(kHead) + "   Active: inactive " + big + "\n");
  std::string rows;
  for (int i = 0; i < 4; ++i)
    rows += "tcp\t10.0.0." + std::to_string(i) + ":16699\t\t0.0.0.0:*\t\tLISTEN\t\tcan't open directory /proc/3/fd\n" +
            std::string(60000, '\xff') + "\n";
  put(m, "network.txt", netWith(rows));
  put(m, "RelayHarbourd.conf", "<c><proxyUser>" + big + "</proxyUser><proxyPass>********</proxyPass></c>");
  Summary s = summarise(makeTgz(m));
  std::string text = renderText(s, false), html = renderHtml(s);
  size_t longest = 0;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) longest = std::max(longest, l.size());
  EXPECT_LE(text.size(), 200000u);
  EXPECT_LE(longest, 4096u);
  EXPECT_LE(html.size(), 200000u);
  EXPECT_NE(text.find("\u2026 (" + std::to_string(1000000 + 15 - kFieldWidth) + " bytes more)"), std::string::npos) << text;
  EXPECT_NE(text.find("password masked"), std::string::npos);  // what follows a cut field is still shown
  auto j = nlohmann::json::parse(renderJson(s));
  EXPECT_EQ(j["daemon"]["version"].get<std::string>().size(), 1000015u);
  EXPECT_EQ(j["proxy"]["user"].get<std::string>(), big);

  EXPECT_EQ(clipped("abc", 3), "abc");
  EXPECT_EQ(clipped("abcd", 3), "abc\u2026 (1 bytes more)");
  EXPECT_EQ(clipped("a\u00e9", 2), "a\u2026 (2 bytes more)");  // never half a character
}

// Every orvaControl option that a remedy or a manual page cites is one the
// option table knows.
TEST(Rules, RemediesCiteRealOptions) {
  std::set<std::string> known;
  for (const auto& o : optionTable()) known.insert(std::string(o.name).substr(std::string(o.name).find_first_not_of('-')));
  ASSERT_TRUE(known.count("GetDaemonVersion"));
  // orvaControl's options are the only ones that begin with a capital.
  const std::regex option(R"((?:--|\\-\\-|Fl \\-)([A-Z][A-Za-z0-9]*))");
  // orvaControl(8) quotes the table's refusal messages ("--CParamLogLevel
  // invalid value"), which name no option.
  auto check = [&](const std::string& text, const std::string& where) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (l.find("invalid value") != std::string::npos || l == ".Ql \\-\\-DParam" || l == ".Ql \\-\\-CParam") continue;
      for (std::sregex_iterator i(l.begin(), l.end(), option), e; i != e; ++i)
        EXPECT_TRUE(known.count((*i)[1])) << where << " cites --" << (*i)[1];
    }
  };
  int cited = 0;
  for (const Rule& r : rules()) {
    check(r.remedy, r.id);
    cited += std::string(r.remedy).find("orvaControl --") != std::string::npos;
  }
  EXPECT_GE(cited, 2);
  for (const char* page : {"orvaControl", "sitediag", "sitediag-summary", "check_orvadaemon"}) {
    std::ifstream in(std::string(ORVA_SOURCE_DIR "/docs/") + page + ".8.in");
    ASSERT_TRUE(in) << page;
    std::stringstream text;
    text << in.rdbuf();
    check(text.str(), page);
  }
}

// Whatever the archive, what is printed stays about a screen and says what was cut.
TEST(Output, BoundedWhateverTheArchive) {
  Members m = quiet();
  std::string rows;
  for (int i = 0; i < 200; ++i) rows += "tcp\t10.0.0." + std::to_string(i) + ":16699\t\t0.0.0.0:*\t\tLISTEN\t\t" + std::to_string(1000 + i) + "/squid\n";
  put(m, "network.txt", netWith(rows));
  for (int i = 0; i < 100; ++i) m.push_back({"OrvantideDiagnostic/app" + std::to_string(i) + ".log", "error: " + std::string(300, 'x') + "\n"});
  std::string disk = std::string(kHead) + "x\n\n";
  for (int i = 0; i < 60; ++i) disk += "/d" + std::to_string(i) + ":\t5 bytes\n";
  put(m, "diskspace.txt", disk);
  Summary s = summarise(makeTgz(m));
  std::string text = renderText(s, false);
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_LE(lines, 60u) << text;
  EXPECT_LE(text.size(), 8000u);
  EXPECT_NE(text.find("and 196 more listeners"), std::string::npos) << text;
  EXPECT_NE(text.find("more file systems"), std::string::npos);
  EXPECT_NE(text.find("more logs"), std::string::npos);
  EXPECT_LE(renderJson(s).size(), 200000u);
}

TEST(Output, HealthyHostFitsAScreen) {
  Summary s = summarise(makeTgz(quiet()));
  std::string text = renderText(s, false);
  EXPECT_EQ(text.rfind("Verdict: healthy: no problem found on orvahost\n", 0), 0u) << text;
  EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 30);
}

// The manual page's RULES section lists the table: same ids, same order,
// same severities, same titles.
TEST(Rules, ManualPageListsTheTable) {
  std::ifstream in(ORVA_SOURCE_DIR "/docs/sitediag-summary.8.in");
  ASSERT_TRUE(in);
  std::stringstream page;
  page << in.rdbuf();
  std::string t = page.str();
  size_t b = t.find("\n.Sh RULES\n"), e = t.find("\n.Sh ", b + 1);
  ASSERT_NE(b, std::string::npos);
  std::istringstream sec(t.substr(b, e - b));
  std::vector<std::string> got, want;
  std::string line, pending;
  while (std::getline(sec, line)) {
    if (line.rfind(".It Sy ", 0) == 0) {
      pending = line.substr(7);
    } else if (!pending.empty()) {
      got.push_back(pending + " | " + line);
      pending.clear();
    }
  }
  for (const Rule& r : rules()) want.push_back(std::string(r.id) + " Pq " + severityName(r.severity) + " | " + r.title);
  EXPECT_EQ(got, want);
}

// The rules' titles state the thresholds the rules apply.
TEST(Rules, TitlesStateTheThresholds) {
  auto title = [](const char* id) {
    for (const Rule& r : rules())
      if (std::string(r.id) == id) return std::string(r.title);
    return std::string();
  };
  EXPECT_NE(title("clock-skew").find("more than " + std::to_string(kSkewSeconds) + " s"), std::string::npos);
  EXPECT_NE(title("disk-low").find(std::to_string(static_cast<int>(kFullUsedPercent)) + " % full"), std::string::npos);
  EXPECT_NE(title("port-conflict").find(daemon_contract::kControlPortText), std::string::npos);
}

TEST(Fleet, RowsInInputOrderAndFindingsByHost) {
  const std::string dir = ::testing::TempDir() + "/fleet";
  mkdir(dir.c_str(), 0700);
  Members sick = quiet();
  put(sick, "network.txt", netWith(kSquidRow));
  const std::pair<const char*, std::string> files[] = {
      {"web1.tgz", makeTgz(quiet())}, {"web2.tgz", makeTgz(sick)}, {"web3.tgz", "not an archive"}, {"web4.tgz", makeTgz(sick)}};
  std::vector<std::string> inputs;
  for (const auto& [name, data] : files) {
    inputs.push_back(dir + "/" + name);
    std::ofstream(inputs.back(), std::ios::binary) << data;
  }
  for (unsigned workers : {1u, 2u}) {
    auto rows = readFleet(inputs, ReadLimits{}, workers);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "web1");
    EXPECT_EQ(rows[0].verdict, "healthy");
    EXPECT_EQ(rows[1].verdict, "critical");
    EXPECT_EQ(rows[1].worstId, "port-conflict");
    EXPECT_EQ(rows[1].host, "orvahost");
    EXPECT_EQ(rows[2].verdict, "unreadable");
    EXPECT_EQ(fleetExitStatus(rows), 2);
    auto j = nlohmann::json::parse(renderFleetJson(rows));
    EXPECT_EQ(j["by_finding"][0], (nlohmann::json{{"id", "port-conflict"}, {"archives", {"web2", "web4"}}}));
    std::string text = renderFleetText(rows);
    EXPECT_EQ(text.rfind("Fleet verdict: 4 archives: 1 unreadable, 2 critical, 1 healthy\n", 0), 0u) << text;
    std::string html = renderFleetHtml(rows);
    EXPECT_LT(html.find("web3"), html.find("web1"));  // worst first
  }
  std::vector<std::string> found;
  std::string error;
  EXPECT_TRUE(archiveDirectory(dir, found, error));
  EXPECT_EQ(found, inputs);
}

// A folder with archives is a fleet whatever else it holds; a FIFO or a
// link to a device named as an archive is a row "not read", without blocking
// (a hang fails by the test's time-out).
TEST(Fleet, DirectoryOfArchivesWithOtherEntries) {
  const std::string dir = ::testing::TempDir() + "/fleet-mixed";
  mkdir(dir.c_str(), 0700);
  Members sick = quiet();
  put(sick, "network.txt", netWith(kSquidRow));
  std::ofstream(dir + "/web1.tgz", std::ios::binary) << makeTgz(sick);
  std::ofstream(dir + "/ansible.log") << "error: one\n";
  std::ofstream(dir + "/control.log") << "error: two\n";
  unlink((dir + "/pipe.tgz").c_str());
  unlink((dir + "/tty.tgz").c_str());
  ASSERT_EQ(mkfifo((dir + "/pipe.tgz").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/tty.tgz").c_str()), 0);
  std::vector<std::string> found;
  std::string error;
  ASSERT_TRUE(archiveDirectory(dir, found, error));
  EXPECT_EQ(found, (std::vector<std::string>{dir + "/pipe.tgz", dir + "/tty.tgz", dir + "/web1.tgz"}));
  auto rows = readFleet(found, ReadLimits{}, 1, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].verdict, "unreadable");
  EXPECT_EQ(rows[0].error, "not read: a FIFO");
  EXPECT_EQ(rows[1].error, "not read: a character device");
  EXPECT_EQ(rows[2].worstId, "port-conflict");
  // Named on the command line, a pipe is read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string tgz = makeTgz(sick);
  ASSERT_EQ(write(fds[1], tgz.data(), tgz.size()), static_cast<ssize_t>(tgz.size()));
  close(fds[1]);
  EXPECT_EQ(fleetRow("p", summariseInput("/dev/fd/" + std::to_string(fds[0]), ReadLimits{})).worstId, "port-conflict");
  close(fds[0]);
  // Logs alone are no collection.
  const std::string logs = ::testing::TempDir() + "/only-logs";
  mkdir(logs.c_str(), 0700);
  std::ofstream(logs + "/ansible.log") << "error: one\n";
  EXPECT_FALSE(archiveDirectory(logs, found, error));
  Summary none = summariseInput(logs, ReadLimits{});
  EXPECT_EQ(exitStatus(none), 2);
  EXPECT_EQ(none.read.stopped, "no report of sitediag in this directory");
}

// A row is never cut, however long its escaped name.
TEST(Fleet, RowsAreNeverCut) {
  std::vector<FleetRow> rows(2);
  rows[0].input = rows[0].name = std::string(250, '\x01');
  rows[1].input = rows[1].name = "web2";
  for (auto& r : rows) r.verdict = "healthy";
  std::string text = renderFleetText(rows);
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[2].find("\\x01"), 2u);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 12), "healthy    -") << lines[2];
  EXPECT_EQ(lines[3].rfind("  web2 ", 0), 0u);
  // The worst finding is shortened on a character boundary, never into "\xc3".
  rows[1].worstId = "x";
  rows[1].worstTitle = std::string(91, 'a') + "\xc3\xa9\xc3\xa9 and more to cut";  // byte 97 inside the second é
  text = renderFleetText(rows);
  EXPECT_NE(text.find(std::string(91, 'a') + "\xc3\xa9...\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\x"), text.find("\\x01"));
}

// The columns follow the longest name up to the cap, in characters: every
// row whose name fits starts COLLECTED and VERDICT where the heading does; a
// longer name shifts only its own row, and nothing of it is cut.
TEST(Fleet, TextColumnsAlignedToTheLongestName) {
  const std::string longest = "relay-ashburn-11.us-east-1.prod.internal.example.com";  // 52, the cap
  struct Case {
    std::string name, host;
    const char* verdict;
  };
  const Case cases[] = {
      {"web1", "orvahost", "healthy"},                 // "web1 (orvahost)": the node in brackets
      {"relay3.example.net", "relay3", "critical"},   // the node begins the name: not repeated
      {"h\xc3\xb6st.example.net", "", "warning"},     // UTF-8: one column per character
      {longest, longest, "unreadable"},
      {"x" + std::string(70, 'y'), "", "healthy"},     // past the cap
  };
  std::vector<FleetRow> rows;
  for (const auto& c : cases) {
    FleetRow r;
    r.input = r.name = c.name;
    r.host = c.host;
    r.verdict = c.verdict;
    r.collected = "Thu Dec 14 10:26:00 2023";
    rows.push_back(r);
  }
  std::istringstream in(renderFleetText(rows));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 7u);
  auto column = [](const std::string& line, const std::string& what) {
    size_t at = line.find(what);
    if (at == std::string::npos) return std::string::npos;
    size_t n = 0;  // characters before it
    for (size_t i = 0; i < at; ++i) n += (static_cast<unsigned char>(line[i]) & 0xc0) != 0x80;
    return n;
  };
  const size_t collected = column(lines[1], "COLLECTED"), verdict = column(lines[1], "VERDICT");
  EXPECT_EQ(collected, 2 + longest.size() + 1) << lines[1];
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[2 + i]);
    EXPECT_EQ(column(lines[2 + i], "Thu Dec"), collected);
    EXPECT_EQ(column(lines[2 + i], rows[i].verdict), verdict);
  }
  EXPECT_EQ(lines[2].rfind("  web1 (orvahost) ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("  relay3.example.net ", 0), 0u);
  EXPECT_EQ(lines[6].rfind("  x" + std::string(70, 'y') + " Thu Dec", 0), 0u) << lines[6];
  // Short names only: the column is as wide as they are, not a fixed width.
  rows.resize(1);
  std::string text = renderFleetText(rows);
  EXPECT_NE(text.find("\n  ARCHIVE (HOST)  COLLECTED"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  web1 (orvahost) Thu Dec"), std::string::npos) << text;
}

// Colour adds sequences and nothing else: without them the text is the
// plain one byte for byte, so the alignment holds on a terminal too.
TEST(Fleet, ColourOnlyAddsSequences) {
  std::vector<FleetRow> rows(3);
  const char* verdicts[] = {"critical", "warning", "healthy"};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].input = rows[i].name = "web" + std::to_string(i) + ".example.net";
    rows[i].verdict = verdicts[i];
  }
  rows[0].worstId = "port-conflict";
  rows[0].worstTitle = "another program holds port 16699: 4/squatter";
  rows[0].findings = {{"port-conflict", Severity::kCritical}, {"log-errors", Severity::kNotice}};
  rows[1].findings = {{"disk-low", Severity::kWarning}};
  std::string plain = renderFleetText(rows), coloured = renderFleetText(rows, true);
  EXPECT_EQ(plain.find('\033'), std::string::npos);
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\033\\[[0-9;]*m"), ""), plain);
  for (const char* shown : {"\033[1;31mFleet verdict", "\033[1;31mcritical\033[0m   ", "\033[1;33mwarning\033[0m    ",
                            " healthy    ", "\033[1mFindings by host\033[0m", "  \033[1;31mport-conflict\033[0m (1)",
                            "  \033[1;33mdisk-low\033[0m (1)", "  log-errors (1)"})
    EXPECT_NE(coloured.find(shown), std::string::npos) << shown << "\n" << coloured;
}

// A name on the page breaks after its dots and nowhere else; the text in it
// is escaped.
TEST(Fleet, PageNamesBreakOnlyAfterDots) {
  const std::pair<const char*, const char*> cases[] = {
      {"web1", "<span class=\"host\"><span class=\"n\">web1</span></span>"},
      {"relay-3.example.net",
       "<span class=\"host\"><span class=\"n\">relay-3.</span><wbr><span class=\"n\">example.</span><wbr>"
       "<span class=\"n\">net</span></span>"},
      {"trailing.", "<span class=\"host\"><span class=\"n\">trailing.</span></span>"},
      {"<b>&x.y", "<span class=\"host\"><span class=\"n\">&lt;b&gt;&amp;x.</span><wbr><span class=\"n\">y</span></span>"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(htmlName(name), want) << name;
  EXPECT_EQ(htmlName("a.b", ","), "<span class=\"host\"><span class=\"n\">a.</span><wbr><span class=\"n\">b,</span></span>");
}

}  // namespace
}  // namespace sitediag

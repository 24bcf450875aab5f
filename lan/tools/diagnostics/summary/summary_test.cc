// The reader and the verdict over archives made in memory, and the escaping
// of archive text. Hostile archives of real size are in the end-to-end tests.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/render.h"
#include "lan/tools/diagnostics/summary/summary.h"

namespace sitediag {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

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
  std::vector<std::string> parts;
  for (const auto& p : s.problems) parts.push_back(p.part);
  EXPECT_EQ(parts, (std::vector<std::string>{"disk", "errors"}));
  EXPECT_EQ(exitStatus(s), 1);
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
    double freePercent;
    const char* note;  // the sizes row of the text, or none
  };
  const std::string var = R"({"path": "/var", )";
  const Case cases[] = {
      // 950 used, 50 available, 10 reserved for root: 50 of 1000 usable is 5 %.
      {"sized", {{"OrvantideDiagnostic/diskspace.txt", disk},
                 {"OrvantideDiagnostic/manifest.json",
                  manifest("[" + var + R"("total_bytes": 1010, "free_bytes": 60, "available_bytes": 50}])")}},
       true, true, 5.0, nullptr},
      {"no manifest", {{"OrvantideDiagnostic/diskspace.txt", disk}}, false, false, 0,
       "no manifest.json in the archive: how full is not checked"},
      {"manifest without them", {{"OrvantideDiagnostic/diskspace.txt", disk}, {"OrvantideDiagnostic/manifest.json", manifest("")}},
       false, false, 0, "not in manifest.json: how full is not checked"},
      {"free over total", {{"OrvantideDiagnostic/diskspace.txt", disk},
                           {"OrvantideDiagnostic/manifest.json",
                            manifest("[" + var + R"("total_bytes": 10, "free_bytes": 60, "available_bytes": 50}])")}},
       false, false, 0, "not in manifest.json: how full is not checked"},
      {"negative and text", {{"OrvantideDiagnostic/diskspace.txt", disk},
                             {"OrvantideDiagnostic/manifest.json",
                              manifest("[" + var + R"("total_bytes": -1, "free_bytes": "60", "available_bytes": 50}])")}},
       false, false, 0, "not in manifest.json: how full is not checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Summary s = summarise(makeTgz(c.members));
    ASSERT_EQ(s.fileSystems.size(), 2u);
    const FileSystem& v = s.fileSystems[0];
    EXPECT_EQ(v.path, "/var");
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.available, 50u);
    EXPECT_EQ(v.haveSize, c.sized);
    EXPECT_EQ(v.low, c.low);
    EXPECT_NEAR(v.freePercent, c.freePercent, 0.001);
    EXPECT_FALSE(s.fileSystems[1].ok);
    std::string text = renderText(s, false);
    EXPECT_NE(text.find(c.sized ? "5.0% free" : "50 B free (size not recorded)"), std::string::npos) << text;
    EXPECT_EQ(text.find("how full is not checked") != std::string::npos, c.note != nullptr);
    if (c.note) {
      EXPECT_NE(text.find(c.note), std::string::npos) << text;
    }
    auto j = nlohmann::json::parse(renderJson(s));
    EXPECT_EQ(j["file_systems"][0]["total_bytes"].is_null(), !c.sized);
    bool flagged = false;
    for (const auto& p : s.problems) flagged |= p.part == "disk";
    EXPECT_EQ(flagged, c.low);
  }
  // The manifest alone is enough to know the disks; an error entry reads as one.
  Summary m = summarise(makeTgz({{"OrvantideDiagnostic/manifest.json",
                                  manifest(R"([{"path": "/boot", "error": "statfs failed: No such file or directory"}])")}}));
  ASSERT_EQ(m.fileSystems.size(), 1u);
  EXPECT_FALSE(m.fileSystems[0].ok);
  auto noDisk = [](const Summary& x) {
    for (const auto& p : x.problems)
      if (p.text == "no disk space report in the archive") return true;
    return false;
  };
  EXPECT_FALSE(noDisk(m));
  EXPECT_TRUE(noDisk(summarise(makeTgz({{"OrvantideDiagnostic/manifest.json", manifest("")}}))));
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
    EXPECT_EQ(s.problems.back().text, s.read.stopped);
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
  m.push_back({"OrvantideDiagnostic/syslog.txt", std::string(kHead) + "RelayH error <script>alert(1)</script>\x1b]0;x\x07\n"});
  Summary s = summarise(makeTgz(m));
  std::string text = renderText(s, false), html = renderHtml(s), json = renderJson(s);
  for (const std::string* out : {&text, &html, &json}) EXPECT_EQ(out->find('\x1b'), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace sitediag

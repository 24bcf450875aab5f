/*
 * Tests the manifest writer and the calls that record a run into it. The ManifestJson tests build
 * RunRecord values by hand and parse what manifestJson returns. They check escaping of any bytes,
 * the order and presence of keys, nulls for values that do not apply, and sizes past 32 bits. The
 * ManifestRecord tests drive the recording calls the way the driver does: beginRun, then for each
 * step beginStep, a StepScope around the work and endStep, with note calls in between, and then
 * they read currentRun(). The recorded run is shared state, so each of those tests starts with
 * beginRun.
 */
#include "lan/tools/diagnostics/manifest.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include <nlohmann/json.hpp>

namespace sitediag {
namespace {

// Each hard string goes into both the host and a child's argument, and must come out as JSON that
// parses back to the same bytes, with bytes that are not valid UTF-8 replaced.
TEST(ManifestJson, AnyBytesGiveValidJsonThatReadsBack) {
  // The length 3 keeps the embedded NUL, where a plain literal would end.
  const std::string hard[] = {"quote\" backslash\\ newline\n tab\t bell\x07 nul", std::string("a\0b", 3),
                              "\x7f del", "\xc3\xa9t\xc3\xa9", "</script>", "\xff\xfe not utf-8"};
  for (const auto& s : hard) {
    SCOPED_TRACE(s);
    RunRecord run;
    run.host = s;
    run.kernel = "6.1.0";
    StepRecord step;
    step.number = 1;
    step.name = "daemonInfo";
    step.report = "daemon.txt";
    step.children.push_back(ChildRecord{{"/bin/x", s}, CommandResult{ChildEnd::Exited, 0, 0, 0.0}});
    run.steps.push_back(step);
    auto j = nlohmann::json::parse(manifestJson(run));
    // Only the last string holds invalid bytes; each of its two invalid bytes comes back as the
    // same three-byte sequence, and the rest is unchanged.
    bool valid = s.find('\xff') == std::string::npos;
    std::string want = valid ? s : std::string("\xef\xbf\xbd\xef\xbf\xbd not utf-8");
    EXPECT_EQ(j["host"], want);
    // argv is escaped the same way as the top-level strings.
    EXPECT_EQ(j["steps"][0]["children"][0]["argv"][1], want);
  }
}

// Checks the key names and their order, and which keys appear only in some cases.
TEST(ManifestJson, FieldsFollowTheSchema) {
  RunRecord run;
  run.version = "4.0.0.29";
  run.host = "orvahost";
  run.kernel = "6.1.0";
  run.passwordGiven = true;
  run.started = 1797441600;  // 2026-12-16T17:20:00Z
  run.seconds = 12.3456;
  StepRecord skipped;
  skipped.number = 8;
  skipped.name = "queryDaemon";
  skipped.report = "daemonControl.txt";
  skipped.outcome = Outcome::Skipped;
  StepRecord timed;
  timed.number = 10;
  timed.name = "journalCtl";
  timed.report = "journalctl.log";
  timed.started = run.started;
  timed.seconds = 122.0004;
  timed.outcome = Outcome::TimedOut;
  timed.timedOutCommand = "journalctl";
  timed.children = {ChildRecord{{"/usr/bin/journalctl"}, CommandResult{ChildEnd::TimedOut, 0, 15, 122.0}},
                    ChildRecord{{"/x"}, CommandResult{ChildEnd::Signaled, 0, 6, 0.5}},
                    ChildRecord{{"/y"}, CommandResult{ChildEnd::NotStarted, 0, 0, 0.0}}};
  timed.cutFiles = {CutFile{"control.log", 183222784}};
  run.steps = {skipped, timed};
  // 1 << 40 bytes must come out as the exact integer 1099511627776, past 32 bits; the failed entry
  // keeps only its path and error.
  run.fileSystems = {FileSystemRecord{"/var", 1ull << 40, 300, 200, ""},
                     FileSystemRecord{"/boot", 0, 0, 0, "statfs failed: No such file or directory"}};
  // ordered_json keeps keys in the order they were written, so the list below checks the order,
  // not only the set.
  auto j = nlohmann::ordered_json::parse(manifestJson(run));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // run_as_root is written even though the record never set asRoot, which then holds its default
  // of false.
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest_version", "program", "version", "host", "kernel",
                                             "password_given", "run_as_root", "started", "duration_s", "filesystems",
                                             "steps"}));
  EXPECT_EQ(j["manifest_version"], 1);
  EXPECT_EQ(j["program"], "sitediag");
  EXPECT_EQ(j["started"], "2026-12-16T17:20:00Z");
  // 12.3456 seconds rounds to 12.346 at three decimals.
  EXPECT_EQ(j["duration_s"], 12.346);
  EXPECT_EQ(j["password_given"], true);
  EXPECT_EQ(j["filesystems"], nlohmann::ordered_json::parse(
                                 R"([{"path": "/var", "total_bytes": 1099511627776, "free_bytes": 300,
                                      "available_bytes": 200},
                                     {"path": "/boot", "error": "statfs failed: No such file or directory"}])"));
  // A run with no file systems still has the key, as an empty list.
  EXPECT_EQ(nlohmann::ordered_json::parse(manifestJson(RunRecord{}))["filesystems"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["steps"][0]["outcome"], "skipped");
  // The command key appears only for a timed-out step.
  EXPECT_FALSE(j["steps"][0].contains("timed_out_command"));
  EXPECT_EQ(j["steps"][0]["children"], nlohmann::ordered_json::array());
  EXPECT_FALSE(j["steps"][0].contains("cut_files"));  // only where a copy was cut
  const auto& t = j["steps"][1];
  EXPECT_EQ(t["outcome"], "timed_out");
  EXPECT_EQ(t["timed_out_command"], "journalctl");
  // 122.0004 rounds to 122.0 at three decimals.
  EXPECT_EQ(t["duration_s"], 122.0);
  EXPECT_EQ(t["cut_files"], nlohmann::ordered_json::parse(R"([{"file": "control.log", "cut_bytes": 183222784}])"));
  EXPECT_EQ(t["children"][0]["end"], "timed_out");
  // A child that timed out has no exit code, so it is null, while its signal 15 is kept.
  EXPECT_TRUE(t["children"][0]["exit_code"].is_null());
  EXPECT_EQ(t["children"][0]["signal"], 15);
  EXPECT_EQ(t["children"][1]["end"], "signaled");
  EXPECT_EQ(t["children"][1]["signal"], 6);
  EXPECT_EQ(t["children"][2]["end"], "not_started");
  // A child that was never started has neither a signal nor an exit code.
  EXPECT_TRUE(t["children"][2]["signal"].is_null());
  EXPECT_TRUE(t["children"][2]["exit_code"].is_null());
  // Output sizes only for captured output; the reason only for a child not started.
  EXPECT_FALSE(t["children"][0].contains("output_bytes"));
  EXPECT_FALSE(t["children"][0].contains("error"));
}

// Checks a failed step's error, a not-started child's reason, and output sizes past 32 bits.
TEST(ManifestJson, WhatDidNotHappenIsSaid) {
  RunRecord run;
  StepRecord step;
  step.number = 8;
  step.name = "queryDaemon";
  step.outcome = Outcome::Failed;
  step.error = "copy of /etc/orvantide/logs/control.log to /tmp/OrvantideDiagnostic/control.log failed: "
               "Too many open files";
  CommandResult notStarted;
  notStarted.failedCall = "fork";
  // The reason is the call name, " failed: " and the errno's text, as checked below.
  notStarted.error = EAGAIN;
  CommandResult capped{ChildEnd::Exited, 0, 0, 1.5};
  capped.captured = true;
  // Both sizes pass 32 bits and must come back exact.
  capped.outputBytes = 5ull << 32;
  capped.outputCut = (5ull << 32) - 16777216;
  step.children = {ChildRecord{{"/usr/bin/systemctl"}, notStarted}, ChildRecord{{"/usr/bin/journalctl"}, capped}};
  run.steps = {step};
  auto j = nlohmann::ordered_json::parse(manifestJson(run));
  // Never set on the record, so it is written as false.
  EXPECT_EQ(j["run_as_root"], false);
  const auto& s = j["steps"][0];
  EXPECT_EQ(s["outcome"], "failed");
  EXPECT_EQ(s["error"], step.error);
  EXPECT_EQ(s["children"][0]["end"], "not_started");
  EXPECT_EQ(s["children"][0]["error"], "fork failed: Resource temporarily unavailable");
  EXPECT_EQ(s["children"][1]["output_bytes"], 5ull << 32);
  EXPECT_EQ(s["children"][1]["output_cut_bytes"], (5ull << 32) - 16777216);
}

// Runs body as a step of the current run, the way the driver does.
void step(int number, const char* name, const char* report, const std::function<void()>& body) {
  // Opens the step before any note call, so children and failures land in this step.
  beginStep(number, name, report);
  StepResult result;
  {
    // The inner braces end scope before endStep takes result.
    StepScope scope(result);
    body();
  }
  endStep(std::move(result));
}

TEST(ManifestRecord, ChildrenGoToTheirStepAndATimeOutNamesTheCommand) {
  beginRun(false);
  step(9, "systemCtl", "systemctl.log", [] {
    noteChild({"/usr/bin/systemctl", "-l", "status", "orvadaemon"}, CommandResult{ChildEnd::Exited, 0, 0, 0.1});
  });
  step(10, "journalCtl", "journalctl.log", [] {
    noteChild({"/usr/bin/journalctl", "-x"}, CommandResult{ChildEnd::TimedOut, 0, 9, 122});
    noteReportNotCreated();  // a time-out says more
  });
  noteChild({"/bin/tar"}, CommandResult{});  // packing belongs to no step
  step(11, "syslogGrep", "syslog.txt", [] { noteReportNotCreated(); });
  const RunRecord& run = currentRun();
  ASSERT_EQ(run.steps.size(), 3u);
  EXPECT_EQ(run.steps[0].outcome, Outcome::Done);
  ASSERT_EQ(run.steps[0].children.size(), 1u);
  EXPECT_EQ(run.steps[1].outcome, Outcome::TimedOut);
  // The command is named by the base name of argv[0]: "/usr/bin/journalctl" gives "journalctl".
  EXPECT_EQ(run.steps[1].timedOutCommand, "journalctl");
  // The tar child noted outside any step belongs to none of the three steps.
  EXPECT_EQ(run.steps[1].children.size(), 1u);
  // With no time-out, a report that was not created becomes the step's outcome.
  EXPECT_EQ(run.steps[2].outcome, Outcome::ReportNotCreated);
  EXPECT_TRUE(run.steps[2].children.empty());
  // beginRun(false) leaves passwordGiven false.
  EXPECT_FALSE(run.passwordGiven);
  // asRoot follows the effective user id, not the argument.
  EXPECT_EQ(run.asRoot, geteuid() == 0);
}

TEST(ManifestRecord, AStepThatCouldNotDoItsWorkFailsWithTheFirstReason) {
  beginRun(true);
  step(8, "queryDaemon", "daemonControl.txt", [] {
    CommandResult notStarted;
    notStarted.failedCall = "pipe";
    notStarted.error = EMFILE;
    noteChild({"/usr/bin/systemctl", "stop", "orvadaemon"}, notStarted);
    // Noted after the child that never started; the first reason wins, as the error below shows.
    noteFailure("a later reason");
  });
  step(10, "journalCtl", "journalctl.log", [] {
    noteChild({"/usr/bin/journalctl"}, CommandResult{ChildEnd::TimedOut, 0, 9, 122});
    noteFailure("after the time-out");  // the time-out says more
  });
  const RunRecord& run = currentRun();
  EXPECT_EQ(run.steps[0].outcome, Outcome::Failed);
  // The not-started child's reason: argv[0], " not started: ", then the call and the errno's text.
  EXPECT_EQ(run.steps[0].error, "/usr/bin/systemctl not started: pipe failed: Too many open files");
  // A time-out outranks a failure noted after it.
  EXPECT_EQ(run.steps[1].outcome, Outcome::TimedOut);
}

TEST(ManifestRecord, FileSystemSizesInBytesAndFailuresWithTheirReason) {
  beginRun(false);
  step(3, "diskSpace", "diskspace.txt", [] {
    struct statfs fs {};
    fs.f_bsize = 4096;
    fs.f_blocks = 1ull << 32;  // 16 TiB: past 32 bits once in bytes
    fs.f_bfree = 60;
    fs.f_bavail = 50;
    // Block size 4096 and no fragment size: total is 4096 << 32 bytes, past 32 bits.
    noteFileSystem("/home", &fs, 0);
    fs.f_bsize = 1 << 20;  // as NFS reports it: counts are in fragments, not in this
    // With f_frsize set, the counts are multiplied by 512 instead of 4096: total 512 << 32,
    // available 512 * 50.
    fs.f_frsize = 512;
    noteFileSystem("/usr", &fs, 0);
    // With no statfs result, only an errno, the entry keeps the path and "statfs failed: " with
    // the errno's text.
    noteFileSystem("/boot", nullptr, ENOENT);
  });
  const auto& f = currentRun().fileSystems;
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].path, "/home");
  EXPECT_EQ(f[0].total, 4096ull << 32);
  EXPECT_EQ(f[0].free, 4096u * 60);
  EXPECT_EQ(f[0].available, 4096u * 50);
  EXPECT_TRUE(f[0].error.empty());
  EXPECT_EQ(f[1].total, 512ull << 32);
  EXPECT_EQ(f[1].available, 512u * 50);
  EXPECT_EQ(f[2].path, "/boot");
  EXPECT_EQ(f[2].error, "statfs failed: No such file or directory");
  beginRun(false);  // a new run starts with none
  EXPECT_TRUE(currentRun().fileSystems.empty());
}

// The restart's states are the run's, top-level keys present only when the
// daemon was stopped.
TEST(ManifestRecord, TheRestartsStatesOnlyWhenTheDaemonWasStopped) {
  beginRun(true);
  step(7, "network", "network.txt", [] {});
  auto j = nlohmann::ordered_json::parse(manifestJson(currentRun()));
  // Before any daemon states are noted, neither key is written.
  EXPECT_FALSE(j.contains("daemon_before"));
  EXPECT_FALSE(j.contains("daemon_after"));
  // The states are noted inside step 8 but kept on the run, so they are still written after step 9
  // ends.
  step(8, "queryDaemon", "daemonControl.txt", [] { noteDaemonStates("active", "failed"); });
  step(9, "systemCtl", "systemctl.log", [] {});
  j = nlohmann::ordered_json::parse(manifestJson(currentRun()));
  EXPECT_EQ(j["daemon_before"], "active");
  EXPECT_EQ(j["daemon_after"], "failed");
}

}  // namespace
}  // namespace sitediag

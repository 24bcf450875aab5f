// The manifest as the writer makes it and the reader reads it: every key of
// the contract, old and new, makes the trip.
#include "lan/tools/diagnostics/manifest_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lan/tools/diagnostics/manifest.h"

namespace sitediag {
namespace {

// Builds one run holding a done, a skipped, a timed-out and a failed step, writes it with
// manifestJson, reads it back with parseManifest and checks each field, so a key renamed on one
// side only fails here.
TEST(ManifestRoundTrip, WhatTheWriterWritesTheReaderReads) {
  RunRecord run;
  run.version = "4.0.0.29";
  run.host = "orvahost";
  run.kernel = "6.1.0";
  run.passwordGiven = true;
  run.asRoot = true;
  run.started = 1797441600;  // 2026-12-16T17:20:00Z
  // Read back below as 12.346: the duration keeps three decimals.
  run.seconds = 12.3456;
  // The second entry carries only an error text, and the reader marks it not ok; the first, with
  // an empty error, reads back ok with its three sizes.
  run.fileSystems = {FileSystemRecord{"/", 1000, 600, 500, ""}, FileSystemRecord{"/var", 0, 0, 0, "statfs failed: x"}};

  StepRecord done;
  done.number = 1;
  done.name = "daemonInfo";
  done.report = "daemon.txt";
  done.seconds = 0.25;
  // Exit code 3 and signal 0, the order the checks below rely on.
  CommandResult captured{ChildEnd::Exited, 3, 0, 0.5};
  // Without this flag the writer leaves out both output sizes, and the checks of outputBytes and
  // outputCutBytes would fail.
  captured.captured = true;
  captured.outputBytes = 20000000;
  captured.outputCut = 3222784;
  done.children = {ChildRecord{{"/bin/ls", "-l"}, captured}};
  done.cutFiles = {CutFile{"control.log", 183222784}, CutFile{"RelayHarbourd.conf", 20000000}};

  StepRecord timed;
  timed.number = 10;
  timed.name = "journalCtl";
  timed.report = "journalctl.log";
  timed.outcome = Outcome::TimedOut;
  timed.timedOutCommand = "journalctl";
  // The writer puts a null exit code for a child that timed out, and the reader turns it into -1,
  // as checked below.
  timed.children = {ChildRecord{{"/usr/bin/journalctl"}, CommandResult{ChildEnd::TimedOut, 0, 15, 122.0}}};

  StepRecord failed;
  failed.number = 11;
  failed.name = "syslogGrep";
  failed.report = "syslog.txt";
  failed.outcome = Outcome::Failed;
  failed.error = "/bin/grep not started: exec failed: No such file or directory";
  CommandResult notStarted;
  // The end is left at its default, which reads back as "not_started"; the call name and errno
  // make up the child's reason.
  notStarted.failedCall = "exec";
  notStarted.error = ENOENT;
  failed.children = {ChildRecord{{"/bin/grep"}, notStarted}};

  StepRecord skipped;
  skipped.number = 8;
  skipped.name = "queryDaemon";
  skipped.report = "daemonControl.txt";
  skipped.outcome = Outcome::Skipped;
  // The steps are checked below in this order, so the reader keeps the list's order.
  run.steps = {done, skipped, timed, failed};

  Manifest m;
  std::string error;
  ASSERT_TRUE(parseManifest(manifestJson(run), m, error)) << error;
  // This is the manifest's own format version, not the program's: run.version comes back as
  // programVersion.
  EXPECT_EQ(m.version, kManifestVersion);
  EXPECT_EQ(m.program, "sitediag");
  EXPECT_EQ(m.programVersion, "4.0.0.29");
  EXPECT_EQ(m.host, "orvahost");
  EXPECT_EQ(m.kernel, "6.1.0");
  EXPECT_EQ(m.started, "2026-12-16T17:20:00Z");
  EXPECT_DOUBLE_EQ(m.seconds, 12.346);
  EXPECT_TRUE(m.passwordGiven);
  // Optional, so a manifest without the key reads as empty rather than as false.
  EXPECT_EQ(m.runAsRoot, std::optional<bool>(true));

  ASSERT_TRUE(m.hasFileSystems);
  ASSERT_EQ(m.fileSystems.size(), 2u);
  EXPECT_TRUE(m.fileSystems[0].ok);
  EXPECT_EQ(m.fileSystems[0].path, "/");
  EXPECT_EQ(m.fileSystems[0].total, 1000u);
  EXPECT_EQ(m.fileSystems[0].free, 600u);
  EXPECT_EQ(m.fileSystems[0].available, 500u);
  EXPECT_FALSE(m.fileSystems[1].ok);
  EXPECT_EQ(m.fileSystems[1].path, "/var");

  ASSERT_EQ(m.steps.size(), 4u);
  const ManifestStep& s0 = m.steps[0];
  EXPECT_EQ(s0.number, 1);
  EXPECT_EQ(s0.name, "daemonInfo");
  EXPECT_EQ(s0.report, "daemon.txt");
  EXPECT_EQ(s0.outcome, "done");
  EXPECT_DOUBLE_EQ(s0.seconds, 0.25);
  ASSERT_EQ(s0.children.size(), 1u);
  EXPECT_EQ(s0.children[0].command, "/bin/ls");
  EXPECT_EQ(s0.children[0].end, "exited");
  EXPECT_EQ(s0.children[0].exitCode, 3);
  EXPECT_EQ(s0.children[0].outputBytes, 20000000u);
  EXPECT_EQ(s0.children[0].outputCutBytes, 3222784u);

  ASSERT_EQ(s0.cutFiles.size(), 2u);
  // Equals the kept count while the list stays under the cap.
  EXPECT_EQ(s0.cutFilesListed, 2u);
  EXPECT_EQ(s0.cutFiles[0].file, "control.log");
  EXPECT_EQ(s0.cutFiles[0].cutBytes, 183222784u);
  EXPECT_EQ(s0.cutFiles[1].file, "RelayHarbourd.conf");
  EXPECT_EQ(s0.cutFiles[1].cutBytes, 20000000u);

  EXPECT_EQ(m.steps[1].outcome, "skipped");
  EXPECT_TRUE(m.steps[1].children.empty());
  EXPECT_TRUE(m.steps[1].cutFiles.empty());

  EXPECT_EQ(m.steps[2].outcome, "timed_out");
  EXPECT_EQ(m.steps[2].timedOutCommand, "journalctl");
  ASSERT_EQ(m.steps[2].children.size(), 1u);
  EXPECT_EQ(m.steps[2].children[0].end, "timed_out");
  EXPECT_EQ(m.steps[2].children[0].exitCode, -1);

  EXPECT_EQ(m.steps[3].outcome, "failed");
  EXPECT_EQ(m.steps[3].error, failed.error);
  ASSERT_EQ(m.steps[3].children.size(), 1u);
  EXPECT_EQ(m.steps[3].children[0].end, "not_started");
  // The reason is compared with what notStartedReason makes of the same result, so its wording can
  // change without breaking this test.
  EXPECT_EQ(m.steps[3].children[0].error, notStartedReason(notStarted));
}

// The restart's states and the cut copies, as a newer collector adds them
// to what this writer writes; a value of the wrong type is left out.
TEST(ManifestRoundTrip, RestartStatesAndCutCopies) {
  // Writes a plain run, then edits its JSON to add keys and shapes that this writer never emits.
  RunRecord run;
  StepRecord st;
  st.number = 8;
  st.name = "queryDaemon";
  // Two steps, so each can get its own cut_files shape.
  run.steps = {st, st};
  auto j = nlohmann::json::parse(manifestJson(run));
  j["daemon_before"] = "active";
  j["daemon_after"] = "failed";
  // Of these four entries only the first is kept: a negative size, a missing file name and a bare
  // string are each dropped.
  j["steps"][0]["cut_files"] = {{{"file", "orva.log"}, {"cut_bytes", 5000}},
                                {{"file", "x.log"}, {"cut_bytes", -1}},
                                {{"cut_bytes", 7}},
                                "junk"};
  // A cut_files that is not a list gives an empty list, and the parse still succeeds.
  j["steps"][1]["cut_files"] = "not a list";
  Manifest m;
  std::string error;
  ASSERT_TRUE(parseManifest(j.dump(), m, error)) << error;
  EXPECT_EQ(m.daemonBefore, std::optional<std::string>("active"));
  EXPECT_EQ(m.daemonAfter, std::optional<std::string>("failed"));
  ASSERT_EQ(m.steps.size(), 2u);
  ASSERT_EQ(m.steps[0].cutFiles.size(), 1u);
  EXPECT_EQ(m.steps[0].cutFiles[0].file, "orva.log");
  EXPECT_EQ(m.steps[0].cutFiles[0].cutBytes, 5000u);
  EXPECT_TRUE(m.steps[1].cutFiles.empty());

  // m is reused, so the checks below also show that parseManifest clears values an earlier parse
  // set: a missing key and a number where a string belongs both leave the optional empty.
  j.erase("daemon_before");
  j["daemon_after"] = 3;
  ASSERT_TRUE(parseManifest(j.dump(), m, error)) << error;
  EXPECT_FALSE(m.daemonBefore);
  EXPECT_FALSE(m.daemonAfter);
}

// A hostile or damaged list: entries of the wrong shape are left out, and the
// kept ones are capped while the count says how many there were.
TEST(ManifestReader, CutFilesAreReadLenientlyAndCapped) {
  std::string many;
  // 70 well-formed entries, f0.log to f69.log, each with its leading comma, appended after the
  // hand-written ones.
  for (int i = 0; i < 70; ++i) many += R"(,{"file": "f)" + std::to_string(i) + R"(.log", "cut_bytes": 1})";
  // Of the six hand-written entries only a.log is well formed: a negative size, a numeric file
  // name, a missing name, a bare string and a missing size are each dropped.
  const std::string text = R"({"manifest_version": 1, "steps": [{"number": 8, "cut_files": [)"
                           R"({"file": "a.log", "cut_bytes": 5}, {"file": "b.log", "cut_bytes": -1},)"
                           R"({"file": 7, "cut_bytes": 1}, {"cut_bytes": 2}, "c.log", {"file": "d.log"})" +
                           many + "]}]}";
  Manifest m;
  std::string error;
  ASSERT_TRUE(parseManifest(text, m, error)) << error;
  ASSERT_EQ(m.steps.size(), 1u);
  const auto& cut = m.steps[0].cutFiles;
  // 71 entries are well formed, and the cap keeps 64 of them: a.log, then f0.log to f62.log.
  ASSERT_EQ(cut.size(), 64u);
  // The count covers only well-formed entries, 1 + 70 = 71, not the 76 written.
  EXPECT_EQ(m.steps[0].cutFilesListed, 71u);
  EXPECT_EQ(cut[0].file, "a.log");
  EXPECT_EQ(cut[0].cutBytes, 5u);
  // Dropped entries take no slot, so f0.log comes straight after a.log.
  EXPECT_EQ(cut[1].file, "f0.log");
}

}  // namespace
}  // namespace sitediag

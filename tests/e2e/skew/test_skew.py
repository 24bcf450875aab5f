#!/usr/bin/python3
"""One clock skew, three tools: a stand-in daemon whose clock runs a fixed
number of seconds off the host's (its script line "skew N"; daemon and host
otherwise share the clock, so N is the truth) in front of check_orvadaemon,
orva_info (the module run on its own, its arguments in a file as Ansible
hands them over) and sitediag with the password followed by
sitediag-summary --json. Each tool's skew (daemon minus host) must lie
within its own window of N, and every two tools within the sum of their
windows. The windows:
  check_orvadaemon  half its response time ('time'), plus the microsecond
                    of the printed figures
  orva_info         clock_skew_window_seconds
  sitediag-summary  half of skew_window_s, rounded up (the text's "± W s")

usage: test_skew.py BUILD_DIR [unittest args...]
"""
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.abspath(sys.argv[1])
RUNNER = os.path.join(TOP, "tests/sandbox/run-sandboxed")
INSIDE = os.path.join(TOP, "tests/e2e/skew/inside.py")
WORK = os.path.join(BUILD, "e2e-skew")
# Each sitediag run restarts the daemon (some 8 s): fewer skews for it.
# A skew 0.9 s past a whole second (2.9; -2.1 = -3 + 0.9) makes the daemon
# print the next second most often: whole-second times hide it the worst.
CHEAP_SKEWS = (0, 30, -30, 2.9, -2.1, 0.5)
COLLECTED_SKEWS = (2.9, -2.1, -30)
PRINTED = 2e-6  # check_orvadaemon prints its figures to the microsecond
JOURNALCTL = "#!/bin/sh\necho '-- Logs begin (stand-in) --'\n"


def measure():
    shutil.rmtree(WORK, ignore_errors=True)
    tools = os.path.join(WORK, "tools")
    os.makedirs(tools)
    with open(os.path.join(TOP, "tests/e2e/demo/bin/systemctl")) as f:
        # The daemon sitediag restarts keeps its skew: the same script.
        systemctl = f.read().replace("@STANDIN@ serve", os.path.join(TOP, "standin-daemon/orvadaemon-standin")
                                     + " serve --script /tmp/standin/script")
    for name, text in (("systemctl", systemctl), ("journalctl", JOURNALCTL)):
        with open(os.path.join(tools, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(tools, name), 0o755)
    out = os.path.join(WORK, "out")
    p = subprocess.run([RUNNER, "--state", os.path.join(WORK, "state"),
                        "--usr-bin", os.path.join(tools, "systemctl"), "systemctl",
                        "--usr-bin", os.path.join(tools, "journalctl"), "journalctl", "--",
                        "/usr/bin/python3", INSIDE, BUILD, out,
                        ",".join(map(str, CHEAP_SKEWS)), ",".join(map(str, COLLECTED_SKEWS))],
                       env=dict(os.environ, ORVA_BUILD_DIR=BUILD), capture_output=True, text=True, timeout=500)
    if p.returncode != 0:
        raise AssertionError("sandbox failed:\n%s\n%s" % (p.stdout, p.stderr))
    with open(os.path.join(out, "measured.json")) as f:
        return json.load(f)


def from_check(run):
    """(skew, window) from check_orvadaemon's performance data."""
    assert (run["rc"], run["err"]) == (0, ""), run
    perf = dict(re.findall(r"'(\w+)'=(-?[0-9.]+)s;", run["out"].partition("|")[2]))
    return float(perf["skew"]), float(perf["time"]) / 2 + PRINTED


def from_orva_info(run):
    assert run["rc"] == 0, run
    result = json.loads(run["out"])
    assert not result.get("failed"), result
    facts = result["orvadaemon"]
    return facts["clock_skew_seconds"], facts["clock_skew_window_seconds"]


def from_summary(run):
    """(skew, window) from the JSON; the text must show the same pair."""
    assert run["rc"] == 0, run
    daemon = json.loads(run["json"])["daemon"]
    skew, window = daemon["skew_s"], (daemon["skew_window_s"] + 1) // 2
    shown = "skew %d s \u00b1 %d s" % (skew, window) if abs(skew) > window else \
        "skew none measurable (within \u00b1 %d s)" % window
    assert ", %s (daemon minus host)\n" % shown in run["text"], (shown, run["text"])
    return skew, window


READERS = {"check_orvadaemon": from_check, "orva_info": from_orva_info, "sitediag-summary": from_summary}


class OneSkewThreeTools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        measured = measure()
        cls.rows = []  # (true skew, {tool: (skew, window)}, {tool: wall time of its run})
        for row in measured["cheap"] + measured["collected"]:
            runs = {"check_orvadaemon": row["check"], "orva_info": row["orva_info"]}
            if "sitediag" in row:
                runs["sitediag-summary"] = row["sitediag"]
            got = {tool: READERS[tool](run) for tool, run in runs.items()}
            cls.rows.append((row["skew"], got, {tool: run["seconds"] for tool, run in runs.items()}))
        for truth, got, _ in cls.rows:  # the figures, for the record
            print("FIGURE skew %+g: %s" % (truth, "; ".join("%s %+g ± %g" % (t, *got[t]) for t in READERS if t in got)),
                  file=sys.stderr)

    def test_each_tool_holds_the_truth_within_its_window(self):
        for truth, got, _ in self.rows:
            for tool, (skew, window) in got.items():
                with self.subTest(truth=truth, tool=tool):
                    self.assertLessEqual(abs(skew - truth), window, (skew, window))

    def test_every_two_tools_agree_within_their_windows(self):
        for truth, got, _ in self.rows:
            for a, b in itertools.combinations(sorted(got), 2):
                with self.subTest(truth=truth, tools=(a, b)):
                    self.assertLessEqual(abs(got[a][0] - got[b][0]), got[a][1] + got[b][1], (got[a], got[b]))

    def test_windows_are_no_wider_than_the_runs(self):
        # A window wide enough to hold anything proves nothing: each is
        # bounded by the wall time of the run that measured it (sitediag's:
        # its two whole-second report times, plus the daemon's second).
        for truth, got, took in self.rows:
            for tool, (_, window) in got.items():
                seconds = took[tool]
                bound = {"check_orvadaemon": seconds / 2 + PRINTED,
                         "orva_info": 0.5 + seconds / 2 + 0.0015,
                         "sitediag-summary": (seconds + 3) / 2 + 0.5}[tool]
                with self.subTest(truth=truth, tool=tool):
                    self.assertLessEqual(window, bound, seconds)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)

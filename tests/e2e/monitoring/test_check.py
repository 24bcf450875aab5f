#!/usr/bin/python3
"""check_orvadaemon against the stand-in daemon inside a sandbox
(tests/sandbox/run-sandboxed): up, down, skewed, slow, a refused login and a
badly protected password file. Every output is parsed against the monitoring
plugins' format (one line: text, then '|' and performance data
'label'=value[UOM];[warn];[crit];[min];[max]), by a parser written here from
that format, not from the program.

usage: test_check.py BUILD_DIR [unittest args...]
"""
import os
import pty
import re
import subprocess
import sys
import time
import unittest

BUILD = os.path.abspath(sys.argv[1])
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CHECK = os.path.join(BUILD, "monitoring/check_orvadaemon")
STANDIN = os.path.join(TOP, "standin-daemon/orvadaemon-standin")
SCRIPT = "/tmp/standin/script"
PW = "Ch3ck pw|x"
VERSION = "orvadaemon 4.0.0.29 (stand-in)"
STATES = {0: "OK", 1: "WARNING", 2: "CRITICAL", 3: "UNKNOWN"}

NUM = r"-?(?:\d+(?:\.\d*)?|\.\d+)"
RANGE = r"@?(?:(?:%s|~):)?(?:%s)?" % (NUM, NUM)
PERF = re.compile(r"^('(?:[^'=]|'')+'|[^'= ]+)=(%s)(s|ms|us|%%|B|KB|MB|TB|c)?(?:;(%s)?(?:;(%s)?(?:;(%s)?(?:;(%s)?)?)?)?)?$"
                  % (NUM, RANGE, RANGE, NUM, NUM))


def parse_plugin_output(out):
    """(status text, {label: (value, uom, warn, crit, min, max)}); asserts the format."""
    assert out.endswith("\n") and out.count("\n") == 1, "not exactly one line: %r" % out
    line = out[:-1]
    text, bar, perf = line.partition("|")
    data = {}
    if bar:
        assert "|" not in perf, line
        for item in perf.split():
            m = PERF.match(item)
            assert m, "bad performance datum %r in %r" % (item, line)
            data[m.group(1).strip("'")] = (float(m.group(2)), m.group(3)) + m.groups()[3:]
    return text.rstrip(), data


def check(*args, pwfile="/tmp/pw", timeout=60):
    a = list(args)
    if pwfile:
        a = ["--password-file", pwfile] + a
    start = time.monotonic()
    p = subprocess.run([CHECK, *a], capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - start


def script(line):
    with open(SCRIPT, "w") as f:
        f.write(line + "\n")


class Daemon:
    proc = None

    @classmethod
    def start(cls):
        os.makedirs("/tmp/standin", exist_ok=True)
        if os.path.exists("/tmp/standin/pid"):
            os.unlink("/tmp/standin/pid")
        cls.proc = subprocess.Popen([STANDIN, "serve", "--script", SCRIPT, "--pidfile", "/tmp/standin/pid",
                                     "--quiet"], stderr=subprocess.DEVNULL)
        for _ in range(300):
            if os.path.exists("/tmp/standin/pid") and os.path.getsize("/tmp/standin/pid"):
                return
            time.sleep(0.1)
        raise AssertionError("stand-in daemon did not start")

    @classmethod
    def stop(cls):
        cls.proc.terminate()
        cls.proc.wait()


def setUpModule():
    # The sandbox's state outlives a run: start from no users.
    if os.path.exists("/etc/orvantide/orvawd"):
        os.unlink("/etc/orvantide/orvawd")
    for name in os.listdir("/tmp"):
        if name.startswith("pw"):
            os.unlink(os.path.join("/tmp", name))
    subprocess.run([STANDIN, "adduser", "admin"], input=PW + "\n", text=True, check=True)
    fd = os.open("/tmp/pw", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, (PW + "\n").encode())
    os.close(fd)
    Daemon.start()


def tearDownModule():
    Daemon.stop()


class Verdicts(unittest.TestCase):
    def setUp(self):
        if os.path.exists(SCRIPT):
            os.unlink(SCRIPT)

    def test_up_ok_with_performance_data(self):
        rc, out, err, _ = check()
        self.assertEqual((rc, err), (0, ""), out)
        text, perf = parse_plugin_output(out)
        self.assertTrue(text.startswith("ORVADAEMON OK: " + VERSION), text)
        self.assertEqual(set(perf), {"skew", "time"})
        value, uom, warn, crit, lo, hi = perf["skew"]
        self.assertEqual((uom, warn, crit), ("s", "-5:5", "-60:60"))
        self.assertLess(abs(value), 1)
        value, uom, warn, crit, lo, hi = perf["time"]
        self.assertEqual((uom, warn, crit, lo), ("s", "2", "10", "0"))
        self.assertGreater(value, 0)

    def test_thresholds(self):
        # (script line, options, exit status, words in the text, skew or time near)
        cases = [
            ("skew 20", [], 1, "clock skew over limit", ("skew", 20)),
            ("skew -20", [], 1, "clock skew over limit", ("skew", -20)),
            ("skew 100", [], 2, "clock skew over limit", ("skew", 100)),
            ("skew 100", ["-w", "200", "-c", "300,30"], 0, "OK", ("skew", 100)),
            ("slow 1.5", ["-w", ",1", "-c", ",3"], 1, "slow answer", ("time", 1.5)),
            ("slow 1.5", ["-w", "5,0.5", "-c", "60,1"], 2, "slow answer", ("time", 1.5)),
        ]
        for line, opts, want, words, (label, near) in cases:
            with self.subTest(line=line, opts=opts):
                script(line)
                rc, out, err, _ = check(*opts)
                self.assertEqual(rc, want, out)
                text, perf = parse_plugin_output(out)
                self.assertTrue(text.startswith("ORVADAEMON %s: " % STATES[want]), text)
                self.assertIn(words, text)
                self.assertAlmostEqual(perf[label][0], near, delta=1.0 if label == "skew" else 0.8)

    def test_timeout_is_critical(self):
        script("slow 8")
        rc, out, _, took = check("-t", "2")
        self.assertEqual(rc, 2, out)
        self.assertEqual(parse_plugin_output(out), ("ORVADAEMON CRITICAL: no answer within 2 s", {}))
        self.assertLess(took, 6)

    def test_daemon_errors_are_critical(self):
        cases = [("corrupt-payload", "request failed"), ("not-xml", "request failed"),
                 ("returnvalue -5004", "request failed: Daemon memory error (-5004)")]
        for line, words in cases:
            with self.subTest(line=line):
                script(line)
                rc, out, _, _ = check()
                self.assertEqual(rc, 2, out)
                text, perf = parse_plugin_output(out)
                self.assertIn(words, text)
                self.assertEqual(perf, {})

    def test_wrong_password_is_critical(self):
        fd = os.open("/tmp/pw-wrong", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b"not the password\n")
        os.close(fd)
        rc, out, _, _ = check(pwfile="/tmp/pw-wrong")
        self.assertEqual(rc, 2, out)
        self.assertRegex(parse_plugin_output(out)[0], r"^ORVADAEMON CRITICAL: login refused: .*\(-5033\)$")


class Refusals(unittest.TestCase):
    """UNKNOWN (3) without contacting the daemon."""

    def test_password_file_and_options(self):
        for mode in (0o640, 0o604, 0o620):
            path = "/tmp/pw-%o" % mode
            with open(path, "w") as f:
                f.write(PW + "\n")
            os.chmod(path, mode)
            with self.subTest(mode=oct(mode)):
                rc, out, _, _ = check(pwfile=path)
                self.assertEqual(rc, 3, out)
                self.assertIn("accessible by others (mode 0%o)" % mode, parse_plugin_output(out)[0])
        os.symlink("/tmp/pw", "/tmp/pw-link")
        cases = [
            ([], None, "--password-file is required"),
            (["--password", PW], None, "invalid option --password"),
            (["--password=" + PW], None, "invalid option --password"),
            (["--pass", PW], None, "invalid option --pass"),
            (["-w", "abc"], "/tmp/pw", "invalid -w value"),
            (["-c", "1,2,3"], "/tmp/pw", "invalid -c value"),
            (["-t", "0"], "/tmp/pw", "invalid -t value"),
            ([], "/tmp/none", "cannot open password file"),
            ([], "/tmp/pw-link", "cannot open password file"),
            ([], "/dev/null", "not a regular file"),
        ]
        for opts, pwfile, words in cases:
            with self.subTest(opts=opts, pwfile=pwfile):
                rc, out, err, _ = check(*opts, pwfile=pwfile)
                self.assertEqual((rc, err), (3, ""), out)
                text, _ = parse_plugin_output(out)
                self.assertTrue(text.startswith("ORVADAEMON UNKNOWN: "), text)
                self.assertIn(words, text)
                self.assertNotIn(PW, out)

    def test_usage_hint_only_on_a_terminal(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(CHECK, [CHECK, "--bogus"])
        data = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 3)
        self.assertIn(b"usage: check_orvadaemon", data)

    def test_version(self):
        p = subprocess.run([CHECK, "--version"], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout), (0, "check_orvadaemon 4.0.0.29\n"))


class Down(unittest.TestCase):
    def test_daemon_down_is_critical(self):
        Daemon.stop()
        try:
            rc, out, _, _ = check()
            self.assertEqual(rc, 2, out)
            self.assertEqual(parse_plugin_output(out),
                             ("ORVADAEMON CRITICAL: version request failed: SOAP Couldn't connect to host (-4304)", {}))
        finally:
            Daemon.start()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)

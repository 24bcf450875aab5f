#!/usr/bin/python3
"""check_orvadaemon against the stand-in daemon inside a sandbox
(tests/sandbox/run-sandboxed): up, down, skewed, slow, a refused login, a
badly protected password file, peers it must not trust, an IPv6 address, one
TLS handshake per run, and standard output that cannot be written. Every
output is parsed against the monitoring plugins' format (one line: text,
then '|' and performance data 'label'=value[UOM];[warn];[crit];[min];[max]),
by a parser written here from that format, not from the program, and its
performance data and threshold decisions are read back by the plugins' own
Perl modules (plugin_perl.pl).

usage: test_check.py BUILD_DIR [unittest args...]
"""
import os
import pty
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import warnings

BUILD = os.path.abspath(sys.argv[1])
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CHECK = os.path.join(BUILD, "monitoring/check_orvadaemon")
STANDIN = os.path.join(TOP, "standin-daemon/orvadaemon-standin")
JUDGE = os.path.join(BUILD, "monitoring/check_judge")
PLUGIN_PERL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugin_perl.pl")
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


def perl_read(lines):
    """What the monitoring plugins' Perl modules make of status lines: for
    each line, one dict per performance datum (see plugin_perl.pl)."""
    p = subprocess.run(["perl", PLUGIN_PERL], input="".join(lines), capture_output=True, text=True, check=True)
    out, data = [], []
    for row in p.stdout.split("\n")[:-1]:
        if not row:
            out.append(data)
            data = []
            continue
        f = row.split("\t")
        data.append(dict(zip(("label", "value", "uom", "warn", "crit", "min", "max", "state"), f)))
    assert len(out) == len(lines), p.stdout
    return out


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
                (data,) = perl_read([out])
                self.assertEqual(max(int(d["state"]) for d in data), rc, (out, data))

    def test_timeout_is_critical(self):
        script("slow 8")
        for t in ("2", "1.5"):
            with self.subTest(t=t):
                rc, out, _, took = check("-t", t)
                self.assertEqual(rc, 2, out)
                self.assertEqual(parse_plugin_output(out), ("ORVADAEMON CRITICAL: no answer within %s s" % t, {}))
                self.assertLess(took, float(t) + 4)

    def test_daemon_errors_are_critical(self):
        cases = [("corrupt-payload", "request failed"), ("not-xml", "request failed"),
                 ("returnvalue -5004", "request failed: Daemon memory error (-5004)"),
                 # orvaControl's hints in the check's words, with the code.
                 ("untrusted-cert", "version request failed: the certificate of 127.0.0.1:16699 is not "
                  "trusted or not issued for '127.0.0.1' (trusted: the system store /etc/ssl/certs and "
                  "/etc/orvantide/ssl/daemon-ca.pem): put the CA of orvadaemon's certificate in "
                  "/etc/orvantide/ssl/daemon-ca.pem (-4460)"),
                 ("tls11-only", "version request failed: TLS handshake with 127.0.0.1:16699 failed: "
                  "check_orvadaemon needs TLS 1.2 or later; check that orvadaemon does not offer only "
                  "TLS 1.1 or older (-4435)")]
        for line, words in cases:
            with self.subTest(line=line):
                script(line)
                rc, out, _, _ = check()
                self.assertEqual(rc, 2, out)
                text, perf = parse_plugin_output(out)
                self.assertIn(words, text)
                self.assertNotIn("Invalid Error Code", text)
                self.assertEqual(perf, {})

    def test_tls11_peer_speaks_tls11(self):
        """The stand-in of an outdated daemon really completes a TLS 1.1
        handshake, so the refusal above is the check's minimum version."""
        script("tls11-only")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():  # the point is the deprecated version
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        with socket.create_connection(("127.0.0.1", 16699), timeout=10) as raw:
            with ctx.wrap_socket(raw) as tls:
                self.assertEqual(tls.version(), "TLSv1.1")

    def test_skew_is_daemon_minus_host_at_the_middle_of_the_window(self):
        # Host and daemon share the clock here: the measured skew is the
        # stand-in's shift, give or take half the exchange.
        for shift in (20, -20):
            with self.subTest(shift=shift):
                script("skew %d" % shift)
                rc, out, _, _ = check("-w", "100", "-c", "200")
                self.assertEqual(rc, 0, out)
                _, perf = parse_plugin_output(out)
                self.assertLessEqual(abs(perf["skew"][0] - shift), perf["time"][0] / 2 + 0.001, out)

    def test_wrong_password_is_critical(self):
        fd = os.open("/tmp/pw-wrong", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b"not the password\n")
        os.close(fd)
        rc, out, _, _ = check(pwfile="/tmp/pw-wrong")
        self.assertEqual(rc, 2, out)
        self.assertRegex(parse_plugin_output(out)[0], r"^ORVADAEMON CRITICAL: login refused: .*\(-5033\)$")


class PluginParsers(unittest.TestCase):
    """The check's decisions on the edges of every range form, by its own
    option parsing and judge (check_judge), against what the monitoring
    plugins' Perl modules make of the performance data it prints."""

    @staticmethod
    def edges(text):
        return [float(n) for n in re.findall(r"-?[0-9.]+", text)]

    def cases(self):
        cases = []
        for r in ("10", "10:", "~:10", "10:20", "@10:20", "0.5", "@0.25:0.5", "0:0"):
            for e in self.edges(r):
                for v in ("%.6f" % (e - 1e-6), "%.6f" % e, "%.6f" % (e + 1e-6), "%.7f" % (e + 4e-7), "%.7f" % (e - 4e-7)):
                    cases.append(["0", v, "--time-warning", r, "--time-critical", "~:1000000"])
        for r in ("5", "-10:-5", "@-1:1", "~:-2", "2:", "@3", "-0"):
            for e in self.edges(r) + [-e for e in self.edges(r)]:
                for v in ("%.6f" % (e - 1e-6), "%.6f" % e, "%.6f" % (e + 1e-6)):
                    cases.append([v, "0.5", "--skew-critical", r, "--skew-warning", "~:1000000000"])
        for w, c in (("10:20,@0:1", "~:30,5"), ("@-5:5,0.5:", "-60:60,~:0.25"), ("3,", ",0.000001")):
            for skew, time in (("15", "0.5"), ("-4", "0.2"), ("35", "1"), ("0", "0.000001")):
                cases.append([skew, time, "-w", w, "-c", c])
        return cases

    def test_decisions_on_range_edges_agree_with_the_perl_modules(self):
        cases = self.cases()
        runs = [subprocess.run([JUDGE, *c], capture_output=True, text=True) for c in cases]
        read = perl_read([r.stdout for r in runs])
        for case, run, data in zip(cases, runs, read):
            with self.subTest(case=case):
                text, perf = parse_plugin_output(run.stdout)
                perf_part = run.stdout.split("|", 1)[1]
                self.assertNotRegex(perf_part, r"[0-9][eE][-+]?[0-9]", "plain decimals only")
                self.assertEqual([d["label"] for d in data], ["skew", "time"], run.stdout)
                for d in data:
                    value, uom, warn, crit, lo, hi = perf[d["label"]]
                    self.assertEqual((float(d["value"]), d["uom"]), (value, uom))
                    if "@" not in (warn or "") + (crit or ""):  # the module drops '@' ranges
                        self.assertEqual((d["warn"], d["crit"]), (warn or "", crit or ""))
                self.assertEqual(max(int(d["state"]) for d in data), run.returncode, (run.stdout, data))

    def test_ranges_are_shown_as_given(self):
        run = subprocess.run([JUDGE, "-3.5", "0.000001", "--skew-warning", "-2:10", "--skew-critical", "@-1:1",
                              "-w", ",0.5:", "-c", ",~:0.25"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertTrue(run.stdout.endswith("| 'skew'=-3.500000s;-2:10;@-1:1;; 'time'=0.000001s;0.5:;~:0.25;0;\n"),
                        run.stdout)
        self.assertIn("clock skew under its range, response time under its range", run.stdout)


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

    def test_password_file_that_blocks_is_refused_or_timed_out(self):
        # A FIFO without a writer: refused at once, the open does not wait.
        os.mkfifo("/tmp/pw-fifo", 0o600)
        rc, out, _, took = check("-t", "5", pwfile="/tmp/pw-fifo", timeout=30)
        self.assertEqual(rc, 3, out)
        self.assertIn("is not a regular file", parse_plugin_output(out)[0])
        self.assertLess(took, 3)
        # Standard input that never ends: -t covers the read too.
        r, w = os.pipe()
        try:
            start = time.monotonic()
            p = subprocess.run([CHECK, "--password-file", "-", "-t", "1"], stdin=r, capture_output=True,
                               text=True, timeout=30)
            took = time.monotonic() - start
        finally:
            os.close(r)
            os.close(w)
        self.assertEqual((p.returncode, p.stderr), (3, ""), p.stdout)
        self.assertEqual(parse_plugin_output(p.stdout), ("ORVADAEMON UNKNOWN: password file not read within 1 s", {}))
        self.assertLess(took, 4)

    def test_no_argument_value_is_echoed(self):
        secret = "mys3cretpw"
        cases = [
            # (arguments, words)
            ([secret], "argument 3 is not an option"),
            ([secret, "-w", "5"], "argument 3 is not an option"),
            (["-w", "5", secret], "argument 5 is not an option"),
            (["--", "--password=" + secret], "argument 4 is not an option"),
            (["--", secret], "argument 4 is not an option"),
            (["-w", "-" + secret], "invalid -w value"),
            (["-c", secret + ",1"], "invalid -c value"),
            (["-t", secret], "invalid -t value"),
            (["-H", secret + "/x"], "invalid -H value"),
            (["-H", secret + "@x"], "invalid -H value"),
            (["--version=" + secret], "--version takes no value"),
            (["--password-file=" + secret], "cannot open password file (--password-file): No such file"),
        ]
        for opts, words in cases:
            with self.subTest(opts=opts):
                rc, out, err, _ = check(*opts)
                self.assertEqual((rc, err), (3, ""), out)
                text, perf = parse_plugin_output(out)
                self.assertTrue(text.startswith("ORVADAEMON UNKNOWN: "), text)
                self.assertIn(words, text)
                self.assertEqual(perf, {})
                self.assertNotIn(secret, out)

    def test_malformed_values_are_unknown(self):
        cases = [
            (["-w", "-1"], "invalid -w value"),
            (["-w", "5:1"], "invalid -w value"),
            (["--skew-warning", "@"], "invalid --skew-warning value"),
            (["--time-critical", ":5"], "invalid --time-critical value"),
            (["-w", "1e-6"], "invalid -w value"),
            (["-w", " 5"], "invalid -w value"),
            (["-w", "5."], "invalid -w value"),
            (["-w", "inf"], "invalid -w value"),
            (["-w", "0x10"], "invalid -w value"),
            (["-c", ","], "invalid -c value"),
            (["-c", "5,-1"], "invalid -c value"),
            (["-t"], "-t needs a value"),
            (["--timeout"], "--timeout needs a value"),
            (["-w"], "-w needs a value"),
            (["-t", "3601"], "invalid -t value"),
            (["-t", "0.05"], "invalid -t value"),
            (["-t", "1e1"], "invalid -t value"),
            (["-H", ""], "invalid -H value"),
            (["-H", "host:443"], "invalid -H value"),
        ]
        for opts, words in cases:
            with self.subTest(opts=opts):
                rc, out, err, _ = check(*opts)
                self.assertEqual((rc, err), (3, ""), out)
                text, perf = parse_plugin_output(out)
                self.assertTrue(text.startswith("ORVADAEMON UNKNOWN: " + words), text)
                self.assertEqual(perf, {})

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

    def test_help(self):
        p = subprocess.run([CHECK, "--help"], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stderr), (3, ""))
        self.assertTrue(p.stdout.startswith("check_orvadaemon 4.0.0.29\n"), p.stdout)
        for part in ("usage: check_orvadaemon", "Options:", "--skew-warning RANGE", "@10:20", "Examples:",
                     "Exit statuses:"):
            self.assertIn(part, p.stdout)

    def test_version(self):
        p = subprocess.run([CHECK, "--version"], capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout), (0, "check_orvadaemon 4.0.0.29\n"))


class TlsFront:
    """A TLS endpoint that hands each connection's plain bytes to another
    address, both ways, and notes for each whether its TLS session was
    resumed."""

    def __init__(self, family, listen, context, target):
        self.server = socket.socket(family, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(listen)
        self.server.listen(16)
        self.context = context
        self.target = target
        self.resumed = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
                tls = self.context.wrap_socket(conn, server_side=True)
            except OSError:
                if self.server.fileno() < 0:
                    return
                continue
            self.resumed.append(tls.session_reused)
            upstream = socket.create_connection(self.target)
            for a, b in ((tls, upstream), (upstream, tls)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(src, dst):
        with src:
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        self.server.close()


class BehindTlsFront(unittest.TestCase):
    """The check against a daemon on ::1 whose certificate is issued for ::1
    (signed by the stand-in's CA): a second stand-in, answering plain HTTP
    behind a TLS front on [::1]:16699 (the stand-in listens on IPv4 only),
    which also tells whether a connection resumed an earlier TLS session."""

    @classmethod
    def setUpClass(cls):
        work = "/tmp/tls-front"
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work, mode=0o700)
        ca_dir = "/etc/orvantide/ssl/standin"
        ext = os.path.join(work, "v6.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", os.path.join(work, "v6.key"), "-out", os.path.join(work, "v6.csr"),
                "-subj", "/CN=ip6-localhost")
        openssl("x509", "-req", "-in", os.path.join(work, "v6.csr"), "-CA", os.path.join(ca_dir, "ca.pem"),
                "-CAkey", os.path.join(ca_dir, "ca.key"), "-set_serial", "6", "-days", "2",
                "-extfile", ext, "-out", os.path.join(work, "v6.pem"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(work, "v6.pem"), os.path.join(work, "v6.key"))
        pidfile = os.path.join(work, "pid")
        cls.daemon = subprocess.Popen([STANDIN, "serve", "--port", "16700", "--pidfile", pidfile, "--quiet"],
                                      stderr=subprocess.DEVNULL)
        for _ in range(300):
            if os.path.exists(pidfile) and os.path.getsize(pidfile):
                break
            time.sleep(0.1)
        cls.front = TlsFront(socket.AF_INET6, ("::1", 16699), context, ("127.0.0.1", 16700))

    @classmethod
    def tearDownClass(cls):
        cls.front.close()
        cls.daemon.terminate()
        cls.daemon.wait()

    def test_ipv6_literal(self):
        for host in ("::1", "[::1]", "0:0:0:0:0:0:0:1"):
            with self.subTest(host=host):
                rc, out, err, _ = check("-H", host)
                self.assertEqual((rc, err), (0, ""), out)
                self.assertTrue(parse_plugin_output(out)[0].startswith("ORVADAEMON OK: " + VERSION), out)
        # An address where nothing listens is a connection that failed, not
        # an address that was refused.
        rc, out, _, _ = check("-H", "::2")
        self.assertEqual(rc, 2, out)
        self.assertIn("SOAP Couldn't connect to host (-4304)", out)

    def test_one_full_tls_handshake_per_run(self):
        for run in range(2):
            with self.subTest(run=run):
                del self.front.resumed[:]
                rc, out, _, _ = check("-H", "::1")
                self.assertEqual(rc, 0, out)
                # The second request resumed the first one's session; a new
                # run starts afresh.
                self.assertEqual(self.front.resumed, [False, True])


class StandardOutput(unittest.TestCase):
    """A verdict that cannot be written is UNKNOWN with one line on stderr;
    a reader that left early is no error."""

    def run_with_stdout(self, stdout, preexec=None):
        p = subprocess.run([CHECK, "--password-file", "/tmp/pw"], stdout=stdout, stderr=subprocess.PIPE,
                           text=True, preexec_fn=preexec, timeout=60)
        return p.returncode, p.stderr

    def test_lost_writes(self):
        with open("/dev/full", "w") as full:
            self.assertEqual(self.run_with_stdout(full),
                             (3, "check_orvadaemon: write error on standard output: No space left on device\n"))
        self.assertEqual(self.run_with_stdout(None, preexec=lambda: os.close(1)),
                         (3, "check_orvadaemon: write error on standard output: Bad file descriptor\n"))

    def test_reader_gone_is_quiet(self):
        r, w = os.pipe()
        os.close(r)
        try:
            self.assertEqual(self.run_with_stdout(w), (0, ""))
        finally:
            os.close(w)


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

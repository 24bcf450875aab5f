"""The configuration file and the passwords under contention, kills, a full
disk, special files, a hung status command and a huge log queue, with the
installed binary in the sandbox. Each test prints its figure as a line
"FIGURE name: bad/total" on standard error before it asserts.

Needs the sandbox option --tmpfs-size 262144 /small (a small file system to
fill)."""

import fcntl
import os
import random
import signal
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(__file__))
import cmdline_window  # noqa: E402
import harness as h  # noqa: E402

SYSTEMCTL = "/usr/local/bin/systemctl"
ENV = dict(os.environ, PATH="/usr/local/bin:/usr/bin:/bin")
SMALL = "/small"
PROXY_PW = "proxy-Pw-4711"
ROUNDS = 30
KILLS = 30


def figure(name, bad, total):
    sys.stderr.write("FIGURE %s: %d/%d\n" % (name, bad, total))
    sys.stderr.flush()


def systemctl(body):
    os.makedirs(os.path.dirname(SYSTEMCTL), exist_ok=True)
    with open(SYSTEMCTL, "w") as f:
        f.write('#!/bin/sh\n[ "$*" = "is-active orvadaemon" ] || exit 99\n' + body + "\n")
    os.chmod(SYSTEMCTL, 0o755)


def start(*args):
    return subprocess.Popen([h.BIN, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=ENV)


def conf_text(filler=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<orvaConfig>\n  <backlog>999</backlog>\n'
            "  <logQLen>321</logQLen>\n  <proxyUser>pu</proxyUser>\n"
            "  <proxyPass>%s</proxyPass>\n%s</orvaConfig>\n" % (PROXY_PW, filler))


def settings(text):
    """(logQLen, proxyPass, backlog) of a file's text, or None when it does
    not parse or is empty."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        return None
    return (root.findtext(".//logQLen"), root.findtext(".//proxyPass"), root.findtext(".//backlog"))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers():
    return [n for n in os.listdir("/etc/orvantide") if n.startswith("RelayHarbourd.conf.")]


class DaemonReader:
    """The daemon's own reader: locks the file, reads and parses it, in a loop;
    counts the texts that were empty or did not parse."""

    CODE = r"""
import fcntl, os, sys, xml.etree.ElementTree as ET
bad = reads = 0
while not os.path.exists(sys.argv[1]):
    try:
        with open(sys.argv[2], "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            data = f.read()
    except FileNotFoundError:
        bad += 1
        continue
    reads += 1
    try:
        ok = ET.fromstring(data).findtext(".//logQLen") == "321"
    except ET.ParseError:
        ok = False
    bad += not ok
print(bad, reads)
"""
    STOP = "/tmp/daemon-reader-stop"

    def __init__(self):
        h.remove(self.STOP)
        self.proc = subprocess.Popen([sys.executable, "-c", self.CODE, self.STOP, h.CONF],
                                     stdout=subprocess.PIPE, text=True)

    def result(self):
        open(self.STOP, "w").close()
        out, _ = self.proc.communicate(timeout=120)
        bad, reads = out.split()
        return int(bad), int(reads)


class ConfigurationFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        systemctl("echo active")

    def setUp(self):
        h.remove(h.CONF)
        for n in leftovers():
            os.unlink(os.path.join("/etc/orvantide", n))

    def test_concurrent_writers_readers_and_the_daemon(self):
        # Each writer stores what it read plus its own backlog: the final file
        # is the first file's text with one writer's backlog in it.
        with open(h.CONF, "w") as f:
            f.write(conf_text())
        self.assertEqual(h.run(*h.LOGIN, "--WriteConfig", env=ENV)[0], 0)
        template = h.read(h.CONF)
        self.assertIn("<backlog>999</backlog>", template)
        wanted = {template.replace("<backlog>999</backlog>", "<backlog>%d</backlog>" % (1000 + i))
                  for i in range(12)}
        bad_rounds = 0
        problems = []
        for r in range(ROUNDS):
            with open(h.CONF, "w") as f:
                f.write(template)
            daemon = DaemonReader()
            procs = []
            for i in range(12):
                procs.append(("w", start(*h.LOGIN, "--DaemonBackLog", str(1000 + i), "--WriteConfig")))
                procs.append(("r", start(*h.LOGIN, "--ReadConfig")))
            outputs = [(kind, p.communicate(timeout=120)[0]) for kind, p in procs]
            dbad, dreads = daemon.result()
            final = h.read(h.CONF)
            bad = []
            if final not in wanted:
                bad.append("final file %r" % (settings(final),))
            for kind, out in outputs:
                if kind == "r" and "<logQLen>321</logQLen>" not in out:
                    bad.append("ReadConfig printed %r" % out[:80])
            if dbad:
                bad.append("daemon reader: %d of %d reads bad" % (dbad, dreads))
            if bad:
                bad_rounds += 1
                problems.append((r, bad[:3]))
        figure("concurrency rounds with a reset, empty or unparsable file", bad_rounds, ROUNDS)
        self.assertEqual(bad_rounds, 0, problems[:5])

    def test_kill_during_the_rewrite(self):
        # A large file makes the rewrite last; the kill lands when the
        # rewrite has begun (the file shrinks, or a new file appears beside
        # it), plus a random few milliseconds.
        filler = "  <unused>%s</unused>\n" % ("0123456789abcdef" * (1 << 16))
        original = conf_text(filler)
        rng = random.Random(9)
        damaged = 0
        details = []
        for k in range(KILLS):
            with open(h.CONF, "w") as f:
                f.write(original)
            size = os.stat(h.CONF).st_size
            ino = os.stat(h.CONF).st_ino
            p = start(*h.LOGIN, "--DaemonBackLog", str(2000 + k), "--WriteConfig")
            deadline = time.time() + 60
            while p.poll() is None and time.time() < deadline:
                st = os.stat(h.CONF)
                if st.st_size != size or st.st_ino != ino or leftovers():
                    time.sleep(rng.uniform(0, 0.005))
                    break
                time.sleep(0.0005)
            p.send_signal(signal.SIGKILL)
            p.communicate(timeout=60)
            got = settings(h.read(h.CONF))
            if got is None or got[:2] != ("321", PROXY_PW) or filler.strip() not in h.read(h.CONF):
                damaged += 1
                details.append((k, os.stat(h.CONF).st_size))
            for n in leftovers():  # a killed writer cannot clean up after itself
                os.unlink(os.path.join("/etc/orvantide", n))
        figure("damaged files after kill -9 during the rewrite", damaged, KILLS)
        self.assertEqual(damaged, 0, details[:5])

    def test_full_disk_leaves_the_old_file(self):
        # The configuration path is a link into a small file system that has
        # less room left than the new text needs.
        target = os.path.join(SMALL, "RelayHarbourd.conf")
        # The old text ends just short of a page boundary, so the new one,
        # with a longer proxy password, needs one page more than it.
        base = len(conf_text("  <unused></unused>\n"))
        filler = "  <unused>%s</unused>\n" % ("x" * (40960 - 96 - base))
        old = conf_text(filler)
        with open(target, "w") as f:
            f.write(old)
        os.symlink(target, h.CONF)
        pad = os.path.join(SMALL, "pad")
        try:
            fd = os.open(pad, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while True:
                    os.write(fd, b"\0" * 4096)
            except OSError:
                pass
            os.close(fd)
            status, out, err = h.run(*h.LOGIN, "--DaemonProxyPass", "x" * 200, "--WriteConfig", env=ENV)
            intact = read_bytes(target) == old.encode()
            figure("full disk: old file damaged", 0 if intact else 1, 1)
            self.assertTrue(intact, len(read_bytes(target)))
            self.assertEqual((status, out), (0, "XML file write error\n"))
            self.assertTrue(os.path.islink(h.CONF))
            self.assertEqual(sorted(os.listdir(SMALL)), ["RelayHarbourd.conf", "pad"])
            # Later runs still work.
            self.assertEqual(h.run(*h.LOGIN, "--GetTZ", env=dict(ENV, TZ="UTC0"))[:2], (0, "UTC\n"))
        finally:
            h.remove(pad)
            h.remove(target)
            h.remove(h.CONF)


class Passwords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()

    def test_process_list_while_start_up_waits_for_the_lock(self):
        with open(h.CONF, "w") as f:
            f.write(conf_text())
        cases = [
            [*h.LOGIN, "--GetTZ"],
            ["--ControlUsername", "admin", "--ControlPassword=" + h.ADMIN_PW, "--GetTZ"],
            [*h.LOGIN, "--AddUserName", "bob", "--AddUserPass", "Bob-Pw-1", "--DaemonProxyPass",
             "Px-Pw-2", "--GetTZ"],
            ["--ControlUsername", "--ControlPassword", h.ADMIN_PW, "--GetTZ"],
            # Misspelt: refused, but only once the lock is free.
            ["--ControlUsername", "admin", "--ControlPasword=" + h.ADMIN_PW, "--GetTZ"],
            ["--ControlUsername", "admin", "--ControlPass", h.ADMIN_PW, "--GetTZ"],
            ["--ControlUsername", "admin", "-ControlPassword", h.ADMIN_PW, "--GetTZ"],
        ]
        secrets = [h.ADMIN_PW.encode(), b"Bob-Pw-1", b"Px-Pw-2"]
        shown = samples = 0
        for args in cases:
            with open(h.CONF, "r+") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                p = start(*args)
                time.sleep(0.2)  # past exec and the first lines of main
                end = time.time() + 1.0
                while time.time() < end:
                    try:
                        cmdline = read_bytes("/proc/%d/cmdline" % p.pid)
                    except OSError:
                        break
                    samples += 1
                    shown += any(s in cmdline for s in secrets)
                    time.sleep(0.01)
                self.assertIsNone(p.poll())  # it was waiting all along
                fcntl.flock(held, fcntl.LOCK_UN)
            p.communicate(timeout=60)
        figure("cmdline samples showing a password", shown, samples)
        self.assertGreater(samples, 100)
        self.assertEqual(shown, 0)

    def test_window_from_exec_to_the_wipe(self):
        """Only the program loader runs before main wipes the password;
        libcurl is not among what it maps, nor loaded by a local action."""
        with open(h.CONF, "w") as f:
            f.write(conf_text())
        ms = cmdline_window.windows_ms(h.BIN, 30)
        sys.stderr.write("FIGURE cmdline password window ms: %s\n" % cmdline_window.summary(ms))
        self.assertNotIn(None, ms)
        with open(h.CONF, "r+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            p = start(*h.LOGIN, "--ReadConfig")
            time.sleep(0.3)
            maps = read_bytes("/proc/%d/maps" % p.pid)
            fcntl.flock(held, fcntl.LOCK_UN)
            p.communicate(timeout=60)
        self.assertIn(b"/libxml2.so", maps)
        self.assertNotIn(b"/libcurl", maps)


class SpecialFilesAndLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()

    def setUp(self):
        h.remove(h.CONF)

    def tearDown(self):
        h.remove(h.CONF)
        if not os.path.isfile(h.PASSWD):
            h.remove(h.PASSWD)
            h.reset_users()

    def test_fifo_never_blocks(self):
        tz = dict(ENV, TZ="UTC0")
        cases = [(h.CONF, (-6013 & 0xFF, "",
                           "orvaControl: cannot read %s: XML file open error (-6013)\n" % h.CONF)),
                 (h.PASSWD, (-5035 & 0xFF, "", ""))]  # the login fails
        for path, want in cases:
            with self.subTest(path=path):
                h.remove(path)
                os.mkfifo(path)
                try:
                    got = h.run(*h.LOGIN, "--GetTZ", env=tz, timeout=20)
                except subprocess.TimeoutExpired:
                    got = (None, "", "timed out")
                finally:
                    h.remove(path)
                    if path == h.PASSWD:
                        h.reset_users()
                self.assertEqual(got, want)

    def test_hung_status_command_is_cut_short(self):
        with open(h.CONF, "w") as f:
            f.write("<orvaConfig/>\n")
        for body in ("exec sleep 60", "echo active; sleep 60 &"):
            with self.subTest(body=body):
                systemctl(body)
                t0 = time.time()
                try:
                    status, out, err = h.run(*h.LOGIN, "--ReadConfig", env=ENV, timeout=30)
                except subprocess.TimeoutExpired:
                    status, out, err = None, "", "timed out"
                took = time.time() - t0
                self.assertEqual((status, out, err),
                                 (0, "Daemon status undetermined\n+<orvaConfig/>\n\n", ""))
                self.assertLess(took, 15)
        self.assertTrue("timed out after 5000 ms" in h.read(h.LOG))
        systemctl("echo active")

    def test_huge_log_queue(self):
        for qlen in ("536870912", "2147483647"):
            with self.subTest(qlen=qlen):
                status, out, err = h.run(*h.LOGIN, "--ControlLogQLen", qlen, "--GetTZ", env=ENV)
                self.assertEqual((status, out, err), (
                    -3000 & 0xFF, "",
                    "orvaControl: cannot allocate the log queue (--ControlLogQLen %s): Memory error (-3000)\n"
                    % qlen))


if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()

"""The configuration file and the passwords under contention, kills, a full
disk, special files, a hung status command and a huge log queue; two
administrators at once, ACLs, extended attributes, a setgid directory and a
file mounted on its own; with the installed binary in the sandbox. Each test prints its figure as a line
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
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import cmdline_window  # noqa: E402
import harness as h  # noqa: E402
import terminal  # noqa: E402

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


class FreshConfiguration(unittest.TestCase):
    """Each test starts with no configuration file and no leftover copies."""

    @classmethod
    def setUpClass(cls):
        h.install()
        systemctl("echo active")

    def setUp(self):
        h.remove(h.CONF)
        for n in leftovers():
            os.unlink(os.path.join("/etc/orvantide", n))


class ConfigurationFile(FreshConfiguration):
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


def carried(path):
    """What a file carries besides its text, as tools nobody here wrote show it."""
    out = subprocess.run("getfacl -p %s; getfattr -d -m - %s; stat -c '%%u:%%g %%a' %s" % ((path,) * 3),
                         shell=True, capture_output=True, text=True)
    return out.stdout + out.stderr


def copy_open(p, deadline):
    """Waits until process p holds a new copy of the configuration file open:
    a named one beside it, or an unnamed one ("/etc/orvantide/#INODE
    (deleted)")."""
    fds = "/proc/%d/fd" % p.pid
    while time.time() < deadline and p.poll() is None:
        try:
            for fd in os.listdir(fds):
                target = os.readlink(os.path.join(fds, fd))
                if target.startswith("/etc/orvantide/") and (".new-" in target or "/#" in target):
                    return True
        except OSError:
            pass
    return False


def run_on_pty(*args, prefix=()):
    """Runs orvaControl with standard error on a pseudo-terminal (standard
    output a pipe); returns (status, stdout, stderr)."""
    rc, out, err = terminal.run_with_stderr_on_terminal([*prefix, h.BIN, *args], env=ENV, timeout=60)
    return rc, out.decode(), terminal.lines(err).decode()


class ConfigurationFileOnRealHosts(FreshConfiguration):
    """Two administrators at once, ACLs, setgid directories, kills, and a file
    mounted on its own as containers do."""

    def test_lost_updates(self):
        # Two runs change different settings at the same time. Forced rounds
        # hold the file's lock while both start, so that both read it before
        # either writes; the other rounds start them a few ms apart.
        rng = random.Random(16)
        rounds = 20
        lost = []
        for r in range(rounds):
            with open(h.CONF, "w") as f:
                f.write(conf_text())
            forced = r % 2 == 0
            held = open(h.CONF, "r+")
            if forced:
                fcntl.flock(held, fcntl.LOCK_EX)
            a = start(*h.LOGIN, "--DaemonBackLog", str(1000 + r), "--WriteConfig")
            if not forced:
                time.sleep(rng.uniform(0, 0.03))
            b = start(*h.LOGIN, "--DaemonProxyUser", "user%d" % r, "--WriteConfig")
            if forced:
                time.sleep(0.3)
                fcntl.flock(held, fcntl.LOCK_UN)
            held.close()
            results = [(p.wait(120),) + p.communicate(timeout=60) for p in (a, b)]
            root = ET.fromstring(h.read(h.CONF))
            got = (root.findtext(".//backlog"), root.findtext(".//proxyUser"), root.findtext(".//logQLen"),
                   root.findtext(".//proxyPass"))
            if got != (str(1000 + r), "user%d" % r, "321", PROXY_PW) or results != [(0, "", "")] * 2:
                lost.append((r, forced, got, results))
        figure("lost updates", len(lost), rounds)
        self.assertEqual(lost, [])

    def test_leftovers_after_kills(self):
        # A large file makes the rewrite last. INT, TERM and HUP must leave
        # nothing; after KILL the next run removes what the dead one left.
        # Copies of dead writers with the names an older program used (in a
        # fresh pid namespace the same pid every run) go too.
        filler = "  <unused>%s</unused>\n" % ("0123456789abcdef" * (1 << 16))
        with open(h.CONF, "w") as f:
            f.write(conf_text(filler))
        t0 = time.time()
        self.assertEqual(h.run(*h.LOGIN, "--WriteConfig", env=ENV)[0], 0)
        took = time.time() - t0
        rng = random.Random(4)
        kills = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP] * 4 + [signal.SIGKILL] * 12
        left = []
        for k, sig in enumerate(kills):
            p = start(*h.LOGIN, "--DaemonBackLog", str(3000 + k), "--WriteConfig")
            # The signal lands while the new copy is being written (named or
            # not, it shows among the process's open files), or at a random
            # moment when that is missed.
            if not copy_open(p, time.time() + 5 * took + 1):
                time.sleep(rng.uniform(0.3, 1.0) * took)
            time.sleep(rng.uniform(0, 0.002))
            p.send_signal(sig)
            p.communicate(timeout=60)
            if sig != signal.SIGKILL and leftovers():
                left.append((k, sig, leftovers()))
                for n in leftovers():
                    os.unlink(os.path.join("/etc/orvantide", n))
        for n in ("RelayHarbourd.conf.new-2-0", "RelayHarbourd.conf.new-2-1"):
            with open(os.path.join("/etc/orvantide", n), "w") as f:
                f.write(conf_text())
        status, out, err = h.run(*h.LOGIN, "--WriteConfig", env=ENV)
        self.assertEqual((status, out), (0, ""))
        if leftovers():
            left.append(("after the next run", leftovers()))
        self.assertIsNotNone(settings(h.read(h.CONF)))
        figure("leftovers after kills", len(left), len(kills))
        self.assertEqual(left, [])

    def test_acls_xattrs_owner_and_setgid_group_kept(self):
        # The proxy password file keeps who may read it: an ACL with a mask
        # (the owning group may not read), an extended attribute, another
        # owner; and in a setgid directory of another group, its own group.
        cases = [
            ("ACL with a mask", "chmod 0600 {f} && chgrp 100 {f} && setfacl -m u:65534:r,m::r {f}", ""),
            ("extended attribute", "setfattr -n user.orva.origin -v ansible {f}", ""),
            ("another owner and group", "chown 65534:100 {f}", ""),
            ("setgid directory", "chgrp 65534 {d} && chmod g+s {d}", "chmod g-s {d} && chgrp 0 {d}"),
        ]
        bad = []
        for what, setup, undo in cases:
            with self.subTest(what):
                h.remove(h.CONF)  # a new file: root's, mode 0644
                with open(h.CONF, "w") as f:
                    f.write(conf_text())
                subprocess.run(setup.format(f=h.CONF, d="/etc/orvantide"), shell=True, check=True)
                before = carried(h.CONF)
                ino = os.stat(h.CONF).st_ino
                try:
                    status, out, err = h.run(*h.LOGIN, "--DaemonBackLog", "77", "--WriteConfig", env=ENV)
                finally:
                    if undo:
                        subprocess.run(undo.format(f=h.CONF, d="/etc/orvantide"), shell=True, check=True)
                after = carried(h.CONF)
                ok = (status, out, err) == (0, "", "") and after == before and \
                    "<backlog>77</backlog>" in h.read(h.CONF) and os.stat(h.CONF).st_ino != ino
                if not ok:
                    bad.append(what)
                self.assertEqual((status, out, err), (0, "", ""))
                self.assertEqual(after, before)
                self.assertIn("<backlog>77</backlog>", h.read(h.CONF))
                self.assertNotEqual(os.stat(h.CONF).st_ino, ino)  # replaced, not rewritten
        figure("ACLs and xattrs kept", len([b for b in bad if b != "setgid directory"]), len(cases) - 1)
        figure("setgid group kept", int("setgid directory" in bad), 1)

    def test_bind_mounted_file_is_writable(self):
        # A container mounts the file on its own: no rename can replace it.
        # It is rewritten in place; standard output stays as documented, and
        # only a terminal hears why.
        source = os.path.join(h.WORK, "mounted.conf")
        with open(source, "w") as f:
            f.write(conf_text())
        open(h.CONF, "w").close()
        ino = os.stat(source).st_ino
        mount = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', source, h.CONF]
        bad = 0
        try:
            p = subprocess.run([*mount, h.BIN, *h.LOGIN, "--DaemonBackLog", "4242", "--WriteConfig"],
                               capture_output=True, text=True, env=ENV, timeout=90)
            piped = (p.returncode, p.stdout, p.stderr)
            text = h.read(source)
            bad += piped != (0, "", "") or "<backlog>4242</backlog>" not in text
            status, out, err = run_on_pty(*h.LOGIN, "--DaemonBackLog", "4343", "--WriteConfig", prefix=mount)
            hint = ("orvaControl: rewrote %s in place: it is a mount point (a file mounted on its own), which no "
                    "new file can be renamed over (Device or resource busy)\n" % h.CONF)
            bad += (status, out, err) != (0, "", hint)
        finally:
            figure("bind-mounted file writable", int(bad > 0), 1)
        self.assertEqual(piped, (0, "", ""))
        self.assertIn("<backlog>4242</backlog>", text)
        self.assertEqual(settings(text)[:2], ("321", PROXY_PW))
        self.assertEqual((status, out, err), (0, "", hint))
        self.assertIn("<backlog>4343</backlog>", h.read(source))
        self.assertEqual(os.stat(source).st_ino, ino)
        self.assertEqual(os.path.getsize(h.CONF), 0)  # the mount point itself untouched
        self.assertEqual(leftovers(), [])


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

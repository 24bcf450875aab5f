"""SIGKILL to a --WriteConfig at random instants, by rename (the directory is
writable) and in place (the file mounted on its own, as containers do): after
the next run, a read-only one, the file holds the old text or the new, byte
for byte, and nothing is left beside it or in the journal directory. Prints
"FIGURE name: bad/total" lines on standard error before it asserts.

Slower and larger: tests/e2e/orvacontrol/kill-soak (KILLS=1000)."""

import os
import random
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness as h  # noqa: E402

ENV = dict(os.environ, PATH="/usr/local/bin:/usr/bin:/bin")
KILLS = int(os.environ.get("KILLS", "50"))  # per path
SEED = int(os.environ.get("SEED", str(random.randrange(1 << 30))))
JOURNAL_DIR = "/var/lib/orvantide"
SOURCE = os.path.join(h.WORK, "mounted.conf")
UNDONE = ("orvaControl: %s: a rewrite cut short by an earlier run was undone; the file holds its text from "
          "before that run again\n" % h.CONF)


def figure(name, bad, total):
    sys.stderr.write("FIGURE %s: %d/%d\n" % (name, bad, total))
    sys.stderr.flush()


def large_conf():
    """A configuration whose rewrite lasts: 2 MB of the daemon's own notes,
    in few elements (a long search for each setting would only add time)."""
    notes = "".join("  <note>%04d %s</note>\n" % (i, "x" * 2000) for i in range(1000))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<orvaConfig>\n  <backlog>999</backlog>\n'
            "  <proxyUser>pu</proxyUser>\n  <proxyPass>proxy-Pw-4711</proxyPass>\n%s</orvaConfig>\n" % notes)


def leftovers():
    beside = [n for n in os.listdir("/etc/orvantide") if n.startswith("RelayHarbourd.conf.")]
    journals = os.listdir(JOURNAL_DIR) if os.path.isdir(JOURNAL_DIR) else []
    return beside + journals


class Kills(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.install()
        cls.syslog = h.Syslog()

    def setUp(self):
        h.remove(h.CONF)
        h.remove(SOURCE)

    def kill_loop(self, name, target, prefix, watch_text=False):
        """KILLS writers killed at random instants; each followed by a --help
        run (it reads the file first). Returns the outcomes."""
        old = large_conf().encode()

        def put_old():
            with open(target, "wb") as f:
                f.write(old)

        def writer():
            return subprocess.Popen([*prefix, h.BIN, *h.LOGIN, "--DaemonBackLog", "7777", "--WriteConfig"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)

        # One unkilled run gives the new text and the span of a run.
        put_old()
        start = time.monotonic()
        self.assertEqual(writer().wait(90), 0)
        span = time.monotonic() - start
        with open(target, "rb") as f:
            new = f.read()
        self.assertIn(b"<backlog>7777</backlog>", new)
        first_change = next(i for i in range(len(old)) if old[i:i + 1] != new[i:i + 1])
        rng = random.Random(SEED)
        tally = {"old": 0, "new": 0, "undone": 0, "neither": 0, "leftovers": 0, "next run failed": 0}
        self.syslog.take(settle=0)
        for i in range(KILLS):
            put_old()
            p = writer()
            if watch_text and i % 2:
                # Half the instants within 0.5 ms of the new text's first
                # changed byte showing in the file: the write is under way.
                with open(target, "rb") as f:
                    while p.poll() is None and os.pread(f.fileno(), 1, first_change) == old[first_change:first_change + 1]:
                        pass
                time.sleep(rng.uniform(0, 0.0005))
            else:
                time.sleep(rng.uniform(0, span * 1.2))
            p.send_signal(signal.SIGKILL)
            p.wait(90)
            nxt = subprocess.run([*prefix, h.BIN, "--help"], capture_output=True, text=True, env=ENV, timeout=90)
            if nxt.returncode != 1:
                tally["next run failed"] += 1
            if UNDONE in nxt.stderr:
                tally["undone"] += 1
            with open(target, "rb") as f:
                now = f.read()
            tally["old" if now == old else "new" if now == new else "neither"] += 1
            tally["leftovers"] += bool(leftovers())
        undone_logged = [t for _, t in self.syslog.take() if "rewrite cut short by an earlier run undone" in t]
        sys.stderr.write("FIGURE kills %s: %s, seed %d, span %.0f ms\n" % (name, tally, SEED, span * 1000))
        figure("kills %s leaving neither text" % name, tally["neither"], KILLS)
        self.assertEqual(tally["neither"], 0)
        self.assertEqual(tally["leftovers"], 0)
        self.assertEqual(tally["next run failed"], 0)
        self.assertEqual(tally["old"] + tally["new"], KILLS)
        self.assertEqual(len(undone_logged), tally["undone"])
        return tally

    def test_by_rename(self):
        tally = self.kill_loop("by rename", h.CONF, [])
        self.assertEqual(tally["undone"], 0)

    def test_in_place(self):
        open(h.CONF, "w").close()
        mount = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', SOURCE, h.CONF]
        self.kill_loop("in place", SOURCE, mount, watch_text=True)
        self.assertEqual(os.path.getsize(h.CONF), 0)  # the mount point itself untouched
        self.assertEqual(os.stat(JOURNAL_DIR).st_mode & 0o7777, 0o700)

    def test_cut_rewrite_is_undone_by_a_read_only_run(self):
        # What a kill in the middle of the write leaves, made sure of: a
        # writer killed once the file began to change (its journal is then
        # whole), and the file given the new text's first half over the old
        # text. The next run, --help, puts the old text back before it reads,
        # says so on standard error (through a pipe too: the file changed)
        # and to syslog, and removes the journal.
        old = large_conf().encode()
        open(h.CONF, "w").close()
        mount = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', SOURCE, h.CONF]
        write = [*mount, h.BIN, *h.LOGIN, "--DaemonBackLog", "7777", "--WriteConfig"]
        with open(SOURCE, "wb") as f:
            f.write(old)
        self.assertEqual(subprocess.run(write, env=ENV, timeout=90).returncode, 0)
        with open(SOURCE, "rb") as f:
            new = f.read()
        first_change = next(i for i in range(len(old)) if old[i:i + 1] != new[i:i + 1])
        for _ in range(50):
            with open(SOURCE, "wb") as f:
                f.write(old)
            p = subprocess.Popen(write, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
            with open(SOURCE, "rb") as f:
                while p.poll() is None and os.pread(f.fileno(), 1, first_change) == old[first_change:first_change + 1]:
                    pass
            p.send_signal(signal.SIGKILL)
            p.wait(90)
            if leftovers():
                break
        self.assertEqual(len(leftovers()), 1)
        half = len(new) // 2
        with open(SOURCE, "wb") as f:
            f.write(new[:half] + old[half:])
        self.syslog.take(settle=0)
        p = subprocess.run([*mount, h.BIN, "--help"], capture_output=True, text=True, env=ENV, timeout=90)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith(UNDONE), p.stderr[:200])  # then the usage, as always
        self.assertIn("rewrite cut short by an earlier run undone", " ".join(t for _, t in self.syslog.take()))
        with open(SOURCE, "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(leftovers(), [])

    def test_in_place_refused_without_a_journal_of_roots_alone(self):
        # The journal directory opened to others: nothing written, the old
        # text stays, and one line says why, through a pipe too.
        with open(SOURCE, "w") as f:
            f.write(large_conf())
        open(h.CONF, "w").close()
        os.makedirs(JOURNAL_DIR, exist_ok=True)
        os.chmod(JOURNAL_DIR, 0o755)
        try:
            mount = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', SOURCE, h.CONF]
            p = subprocess.run([*mount, h.BIN, *h.LOGIN, "--DaemonBackLog", "7777", "--WriteConfig"],
                               capture_output=True, text=True, env=ENV, timeout=90)
        finally:
            os.chmod(JOURNAL_DIR, 0o700)
        self.assertEqual(h.read(SOURCE), large_conf())
        self.assertIn("orvaControl: %s: not rewritten in place: %s cannot hold the journal that makes it safe "
                      "(it must be a directory of this user's alone, mode 0700, not a link)\n"
                      % (h.CONF, JOURNAL_DIR), p.stderr)
        self.assertEqual((p.returncode, p.stdout), (0, "XML file write error\n"))  # as any failed write


if __name__ == "__main__":
    h.require_sandbox()
    unittest.main()

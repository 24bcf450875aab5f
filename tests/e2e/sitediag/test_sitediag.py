#!/usr/bin/python3
"""End-to-end tests of sitediag: the real binary at its real fixed paths inside
the bubblewrap sandbox, compared with tools nobody here wrote (netstat, route,
ip, stat) run in the same sandbox.

usage: test_sitediag.py BUILD_DIR [unittest args...]
"""
import calendar
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.abspath(sys.argv[1])
SITEDIAG = os.path.join(BUILD, "lan/tools/diagnostics/sitediag")
RUNNER = os.path.join(TOP, "tests/sandbox/run-sandboxed")
INSIDE = os.path.join(TOP, "tests/e2e/sitediag/inside.py")

PROMPT = ("\nUsage: ./sitediag [daemonAdminPassword]\n\n"
          "The daemon's admin password will not be recorded by this code.\n"
          "If you do not provide the password, this code will be unable\n"
          "to collect complete diagnostic information about your system.\n"
          "This code will attempt to stop and restart the daemon as well\n"
          "as perform other diagnostics, so do not run this code with\n"
          "a password if you do not wish the daemon to be restarted.\n"
          "\nContinue without password? [y/N] ")
GOODBYE = ("\nPlease send /tmp/OrvantideDiag.tgz to Orvantide for analysis.\n"
           "\nIf you'd like to see what information is collected by this\n"
           "diagnostic, copy /tmp/OrvantideDiag.tgz to a directory of\n"
           "your choosing, and run the command\n\n"
           "tar zxf OrvantideDiag.tgz\n\n"
           "All information will be in the OrvantideDiagnostic directory.\n\n")
SEP = "\n---------------------\n\n"
HEADER = re.compile(r"(?m)^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\n")

# Stand-ins record each call (program, arguments, whether the daemon's pid file
# exists, the parent's command line) and print known text.
STANDIN = r'''#!/usr/bin/python3
import json, os, sys
prog = os.path.basename(sys.argv[0])
rec = {"prog": prog, "argv": sys.argv[1:], "pidfile": os.path.exists("/var/run/RelayHarbourd.pid"),
       "parent_cmdline": open("/proc/%d/cmdline" % os.getppid(), "rb").read().decode("latin-1"),
       "lc_all": os.environ.get("LC_ALL")}
with open("/run/standin-calls.jsonl", "a") as f:
    f.write(json.dumps(rec) + "\n")
out = {"systemctl": "stand-in systemctl %s" % " ".join(sys.argv[1:]),
       "journalctl": "-- stand-in journal --\nDec 14 10:00:00 orvahost RelayHarbourd[77]: started",
       "orvaControl": "stand-in daemon answer to %s" % sys.argv[-1]}[prog]
print(out, flush=True)
print("stand-in %s on stderr" % prog, file=sys.stderr)
'''


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class Sandbox:
    """A fresh state directory with the stand-ins; runs inside.py in the sandbox."""

    def __init__(self, name):
        self.state = os.path.join(BUILD, "e2e-sitediag", name)
        shutil.rmtree(self.state, ignore_errors=True)
        os.makedirs(self.state)
        self.out = os.path.join(self.state, "out")
        self.etc = os.path.join(self.state, "etc-orvantide")
        for prog in ("systemctl", "journalctl"):
            write(os.path.join(self.state, "usr-local/bin", prog), STANDIN, 0o755)
        write(os.path.join(self.etc, "bin/orvaControl"), STANDIN, 0o755)
        # sitediag looks for them at their fixed paths in /usr/bin.
        self.extra = []
        for prog in ("systemctl", "journalctl"):
            self.extra += ["--usr-bin", os.path.join(self.state, "usr-local/bin", prog), prog]

    def run(self, scenario, *args, extra=()):
        env = dict(os.environ, ORVA_BUILD_DIR=BUILD)
        p = subprocess.run([RUNNER, "--state", self.state, *self.extra, *extra, "--",
                            "/usr/bin/python3", INSIDE, SITEDIAG, self.out, scenario, *args],
                           env=env, capture_output=True, timeout=300)
        if p.returncode != 0:
            raise AssertionError("sandbox failed: %s\n%s" % (p.stdout.decode(), p.stderr.decode()))
        with open(os.path.join(self.out, "results.json")) as f:
            return json.load(f)

    def report(self, name):
        return read(os.path.join(self.out, "extract/OrvantideDiagnostic", name))

    def has(self, name):
        return os.path.lexists(os.path.join(self.out, "extract/OrvantideDiagnostic", name))

    def calls(self):
        path = os.path.join(self.state, "run/standin-calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f]


def section(text, title):
    """The text of one network.txt section, from its title to its separator."""
    start = text.index(title)
    return text[start:text.index(SEP, start)]


def long_list_expected(perm, user, group, size, mtime):
    """The long-listing columns from stat(1)'s fields, by the documented rules."""
    perm = perm[0] + "".join({"s": "x", "S": "-", "t": "x", "T": "-"}.get(c, c) for c in perm[1:])
    if perm[0] == "l":
        perm = "?" + perm[1:]
    n = len(user) + len(group)
    pad = 18 - n if 7 <= n <= 16 else 1
    blanks = 9 - sum(1 for limit in (9, 99, 999, 9999, 99999, 999999, 9999999, 99999999) if size > limit)
    date = time.strftime("%a %b %d %Y", time.gmtime(mtime))
    return "%s  %s %s %s%s%d  %s  " % (perm, user, group, " " * pad, " " * blanks, size, date)


class FullRun(unittest.TestCase):
    """Answer "y" without a password: all steps but the daemon step."""

    @classmethod
    def setUpClass(cls):
        sb = cls.sb = Sandbox("full")
        etc = sb.etc
        # The listed tree: sizes, sticky directory, owners, a link to a directory, UTC dates.
        write(os.path.join(etc, "big"), b"")
        os.truncate(os.path.join(etc, "big"), 123456789)
        write(os.path.join(etc, "mid"), b"")
        os.truncate(os.path.join(etc, "mid"), 12345678)
        os.makedirs(os.path.join(etc, "spool/inner"))
        os.chmod(os.path.join(etc, "spool"), 0o1777)
        write(os.path.join(etc, "spool/inner/deep.txt"), "x" * 99)
        for name, uid, gid in (("bydaemon", 1, 1), ("bynobody", 65534, 65534), ("bynumber", 4242, 4243)):
            write(os.path.join(etc, name), name)
            os.chown(os.path.join(etc, name), uid, gid)
        os.symlink("spool", os.path.join(etc, "linkdir"))
        late = calendar.timegm((2024, 3, 5, 23, 30, 0))  # already Mar 06 in Tokyo
        os.utime(os.path.join(etc, "mid"), (late, late))
        write(os.path.join(etc, "RelayHarbourd.conf"), "<orvaConfig><proxyPass>x</proxyPass></orvaConfig>")
        write(os.path.join(etc, "logs/control.log"), "log\n")
        # pid files: only a regular file whose first "pid" ends the name.
        run = os.path.join(sb.state, "run")
        write(os.path.join(run, "a.pid"), "1\n")
        write(os.path.join(run, "b.pid.old"), "2\n")
        write(os.path.join(run, "pidfile.pid"), "3\n")
        os.makedirs(os.path.join(run, "c.pid"))
        # The system log: a 300-character line that matches only in its first piece.
        head = "Dec 14 10:00:00 orvahost RelayHarbourd[77]: " + "a" * 135
        cls.syslog_head = head
        write(os.path.join(sb.state, "log/messages"),
              "Dec 14 09:00:00 orvahost kernel: nothing\n" + head + "b" * 121 + "\n" +
              "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n" +
              "c" * 179 + "tail mentions RelayH\n")
        cls.r = sb.run("full")

    def test_prompt_run_and_closing_notice(self):
        run = self.r["run"]
        self.assertEqual(run["rc"], 0, run["err"])
        self.assertEqual(run["out"], PROMPT + GOODBYE)
        self.assertEqual(run["err"], "")

    def test_archive_layout_and_clean_up(self):
        names = self.r["archive_names"]
        self.assertTrue(all(n == "OrvantideDiagnostic" or n.startswith("OrvantideDiagnostic/") for n in names), names)
        files = sorted(n.split("/", 1)[1] for n in names if "/" in n)
        expected = ["daemon.txt", "diskspace.txt", "filesystems.txt", "journalctl.log", "network.txt", "pidlist.txt",
                    "proclist.txt", "syslog.txt", "systemctl.log", "webpage.txt"]
        self.assertEqual(files, expected)  # no daemonControl.txt, no copies
        self.assertFalse(self.r["collection_dir_left"])
        self.assertTrue(self.r["archive_is_regular"])
        for name in expected:
            self.assertRegex(self.sb.report(name), HEADER, name)

    def test_no_daemon_step_without_password(self):
        progs = [(c["prog"], c["argv"]) for c in self.sb.calls()]
        self.assertEqual(progs[0], ("systemctl", ["-l", "status", "orvadaemon"]))
        self.assertNotIn("orvaControl", [p for p, _ in progs])
        self.assertFalse(any("stop" in a or "start" in a for _, a in progs))
        for c in self.sb.calls():
            self.assertEqual(c["lc_all"], "C")

    def test_socket_table_matches_netstat(self):
        net = self.sb.report("network.txt")
        table = section(net, "netstat:\n\n")
        pids = self.r["pids"]
        # The documented row of a listener on 127.0.0.1:631 owned by cupsd.
        self.assertIn("tcp\t127.0.0.1:631\t\t0.0.0.0:*\t\tLISTEN\t\t%d/cupsd\n" % pids["cupsd"], table)
        self.assertIn("tcp6\t:::22\t\t\t:::*\t\t\tLISTEN\t\t%d/cupsd\n" % pids["cupsd"], table)
        ours = []
        for line in table.splitlines()[4:]:
            cols = [c for c in line.split("\t") if c]
            proto, local, foreign = cols[0], cols[1], cols[2]
            state = cols[3] if len(cols) == 5 else ""
            ours.append((proto, local, foreign, state, cols[-1]))
        theirs = []
        for line in self.r["netstat"]["out"].splitlines()[2:]:
            f = line.split()
            proto = f[0]
            state = f[5] if len(f) == 7 else "CLOSE"  # netstat leaves unconnected UDP blank
            theirs.append((proto, f[3], f[4], state, f[-1]))
        self.assertEqual(sorted(ours), sorted(theirs))
        self.assertGreaterEqual(len(ours), 7)

    def test_routes_match_route_n(self):
        routes = section(self.sb.report("network.txt"), "routes:\n\n")
        lines = routes.splitlines()
        self.assertEqual(lines[2:4], ["Kernel IP routing table", "Destination\tGateway\t\tGenmask\t\tIface"])
        ours = sorted(tuple(c for c in l.split("\t") if c) for l in lines[4:])
        theirs = sorted((f[0], f[1], f[2], f[7]) for f in (l.split() for l in self.r["route"]["out"].splitlines()[2:]))
        self.assertEqual(ours, theirs)
        self.assertIn("0.0.0.0\t\t10.9.8.254\t0.0.0.0\t\t%s\n" % self.r["link"], routes)

    def test_interfaces_match_ip_addr_and_counters(self):
        dev = section(self.sb.report("network.txt"), "Devices\n")
        self.assertTrue(dev.startswith("Devices\n=====================\n"))
        theirs = set()
        for line in self.r["ipaddr"]["out"].splitlines():
            f = line.split()
            fam, addr = f[2], f[3].split("/")[0]
            name = f[1] if fam == "inet6" else line.split("\\")[0].split()[-1]  # IPv4: the label
            theirs.add((name, "ip4" if fam == "inet" else "ip6", addr))
        ours, name = set(), None
        for line in dev.splitlines():
            m = re.match(r"^(\S+):\t\t?(?:tx_packets|(ip[46]): \[(.*)\])", line)
            if m:
                name = m.group(1)
                if m.group(2):
                    ours.add((name, m.group(2), m.group(3)))
            m = re.match(r"^\t\t(ip[46]): \[(.*)\]$", line)
            if m:
                ours.add((name, m.group(1), m.group(2)))
        # Link-local IPv6 addresses appear as the link comes up; compare the rest.
        self.assertEqual({x for x in ours if not x[2].startswith("fe80")},
                         {x for x in theirs if not x[2].startswith("fe80")})
        # Short names get two tabs, long names one; an address label has its own line.
        self.assertIn("\nlo:\t\ttx_packets = ", dev)
        self.assertIn("\nlo:al1:\t\tip4: [10.9.9.7]\n", dev)
        if self.r["link"] != "lo":
            self.assertIn("\norvatestlink0:\ttx_packets = ", dev)
            self.assertIn("\norvatestlink0:1:\tip4: [10.9.10.7]\n", dev)
        self.assertIn("\t\tmac: [00:00:00:00:00:00]\n", dev)
        before, after = self.r["dev_before"], self.r["dev_after"]
        for m in re.finditer(r"\n(\S+):\t\t?tx_packets = +(\d+); rx_packets = +(\d+)\n"
                             r"\t\ttx_bytes   = +(\d+); rx_bytes   = +(\d+)\n", dev):
            got = dict(zip(("tx_packets", "rx_packets", "tx_bytes", "rx_bytes"), map(int, m.groups()[1:])))
            for k, v in got.items():
                self.assertLessEqual(before[m.group(1)][k], v, (m.group(1), k))
                self.assertLessEqual(v, after[m.group(1)][k], (m.group(1), k))

    def test_other_network_sections(self):
        net = self.sb.report("network.txt")
        self.assertRegex(net, HEADER)
        uname = self.r["uname"]["out"].strip()
        self.assertIn(uname + "\n\nDevices\n", net)
        self.assertIn("ifcfg scripts:\n\ndirectory open error for /etc/sysconfig/network-scripts/, continuing...\n"
                      + SEP, net)
        self.assertIn("udev rules:\n\n/etc/udev/rules.d/70-persistent-net.rules\nfile open error for "
                      "/etc/udev/rules.d/70-persistent-net.rules, continuing...\n" + SEP, net)
        probes = "".join("connection to port %3d of %16s failure\n" % (port, host)
                         for port in (80, 443) for host in ("127.0.0.1", "localhost"))
        self.assertIn("connection tests:\n\n" + probes + SEP, net)
        self.assertTrue(net.endswith(SEP))

    def test_disk_space_matches_stat_f(self):
        text = self.sb.report("diskspace.txt")
        self.assertIn("Free space available for selected directories:\n\n", text)
        for path, r in self.r["statf"].items():
            if r["rc"] != 0:
                self.assertIn("error stat-ing %s, continuing...\n" % path, text)
                continue
            bsize, avail = map(int, r["out"].split())
            got = int(re.search(r"%s:\t(\d+) bytes\n" % re.escape(path), text).group(1))
            # /etc and /var are the sandbox's own tmpfs; /usr is shared with the host.
            slack = 0 if path in ("/etc", "/var") else 256 << 20
            self.assertLessEqual(abs(got - bsize * avail), slack, path)
        self.assertTrue(text.endswith(" bytes\n\n"))

    def test_file_system_sizes_match_stat_f(self):
        text = self.sb.report("filesystems.txt")
        self.assertRegex(text, HEADER)
        self.assertIn("Size and free space of the file systems of selected directories:\n\n", text)
        for path, r in self.r["statf_size"].items():
            if r["rc"] != 0:
                self.assertIn("error stat-ing %s, continuing...\n" % path, text)
                continue
            bsize, blocks, bfree, avail = map(int, r["out"].split())
            m = re.search(r"%s:\t(\d+) bytes total\t(\d+) bytes used\t(\d+) bytes available\n" % re.escape(path), text)
            got = tuple(map(int, m.groups()))
            want = (bsize * blocks, bsize * (blocks - bfree), bsize * avail)
            slack = 0 if path in ("/etc", "/var") else 256 << 20
            self.assertEqual(got[0], want[0], path)
            for g, w in zip(got[1:], want[1:]):
                self.assertLessEqual(abs(g - w), slack, path)
        self.assertTrue(text.endswith(" bytes available\n\n"))

    def test_listing_matches_stat(self):
        text = self.sb.report("daemon.txt")
        self.assertRegex(text, HEADER)
        self.assertIn("File Info\n=====================\n/etc/orvantide:\n", text)
        lines = set(text.splitlines())
        checked = 0
        for row in self.r["stat"]["out"].splitlines():
            perm, user, group, uid, gid, size, mtime, path = row.split("|")
            user = uid if user == "UNKNOWN" else user
            group = gid if group == "UNKNOWN" else group
            want = long_list_expected(perm, user, group, int(size), int(mtime)) + os.path.basename(path)
            self.assertIn(want, lines)
            checked += 1
        self.assertGreaterEqual(checked, 10)
        self.assertIn("drwxrwxrwx  root root ", text)
        self.assertRegex(text, r"-rw-r--r--  root root {12}123456789  \w{3} \w{3} \d\d \d{4}  big\n")
        self.assertRegex(text, r"-rw-r--r--  root root {13}12345678  Tue Mar 05 2024  mid\n")
        self.assertRegex(text, r"  nobody nogroup {15}8  ")
        self.assertRegex(text, r"  4242 4243 {20}8  ")
        # Depth first; the link to a directory is listed but not entered.
        order = [l for l in text.splitlines() if l.endswith(":")]
        self.assertEqual(order, ["/etc/orvantide:", "/etc/orvantide/bin:", "/etc/orvantide/logs:",
                                 "/etc/orvantide/spool:", "/etc/orvantide/spool/inner:"])
        self.assertRegex(text, r"\ndrwxrwxrwx  root root .*  linkdir\n")

    def test_webpage_report(self):
        text = self.sb.report("webpage.txt")
        uname = self.r["uname"]["out"].strip()
        missing = not os.path.exists("/etc/redhat-release")
        if missing:
            self.assertIn("\n/etc/redhat-release\nfile open error for /etc/redhat-release, continuing...\n", text)
        self.assertTrue(text.endswith(SEP + uname + "\n\nhtml info:\n\nFile Info\n=====================\n"
                                      "/var/www:\n" + SEP))

    def test_pid_files(self):
        text = self.sb.report("pidlist.txt")
        names = [l.rsplit("  ", 1)[-1] for l in text.splitlines()[3:]]
        self.assertEqual(text.splitlines()[2], "/var/run/*pid:")
        self.assertEqual(names, ["a.pid"])  # not b.pid.old, c.pid/ or pidfile.pid

    def test_process_searches(self):
        text = self.sb.report("proclist.txt")
        pids = self.r["pids"]
        parts = HEADER.split(text)
        self.assertEqual(len(parts), 3, text)  # two searches, each with its header
        relayh, postgres = parts[1], parts[2]

        def row(user, name):
            return "UID: %s\tPID: %d\tCMD: /tmp/bin/%s\n" % (user, pids[name], name)

        self.assertEqual(sorted(relayh.splitlines(True)), sorted([row("root", "RelayHarbourd"),
                                                                  row("root", "RelayH-postgres")]))
        self.assertEqual(sorted(postgres.splitlines(True)), sorted([row("root", "postgres"),
                                                                    row("root", "RelayH-postgres"),
                                                                    row("nobody", "postgres-nobody")]))

    def test_syslog_pieces(self):
        text = self.sb.report("syslog.txt")
        body = HEADER.sub("", text, count=1)
        self.assertEqual(body, self.syslog_head + "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n"
                         + "tail mentions RelayH\n")

    def test_systemd_reports(self):
        sysctl = self.sb.report("systemctl.log")
        journal = self.sb.report("journalctl.log")
        self.assertEqual(HEADER.sub("", sysctl), "# systemctl -l status orvadaemon\n"
                         "stand-in systemctl -l status orvadaemon\nstand-in systemctl on stderr\n")
        self.assertEqual(HEADER.sub("", journal), "# journalctl -x -u orvadaemon\n-- stand-in journal --\n"
                         "Dec 14 10:00:00 orvahost RelayHarbourd[77]: started\nstand-in journalctl on stderr\n")


PASSWORD = "p w'\"$HOME`id`;x\\\nend"


class PasswordRun(unittest.TestCase):
    """One argument: the daemon is stopped, its pid file removed, restarted and queried."""

    @classmethod
    def setUpClass(cls):
        sb = cls.sb = Sandbox("password")
        etc = sb.etc
        cls.binary = b"\x00\xffbinary\xff\x00\n" * 10
        write(os.path.join(etc, "logs/control.log"), cls.binary)
        write(os.path.join(etc, "logs/control.log.1"), "rotated\n")
        write(os.path.join(etc, "logs/logger.log"), "not ours\n")
        write(os.path.join(etc, "db/data/kra.conf"), "kra\n")
        write(os.path.join(etc, "db/data/kra.conf.bak"), "old\n")
        cls.conf = ("<?xml version=\"1.0\"?>\n<orvaConfig>\n  <proxyIP>10.1.1.1</proxyIP>\n"
                    "  <proxyPass>Proxy$ecret</proxyPass>\n  <proxyUser>RIRUZO</proxyUser>\n</orvaConfig>\n")
        write(os.path.join(etc, "RelayHarbourd.conf"), cls.conf)
        write(os.path.join(sb.state, "run/RelayHarbourd.pid"), "77\n")
        cls.r = sb.run("password", PASSWORD)

    def test_command_sequence(self):
        calls = self.sb.calls()
        seq = [(c["prog"], c["argv"]) for c in calls]
        query = ["--ControlUsername", "admin", "--ControlPassword", PASSWORD]
        want = []
        want += [("systemctl", ["stop", "orvadaemon"]), ("systemctl", ["-l", "status", "orvadaemon"]),
                 ("systemctl", ["start", "orvadaemon"]), ("systemctl", ["-l", "status", "orvadaemon"])]
        want += [("orvaControl", query + ["--GetDaemonVersion"]), ("orvaControl", query + ["--GetDaemonTimeStamp"])]
        want += [("systemctl", ["-l", "status", "orvadaemon"])]
        want += [("journalctl", ["-x", "-u", "orvadaemon"])]
        self.assertEqual(seq, want)
        self.assertTrue(calls[0]["pidfile"])       # present at the stop
        self.assertFalse(calls[2]["pidfile"])      # removed before the start
        self.assertFalse(os.path.exists(os.path.join(self.sb.state, "run/RelayHarbourd.pid")))
        for c in calls:
            self.assertNotIn(PASSWORD, c["parent_cmdline"])  # no shell, and sitediag's own argv masked
            self.assertNotIn("Proxy", c["parent_cmdline"])

    def test_daemon_control_report(self):
        text = HEADER.sub("", self.sb.report("daemonControl.txt"), count=1)
        status = "stand-in systemctl -l status orvadaemon\nstand-in systemctl on stderr\n"
        short = "---------------------\n\n"
        self.assertEqual(text,
                         "orvaControl info\n=====================\n"
                         "Attempting to halt daemon:\n# systemctl stop orvadaemon\n# systemctl status orvadaemon\n"
                         + status + short +
                         "Attempting to start daemon:\n# systemctl start orvadaemon\n# systemctl status orvadaemon\n"
                         + status + short +
                         "Attempting to contact daemon for version:\n"
                         "stand-in daemon answer to --GetDaemonVersion\nstand-in orvaControl on stderr\n" + short +
                         "Attempting to contact daemon for time:\n"
                         "stand-in daemon answer to --GetDaemonTimeStamp\nstand-in orvaControl on stderr\n" + short +
                         "failure to open /etc/httpd/logs/error_log, continuing...\n")
        # stop and start print to sitediag's own output, not into the report.
        self.assertIn("stand-in systemctl stop orvadaemon\n", self.r["run"]["out"])

    def test_copies_masking_and_markers(self):
        self.assertEqual(self.r["run"]["rc"], 0)
        self.assertFalse(self.r["run"]["out"].startswith("\nUsage"))  # no prompt with one argument
        self.assertEqual(self.sb.report("control.log"), self.binary.decode("latin-1"))
        self.assertFalse(self.sb.has("control.log.1"))
        self.assertFalse(self.sb.has("logger.log"))
        self.assertEqual(self.sb.report("kra.conf"), "kra\n")
        self.assertFalse(self.sb.has("kra.conf.bak"))
        self.assertEqual(self.sb.report("RelayHarbourd.conf"),
                         self.conf.replace("Proxy$ecret", "********"))
        self.assertEqual(self.sb.report("php-fpm.nofile"), "")
        self.assertFalse(self.sb.has("RelayHarbourd.noconf"))

    def test_password_nowhere(self):
        run = self.r["run"]
        secrets = [PASSWORD, "Proxy$ecret", "p w'"]
        texts = [run["out"], run["err"]]
        root = os.path.join(self.sb.out, "extract")
        for d, _, files in os.walk(root):
            for n in files:
                texts.append(read(os.path.join(d, n)))
        texts.append(subprocess.run(["gzip", "-dc", os.path.join(self.sb.state, "tmp/OrvantideDiag.tgz")],
                                    capture_output=True).stdout.decode("latin-1"))
        for t in texts:
            for s in secrets:
                self.assertNotIn(s, t)


class MissingConfAndClient(unittest.TestCase):
    def test_no_conf_gives_marker_and_long_password_is_cut(self):
        sb = Sandbox("noconf")
        sb.run("password", "".join(chr(0x21 + i % 90) for i in range(200)))
        got = [c["argv"][3] for c in sb.calls() if c["prog"] == "orvaControl"]
        self.assertEqual(got, ["".join(chr(0x21 + i % 90) for i in range(179))] * 2)
        self.assertEqual(sb.report("RelayHarbourd.noconf"), "")
        self.assertFalse(sb.has("RelayHarbourd.conf"))
        self.assertIn("can't open /etc/orvantide/db/data dir, continuing...\n\n", sb.report("daemonControl.txt"))

    def test_no_client_leaves_daemon_alone(self):
        sb = Sandbox("noclient")
        os.remove(os.path.join(sb.etc, "bin/orvaControl"))
        write(os.path.join(sb.etc, "RelayHarbourd.conf"), "<orvaConfig/>")
        sb.run("password", "pw")
        self.assertEqual(HEADER.sub("", sb.report("daemonControl.txt")),
                         "orvaControl info\n=====================\n"
                         "cannot stat /etc/orvantide/bin/orvaControl, continuing...\n\n")
        self.assertNotIn(["stop", "orvadaemon"], [c["argv"] for c in sb.calls()])
        self.assertFalse(sb.has("RelayHarbourd.conf"))


    def test_client_that_cannot_start(self):
        sb = Sandbox("noexec")
        os.chmod(os.path.join(sb.etc, "bin/orvaControl"), 0o644)
        sb.run("password", "secret pw")
        text = sb.report("daemonControl.txt")
        for action in ("--GetDaemonVersion", "--GetDaemonTimeStamp"):
            self.assertIn("error running /etc/orvantide/bin/orvaControl --ControlUsername admin --ControlPassword "
                          "%s 2>&1, continuing...\n" % action, text)
        self.assertNotIn("secret", text)


class Prompt(unittest.TestCase):
    def test_answers_that_stop(self):
        r = Sandbox("prompt").run("prompt")
        for name in ("n", "empty", "two_args_n"):
            self.assertEqual(r[name]["rc"], 0, name)
            self.assertEqual(r[name]["out"], PROMPT, name)
            self.assertFalse(r[name]["dir_made"], name)
            self.assertFalse(r[name]["archive_made"], name)
        self.assertEqual(r["eof"]["rc"], 0)
        self.assertEqual(r["eof"]["out"], PROMPT + "NULL buffer error, returning...\n")
        self.assertFalse(r["eof"]["dir_made"])


class Directory(unittest.TestCase):
    ERROR = "Directory creation error for /tmp/OrvantideDiagnostic/, returning...\n"

    def refused(self, kind, extra=()):
        sb = Sandbox("dir-" + kind)
        r = sb.run("planted" if kind != "readonly" else "readonly_tmp", kind, extra=extra)
        self.assertEqual(r["run"]["rc"], 1, r["run"])
        self.assertEqual(r["run"]["out"], PROMPT + self.ERROR)
        return r

    def test_refuses_what_is_not_our_directory(self):
        for kind in ("dir_link", "dir_foreign", "dir_file"):
            with self.subTest(kind):
                r = self.refused(kind)
                self.assertNotIn("OrvantideDiag.tgz", r["tmp"])
                if kind == "dir_link":
                    self.assertEqual(r["elsewhere"], [])

    def test_unwritable_tmp(self):
        state = os.path.join(BUILD, "e2e-sitediag", "dir-readonly", "tmp")
        self.refused("readonly", extra=["--ro-bind", state, "/tmp"])

    def test_reused_directory_and_planted_links(self):
        sb = Sandbox("reuse")
        victim = os.path.join(sb.etc, "victim")
        write(victim, "precious\n")
        r = sb.run("planted", "report_link")
        self.assertEqual(r["run"]["rc"], 0)
        self.assertEqual(read(victim), "precious\n")
        self.assertEqual(sb.report("stale.txt"), "left by an interrupted run\n")  # reused unchanged
        self.assertIn("netstat:\n\n", sb.report("network.txt"))
        self.assertIn("proclist.txt", [n.split("/")[-1] for n in r["archive_names"]])
        for n in ("network.txt", "proclist.txt"):
            self.assertFalse(os.path.islink(os.path.join(sb.out, "extract/OrvantideDiagnostic", n)))

    def test_planted_archive_link(self):
        sb = Sandbox("archive-link")
        victim = os.path.join(sb.etc, "victim")
        write(victim, "precious\n")
        r = sb.run("planted", "archive_link")
        self.assertEqual(r["run"]["rc"], 0)
        self.assertEqual(read(victim), "precious\n")
        self.assertTrue(r["archive_is_regular"])
        self.assertEqual(r["archive_names"][0], "OrvantideDiagnostic")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)

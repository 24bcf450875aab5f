#!/usr/bin/python3
"""End-to-end tests of sitediag: the real binary at its real fixed paths inside
the bubblewrap sandbox, compared with tools nobody here wrote (netstat, route,
ip, stat) run in the same sandbox.

usage: test_sitediag.py BUILD_DIR [unittest args...]
"""
import calendar
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.abspath(sys.argv[1])
SITEDIAG = os.path.join(BUILD, "lan/tools/diagnostics/sitediag")
SUMMARY = os.path.join(BUILD, "lan/tools/diagnostics/summary/sitediag-summary")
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

def read_limits():
    """The time limits as the program has them (one table in child.h)."""
    with open(os.path.join(TOP, "lan/tools/diagnostics/child.h")) as f:
        return {m.group(1): int(m.group(2)) for m in re.finditer(r"constexpr int k(\w+) = (\d+);", f.read())}


LIMITS = read_limits()


def figure(name, text):
    sys.stderr.write("FIGURE %s: %s\n" % (name, text))
    sys.stderr.flush()


def project_version():
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION ([\d.]+)", f.read()).group(1)


# Stand-ins record each call (program, arguments, whether the daemon's pid file
# exists, the parent's command line) and print known text. /run/standin-mode
# may make one of them hang, or have it look for a needle in sitediag's memory.
STANDIN = r'''#!/usr/bin/python3
import json, os, re, signal, subprocess, sys, time
prog = os.path.basename(sys.argv[0])
mode = json.load(open("/run/standin-mode")) if os.path.exists("/run/standin-mode") else {}


def in_memory(pid, needle):
    found = False
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) rw", line)
            if not m or "[v" in line:
                continue
            try:
                mem.seek(int(m.group(1), 16))
                found |= needle in mem.read(int(m.group(2), 16) - int(m.group(1), 16))
            except OSError:
                pass
    return found


signal.signal(signal.SIGINT, lambda *_: os._exit(130))  # no traceback on sitediag's stderr
rec = {"prog": prog, "argv": sys.argv[1:], "pidfile": os.path.exists("/var/run/RelayHarbourd.pid"),
       "stdin": sys.stdin.buffer.read().decode("latin-1") if prog == "orvaControl" else None,
       "parent_cmdline": open("/proc/%d/cmdline" % os.getppid(), "rb").read().decode("latin-1"),
       "lc_all": os.environ.get("LC_ALL")}
if "needle" in mode:
    rec["needle_in_parent"] = in_memory(os.getppid(), bytes.fromhex(mode["needle"]))
if "--ControlPasswordFile" in sys.argv:  # a password handed over by file or pipe
    src = sys.argv[sys.argv.index("--ControlPasswordFile") + 1]
    text = rec["stdin"] if src == "-" else open(src).read()
    rec["password_read"] = text.split("\n", 1)[0]
with open("/run/standin-calls.jsonl", "a") as f:
    f.write(json.dumps(rec) + "\n")
# The daemon's state as systemctl keeps it: stop, start and is-active use it.
STATE = "/run/standin-daemon"
verb = sys.argv[1] if prog == "systemctl" and len(sys.argv) > 1 else ""


def set_state(state):
    with open(STATE, "w") as f:
        f.write(state + "\n")


if verb == "is-active":
    state = open(STATE).read().strip() if os.path.exists(STATE) else "active"
    print(state, flush=True)
    print("stand-in systemctl on stderr", file=sys.stderr)
    sys.exit(0 if state == "active" else 3)
hang = mode.get("hang")
if hang == "stop" and sys.argv[1:2] == ["stop"]:
    subprocess.Popen(["sleep", "1000"])  # a grandchild in its group
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(1000)
if hang == "journal" and prog == "journalctl":
    subprocess.Popen(["sleep", "1000"])
    while True:
        print("Dec 14 10:00:00 orvahost RelayHarbourd[77]: again", flush=True)
        time.sleep(0.05)
if hang == "flood" and prog == "journalctl":
    block = b"Dec 14 10:00:00 orvahost RelayHarbourd[77]: flood\n" * 20000
    left = mode["flood_bytes"]
    while left > 0:
        left -= os.write(1, block[:left])
    print("end of flood", flush=True)
    sys.exit(0)
if mode.get("journal_ppid") and prog == "journalctl":
    print("sitediag pid %d" % os.getppid(), flush=True)
if verb == "stop":
    set_state("inactive")  # as systemd does before the client returns
    time.sleep(mode.get("slow_stop", 0))
if verb == "start":
    time.sleep(mode.get("slow_start", 0))
    if mode.get("start_fails"):
        set_state("failed")
        print("Job for orvadaemon.service failed because the control process exited with error code.",
              file=sys.stderr)
        sys.exit(1)
    set_state("active")
if mode.get("start_leaves") and sys.argv[1:2] == ["start"]:
    subprocess.Popen(["sleep", str(mode["start_leaves"])])  # holds the output it inherited
if mode.get("refuse") and prog == "orvaControl":
    sys.exit(85)
if hang == "query" and sys.argv[-1] == "--GetDaemonVersion":
    print("connecting", flush=True)
    time.sleep(100000)
out = {"systemctl": "stand-in systemctl %s" % " ".join(sys.argv[1:]),
       "journalctl": "-- stand-in journal --\nDec 14 10:00:00 orvahost RelayHarbourd[77]: started",
       "orvaControl": "stand-in daemon answer to %s" % sys.argv[-1]}[prog]
print(out, flush=True)
print("stand-in %s on stderr" % prog, file=sys.stderr)
if verb in ("stop", "start"):
    with open("/run/standin-done-" + verb, "a") as f:  # for a test that waits for the call's end
        f.write("x")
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

    def __init__(self, name, mode=None):
        self.state = os.path.join(BUILD, "e2e-sitediag", name)
        shutil.rmtree(self.state, ignore_errors=True)
        os.makedirs(self.state)
        if mode:
            write(os.path.join(self.state, "run/standin-mode"), json.dumps(mode))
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

    def manifest_bytes(self):
        with open(os.path.join(self.out, "extract/OrvantideDiagnostic/manifest.json"), "rb") as f:
            return f.read()

    def manifest(self):
        return json.loads(self.manifest_bytes().decode("utf-8"))

    def has(self, name):
        return os.path.lexists(os.path.join(self.out, "extract/OrvantideDiagnostic", name))

    def calls(self):
        path = os.path.join(self.state, "run/standin-calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f]


STEP_WORDS = ["listing /etc/orvantide", "reading the system release and listing /var/www",
              "measuring free disk space", "listing the pid files in /var/run", "looking for the daemon's processes",
              "looking for postgres processes", "reading interfaces, routes and sockets",
              "restarting orvadaemon and asking its version", "asking systemd for orvadaemon's state",
              "reading orvadaemon's journal", "searching /var/log/messages"]
STEPS = [("daemonInfo", "daemon.txt"), ("htmlInfo", "webpage.txt"), ("diskSpace", "diskspace.txt"),
         ("pidList", "pidlist.txt"), ("procGrep RelayH", "proclist.txt"), ("procGrep postgres", "proclist.txt"),
         ("network", "network.txt"), ("queryDaemon", "daemonControl.txt"), ("systemCtl", "systemctl.log"),
         ("journalCtl", "journalctl.log"), ("syslogGrep", "syslog.txt")]
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
STATUS = ["/usr/bin/systemctl", "-l", "status", "orvadaemon"]
JOURNAL = ["/usr/bin/journalctl", "-x", "-u", "orvadaemon"]


def query_argv(action):
    return ["/etc/orvantide/bin/orvaControl", "--ControlUsername", "admin", "--ControlPasswordFile", "-", action]


DAEMON_STEP = [["/usr/bin/systemctl", "stop", "orvadaemon"], STATUS, ["/usr/bin/systemctl", "start", "orvadaemon"],
               STATUS, query_argv("--GetDaemonVersion"), query_argv("--GetDaemonTimeStamp")]


def check_manifest(test, m, r, password_given, outcomes={}, children={}):
    """The whole manifest against the schema: every step in order, its outcome
    (outcomes: number -> outcome, else done) and its children's argv (children:
    number -> list of argv, else none)."""
    test.assertEqual(m["manifest_version"], 1)
    test.assertEqual(m["program"], "sitediag")
    test.assertEqual(m["version"], project_version())
    test.assertEqual(m["host"], "orvahost")
    test.assertEqual(m["kernel"], os.uname().release)  # the sandbox shares the kernel
    test.assertIs(m["password_given"], password_given)
    test.assertIs(m["run_as_root"], True)
    test.assertRegex(m["started"], ISO)
    test.assertLessEqual(m["duration_s"], r["run"]["elapsed"])
    test.assertEqual([f["path"] for f in m["filesystems"]], ["/boot", "/etc", "/home", "/usr", "/var"])
    test.assertEqual([(s["number"], s["name"], s["report"]) for s in m["steps"]],
                     [(i + 1, name, report) for i, (name, report) in enumerate(STEPS)])
    for s in m["steps"]:
        n = s["number"]
        test.assertRegex(s["started"], ISO)
        test.assertGreaterEqual(s["duration_s"], 0)
        test.assertEqual(s["outcome"], outcomes.get(n, "done"), n)
        test.assertEqual([c["argv"] for c in s["children"]], children.get(n, []), n)
        for c in s["children"]:
            # stop and start write to sitediag's own output; the others' output is captured and counted.
            uncaptured = c["argv"][1] in ("stop", "start")
            test.assertEqual(set(c), {"argv", "end", "exit_code", "signal", "duration_s"} |
                             (set() if uncaptured else {"output_bytes", "output_cut_bytes"}))
            if not uncaptured:
                test.assertEqual(c["output_cut_bytes"], 0, c)
            if c["end"] == "exited":
                test.assertEqual((c["exit_code"], c["signal"]), (0, None), c)
        if s["outcome"] == "timed_out":
            test.assertEqual(s["timed_out_command"], [c for c in s["children"] if c["end"] == "timed_out"][0]
                             ["argv"][0].rsplit("/", 1)[1])
        else:
            test.assertNotIn("timed_out_command", s)
    test.assertGreaterEqual(m["duration_s"], sum(s["duration_s"] for s in m["steps"]) - 0.05)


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
        expected = ["daemon.txt", "diskspace.txt", "journalctl.log", "manifest.json", "network.txt", "pidlist.txt",
                    "proclist.txt", "syslog.txt", "systemctl.log", "webpage.txt"]
        self.assertEqual(files, expected)  # no daemonControl.txt, no copies
        self.assertFalse(self.r["collection_dir_left"])
        self.assertTrue(self.r["archive_is_regular"])
        for name in expected:
            if name != "manifest.json":
                self.assertRegex(self.sb.report(name), HEADER, name)

    def test_manifest(self):
        check_manifest(self, self.sb.manifest(), self.r, False, outcomes={8: "skipped"},
                       children={9: [STATUS], 10: [JOURNAL]})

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

    def test_manifest_file_systems_match_stat_f(self):
        fss = self.sb.manifest()["filesystems"]
        self.assertEqual([f["path"] for f in fss], ["/boot", "/etc", "/home", "/usr", "/var"])
        disk = self.sb.report("diskspace.txt")
        for f in fss:
            path, r = f["path"], self.r["statf_size"][f["path"]]
            if r["rc"] != 0:
                self.assertEqual(set(f), {"path", "error"}, f)
                self.assertIn("error stat-ing %s, continuing...\n" % path, disk)
                continue
            self.assertEqual(set(f), {"path", "total_bytes", "free_bytes", "available_bytes"}, f)
            frsize, blocks, bfree, avail = map(int, r["out"].split())
            slack = 0 if path in ("/etc", "/var") else 256 << 20
            self.assertEqual(f["total_bytes"], frsize * blocks, path)
            self.assertLessEqual(abs(f["free_bytes"] - frsize * bfree), slack, path)
            self.assertLessEqual(abs(f["available_bytes"] - frsize * avail), slack, path)
            # The same statfs call as the report's line, which counts in f_bsize units.
            got = int(re.search(r"%s:\t(\d+) bytes\n" % re.escape(path), disk).group(1))
            bsize = int(self.r["statf"][path]["out"].split()[0])
            self.assertEqual(got * frsize, f["available_bytes"] * bsize, path)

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


PASSWORD = "p w'\"$HOME`id`;x\\\nend\x01"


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
        write(os.path.join(sb.state, "run/standin-mode"), json.dumps({"needle": PASSWORD.encode().hex()}))
        cls.r = sb.run("password", PASSWORD)

    def test_command_sequence(self):
        calls = self.sb.calls()
        seq = [(c["prog"], c["argv"]) for c in calls]
        query = ["--ControlUsername", "admin", "--ControlPasswordFile", "-"]
        active = ("systemctl", ["is-active", "orvadaemon"])
        want = [active]
        want += [("systemctl", ["stop", "orvadaemon"]), ("systemctl", ["-l", "status", "orvadaemon"]),
                 ("systemctl", ["start", "orvadaemon"]), ("systemctl", ["-l", "status", "orvadaemon"]), active]
        want += [("orvaControl", query + ["--GetDaemonVersion"]), ("orvaControl", query + ["--GetDaemonTimeStamp"])]
        want += [("systemctl", ["-l", "status", "orvadaemon"])]
        want += [("journalctl", ["-x", "-u", "orvadaemon"])]
        self.assertEqual(seq, want)
        self.assertTrue(calls[1]["pidfile"])       # present at the stop
        self.assertFalse(calls[3]["pidfile"])      # removed before the start
        self.assertFalse(os.path.exists(os.path.join(self.sb.state, "run/RelayHarbourd.pid")))
        for c in calls:
            self.assertNotIn(PASSWORD, c["parent_cmdline"])  # no shell, and sitediag's own argv masked
            self.assertNotIn("Proxy", c["parent_cmdline"])
        # The password reaches orvaControl whole, on its standard input.
        self.assertEqual([c["stdin"] for c in calls if c["prog"] == "orvaControl"], [PASSWORD + "\n"] * 2)

    def test_password_in_no_command_line(self):
        sampled = self.r["cmdlines"]
        figure("process-list reads during a run with a password", "%d, of %d command lines"
               % (sampled["reads"], len(sampled["seen"])))
        self.assertEqual(sampled["found"], [])
        # The sampler did see the queries themselves.
        self.assertTrue(any("--ControlPasswordFile\0-\0--GetDaemonVersion" in c for c in sampled["seen"]),
                        sampled["seen"])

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

    def test_manifest_masks_the_password(self):
        m = self.sb.manifest()
        check_manifest(self, m, self.r, True, outcomes={11: "report_not_created"},  # no system log
                       children={8: DAEMON_STEP, 9: [STATUS], 10: [JOURNAL]})
        self.assertEqual((m["daemon_before"], m["daemon_after"]), ("active", "active"))
        raw = self.sb.manifest_bytes()
        for form in (PASSWORD, json.dumps(PASSWORD)[1:-1], "p w'"):
            self.assertNotIn(form.encode(), raw)

    def test_password_wiped_after_the_daemon_step(self):
        calls = self.sb.calls()
        queries = [c for c in calls if c["prog"] == "orvaControl"]
        self.assertTrue(all(c["needle_in_parent"] for c in queries))  # the search does find it
        after = calls[-2:]  # systemCtl and journalCtl, after the daemon step
        self.assertEqual([c["prog"] for c in after], ["systemctl", "journalctl"])
        self.assertFalse(any(c["needle_in_parent"] for c in after))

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


def daemon_control_text(stop="", version="stand-in daemon answer to --GetDaemonVersion\nstand-in orvaControl on stderr\n"):
    status = "stand-in systemctl -l status orvadaemon\nstand-in systemctl on stderr\n"
    short = "---------------------\n\n"
    return ("orvaControl info\n=====================\n"
            "Attempting to halt daemon:\n# systemctl stop orvadaemon\n# systemctl status orvadaemon\n"
            + stop + status + short +
            "Attempting to start daemon:\n# systemctl start orvadaemon\n# systemctl status orvadaemon\n"
            + status + short +
            "Attempting to contact daemon for version:\n" + version + short +
            "Attempting to contact daemon for time:\n"
            "stand-in daemon answer to --GetDaemonTimeStamp\nstand-in orvaControl on stderr\n" + short +
            "failure to open /etc/httpd/logs/error_log, continuing...\n")


SYSTEMCTL_LOG = "# systemctl -l status orvadaemon\nstand-in systemctl -l status orvadaemon\nstand-in systemctl on stderr\n"
JOURNAL_HEAD = "# journalctl -x -u orvadaemon\n"
JOURNAL_LOG = (JOURNAL_HEAD + "-- stand-in journal --\nDec 14 10:00:00 orvahost RelayHarbourd[77]: started\n"
               "stand-in journalctl on stderr\n")


class HungChildren(unittest.TestCase):
    """A stop that never returns (ignoring TERM), a journal that never ends and
    a client that sleeps: each is stopped with its process group at its limit,
    and the run goes on to a whole archive. The three run side by side."""

    CASES = {"stop": ("systemctl", "SystemctlStopStart", 8, 9),
             "journal": ("journalctl", "Journalctl", 10, 15),
             "query": ("orvaControl", "OrvaControl", 8, 15)}

    @classmethod
    def setUpClass(cls):
        def one(kind):
            sb = Sandbox("hang-" + kind, mode={"hang": kind})
            os.makedirs(os.path.join(sb.etc, "logs"))
            os.makedirs(os.path.join(sb.etc, "db/data"))
            write(os.path.join(sb.state, "log/messages"), "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n")
            return kind, sb, sb.run("password", PASSWORD)
        with concurrent.futures.ThreadPoolExecutor(len(cls.CASES)) as pool:
            cls.runs = {kind: (sb, r) for kind, sb, r in pool.map(one, cls.CASES)}

    def test_each_ends_at_its_limit_with_a_whole_archive(self):
        for kind, (prog, limit_name, step, sig) in self.CASES.items():
            with self.subTest(kind):
                sb, r = self.runs[kind]
                limit = LIMITS[limit_name]
                run = r["run"]
                self.assertEqual(run["rc"], 0, run["err"])
                self.assertTrue(run["out"].endswith(GOODBYE))
                # Two 3-second pauses of the daemon step, and the rest of a quick run.
                self.assertGreaterEqual(run["elapsed"], limit)
                self.assertLess(run["elapsed"], limit + LIMITS["Grace"] + 6 + 10)
                self.assertEqual(run["others"], [])  # the group is gone, no orphans
                self.assertFalse(r["collection_dir_left"])
                m = sb.manifest()
                timed = [c for c in m["steps"][step - 1]["children"] if c["end"] == "timed_out"]
                self.assertEqual(len(timed), 1)
                self.assertEqual(timed[0]["signal"], sig)
                self.assertGreaterEqual(timed[0]["duration_s"], limit)
                children = {8: DAEMON_STEP, 9: [STATUS], 10: [JOURNAL]}
                check_manifest(self, m, r, True, outcomes={step: "timed_out"}, children=children)
                self.assertEqual(m["steps"][step - 1]["timed_out_command"], prog)
                raw = sb.manifest_bytes()
                self.assertNotIn(json.dumps(PASSWORD)[1:-1].encode(), raw)

    def test_summary_names_the_stopped_command(self):
        for kind, (prog, _, step, _) in self.CASES.items():
            with self.subTest(kind):
                sb, _ = self.runs[kind]
                archive = os.path.join(sb.state, "tmp/OrvantideDiag.tgz")
                line = "step %d %s: %s stopped" % (step, STEPS[step - 1][0], prog)
                p = subprocess.run([SUMMARY, archive], capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn("      evidence  manifest.json: %s\n" % line, p.stdout.decode())
                p = subprocess.run([SUMMARY, "--json", archive], capture_output=True, timeout=60)
                j = json.loads(p.stdout)
                timed = [f for f in j["findings"] if f["id"] == "step-timed-out"]
                self.assertEqual([e["text"] for e in timed[0]["evidence"]], [line])
                self.assertEqual([(s["number"], s["timed_out_command"]) for s in j["steps"]
                                  if s["outcome"] == "timed_out"], [(step, prog)])

    def test_reports_hold_the_line_and_the_rest_is_whole(self):
        line = "%s did not finish within %d s; stopped\n"
        want = {
            "stop": (daemon_control_text(stop=line % ("/usr/bin/systemctl stop orvadaemon",
                                                      LIMITS["SystemctlStopStart"])), JOURNAL_LOG),
            "query": (daemon_control_text(version="connecting\n" + line % (
                " ".join(query_argv("--GetDaemonVersion")), LIMITS["OrvaControl"])), JOURNAL_LOG),
            "journal": (daemon_control_text(), None),
        }
        for kind, (control, journal) in want.items():
            with self.subTest(kind):
                sb, r = self.runs[kind]
                self.assertEqual(HEADER.sub("", sb.report("daemonControl.txt"), count=1), control)
                self.assertEqual(HEADER.sub("", sb.report("systemctl.log"), count=1), SYSTEMCTL_LOG)
                text = HEADER.sub("", sb.report("journalctl.log"), count=1)
                if journal is not None:
                    self.assertEqual(text, journal)
                else:
                    body = text[len(JOURNAL_HEAD):].splitlines(True)
                    self.assertTrue(text.startswith(JOURNAL_HEAD))
                    self.assertGreater(len(body), 10)
                    self.assertEqual(set(body[:-1]), {"Dec 14 10:00:00 orvahost RelayHarbourd[77]: again\n"})
                    self.assertEqual(body[-1], line % (" ".join(JOURNAL), LIMITS["Journalctl"]))
                self.assertTrue(sb.report("network.txt").endswith(SEP))
                self.assertIn("netstat:\n\n", sb.report("network.txt"))
                self.assertEqual(sb.report("RelayHarbourd.noconf"), "")


class Interrupted(unittest.TestCase):
    def test_a_signal_to_sitediag_reaches_the_hung_child(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                r = Sandbox("interrupt", mode={"hang": "stop"}).run("interrupt", str(int(sig)))
                self.assertEqual(r["rc"], -sig)
                self.assertEqual(r["others"], [])


STANDIN_ERR = "stand-in systemctl on stderr\n"
START_FAILED = "Job for orvadaemon.service failed because the control process exited with error code.\n"
START_HINT = "start it with: systemctl start orvadaemon\n"
RESCUING = ("sitediag: interrupted after stopping orvadaemon: starting it again (systemctl start orvadaemon, "
            "at most %d s; interrupt again to leave it stopped)\n" % LIMITS["SystemctlStopStart"])
STARTED_AGAIN = "sitediag: started orvadaemon again: it is active\n"
LET_FINISH = "sitediag: interrupted while orvadaemon was starting; let the start finish: it is active\n"
GAVE_UP = "sitediag: interrupted again: gave up starting orvadaemon; it is left stopped; " + START_HINT
LEFT_DOWN = ("sitediag: orvadaemon is not running after the restart (systemctl is-active: failed; it was "
             "active before); " + START_HINT)
DASH = "; a password that starts with a dash goes after --: sitediag -- PASSWORD\n"
RESTART = ["is-active", "stop", "start", "is-active"]
INT, TERM, HUP = int(signal.SIGINT), int(signal.SIGTERM), int(signal.SIGHUP)

# name, case (args, stdin, stand-in mode, daemon state before, files, signals: [verb, nth call (done:verb: its
# end), seconds after, signal]); then the status, standard error, the daemon's state after, the systemctl verbs called, and the
# manifest's (daemon_before, daemon_after), None without an archive. An interrupted run ends as before: by
# the signal, without an archive, its reports left in /tmp/OrvantideDiagnostic/.
RESTART_CASES = [
    ("normal_restart", {"args": ["pw"]}, 0, STANDIN_ERR * 2, "active", RESTART, ("active", "active")),
    ("start_fails", {"args": ["pw"], "mode": {"start_fails": True}},
     3, STANDIN_ERR + START_FAILED + LEFT_DOWN, "failed", RESTART, ("active", "failed")),
    # Near miss: down before the run, not made worse by it.
    ("down_before_and_start_fails", {"args": ["pw"], "mode": {"start_fails": True}, "daemon": "inactive"},
     0, STANDIN_ERR + START_FAILED, "failed", RESTART, ("inactive", "failed")),
    ("int_after_stop", {"args": ["pw"], "signals": [["done:stop", 1, 0.5, INT]]},
     -INT, STANDIN_ERR + RESCUING + STANDIN_ERR + STARTED_AGAIN, "active", RESTART, None),
    ("term_during_a_slow_stop", {"args": ["pw"], "mode": {"slow_stop": 20}, "signals": [["stop", 1, 0.5, TERM]]},
     -TERM, RESCUING + STANDIN_ERR + STARTED_AGAIN, "active", RESTART, None),
    ("int_after_stop_start_fails", {"args": ["pw"], "mode": {"start_fails": True},
                                    "signals": [["done:stop", 1, 0.5, INT]]},
     -INT, STANDIN_ERR + RESCUING + START_FAILED + "sitediag: ran systemctl start orvadaemon again, but "
     "orvadaemon is not active (systemctl is-active: failed); " + START_HINT, "failed", RESTART, None),
    # A first signal during the step's own start lets it finish: no second start.
    ("hup_during_a_slow_start", {"args": ["pw"], "mode": {"slow_start": 3}, "signals": [["start", 1, 0.5, HUP]]},
     -HUP, STANDIN_ERR * 2 + LET_FINISH, "active", RESTART, None),
    # A second signal during a start gives it up.
    ("int_twice_during_a_slow_start", {"args": ["pw"], "mode": {"slow_start": 20},
                                       "signals": [["start", 1, 0.5, INT], ["start", 1, 0.5, INT]]},
     -INT, STANDIN_ERR + GAVE_UP, "inactive", ["is-active", "stop", "start"], None),
    ("int_after_stop_then_during_the_restart", {"args": ["pw"], "mode": {"slow_start": 20},
                                                "signals": [["done:stop", 1, 0.5, INT], ["start", 1, 0.5, TERM]]},
     -INT, STANDIN_ERR + RESCUING + GAVE_UP, "inactive", ["is-active", "stop", "start"], None),
]

ARGUMENT_CASES = [
    ("short_v", {"args": ["-v"]}, 1, "sitediag: unknown option -v" + DASH, "active", [], None),
    ("typo_version", {"args": ["--verison"]}, 1, "sitediag: unknown option --verison" + DASH, "active", [], None),
    ("dash_password_unnamed", {"args": ["-Secr3t"]}, 1,
     "sitediag: unknown option (not shown: it may be a password)" + DASH, "active", [], None),
    ("dash_password_after_dashes", {"args": ["--", "-dash pw"]}, 0, STANDIN_ERR * 2, "active", RESTART,
     ("active", "active")),
    ("password_file", {"args": ["--password-file", "/run/pw"], "files": {"/run/pw": ["file pw\n", "600"]}},
     0, STANDIN_ERR * 2, "active", RESTART, ("active", "active")),
    ("password_on_stdin", {"args": ["--password-file", "-"], "stdin": "stdin pw\n"},
     0, STANDIN_ERR * 2, "active", RESTART, ("active", "active")),
    ("password_file_refused", {"args": ["--password-file", "/run/pw"], "files": {"/run/pw": ["file pw\n", "644"]}},
     1, "sitediag: password file /run/pw is accessible by others (mode 0644); it must be readable by its owner "
        "only (chmod 600)\n", "active", [], None),
    ("password_file_and_argument", {"args": ["--password-file", "/run/pw", "pw"],
                                    "files": {"/run/pw": ["file pw\n", "600"]}},
     1, "sitediag: the password is given both by --password-file and as an argument; give it once\n",
     "active", [], None),
]
PASSWORDS = {"dash_password_after_dashes": "-dash pw", "password_file": "file pw", "password_on_stdin": "stdin pw"}


def password_seen(query):
    """The password orvaControl got, by argument or by file."""
    return query.get("password_read", query["argv"][3])


class RestartAndArguments(unittest.TestCase):
    """The restart is a transaction: an interrupt between stop and start
    starts the daemon again, a start that did not take is a failure; and no
    mistyped option is taken as the password."""

    @classmethod
    def setUpClass(cls):
        def one(kind, cases):
            sb = Sandbox("cases-" + kind)
            return sb.run("cases", json.dumps([dict(case, name=name) for name, case, *_ in cases]))
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            restart = pool.submit(one, "restart", RESTART_CASES)
            arguments = pool.submit(one, "arguments", ARGUMENT_CASES)
            cls.r = dict(restart.result(), **arguments.result())

    def test_cases(self):
        for name, case, rc, err, daemon, verbs, states in RESTART_CASES + ARGUMENT_CASES:
            with self.subTest(name):
                r = self.r[name]
                self.assertEqual(r["rc"], rc, r)
                self.assertEqual(r["err"], err)
                self.assertEqual(r["daemon"], daemon)
                self.assertEqual(r["verbs"], verbs)
                self.assertEqual(r["others"], [])  # no child left behind
                if states is None:
                    self.assertNotIn("manifest", r)
                else:
                    m = r["manifest"]
                    self.assertEqual((m["daemon_before"], m["daemon_after"]), states)
                    self.assertTrue(r["out"].endswith(GOODBYE))
                if rc == 1:
                    # Refused before anything runs: no prompt, no lock, no directory.
                    self.assertEqual(r["out"], "")
                    self.assertFalse(r["lock_made"] or r["dir_made"])
                elif rc < 0:
                    self.assertTrue(r["dir_made"])  # as any interrupted run leaves it
                if name in PASSWORDS:
                    self.assertEqual([password_seen(q) for q in r["queries"]], [PASSWORDS[name]] * 2)

    def test_the_rescue_keeps_within_the_limit_and_the_held_start_is_not_repeated(self):
        # Stop and start each well within their limit; a first signal during the start waits for it alone.
        for name in ("int_after_stop", "term_during_a_slow_stop", "hup_during_a_slow_start"):
            self.assertLess(self.r[name]["elapsed"], 15, name)
        self.assertGreaterEqual(self.r["hup_during_a_slow_start"]["elapsed"], 3)
        # A second signal gives the start up at once, without waiting for it.
        self.assertLess(self.r["int_twice_during_a_slow_start"]["elapsed"], 15)

    def test_no_password_in_the_process_list_while_the_prompt_waits(self):
        r = Sandbox("prompt-cmdline").run("prompt_cmdline", "first secret", "second secret")
        self.assertEqual((r["rc"], r["out"], r["err"]), (0, PROMPT, ""))
        self.assertNotIn("secret", r["cmdline"])
        self.assertTrue(r["cmdline"].startswith(SITEDIAG + "\0"), r["cmdline"])


class Terminal(unittest.TestCase):
    def test_progress_on_a_terminal_and_the_same_standard_output(self):
        sb = Sandbox("pty", mode={"slow_stop": 2.5, "start_leaves": 20})
        r = sb.run("pty", "pw")
        # The output passed on to the terminal ends with the command, as it did when the command
        # wrote there itself: the grandchild that keeps it open holds nothing up.
        self.assertLess(r["pty_elapsed"], 17)
        self.assertEqual(r["pty_rc"], 0)
        self.assertEqual(r["pty_out"], r["run"]["out"])  # byte for byte
        self.assertIn("stand-in systemctl stop orvadaemon\n", r["pty_out"])
        self.assertTrue(r["pty_out"].endswith(GOODBYE))
        self.assertEqual(r["run"]["err"], "stand-in systemctl on stderr\n" * 2)  # stop and start, nothing more
        err = r["pty_err"].replace("\r\n", "\n")
        for i, words in enumerate(STEP_WORDS):
            self.assertIn("\r[%d/11] %s\x1b[K" % (i + 1, words), err)
        self.assertLess(err.index("[7/11] reading interfaces"), err.index("[8/11] restarting orvadaemon"))
        # The children's own lines start on a cleared line, and the step's line comes back after them.
        self.assertIn("\r\x1b[Kstand-in systemctl on stderr\n\r[8/11] restarting orvadaemon and asking its "
                      "version", err)
        # The stops of the daemon step take seconds: the running command's seconds are shown.
        self.assertRegex(err, r"\r\[8/11\] restarting orvadaemon and asking its version \(systemctl, \d+ s\)")
        # One closing line stays.
        self.assertRegex(err, r"\r\x1b\[Ksitediag: 10 of 11 steps done, 1 without a report; "
                              r"/tmp/OrvantideDiag.tgz \d+\.\d KiB\n$")


class ArchiveModes(unittest.TestCase):
    def test_root_alone_whatever_the_umask(self):
        r = Sandbox("umask").run("umask")
        for mask in ("000", "022"):
            with self.subTest(mask):
                got = r["umask_" + mask]
                self.assertEqual(got["mode"], 0o600)
                for name, mode in got["entries"].items():
                    self.assertEqual(mode, 0o700 if name == "OrvantideDiagnostic" else 0o600, name)
                self.assertIn("OrvantideDiagnostic/manifest.json", got["entries"])


TAR_FAILS = "#!/bin/sh\necho partial\necho 'tar: write error' >&2\nexit 2\n"


class ArchiveNotComplete(unittest.TestCase):
    """The reports stay where they are, the run says so and fails; the notice
    still comes."""

    def test_reports_are_kept(self):
        for kind in ("archive_dir", "tar_fails"):
            with self.subTest(kind):
                sb = Sandbox("incomplete-" + kind)
                write(os.path.join(sb.state, "log/messages"), "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n")
                extra = []
                if kind == "tar_fails":
                    write(os.path.join(sb.state, "tar-standin"), TAR_FAILS, 0o755)
                    extra = ["--usr-bin", os.path.join(sb.state, "tar-standin"), "tar"]
                sb.extra += extra
                r = sb.run("not_complete", kind)
                run = r["run"]
                self.assertNotEqual(run["rc"], 0)
                self.assertEqual(run["out"], PROMPT + GOODBYE)
                why = {"archive_dir": "sitediag: cannot create /tmp/OrvantideDiag.tgz: Is a directory\n",
                       "tar_fails": "tar: write error\n"}[kind]
                self.assertTrue(run["err"].endswith(
                    why + "sitediag: no archive was written; the reports are in /tmp/OrvantideDiagnostic/\n"),
                    run["err"])
                self.assertEqual(r["left"], ["daemon.txt", "diskspace.txt", "journalctl.log", "manifest.json",
                                             "network.txt", "pidlist.txt", "proclist.txt", "syslog.txt",
                                             "systemctl.log", "webpage.txt"])
                self.assertEqual(json.loads(r["manifest"])["steps"][10]["outcome"], "done")
                # No unfinished archive left under another name.
                self.assertEqual([n for n in r["tmp"] if n.startswith("OrvantideDiag.tgz.")], [])


class NotRegularFiles(unittest.TestCase):
    def test_fifos_give_the_usual_errors_and_never_block(self):
        sb = Sandbox("fifo")
        os.mkfifo(os.path.join(sb.etc, "RelayHarbourd.conf"))
        os.makedirs(os.path.join(sb.state, "log/php-fpm"))
        os.mkfifo(os.path.join(sb.state, "log/php-fpm/www-error.log"))
        os.mkfifo(os.path.join(sb.state, "log/messages"))
        os.makedirs(os.path.join(sb.etc, "logs"))
        os.mkfifo(os.path.join(sb.etc, "logs/pipe.log"))  # not a regular file: not copied
        r = sb.run("password", "pw")
        self.assertEqual(r["run"]["rc"], 0)
        self.assertIn("File open error for /var/log/messages, continuing...\n", r["run"]["out"])
        text = sb.report("daemonControl.txt")
        self.assertTrue(text.endswith("failure to open /etc/httpd/logs/error_log, continuing...\n"
                                      "failure to open /etc/orvantide/RelayHarbourd.conf, continuing...\n"
                                      "failure to open /var/log/php-fpm/www-error.log, continuing...\n"), text)
        for name in ("RelayHarbourd.conf", "www-error.log", "pipe.log", "syslog.txt", "php-fpm.nofile"):
            self.assertFalse(sb.has(name), name)
        self.assertEqual(sb.manifest()["steps"][10]["outcome"], "report_not_created")


class MissingConfAndClient(unittest.TestCase):
    def test_no_conf_gives_marker_and_long_password_is_cut(self):
        sb = Sandbox("noconf")
        r = sb.run("password", "".join(chr(0x21 + i % 90) for i in range(200)))
        # Said first, before any child writes there.
        self.assertTrue(r["run"]["err"].startswith("sitediag: the password has 200 characters; only the first 179 "
                                                   "are used, so the daemon will refuse the login\n"), r["run"]["err"])
        got = [c["stdin"] for c in sb.calls() if c["prog"] == "orvaControl"]
        self.assertEqual(got, ["".join(chr(0x21 + i % 90) for i in range(179)) + "\n"] * 2)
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

RUNS = 12


class ConcurrentRuns(unittest.TestCase):
    """Runs started together: each one either leaves a whole archive of its
    own or refuses, naming the run it waited for; none is lost."""

    def test_none_lost(self):
        sb = Sandbox("concurrent", mode={"journal_ppid": True})
        write(os.path.join(sb.state, "log/messages"), "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n")
        r = sb.run("concurrent", str(RUNS))
        pids = {run["pid"] for run in r["runs"]}
        whole = {}
        for a in r["archives"]:
            self.assertNotIn("broken", a)
            m = re.search(r"sitediag pid (\d+)\n", a["journal"])
            if m and "manifest" in a and len(a["members"]) == 11:
                whole[int(m.group(1))] = a
        lost = 0
        for run in r["runs"]:
            if run["rc"] == 0:
                self.assertEqual(run["out"], PROMPT + GOODBYE)
                lost += run["pid"] not in whole
            else:
                # Refused before it made or touched anything, naming a run that was going on.
                self.assertEqual(run["rc"], 1, run)
                self.assertEqual(run["out"], PROMPT)
                m = re.fullmatch(r"sitediag: another sitediag is running \(pid (\d+)\); "
                                 r"try again when it has finished\n", run["err"])
                self.assertTrue(m, run["err"])
                self.assertIn(int(m.group(1)), pids - {run["pid"]})
        figure("concurrent sitediag runs lost", "%d/%d (%d refused)" %
               (lost, RUNS, sum(run["rc"] == 1 for run in r["runs"])))
        self.assertEqual(lost, 0)
        self.assertGreaterEqual(len(whole), 1)
        self.assertNotIn("OrvantideDiagnostic", r["tmp"])
        self.assertEqual([n for n in r["tmp"] if n.startswith("OrvantideDiag.tgz.")], [])


FLOOD = 256 << 20


class FloodingChild(unittest.TestCase):
    def test_output_is_capped_with_head_tail_and_the_cut_recorded(self):
        sb = Sandbox("flood", mode={"hang": "flood", "flood_bytes": FLOOD})
        r = sb.run("password", "pw")
        self.assertEqual(r["run"]["rc"], 0, r["run"]["err"])
        path = os.path.join(sb.out, "extract/OrvantideDiagnostic/journalctl.log")
        size = os.path.getsize(path)
        figure("bytes written by a flooding child", "%d kept of %d written" % (size, FLOOD + 13))
        head, tail = LIMITS["OutputHead"], LIMITS["OutputTail"]
        total = FLOOD + len("end of flood\n")
        cut = total - head - tail
        with open(path, "rb") as f:
            text = f.read()
        self.assertTrue(HEADER.match(text.decode("latin-1")))
        start = len(HEADER.match(text.decode("latin-1")).group(0)) + len(JOURNAL_HEAD)
        marker = ("[sitediag: %d bytes of output cut here]\n" % cut).encode()
        if text[start + head - 1:start + head] != b"\n":
            marker = b"\n" + marker  # the head ends within a line
        self.assertEqual(text[start + head:start + head + len(marker)], marker)
        self.assertEqual(len(text), start + head + len(marker) + tail)
        self.assertTrue(text.endswith(b"end of flood\n"))  # the last lines are kept
        journal = sb.manifest()["steps"][9]["children"][0]
        self.assertEqual((journal["output_bytes"], journal["output_cut_bytes"]), (total, cut))
        self.assertEqual(sb.manifest()["steps"][9]["outcome"], "done")


LOG_LINE = "Dec 14 10:00:00 orvahost RelayHarbourd[77]: line %08d\n"


def cut_line(n):
    return "[sitediag: the first %d bytes of this file were cut; its end is above]\n" % n


WITHHELD = ("[sitediag: configuration text withheld: larger than a copy keeps, and the proxy password is masked "
            "only in a whole text]\n")


class LargeCopies(unittest.TestCase):
    """A 200 MB daemon log and a configuration over the limit: the log keeps
    its tail with the cut line, the configuration never shows its password
    (a cut inside its proxyPass element would), the manifest counts both."""

    @classmethod
    def setUpClass(cls):
        sb = cls.sb = Sandbox("large-copies")
        limit = cls.limit = LIMITS["CopyTail"]
        # Sparse up to the last limit + 1 MiB, which is text: the copy's window.
        log = os.path.join(sb.etc, "logs/control.log")
        text_bytes = limit + (1 << 20)
        lines = [LOG_LINE % i for i in range(text_bytes // len(LOG_LINE % 0) + 1)]
        cls.text = "".join(lines).encode()
        os.makedirs(os.path.dirname(log))
        with open(log, "wb") as f:
            f.truncate(200 * 1000 * 1000 - len(cls.text))
            f.seek(0, 2)
            f.write(cls.text)
        cls.log_size = os.path.getsize(log)
        write(os.path.join(sb.etc, "logs/small.log"), "small\n")
        # The password spans the last limit bytes' start: a tail alone holds its end.
        cls.secret_end = "TailOfTheProxySecret"
        cls.conf = ("<?xml version=\"1.0\"?>\n<orvaConfig>\n  <proxyIP>10.1.1.1</proxyIP>\n  <proxyPass>Head" +
                    "s" * (limit + 1000) + cls.secret_end + "</proxyPass>\n</orvaConfig>\n")
        write(os.path.join(sb.etc, "RelayHarbourd.conf"), cls.conf)
        cls.r = sb.run("password", "pw")

    def test_the_log_keeps_its_tail_with_the_cut_line(self):
        self.assertEqual(self.r["run"]["rc"], 0, self.r["run"]["err"])
        with open(os.path.join(self.sb.out, "extract/OrvantideDiagnostic/control.log"), "rb") as f:
            copy = f.read()
        # The window's first part line goes with the cut; the rest is the file's end, byte for byte.
        start = self.log_size - self.limit
        window = len(self.text) - self.limit
        skip = 0 if self.text[window - 1:window] == b"\n" else self.text[window:].index(b"\n") + 1
        cut = start + skip
        self.assertEqual(copy, self.text[window + skip:] + cut_line(cut).encode())
        self.assertEqual(self.sb.report("small.log"), "small\n")
        archive = os.path.getsize(os.path.join(self.sb.state, "tmp/OrvantideDiag.tgz"))
        figure("archive of a 200 MB log", "%d bytes (copy %d bytes)" % (archive, len(copy)))
        self.assertLess(archive, self.limit)
        step = self.sb.manifest()["steps"][7]
        self.assertEqual(step["outcome"], "done")
        self.assertEqual(step["cut_files"], [{"file": "control.log", "cut_bytes": cut},
                                             {"file": "RelayHarbourd.conf", "cut_bytes": len(self.conf)}])
        for other in self.sb.manifest()["steps"][:7] + self.sb.manifest()["steps"][8:]:
            self.assertNotIn("cut_files", other)

    def test_the_configuration_over_the_limit_is_withheld(self):
        self.assertEqual(self.sb.report("RelayHarbourd.conf"), WITHHELD)
        whole = subprocess.run(["gzip", "-dc", os.path.join(self.sb.state, "tmp/OrvantideDiag.tgz")],
                               capture_output=True).stdout
        self.assertNotIn(self.secret_end.encode(), whole)
        self.assertNotIn(b"s" * 64, whole)


TAR_HANGS = "#!/bin/sh\ntouch /run/tar-started\nhead -c 100000 /dev/zero\nexec sleep 1000\n"


class InterruptWhilePacking(unittest.TestCase):
    def test_the_unfinished_archive_is_removed_and_said(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                sb = Sandbox("interrupt-packing")
                write(os.path.join(sb.state, "tar-standin"), TAR_HANGS, 0o755)
                sb.extra += ["--usr-bin", os.path.join(sb.state, "tar-standin"), "tar"]
                r = sb.run("interrupt_packing", str(int(sig)))
                self.assertEqual(r["rc"], -sig)
                self.assertEqual(r["archive"], "the archive of an earlier run\n")  # never a truncated one
                self.assertEqual([n for n in r["tmp"] if n.startswith("OrvantideDiag.tgz.")], [])
                self.assertRegex(r["err"], r"^sitediag: interrupted while packing; the unfinished "
                                           r"/tmp/OrvantideDiag\.tgz\.\w{6} was removed, the reports are in "
                                           r"/tmp/OrvantideDiagnostic/\n$")
                self.assertIn("OrvantideDiagnostic", r["tmp"])
                self.assertEqual(r["others"], [])


class OutOfDescriptors(unittest.TestCase):
    def test_manifest_says_what_did_not_start_and_what_failed(self):
        sb = Sandbox("nofile")
        write(os.path.join(sb.etc, "logs/control.log"), "log\n")
        write(os.path.join(sb.etc, "RelayHarbourd.conf"), "<orvaConfig/>")
        r = sb.run("nofile", "pw", "6")
        m = r["manifest"]
        not_started = 0
        for s in m["steps"]:
            for c in s["children"]:
                if c["end"] == "not_started":
                    not_started += 1
                    self.assertEqual(c["error"], "pipe failed: Too many open files", c)
                    self.assertEqual(s["outcome"], "failed", s)
            if s["outcome"] == "failed":
                self.assertIn("Too many open files", s["error"])
            else:
                self.assertNotIn("error", s)
        self.assertGreater(not_started, 0)
        # The copies of the daemon step could not be made either; the first reason is kept.
        self.assertEqual(m["steps"][7]["outcome"], "failed")
        self.assertNotEqual([s["outcome"] for s in m["steps"]], ["done"] * 11)


USAGE = PROMPT[:PROMPT.index("\nContinue")]
HELP_HINT = ("sitediag: the password is best given in a file only you can read: sitediag --password-file FILE "
             "(- for standard input); one that starts with a dash: sitediag -- PASSWORD\n")
NOT_ROOT = ("sitediag: not running as root: the reports will be incomplete (other users' processes and files, "
            "the daemon's logs and its restart need root)\n")
REFUSED = ("sitediag: orvaControl refused the password for user admin (exit 85): the archive lacks the daemon's "
           "version and time; check the daemon's admin password\n")
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# name, argv, standard input, setup commands; then what the pseudo-terminal
# adds on standard error, and what a pipe gets (rc, stdout, stderr): today's bytes.
TERMINAL_CASES = [
    ("help", ["SITEDIAG", "--help"], "", [], None, (0, USAGE, "")),
    ("short_help", ["SITEDIAG", "-h"], "", [], None, (0, USAGE, "")),
    ("version", ["SITEDIAG", "--version"], "", [], None, (0, "sitediag %s\n" % project_version(), "")),
    ("not_root", AS_NOBODY + ["SITEDIAG"], "y\n", [], NOT_ROOT, (0, PROMPT + GOODBYE, "")),
    ("not_root_declines", AS_NOBODY + ["SITEDIAG"], "n\n", [], NOT_ROOT, (0, PROMPT, "")),
    ("password_refused", ["SITEDIAG", "pw"], "", ["echo '{\"refuse\": true}' > /run/standin-mode"], REFUSED,
     (0, None, "stand-in systemctl on stderr\n" * 2)),
    ("old_archive_of_root", AS_NOBODY + ["SITEDIAG"], "y\n",
     ["rm -f /run/standin-mode", "echo old > /tmp/OrvantideDiag.tgz"],
     NOT_ROOT, (2, PROMPT + GOODBYE, "sitediag: cannot create /tmp/OrvantideDiag.tgz: File exists\n"
                "sitediag: no archive was written; the reports are in /tmp/OrvantideDiagnostic/ "
                "(/tmp/OrvantideDiag.tgz is an earlier run's)\n")),
]


class TerminalAndPipe(unittest.TestCase):
    """Hints on a terminal only; through a pipe the bytes of today."""

    @classmethod
    def setUpClass(cls):
        sb = cls.sb = Sandbox("terminal-cases")
        write(os.path.join(sb.state, "log/messages"), "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n")
        os.chmod(os.path.join(sb.state, "log/messages"), 0o644)
        cases = [[name, argv, stdin, setup] for name, argv, stdin, setup, _, _ in TERMINAL_CASES]
        cls.r = sb.run("terminal_cases", json.dumps(cases))

    def test_cases(self):
        for name, argv, _, _, hint, (rc, out, err) in TERMINAL_CASES:
            with self.subTest(name):
                pipe, pty = self.r[name + "/pipe"], self.r[name + "/pty"]
                self.assertEqual(pipe["rc"], rc, pipe)
                if out is not None:
                    self.assertEqual(pipe["out"], out)
                self.assertEqual(pipe["err"], err)
                self.assertEqual(pty["rc"], rc)
                self.assertEqual(pty["out"], pipe["out"])
                if hint:
                    self.assertEqual(pty["err"].count(hint), 1, pty["err"])
                    self.assertNotIn(hint, pipe["err"])
                if argv[-1] in ("--help", "-h", "--version"):
                    # Touches nothing: no daemon restart, no directory.
                    self.assertFalse(pipe["calls"] or pty["calls"])
                    self.assertFalse(pipe["dir_made"] or pty["dir_made"])
                    self.assertEqual(pty["err"], "" if argv[-1] == "--version" else HELP_HINT)

    def test_not_root_is_warned_before_the_prompt(self):
        pty = self.r["not_root/pty"]
        self.assertTrue(pty["err"].startswith(NOT_ROOT), pty["err"])

    def test_password_refused_line_comes_with_the_archive(self):
        pty = self.r["password_refused/pty"]
        self.assertIn("\r\x1b[K" + REFUSED + "\r[8/11] restarting orvadaemon", pty["err"])
        self.assertTrue(pty["out"].endswith(GOODBYE))



BAD_FD = r"sitediag: write error on standard output: Bad file descriptor\n"
FULL = r"sitediag: write error on standard output: No space left on device\n"
# A run's prompt was lost at its own flush; the stream keeps no reason for the check at the end.
LOST = r"sitediag: write error on standard output: [^\n]+\n"
# name, shell line; sitediag's status, its standard error (a pattern), whether an archive is made.
# The piped cases print sitediag's own status last (bash's PIPESTATUS).
STDOUT_CASES = [
    ("version_closed", "SITEDIAG --version >&-", 1, BAD_FD, False),
    ("version_full", "SITEDIAG --version >/dev/full", 1, FULL, False),
    ("help_closed", "SITEDIAG --help >&-", 1, BAD_FD, False),
    ("help_full", "SITEDIAG --help >/dev/full", 1, FULL, False),
    ("run_closed", "echo y | SITEDIAG >&-", 1, LOST, True),
    ("run_full", "echo y | SITEDIAG >/dev/full", 1, LOST, True),
    ("version_head", "SITEDIAG --version | head -1; echo ${PIPESTATUS[0]}", 0, "", False),
    ("help_head", "SITEDIAG --help | head -1; echo ${PIPESTATUS[0]}", 0, "", False),
    # head has gone long before the closing notice is written.
    ("run_head", "echo y | SITEDIAG | head -1; echo ${PIPESTATUS[1]}", 0, "", True),
]


class StandardOutput(unittest.TestCase):
    """Output that was lost is a failure with one line; a reader that leaves
    early is none; a closed stdout never becomes the lock file."""

    def test_cases(self):
        sb = Sandbox("stdout")
        write(os.path.join(sb.state, "log/messages"), "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n")
        r = sb.run("stdout_cases", json.dumps([[name, line] for name, line, _, _, _ in STDOUT_CASES]))
        for name, line, rc, err, archive in STDOUT_CASES:
            with self.subTest(name):
                got = r[name]
                status = int(got["out"].splitlines()[-1]) if "PIPESTATUS" in line else got["rc"]
                self.assertEqual(status, rc, got)
                self.assertRegex(got["err"], "^%s$" % err)
                self.assertEqual(got["archive_made"], archive)
                if got["lock"] is not None:
                    self.assertRegex(got["lock"], r"^\d+\n$")  # the pid alone, never the closing notice
                self.assertEqual(got["lock"] is not None, archive)


class HostileLock(unittest.TestCase):
    """/run read-only: what another user planted where root's lock used to
    fall back (/tmp/sitediag-0.lock) neither blocks root's run nor makes it
    print a pid; a non-root run refuses such a file with the true reason."""

    KINDS = ["file", "fifo", "link", "flock"]

    def test_planted_lock_files(self):
        sb = Sandbox("lock-hostile")
        write(os.path.join(sb.etc, "victim"), "precious\n")
        write(os.path.join(sb.state, "log/messages"), "Dec 14 11:00:00 orvahost RelayHarbourd[77]: stopped\n")
        run = os.path.join(sb.state, "run")
        os.makedirs(run, exist_ok=True)
        r = sb.run("lock_hostile", json.dumps(self.KINDS), extra=["--ro-bind", run, "/run"])
        self.assertFalse(r["run_writable"])
        # The link: the kernel refuses to create through another user's link in sticky /tmp.
        reasons = {"file": "Permission denied", "fifo": "Invalid argument", "link": "Permission denied",
                   "flock": "Operation not permitted"}
        for kind in self.KINDS:
            with self.subTest(kind):
                root, nobody = r[kind + "/root"], r[kind + "/nobody"]
                self.assertEqual(root["rc"], 0, root)
                self.assertEqual(root["out"], PROMPT + GOODBYE)
                self.assertNotIn("another sitediag", root["err"])
                self.assertTrue(root["archive_made"])
                self.assertEqual(root["dir"], [0, 0o700, True])
                self.assertRegex(root["lock"], r"^\d+\n$")
                self.assertLess(root["elapsed"], LIMITS["RunLockWait"] + 30)
                self.assertEqual(root["planted_uid"], 1234)
                if root["planted"] is not None:
                    self.assertEqual(root["planted"], "4242\n")
                self.assertEqual(nobody["rc"], 1, nobody)
                self.assertEqual(nobody["err"], "sitediag: cannot lock /tmp/sitediag-65534.lock: %s\n" % reasons[kind])
                self.assertNotIn("4242", nobody["err"])
                self.assertEqual(nobody["planted"], root["planted"])
        self.assertEqual(read(os.path.join(sb.etc, "victim")), "precious\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)

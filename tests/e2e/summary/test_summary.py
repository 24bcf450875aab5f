#!/usr/bin/python3
"""End-to-end tests of sitediag-summary: the real sitediag makes archives in
the bubblewrap sandbox with the stand-in daemon, and the summary of each must
state the facts set up there; hostile archives made here must end quickly,
write nothing and show their text safely. JSON is read with Python's json,
HTML with Python's html.parser.

usage: test_summary.py BUILD_DIR [unittest args...]
"""
import gzip
import html.parser
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import terminal  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.path.abspath(sys.argv[1])
SUMMARY = os.path.join(BUILD, "lan/tools/diagnostics/summary/sitediag-summary")
RUNNER = os.path.join(TOP, "tests/sandbox/run-sandboxed")
INSIDE = os.path.join(TOP, "tests/e2e/summary/inside.py")
WORK = os.path.join(BUILD, "e2e-summary")
VERSION = "orvadaemon 4.0.0.29 (stand-in)"
PROXY_PW = "Pr0xy-s3cret"

JOURNALCTL = """#!/bin/sh
echo "-- Logs begin (stand-in) --"
echo "Dec 14 10:00:00 orvahost RelayHarbourd[77]: started"
echo "Dec 14 10:00:05 orvahost RelayHarbourd[77]: error: cannot open kra.conf"
"""


def summary(*args, cwd=None):
    p = subprocess.run([SUMMARY, *args], capture_output=True, timeout=120, cwd=cwd)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def summary_json(path):
    rc, out, err = summary("--json", path)
    return rc, json.loads(out)


class Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.attrs, self.pairs, self.text = [], [], [], []
        self.svg_attrs, self.svg_text, self.title = [], [], None
        self.open = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs += [a for a, _ in attrs]
        self.pairs += attrs
        self.open.append(tag)
        if "svg" in self.open:
            self.svg_attrs += attrs

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.open.pop()

    def handle_endtag(self, tag):
        if tag in self.open:
            while self.open.pop() != tag:
                pass

    def handle_data(self, data):
        self.text.append(data)
        if self.open and self.open[-1] == "title":
            self.title = data
        if self.open and self.open[-1] == "text" and "svg" in self.open:
            self.svg_text.append(data)


def parse_html(path):
    p = Tags()
    with open(path, encoding="utf-8") as f:
        p.feed(f.read())
    p.close()
    return p


def sandbox(scenario):
    state = os.path.join(WORK, "sandbox-" + scenario)
    shutil.rmtree(state, ignore_errors=True)
    tools = os.path.join(state, "tools")
    os.makedirs(tools)
    with open(os.path.join(TOP, "tests/e2e/demo/bin/systemctl")) as f:
        systemctl = f.read().replace("@STANDIN@", os.path.join(TOP, "standin-daemon/orvadaemon-standin"))
    for name, text in (("systemctl", systemctl), ("journalctl", JOURNALCTL)):
        with open(os.path.join(tools, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(tools, name), 0o755)
    out = os.path.join(state, "out")
    p = subprocess.run([RUNNER, "--state", state, "--usr-bin", os.path.join(tools, "systemctl"), "systemctl",
                        "--usr-bin", os.path.join(tools, "journalctl"), "journalctl", "--",
                        "/usr/bin/python3", INSIDE, BUILD, out, scenario],
                       env=dict(os.environ, ORVA_BUILD_DIR=BUILD), capture_output=True, timeout=600)
    if p.returncode != 0:
        raise AssertionError("sandbox failed:\n%s\n%s" % (p.stdout.decode(), p.stderr.decode()))
    with open(os.path.join(out, scenario + ".json")) as f:
        return out, json.load(f)


_SANDBOXES = {}


def scenario(name):
    """The archives of one sandbox scenario, made once per run."""
    if name not in _SANDBOXES:
        _SANDBOXES[name] = sandbox(name)
    return _SANDBOXES[name]


def ids(j):
    return [f["id"] for f in j["findings"]]


def repack(src, dst, replace):
    """Copies an archive, with members replaced, added or (None) left out: {name: bytes}."""
    with tarfile.open(src, "r:gz") as t, tarfile.open(dst, "w:gz") as o:
        for m in t.getmembers():
            if m.name in replace:
                continue
            o.addfile(m, t.extractfile(m) if m.isfile() else None)
        for name, data in replace.items():
            if data is None:
                continue
            ti = tarfile.TarInfo(name)
            ti.size = len(data)
            o.addfile(ti, io.BytesIO(data))


def as_host(src, dst, node, healthy=False):
    """Copies an archive as collected on `node`; healthy: with room on /home, so only notices remain."""
    with tarfile.open(src, "r:gz") as t, tarfile.open(dst, "w:gz") as o:
        for m in t.getmembers():
            if not m.isfile():
                o.addfile(m)
                continue
            data = t.extractfile(m).read().replace(b"orvahost", node.encode())
            if healthy and m.name.endswith("/manifest.json"):
                j = json.loads(data)
                for fs in j["filesystems"]:
                    if "total_bytes" in fs:
                        fs["free_bytes"] = fs["available_bytes"] = fs["total_bytes"] // 2
                data = json.dumps(j).encode()
            m.size = len(data)
            o.addfile(m, io.BytesIO(data))


# A fleet as the collection role leaves it: archives named by inventory name,
# node names inside, every verdict, one input that is no archive.
REALISTIC_FLEET = (  # file name, node, source archive, healthy
    ("relay-frankfurt-03.eu-central.example.net", "relay-frankfurt-03", "running", True),
    ("relay-frankfurt-04.eu-central.example.net", "relay-frankfurt-04.eu-central.example.net", "running", False),
    ("relay-ashburn-11.us-east-1.prod.internal.example.com", "relay-ashburn-11", "squatter", False),
    ("edge-singapore-2.ap-southeast.example.com", "edge-singapore-2", "none", False),
    ("relay7.example.net", None, None, False),
    ("web1", "orvahost", "running", True),  # renamed by hand: the node says where it came from
)


def realistic_fleet(directory):
    """The archives of REALISTIC_FLEET in directory, in its order."""
    running, _ = scenario("running")
    stopped, _ = scenario("stopped")
    sources = {"running": os.path.join(running, "running.tgz"), "squatter": os.path.join(stopped, "squatter.tgz"),
               "none": os.path.join(stopped, "none.tgz")}
    os.makedirs(directory, exist_ok=True)
    paths = []
    for name, node, source, healthy in REALISTIC_FLEET:
        paths.append(os.path.join(directory, name + ".tgz"))
        if source:
            as_host(sources[source], paths[-1], node, healthy)
        else:
            with open(paths[-1], "wb") as f:
                f.write(b"\x1f\x8b cut short in transfer")
    return paths


class RunningDaemon(unittest.TestCase):
    """Daemon running and answering, /home 95 % full, errors in its logs, a proxy."""

    @classmethod
    def setUpClass(cls):
        cls.out, cls.facts = scenario("running")
        cls.archive = os.path.join(cls.out, "running.tgz")
        cls.rc, cls.j = summary_json(cls.archive)

    def test_facts_in_json(self):
        j, f = self.j, self.facts
        self.assertEqual(j["schema"], "sitediag-summary/2")
        self.assertTrue(j["read"]["complete"])
        self.assertEqual(j["collection"]["host"]["node"], "orvahost")
        self.assertRegex(j["collection"]["time"], r"^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
        self.assertTrue(j["daemon"]["running"])
        self.assertTrue(j["daemon"]["pid_file"])
        self.assertTrue(j["daemon"]["queried"])
        self.assertEqual(j["daemon"]["version"], VERSION)
        # One clock: the truth, 0, within half the window, rounded up.
        self.assertLessEqual(abs(j["daemon"]["skew_s"]), (j["daemon"]["skew_window_s"] + 1) // 2)
        self.assertEqual([(l["pid"], l["program"]) for l in j["control_port"]["listeners"]],
                         [(f["daemon_pid"], f["daemon_comm"])])
        self.assertEqual(len(j["probes"]), 4)
        home = [fs for fs in j["file_systems"] if fs["path"] == "/home"][0]
        self.assertIsNotNone(home["total_bytes"])  # from the manifest
        self.assertTrue(home["low"])
        self.assertEqual(home["used_percent"], f["home_used_percent"])
        self.assertFalse(any(fs["low"] for fs in j["file_systems"] if fs["path"] != "/home"))
        errors = {e["source"]: e for e in j["error_lines"]}
        self.assertEqual(errors["RelayHarbourd.log"]["count"], 2)
        self.assertIn("error: cannot open kra.conf", errors["journalctl.log"]["last"][-1])
        self.assertIn("fatal: cannot bind", errors["syslog.txt"]["last"][0])
        self.assertEqual(j["proxy"], {"ip": "10.0.0.8", "port": "3128", "user": "relay", "password": "masked"})
        disk = [x for x in j["findings"] if x["id"] == "disk-low"][0]
        self.assertEqual(disk["severity"], "warning")
        self.assertIn("/home is %d%% full" % f["home_used_percent"], disk["title"])
        self.assertEqual(disk["evidence"][0]["report"], "diskspace.txt")
        self.assertIsInstance(disk["evidence"][0]["line"], int)
        self.assertEqual(ids(j)[0], "disk-low")
        self.assertEqual(j["verdict"], "warning")
        self.assertEqual(j["exit_status"], 1)
        self.assertEqual(self.rc, 1)

    def test_text_verdict(self):
        rc, out, _ = summary(self.archive)
        self.assertEqual(rc, 1)
        lines = out.splitlines()
        self.assertEqual(lines[0], "Verdict: warning: file system nearly full: /home is %d%% full (%s available)"
                         % (self.facts["home_used_percent"], lines[0].split("(")[-1][:-len(" available)")]))
        self.assertIn(VERSION, out)
        self.assertIn("owned by %d/%s" % (self.facts["daemon_pid"], self.facts["daemon_comm"]), out)
        self.assertRegex(out, r"(?m)^  \[warning\] disk-low: file system nearly full: /home is \d+% full")
        self.assertRegex(out, r"(?m)^  running +yes \(systemctl: active \(running\)")
        self.assertNotIn("\x1b", out)  # not a terminal: no colour
        self.assertNotIn(PROXY_PW, out)
        self.assertLessEqual(len(lines), 30)

    def test_html_page(self):
        page = os.path.join(WORK, "running.html")
        rc, _, _ = summary("--html", page, self.archive)
        self.assertEqual(rc, 1)
        p = parse_html(page)
        self.assertNotIn("script", p.tags)
        self.assertFalse([a for a in p.attrs if a.startswith("on") or a in ("src", "href")])
        self.assertIn(("name", "viewport"), p.pairs)
        self.assertEqual(p.title, "sitediag-summary: orvahost, collected %s" % self.j["collection"]["time"])
        self.assertLess(p.tags.index("h1"), p.tags.index("ol"))      # verdict, then findings,
        self.assertLess(p.tags.index("ol"), p.tags.index("table"))   # then the facts
        # The chart scales with the page: percent widths only, and a line at the threshold.
        self.assertIn(("width", "100%"), p.svg_attrs)
        self.assertTrue(all(v.endswith("%") for k, v in p.svg_attrs if k in ("width", "x1", "x2")))
        self.assertIn(("x1", "90%"), p.svg_attrs)
        # Every file system, in the chart and the table, with the one measure.
        for fs in self.j["file_systems"]:
            label = "%s: %d%% used" % (fs["path"], fs["used_percent"]) if fs["used_percent"] is not None else fs["path"]
            self.assertTrue(any(t.startswith(label) for t in p.svg_text), label)
        self.assertIn("% used", p.text)
        self.assertNotIn("% free", "".join(p.text))
        text = "".join(p.text)
        self.assertIn("ERROR db connection failed again", text)
        with open(page) as f:
            raw = f.read()
        self.assertNotIn("<b>kra</b>", raw)  # archive text escaped
        self.assertIn("&lt;b&gt;kra&lt;/b&gt;", raw)
        self.assertNotIn(PROXY_PW, raw)

    def test_unpacked_directory_gives_the_same_facts(self):
        d = os.path.join(WORK, "unpacked")
        shutil.rmtree(d, ignore_errors=True)
        with tarfile.open(self.archive) as t:
            t.extractall(d)
        for path in (d, os.path.join(d, "OrvantideDiagnostic")):
            rc, j = summary_json(path)
            self.assertEqual(rc, 1)
            for key in ("collection", "daemon", "control_port", "probes", "file_systems", "proxy"):
                self.assertEqual(j[key], self.j[key], key)
            # Directory order is not archive order.
            key = lambda e: e["source"]
            self.assertEqual(sorted(j["error_lines"], key=key), sorted(self.j["error_lines"], key=key))

    def test_sizes_and_steps_only_from_the_manifest(self):
        with tarfile.open(self.archive) as t:
            names = [n.split("/", 1)[-1] for n in t.getnames()]
            m = json.load(t.extractfile("OrvantideDiagnostic/manifest.json"))
        self.assertNotIn("filesystems.txt", names)
        self.assertIsNotNone(self.j["steps"])
        self.assertFalse({"step-timed-out", "step-failed", "archive-incomplete"} & set(ids(self.j)))
        home = [f for f in m["filesystems"] if f["path"] == "/home"][0]
        got = [f for f in self.j["file_systems"] if f["path"] == "/home"][0]
        self.assertEqual((got["total_bytes"], got["used_bytes"], got["available_bytes"]),
                         (home["total_bytes"], home["total_bytes"] - home["free_bytes"], home["available_bytes"]))
        # Without the manifest: free bytes from diskspace.txt, nothing judged, and the verdict says so.
        bare = os.path.join(WORK, "without-manifest.tgz")
        repack(self.archive, bare, {"OrvantideDiagnostic/manifest.json": None})
        rc, j = summary_json(bare)
        self.assertIsNone(j["steps"])
        home = [f for f in j["file_systems"] if f["path"] == "/home"][0]
        self.assertEqual((home["ok"], home["total_bytes"], home["used_percent"], home["low"]), (True, None, None, None))
        self.assertEqual(home["available_bytes"], got["available_bytes"])
        self.assertNotIn("disk-low", ids(j))
        rc, out, _ = summary(bare)
        self.assertRegex(out, r"(?m)^  disk /home +% used unknown \(no manifest.json\), [\d.]+ \w+ available$")
        self.assertIn("  steps        unknown (no manifest.json)\n", out)


class StoppedDaemon(unittest.TestCase):
    """Daemon stopped, no password: first another program holds the port, then nothing."""

    @classmethod
    def setUpClass(cls):
        cls.out, cls.facts = scenario("stopped")

    def test_port_held_by_another_program(self):
        rc, j = summary_json(os.path.join(self.out, "squatter.tgz"))
        self.assertEqual(rc, 1)
        self.assertFalse(j["daemon"]["running"])
        self.assertEqual(j["daemon"]["systemctl"]["active"], "inactive (dead)")
        self.assertFalse(j["daemon"]["pid_file"])
        self.assertFalse(j["daemon"]["queried"])
        self.assertIsNone(j["daemon"]["version"])
        self.assertEqual([(l["local"], l["pid"], l["program"]) for l in j["control_port"]["listeners"]],
                         [("0.0.0.0:16699", self.facts["squatter_pid"], "squatter")])
        # The cause first, its symptoms folded into it.
        first = j["findings"][0]
        self.assertEqual((first["id"], first["severity"]), ("port-conflict", "critical"))
        self.assertEqual(first["title"], "another program holds port 16699: %d/squatter" % self.facts["squatter_pid"])
        self.assertEqual(first["evidence"][0]["report"], "network.txt")
        self.assertIn("daemon-not-running", first["explains"])
        self.assertNotIn("daemon-not-running", ids(j))
        self.assertIn("collected-without-password", ids(j))

    def test_nothing_listening(self):
        path = os.path.join(self.out, "none.tgz")
        rc, j = summary_json(path)
        self.assertEqual(j["control_port"]["listeners"], [])
        self.assertEqual(ids(j)[0], "daemon-not-running")
        rc, out, _ = summary(path)
        self.assertTrue(out.startswith("Verdict: critical: orvadaemon is not running"), out)
        self.assertIn("  port 16699   nothing listening", out)
        self.assertIn("  answers      unknown (not asked: no daemonControl.txt)\n", out)


class Fleet(unittest.TestCase):
    """Three archives of the sandboxes as a fleet: one row each, findings by host."""

    @classmethod
    def setUpClass(cls):
        running, _ = scenario("running")
        stopped, _ = scenario("stopped")
        cls.dir = os.path.join(WORK, "fleet")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        for src, name in ((os.path.join(running, "running.tgz"), "web1.tgz"),
                          (os.path.join(stopped, "squatter.tgz"), "web2.tgz"),
                          (os.path.join(stopped, "none.tgz"), "web3.tgz")):
            shutil.copyfile(src, os.path.join(cls.dir, name))
        cls.inputs = [os.path.join(cls.dir, n) for n in ("web1.tgz", "web2.tgz", "web3.tgz")]

    def test_rows_in_input_order_and_findings_by_host(self):
        rc, out, err = summary(*self.inputs)
        self.assertEqual(rc, 1)
        self.assertEqual(err, "")
        lines = out.splitlines()
        self.assertEqual(lines[0], "Fleet verdict: 3 archives: 2 critical, 1 warning")
        self.assertEqual([l.split()[0] for l in lines[2:5]], ["web1", "web2", "web3"])
        self.assertRegex(lines[3], r"^  web2 \(orvahost\) .* critical +port-conflict: another program holds port 16699")
        self.assertIn("  port-conflict (1): web2", lines)
        # A directory of archives is the same fleet; JSON is one document.
        rc, out, _ = summary("--json", self.dir)
        j = json.loads(out)
        self.assertEqual((j["schema"], j["fleet"]), ("sitediag-summary/2", True))
        self.assertEqual([a["name"] for a in j["archives"]], ["web1", "web2", "web3"])
        self.assertEqual([a["verdict"] for a in j["archives"]], ["warning", "critical", "critical"])
        self.assertEqual({b["id"]: b["archives"] for b in j["by_finding"]}["collected-without-password"], ["web2", "web3"])

    def test_unreadable_input_is_reported_and_the_others_still_are(self):
        missing = os.path.join(self.dir, "gone.tgz")
        page = os.path.join(self.dir, "fleet.html")
        rc, out, err = summary("--html", page, missing, *self.inputs)
        self.assertEqual(rc, 2)
        self.assertEqual(err, "sitediag-summary: %s: No such file or directory\n" % missing)
        self.assertIn("gone", out)
        self.assertIn("web3", out)
        p = parse_html(page)
        self.assertNotIn("script", p.tags)
        self.assertIn(("name", "viewport"), p.pairs)
        rows = [t for t in p.text if t.startswith("web") or t.startswith("gone")]
        self.assertEqual(rows[:2], ["gone", "web2"])  # worst first


class Names(html.parser.HTMLParser):
    """The page's names (class "host") as their pieces: ("n", text) for a
    piece kept whole, "wbr" for a break, ("loose", text) for text outside a
    piece; and the style sheet."""

    def __init__(self):
        super().__init__()
        self.names, self.style, self.stack = [], "", []

    def handle_starttag(self, tag, attrs):
        cls = dict(attrs).get("class", "")
        if tag == "wbr":
            if "host" in self.stack:
                self.names[-1].append("wbr")
            return
        self.stack.append(cls if cls in ("host", "n") else tag)
        if cls == "host":
            self.names.append([])

    def handle_endtag(self, tag):
        if tag != "wbr" and self.stack:
            self.stack.pop()

    def handle_data(self, data):
        if self.stack and self.stack[-1] == "style":
            self.style += data
        elif "host" in self.stack:
            self.names[-1].append(("n" if self.stack[-1] == "n" else "loose", data))


class FleetPage(unittest.TestCase):
    """A fleet as the collection role leaves it: long names, every verdict."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(WORK, "realistic")
        shutil.rmtree(cls.dir, ignore_errors=True)
        cls.inputs = realistic_fleet(cls.dir)
        # The page docs/fleet-screenshots.sh shows.
        cls.page = os.path.join(cls.dir, "fleet.html")
        cls.rc, _, _ = summary("--html", cls.page, *cls.inputs)

    def names(self, page):
        with open(page, encoding="utf-8") as f:
            text = f.read()
        p = Names()
        p.feed(text)
        p.close()
        return text, p

    def test_no_word_broken_and_names_wrap_only_after_dots(self):
        self.assertEqual(self.rc, 2)  # one input is no archive
        # A file name is archive text too: escaped, and broken only after its dots.
        hostile = os.path.join(self.dir, "hostile", "a&b<i>.x'y.tgz")
        os.makedirs(os.path.dirname(hostile), exist_ok=True)
        shutil.copyfile(self.inputs[0], hostile)
        page = os.path.join(self.dir, "hostile", "fleet.html")
        summary("--html", page, *self.inputs, hostile)
        text, p = self.names(page)
        for breaking in ("anywhere", "break-all", "hyphens:auto"):
            self.assertNotIn(breaking, p.style)
        self.assertIn(".n{white-space:nowrap}", p.style)
        self.assertNotIn("<i>", text)
        names = ["".join(piece[1].rstrip(",") for piece in n if piece != "wbr") for n in p.names]
        want = [n for n, *_ in REALISTIC_FLEET] + ["a&b<i>.x'y", "relay-frankfurt-03", "orvahost"]
        self.assertEqual(set(names), set(want))  # rows and the findings' lists: every name, whole
        for pieces in p.names + self.names(self.page)[1].names:
            with self.subTest(name="".join(x[1] for x in pieces if x != "wbr")):
                self.assertEqual([x for x in pieces if x != "wbr" and x[0] == "loose"], [])
                self.assertNotEqual(pieces[0], "wbr")
                for before, after in zip(pieces, pieces[1:]):
                    if after == "wbr":  # a break only after a dot, between two pieces
                        self.assertTrue(before != "wbr" and before[1].endswith("."), pieces)
                whole = [x[1] for x in pieces if x != "wbr"]
                self.assertEqual(len(whole), "".join(whole).rstrip(".,").count(".") + 1, pieces)

    def test_text_columns_follow_the_longest_name(self):
        rc, out, _ = summary(*self.inputs)
        lines = out.splitlines()
        head = lines[1]
        longest = max(len(n) for n, *_ in REALISTIC_FLEET)
        self.assertEqual(head.index("COLLECTED"), 2 + longest + 1, head)
        rows = lines[2:2 + len(self.inputs)]
        for line in rows:
            with self.subTest(line=line):
                self.assertRegex(line[head.index("COLLECTED"):], r"^([A-Z][a-z]{2} [A-Z][a-z]{2} |- )")
                self.assertRegex(line[head.index("VERDICT"):], r"^(critical|warning|healthy|unreadable) ")
        self.assertIn("  web1 (orvahost) ", out)  # the node only where the name does not say it

    def test_colour_on_a_terminal_only(self):
        _, piped, _ = summary(*self.inputs)
        self.assertNotIn("\x1b", piped)
        env = dict(os.environ, TERM="xterm")
        env.pop("NO_COLOR", None)
        rc, shown = terminal.run_on_terminal([SUMMARY, *self.inputs], env=env)
        shown = terminal.lines(shown).decode("utf-8")
        self.assertEqual(rc, 2)
        self.assertIn("\x1b[1;31mcritical\x1b[0m", shown)
        self.assertIn("\x1b[1;33mwarning\x1b[0m", shown)
        self.assertLessEqual(set(re.findall(r"\x1b\[[0-9;]*m", shown)), {"\x1b[1m", "\x1b[1;31m", "\x1b[1;33m", "\x1b[0m"})
        # Colour adds sequences only: the same bytes and columns as through a pipe (stderr's lines aside).
        plain = re.sub(r"\x1b\[[0-9;]*m", "", shown)
        self.assertEqual("".join(l for l in plain.splitlines(True) if not l.startswith("sitediag-summary: ")), piped)
        for off in ({"NO_COLOR": "1"}, {"TERM": "dumb"}):
            with self.subTest(env=off):
                _, shown = terminal.run_on_terminal([SUMMARY, *self.inputs], env=dict(env, **off))
                self.assertNotIn(b"\x1b", shown)


def tar_header(name, size, kind=tarfile.REGTYPE, linkname=""):
    ti = tarfile.TarInfo(name)
    ti.size = size
    ti.type = kind
    ti.linkname = linkname
    return ti.tobuf(format=tarfile.PAX_FORMAT)


ZERO_MIB = gzip.compress(b"\0" * (1 << 20), compresslevel=9)


def zeros_gz(mib):
    """mib MiB of zero bytes as concatenated gzip members: small on disk, cheap to make."""
    return ZERO_MIB * mib


def report(text):
    return ("Thu Dec 14 10:26:00 2023\n\n" + text).encode()


def tgz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in members:
            ti = tarfile.TarInfo(name)
            ti.size = len(data)
            t.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


class Hostile(unittest.TestCase):
    """Archives made to hurt the reader: each ends quickly with a clear line."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(WORK, "hostile")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)

    def fixture(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_timed(self, path):
        """Runs the summary with its peak memory; the time is shown, never asserted."""
        start = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", SUMMARY, "--json", path], capture_output=True, timeout=120)
        took = time.monotonic() - start
        peak_kib = int(p.stderr.decode().strip().splitlines()[-1])
        sys.stderr.write("  %s: %.2f s, %d KiB peak\n" % (os.path.basename(path), took, peak_kib))
        return p.returncode, json.loads(p.stdout), peak_kib

    def test_limits(self):
        net = report("netstat:\n\ntcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t7/RelayHarbourd\n")
        first = gzip.compress(tar_header("OrvantideDiagnostic/network.txt", len(net)) + net +
                              b"\0" * (-len(net) % 512))
        cases = [
            # A gzip bomb: 1.5 GiB of zeros in members under the size limit, 1.5 MiB on disk.
            ("bomb.tgz", first + b"".join(
                gzip.compress(tar_header("OrvantideDiagnostic/x%d.log" % i, 200 << 20)) + zeros_gz(200)
                for i in range(8)), "bytes in all"),
            # A member that claims 10 GB: refused at its header, before any of it is inflated.
            ("huge.tgz", first + gzip.compress(tar_header("OrvantideDiagnostic/syslog.txt", 10 * 10**9)) +
             zeros_gz(16), "of 10000000000 bytes, over the limit"),
            ("members.tgz", tgz([("OrvantideDiagnostic/network.txt", net)] +
                                [("OrvantideDiagnostic/m%d" % i, b"") for i in range(20000)]),
             "more than 10000 members"),
        ]
        for name, data, why in cases:
            with self.subTest(name):
                rc, j, peak = self.run_timed(self.fixture(name, data))
                self.assertEqual(rc, 1)
                self.assertFalse(j["read"]["complete"])
                self.assertIn(why, j["read"]["stopped"])
                incomplete = [f for f in j["findings"] if f["id"] == "archive-incomplete"][0]
                self.assertEqual(incomplete["evidence"][0]["text"], j["read"]["stopped"])
                # What came before the stop is still summarised.
                self.assertEqual(j["control_port"]["listeners"][0]["program"], "RelayHarbourd")
                self.assertLess(peak, 64 * 1024)

    def test_truncated_and_corrupt(self):
        noise = bytes(os.urandom(300000)).hex().encode()
        good = tgz([("OrvantideDiagnostic/systemctl.log", report("   Active: active (running)\n")),
                    ("OrvantideDiagnostic/control.log", noise)])
        corrupt = bytearray(good)
        for i in range(len(good) // 2, len(good) // 2 + 32):
            corrupt[i] ^= 0x55
        tail = bytearray(good)
        tail[-8] ^= 0xFF  # the gzip check value
        cases = [("truncated.tgz", good[:len(good) // 2], "truncated compressed data"),
                 ("corrupt.tgz", bytes(corrupt), "corrupt compressed data"),
                 ("badcheck.tgz", bytes(tail), "corrupt compressed data")]
        for name, data, why in cases:
            with self.subTest(name):
                rc, out, _ = summary(self.fixture(name, data))
                self.assertEqual(rc, 1)
                self.assertRegex(out, r"(?m)^      evidence  reading stopped .*" + why)
                self.assertRegex(out, r"(?m)^  running +yes \(systemctl: active \(running\)\)")
        # Nothing readable: one line naming the input, and status 2; no invented verdict.
        junk = self.fixture("junk.tgz", b"not an archive\n" * 100)
        missing = os.path.join(self.dir, "missing.tgz")
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty, exist_ok=True)
        for path, why in ((junk, "not a readable archive: "), (missing, "No such file or directory"),
                          (empty, "no report of sitediag in this directory")):
            with self.subTest(path):
                rc, out, err = summary(path)
                self.assertEqual((rc, out), (2, ""))
                self.assertRegex(err, "^sitediag-summary: %s: %s.*\n$" % (re.escape(path), re.escape(why)))
                self.assertEqual(err.count("\n"), 1)

    def test_names_are_never_paths(self):
        scratch = os.path.join(self.dir, "cwd")
        os.makedirs(scratch)
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as t:
            for name in ("../../escaped.txt", "/tmp/orva-absolute.txt", "OrvantideDiagnostic/../../up.txt",
                         "OrvantideDiagnostic/sub/network.txt"):
                ti = tarfile.TarInfo(name)
                data = report("netstat:\n\ntcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t6/evil\n")
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
            for name, kind in (("OrvantideDiagnostic/network.txt", tarfile.SYMTYPE),
                               ("OrvantideDiagnostic/daemon.txt", tarfile.LNKTYPE)):
                ti = tarfile.TarInfo(name)
                ti.type = kind
                ti.linkname = "/etc/passwd"
                t.addfile(ti)
        rc, out, _ = summary(self.fixture("paths.tgz", buf.getvalue()), cwd=scratch)
        self.assertEqual(os.listdir(scratch), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "escaped.txt")))
        self.assertFalse(os.path.exists("/tmp/orva-absolute.txt"))
        self.assertIn("; 0 reports of", out)
        self.assertNotIn("evil", out)
        self.assertNotIn("root:", out)
        # An unpacked directory: links and special files under known names are not read.
        d = os.path.join(self.dir, "planted/OrvantideDiagnostic")
        os.makedirs(d)
        os.symlink("/etc/passwd", os.path.join(d, "network.txt"))
        os.mkfifo(os.path.join(d, "daemon.txt"))
        with open(os.path.join(d, "systemctl.log"), "wb") as f:
            f.write(report("   Active: active (running)\n"))
        rc, out, _ = summary(os.path.dirname(d))
        self.assertIn("; 1 report of", out)
        self.assertNotIn("root:", out)

    def test_text_from_the_archive_is_shown_safely(self):
        evil = "<script>alert(1)</script><img src=x onerror=alert(2)>"
        data = tgz([
            ("OrvantideDiagnostic/syslog.txt",
             report("Dec 14 10:00:00 h RelayH[1]: error \x1b]0;owned\x07\x1b[2J\x1b[31mred %s \u202e txt.exe\n" % evil)),
            ("OrvantideDiagnostic/network.txt",
             report("netstat:\n\ntcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t7/x\x1b[2J%s\n" % evil)),
            ("OrvantideDiagnostic/systemctl.log", report("   Active: \x1b]52;c;ZXZpbA==\x07active\n")),
        ])
        path = self.fixture("escapes.tgz", data)
        # On a terminal: colour of our own, none of the archive's sequences.
        env = dict(os.environ, TERM="xterm")
        env.pop("NO_COLOR", None)
        _, out = terminal.run_on_terminal([SUMMARY, path], env=env)
        text = out.decode("utf-8", "replace")
        self.assertIn("\x1b[1m", text)  # our colour: on a terminal only
        self.assertLessEqual(set(re.findall(r"\x1b\[[0-9;]*m", text)), {"\x1b[1m", "\x1b[1;31m", "\x1b[1;33m", "\x1b[0m"})
        self.assertIn("\x1b[1;31m", text)
        self.assertEqual(re.sub(r"\x1b\[[0-9;]*m", "", text).count("\x1b"), 0)
        for shown in ("\\x1b]0;owned\\x07", "\\x1b[2J", "\\u202e", "\\x1b]52;c;ZXZpbA==\\x07active"):
            self.assertIn(shown, text)
        page = os.path.join(self.dir, "escapes.html")
        rc, _, _ = summary("--html", page, path)
        p = parse_html(page)
        self.assertNotIn("script", p.tags)
        self.assertNotIn("img", p.tags)
        self.assertNotIn("onerror", p.attrs)
        self.assertIn(evil, "".join(p.text))  # shown as text
        rc, out, _ = summary("--json", path)
        j = json.loads(out)
        self.assertNotIn("\x1b", out)  # JSON escapes it as \u001b
        self.assertEqual(j["control_port"]["listeners"][0]["program"], "x\x1b[2J" + evil)  # JSON keeps the text, escaped


class Directories(unittest.TestCase):
    """What a directory is: a collection by the collector's own reports, a fleet by its archives."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(WORK, "dirs")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        net = report("netstat:\n\ntcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t4242/squid\n")
        cls.sick = tgz([("OrvantideDiagnostic/network.txt", net)])

    def test_archives_beside_other_files_give_the_fleet(self):
        d = os.path.join(self.dir, "cases")
        os.makedirs(d)
        with open(os.path.join(d, "web1.tgz"), "wb") as f:
            f.write(self.sick)
        for name in ("ansible.log", "control.log", "notes.txt"):
            with open(os.path.join(d, name), "w") as f:
                f.write("error: not a report\n")
        # Not regular files, named as archives: named as not read, never opened.
        os.mkfifo(os.path.join(d, "fifo.tgz"))
        os.symlink("/dev/tty", os.path.join(d, "tty.tgz"))
        os.symlink("/dev/zero", os.path.join(d, "zero.tar"))
        rc, out, err = summary(d)  # a hang fails by the time-out
        self.assertEqual(rc, 2)
        self.assertTrue(out.startswith("Fleet verdict: 4 archives: 3 unreadable, 1 critical\n"), out)
        self.assertRegex(out, r"(?m)^  web1 .* critical +port-conflict")
        self.assertEqual(sorted(err.splitlines()), sorted([
            "sitediag-summary: %s/fifo.tgz: not read: a FIFO" % d,
            "sitediag-summary: %s/tty.tgz: not read: a character device" % d,
            "sitediag-summary: %s/zero.tar: not read: a character device" % d]))
        # Named on the command line, a pipe is still read.
        p = subprocess.run(["/bin/sh", "-c", 'cat "$1" | "$0" /dev/stdin', SUMMARY, os.path.join(d, "web1.tgz")],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"port-conflict", p.stdout)

    def test_a_collection_only_by_the_collectors_reports(self):
        d = os.path.join(self.dir, "logs-only")
        os.makedirs(d)
        with open(os.path.join(d, "ansible.log"), "w") as f:
            f.write("error: one\n")
        self.assertEqual(summary(d), (2, "", "sitediag-summary: %s: no report of sitediag in this directory\n" % d))
        with open(os.path.join(d, "manifest.json"), "w") as f:
            f.write('{"manifest_version": 1, "steps": []}')
        rc, out, _ = summary(d)
        self.assertTrue(out.startswith("Verdict: "), out)

    def test_past_the_cap_nothing_is_dropped_in_silence(self):
        d = os.path.join(self.dir, "many")
        os.makedirs(d)
        for i in range(100001):
            os.close(os.open(os.path.join(d, "h%06d.tgz" % i), os.O_CREAT | os.O_WRONLY, 0o600))
        rc, out, err = summary(d)
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err, "sitediag-summary: %s: more than 100000 archives in this directory; none was read: "
                              "give them in smaller directories\n" % d)


class CommandLine(unittest.TestCase):
    """The output path, the version, memory limits and bounded output."""

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(WORK, "cli")
        shutil.rmtree(cls.dir, ignore_errors=True)
        os.makedirs(cls.dir)
        cls.archive = os.path.join(cls.dir, "small.tgz")
        with open(cls.archive, "wb") as f:
            f.write(tgz([("OrvantideDiagnostic/systemctl.log", report("   Active: active (running)\n"))]))

    def test_version(self):
        with open(os.path.join(TOP, "CMakeLists.txt")) as f:
            version = re.search(r"project\(orvantide VERSION ([\d.]+)", f.read()).group(1)
        self.assertEqual(summary("--version"), (0, "sitediag-summary %s\n" % version, ""))

    def test_html_path_never_blocks_nor_follows(self):
        fifo = os.path.join(self.dir, "fifo.html")
        os.mkfifo(fifo)
        target = os.path.join(self.dir, "target")
        with open(target, "w") as f:
            f.write("keep\n")
        link = os.path.join(self.dir, "link.html")
        os.symlink(target, link)
        for path in (fifo, link):
            with self.subTest(path):
                rc, out, err = summary("--html", path, self.archive)  # a hang fails by the time-out
                self.assertEqual(rc, 2)
                self.assertEqual(err, "sitediag-summary: %s: not a regular file\n" % path)
                self.assertIn("Verdict:", out)
        with open(target) as f:
            self.assertEqual(f.read(), "keep\n")
        # A regular file is replaced whole, and nothing is left beside it.
        page = os.path.join(self.dir, "page.html")
        with open(page, "w") as f:
            f.write("old" * 100000)
        self.assertEqual(summary("--html", page, self.archive)[0], 1)
        with open(page) as f:
            self.assertTrue(f.read().startswith("<!DOCTYPE html>"))
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("page.html")), ["page.html"])

    def crafted(self):
        """A small archive made to cost the most memory and output the limits allow."""
        line = b"Dec 14 10:00:00 h app[1]: error: " + b"x" * 60000 + b"\n"
        members = [("OrvantideDiagnostic/network.txt",
                    report("netstat:\n\n" + "".join("tcp\t10.%d.%d.1:16699\t\t0.0.0.0:*\t\tLISTEN\t\t%d/squid\n"
                                                     % (i // 250, i % 250, i) for i in range(20000)))),
                   ("OrvantideDiagnostic/RelayHarbourd.conf", b"<c>" + b"<proxyIP>1</proxyIP>" * 60000 + b"</c>"),
                   ("OrvantideDiagnostic/manifest.json",
                    b'{"manifest_version": 1, "steps": [' + b",".join([b'{"number": 1, "name": "' + b"n" * 2000 + b'"}'] * 120) + b"]}")]
        members += [("OrvantideDiagnostic/app%dlog" % i, line * 2) for i in range(200)]
        members += [("OrvantideDiagnostic/syslog.txt", report("") + line * 2)] * 3
        return self.write("crafted.tgz", tgz(members))

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_memory_and_output_are_bounded(self):
        path = self.crafted()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", SUMMARY, path], capture_output=True, timeout=120)
        peak = int(p.stderr.decode().strip().splitlines()[-1])
        out = p.stdout.decode("utf-8", "replace")
        sys.stderr.write("FIGURE summary peak memory on a crafted archive (%d KB, %d members): %d KiB; "
                         "output %d lines, %d bytes\n" % (os.path.getsize(path) // 1024, 206, peak,
                                                          len(out.splitlines()), len(out)))
        self.assertEqual(p.returncode, 1)
        self.assertLessEqual(len(out.splitlines()), 60)
        self.assertLess(len(out), 16384)
        self.assertRegex(out, r"and \d+ more listeners")
        self.assertRegex(out, r"and \d+ more logs")
        self.assertLess(peak, 32 * 1024)
        rc, out, _ = summary("--json", path)
        self.assertLess(len(out), 512 * 1024)
        json.loads(out)

    def wide(self):
        """8 KB that once printed megabytes: a 1 MB version answer, a 1 MB Active: line, 60 KB socket
        owners and a 1 MB proxy user."""
        big = "v" * 1000000
        control = ("orvaControl info\n=====================\n"
                   "Attempting to contact daemon for version:\norvadaemon 4.0." + big + "\n---------------------\n\n"
                   "Attempting to contact daemon for time:\nThu Dec 14 10:26:00 2023\n---------------------\n\n")
        net = "netstat:\n\n" + "".join("tcp\t10.0.0.%d:16699\t\t0.0.0.0:*\t\tLISTEN\t\tcan't open /proc/3/fd\n%s\n"
                                        % (i, "o" * 60000) for i in range(16))
        return self.write("wide.tgz", tgz([
            ("OrvantideDiagnostic/daemonControl.txt", report(control)),
            ("OrvantideDiagnostic/systemctl.log", report("   Active: inactive " + big + "\n")),
            ("OrvantideDiagnostic/network.txt", report(net)),
            ("OrvantideDiagnostic/RelayHarbourd.conf",
             ("<c><proxyUser>" + big + "</proxyUser><proxyPass>********</proxyPass></c>").encode())]))

    def test_every_shown_value_has_a_width(self):
        path = self.wide()
        page = os.path.join(self.dir, "wide.html")
        rc, out, err = summary("--html", page, path)
        with open(page, "rb") as f:
            html = f.read()
        longest = max(len(l.encode()) for l in out.splitlines())
        sys.stderr.write("FIGURE summary text on a crafted archive of %d KB: %d bytes, longest line %d bytes; "
                         "HTML %d bytes\n" % (os.path.getsize(path) // 1024, len(out.encode()), longest, len(html)))
        self.assertEqual((rc, err), (1, ""))
        self.assertLessEqual(len(out.encode()), 200 * 1024)
        self.assertLessEqual(longest, 4096)
        self.assertLessEqual(len(html), 200 * 1024)
        self.assertRegex(out, r"(?m)^  version +orvadaemon 4\.0\.v+\u2026 \(\d+ bytes more\)$")
        self.assertIn("password masked", out)
        rc, j = summary_json(path)
        self.assertEqual(len(j["daemon"]["version"]), 1000015)  # the JSON keeps it whole

    def test_standard_output_is_checked(self):
        cases = [("--version", "/dev/full", "No space left on device"),
                 ("--help", "/dev/full", "No space left on device"),
                 (self.archive, "/dev/full", "No space left on device"),
                 ("--version", None, "Bad file descriptor")]
        for arg, to, why in cases:
            with self.subTest(arg=arg, to=to):
                if to:
                    with open(to, "w") as f:
                        p = subprocess.run([SUMMARY, arg], stdout=f, stderr=subprocess.PIPE, timeout=60)
                else:
                    p = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$1" >&-', SUMMARY, arg],
                                       stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 2)
                self.assertEqual(p.stderr.decode(), "sitediag-summary: write error on standard output: %s\n" % why)
        # A reader that stops early is no error worth a line.
        p = subprocess.run(["/bin/sh", "-c", '"$0" "$1" | head -1 >/dev/null', SUMMARY, "--help"],
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(p.stderr, b"")

    def test_small_address_space_gives_one_line(self):
        # Under a tight address-space limit: a verdict, or one line and status 2; never an abort.
        for path in (self.archive, self.crafted()):
            for mib in (42, 46, 50):
                with self.subTest(path=os.path.basename(path), mib=mib):
                    p = subprocess.run(["/bin/sh", "-c", 'ulimit -v %d; exec "$0" "$1"' % (mib * 1024), SUMMARY, path],
                                       capture_output=True, timeout=120)
                    err = p.stderr.decode()
                    if p.returncode == 2:
                        self.assertEqual(err, "sitediag-summary: out of memory\n")
                    else:
                        self.assertEqual((p.returncode, err), (1, ""))
                        self.assertTrue(p.stdout.startswith(b"Verdict: "))


if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)

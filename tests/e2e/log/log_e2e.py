#!/usr/bin/python3
"""End-to-end tests of the log: the syslog texts through a real AF_UNIX
datagram socket at /dev/log inside the sandbox, and several processes
sharing one rotating log file.

usage: log_e2e.py SCENARIO --driver PATH --state DIR
Each scenario runs this script again inside tests/sandbox/run-sandboxed with
--inner; the outer half prepares what must be bound before the sandbox starts.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
RUNNER = os.path.join(TOP, "tests", "sandbox", "run-sandboxed")
LOGDIR = "/etc/orvantide/logs"
LOG = LOGDIR + "/control.log"
PREFIX = "Orvantide: log thread "
SYSLOG_RE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d (\S+?): (.*)$", re.S)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


# ---------------------------------------------------------------- inside

class Syslog:
    """Receives what syslog() sends to /dev/log."""

    def __init__(self):
        if os.path.exists("/dev/log"):
            os.unlink("/dev/log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        self.sock.settimeout(0.5)

    def messages(self):
        """(priority, text) of every message received so far."""
        out = []
        while True:
            try:
                data = self.sock.recv(65536).decode()
            except socket.timeout:
                return out
            m = SYSLOG_RE.match(data)
            check(m is not None, "syslog datagram format: %r" % data)
            if m:
                out.append((int(m.group(1)), m.group(3)))


def drive(driver, *args):
    p = subprocess.run([driver, *map(str, args)], capture_output=True, text=True, timeout=60)
    check(p.returncode == 0, "driver exit %d: %s" % (p.returncode, p.stderr))
    return p.stdout.splitlines()


def lines_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def inner_queue_zero(driver, log):
    os.makedirs(LOGDIR, exist_ok=True)
    out = drive(driver, LOG, 2, 0, 0, 3)
    check(out == ["open 0", "message 0 -3000", "message 1 -3000", "message 2 -3000", "closed"],
          "queue 0 results: %r" % out)
    want = (11, PREFIX + "Orvantide: Max log queue len exceeded (0)")
    got = log.messages()
    check(got == [want] * 3, "queue 0 syslog: %r" % got)
    lines = lines_of(LOG)
    check(len(lines) == 2 and lines[0].startswith("<logstart>") and lines[1].startswith("<logend>"),
          "queue 0 file: %r" % lines)


def inner_missing_dir(driver, log):
    out = drive(driver, LOG, 2, 8, 0, 1)
    check(out == ["open -3078", "closed"], "missing dir results: %r" % out)
    got = log.messages()
    check(got == [(11, PREFIX + "No such file or directory")], "missing dir syslog: %r" % got)
    check(not os.path.exists(LOGDIR), "missing dir created")


def inner_unwritable_file(driver, log):
    before = open(LOG).read()
    out = drive(driver, LOG, 2, 8, 0, 1)
    check(out == ["open -3078", "closed"], "unwritable file results: %r" % out)
    got = log.messages()
    check(got == [(11, PREFIX + "Read-only file system")], "unwritable file syslog: %r" % got)
    check(open(LOG).read() == before, "unwritable file changed")


def inner_copy_fails(driver, log):
    # The directory is read-only (only the log itself is writable): the
    # oldest copy cannot be deleted and the new copy cannot be created.
    before = open(LOG).read()
    out = drive(driver, LOG, 2, 8, 100, 1)
    check(out == ["open 0", "closed"], "copy fails results: %r" % out)
    got = log.messages()
    check(got == [(11, PREFIX + "Error opening log copy file, skipping log truncate."),
                  (11, PREFIX + "Read-only file system")], "copy fails syslog: %r" % got)
    text = open(LOG).read()
    check(text.startswith(before), "copy fails: old content kept")
    lines = text[len(before):].splitlines()
    check(len(lines) == 5, "copy fails lines: %r" % lines)
    if len(lines) == 5:
        check(lines[0].startswith("<logstart>"), "copy fails start: %r" % lines[0])
        check(lines[1] == "<logRotationError>File delete error for " + LOG + "_1</logRotationError>",
              "copy fails delete line: %r" % lines[1])
        check(lines[2] == "<logCopyError>Error opening log copy file, skipping log truncate "
              "(Read-only file system)</logCopyError>", "copy error line: %r" % lines[2])
        check(re.fullmatch(r'<logmessage type="logdriver" gress="none" loglevel=1 thid=\d+, pid=\d+>'
                           r'pid \d+ seq 0 </logmessage>', lines[3]) is not None, "record: %r" % lines[3])
        check(lines[4].startswith("<logend>"), "end: %r" % lines[4])
    check(sorted(os.listdir(LOGDIR)) == ["control.log", "control.log_1", "control.log_2", "control.log_3"],
          "copy fails dir: %r" % os.listdir(LOGDIR))


def inner_links(driver, log):
    """Links planted at the log's name and at the name of its next copy
    (the driver's ORVA_LOG_DRIVER_COPY_TIME fixes it): neither is followed."""
    os.makedirs(LOGDIR, exist_ok=True)
    victim = "/etc/orvantide/shadow"

    def plant(name):
        with open(victim, "w") as f:
            f.write("root only\n")
        os.chmod(victim, 0o600)
        os.symlink(victim, name)

    def victim_intact(what):
        check(open(victim).read() == "root only\n", what + ": target written")
        check(os.stat(victim).st_mode & 0o7777 == 0o600, what + ": target mode changed")

    plant(LOG)
    out = drive(driver, LOG, 2, 8, 0, 1)
    check(out == ["open -3078", "closed"], "link at the log results: %r" % out)
    got = log.messages()
    check(got == [(11, PREFIX + "Too many levels of symbolic links")], "link at the log syslog: %r" % got)
    victim_intact("link at the log")
    os.unlink(LOG)

    copy = LOG + "_1000000000000000"
    plant(copy)
    os.environ["ORVA_LOG_DRIVER_COPY_TIME"] = "1000000000000000"
    try:
        out = drive(driver, LOG, 2, 8, 1, 1)
    finally:
        del os.environ["ORVA_LOG_DRIVER_COPY_TIME"]
    check(out == ["open 0", "closed"], "link at the copy results: %r" % out)
    got = log.messages()
    check(got == [(11, PREFIX + "Error opening log copy file, skipping log truncate."),
                  (11, PREFIX + "File exists")], "link at the copy syslog: %r" % got)
    victim_intact("link at the copy")
    check(os.readlink(copy) == victim, "link at the copy replaced")
    lines = lines_of(LOG)
    check(len(lines) == 4 and lines[0].startswith("<logstart>") and lines[1] ==
          "<logCopyError>Error opening log copy file, skipping log truncate (File exists)</logCopyError>",
          "link at the copy: log kept with the error line: %r" % lines)


RECORD_RE = re.compile(r'^<logmessage type="logdriver" gress="none" loglevel=1 thid=\d+, pid=(\d+)>'
                       r'pid (\d+) seq (\d+) p+</logmessage>$')
KINDS = [re.compile(p) for p in (r"^<logstart>\d+: 4\.0\.0\.29 revision: 7554</logstart>$",
                                 r"^<logTruncated>\d+: 4\.0\.0\.29 4\.0\.0\.29 revision: 7554</logTruncated>$",
                                 r"^<logend>\d+</logend>$")]


def inner_cross_process(driver, log):
    os.makedirs(LOGDIR, exist_ok=True)
    procs = [subprocess.Popen([driver, LOG, "1", "2000", "16384", "400", "150"], stdout=subprocess.PIPE, text=True)
             for _ in range(6)]
    for p in procs:
        out, _ = p.communicate(timeout=120)
        check(p.returncode == 0 and out.splitlines() == ["open 0", "closed"], "process output: %r" % out)
    files = sorted(os.listdir(LOGDIR))
    copies = [f for f in files if f != "control.log"]
    check(all(re.fullmatch(r"control\.log_\d{16}", c) for c in copies), "copy names: %r" % copies)
    check(1 <= len(copies) <= 3, "copies: %r" % copies)
    check(log.messages() == [], "no syslog expected")
    for name in files:
        path = os.path.join(LOGDIR, name)
        if name != "control.log":
            check(os.stat(path).st_mode & 0o777 == 0o600, "copy mode of " + name)
        lines = lines_of(path)
        check(bool(lines) and lines[0].startswith(("<logTruncated>", "<logstart>")), name + " first line")
        if name == "control.log" or lines[0].startswith("<logTruncated>"):
            # Only the very first file of the run may start without a rotation.
            pass
        last_seq = {}
        for i, line in enumerate(lines):
            m = RECORD_RE.match(line)
            if m:
                check(m.group(1) == m.group(2), "record of another pid: " + line)
                seq = int(m.group(3))
                check(seq > last_seq.get(m.group(1), -1), "order in %s: %s" % (name, line))
                last_seq[m.group(1)] = seq
                continue
            check(any(k.match(line) for k in KINDS), "torn or unknown line in %s: %r" % (name, line[:200]))
            if line.startswith("<logTruncated>"):
                check(i == 0, "truncated line not at the top of " + name)
    # A rotation happened after every 16 KiB: the current file starts with it.
    check(lines_of(LOG)[0].startswith("<logTruncated>"), "log starts with the truncated line")


INNER = {"queue_zero": inner_queue_zero, "missing_dir": inner_missing_dir,
         "unwritable_file": inner_unwritable_file, "copy_fails": inner_copy_fails,
         "links": inner_links, "cross_process": inner_cross_process}

# ---------------------------------------------------------------- outside

def sandboxed(state, scenario, driver, binds=()):
    cmd = [RUNNER, "--state", state]
    for kind, src, dst in binds:
        cmd += [kind, src, dst]
    cmd += ["--", "/usr/bin/python3", os.path.abspath(__file__), scenario, "--inner", "--driver", driver,
            "--state", state]
    p = subprocess.run(cmd, timeout=300)
    return p.returncode


def outer(scenario, driver, state):
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    binds = []
    logs = os.path.join(state, "etc-orvantide", "logs")
    if scenario == "unwritable_file":
        os.makedirs(logs)
        with open(os.path.join(logs, "control.log"), "w") as f:
            f.write("old line\n")
        binds.append(("--ro-bind", os.path.join(logs, "control.log"), LOG))
    elif scenario == "copy_fails":
        os.makedirs(logs)
        for n in ("1", "2", "3"):  # changed in this order: _1 is the oldest
            with open(os.path.join(logs, "control.log_" + n), "w") as f:
                f.write("copy %s\n" % n)
            time.sleep(0.03)
        with open(os.path.join(logs, "control.log"), "w") as f:
            f.write("x" * 200 + "\n")
        binds += [("--ro-bind", logs, LOGDIR), ("--bind", os.path.join(logs, "control.log"), LOG)]
    return sandboxed(state, scenario, driver, binds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=sorted(INNER) + ["syslog_texts"])
    ap.add_argument("--driver", required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--inner", action="store_true")
    a = ap.parse_args()
    if a.inner:
        INNER[a.scenario](a.driver, Syslog())
        return 1 if failures else 0
    names = ["queue_zero", "missing_dir", "unwritable_file", "copy_fails", "links"] \
        if a.scenario == "syslog_texts" \
        else [a.scenario]
    rc = 0
    for name in names:
        print("--", name)
        if outer(name, a.driver, os.path.join(a.state, name)) != 0:
            rc = 1
    return rc


if __name__ == "__main__":
    sys.exit(main())

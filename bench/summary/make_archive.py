#!/usr/bin/python3
"""Writes a large support archive in sitediag's formats: SOCKETS rows in the
network report, PROCS processes, LOG_MB megabytes of daemon logs spread over
the copied logs, the journal and the system log.

usage: make_archive.py OUT.tgz SOCKETS PROCS LOG_MB
"""
import io
import json
import random
import sys
import tarfile
import time

out, sockets, procs, log_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(13)
HEAD = time.strftime("%a %b %d %H:%M:%S %Y\n\n", time.localtime(1765900000))
HOST = "Linux orvahost 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 x86_64\n\n"
SEP = "\n---------------------\n\n"
STATES = ["ESTABLISHED\t", "TIME_WAIT\t", "LISTEN\t\t", "CLOSE_WAIT\t", "CLOSE\t\t"]


def network():
    rows = []
    for i in range(sockets):
        a = "10.%d.%d.%d:%d" % (rnd.randrange(256), rnd.randrange(256), rnd.randrange(1, 255), rnd.randrange(1, 65535))
        b = "192.168.%d.%d:%d" % (rnd.randrange(256), rnd.randrange(1, 255), rnd.randrange(1, 65535))
        owner = "%d/worker%d" % (1000 + i % 5000, i % 17) if i % 3 else "-"
        rows.append("tcp\t%s\t%s\t%s%s\n" % (a, b, rnd.choice(STATES), owner))
    rows.append("tcp\t0.0.0.0:16699\t\t0.0.0.0:*\t\tLISTEN\t\t812/RelayHarbourd\n")
    probes = "".join("connection to port %3d of %16s success\n" % (p, h) for p in (80, 443)
                     for h in ("127.0.0.1", "localhost"))
    return (HEAD + HOST + "Devices\n=====================\n" + SEP + "connection tests:\n\n" + probes + SEP +
            "netstat:\n\nActive Internet connections (only servers)\n"
            "Proto\tLocal Address\t\tForeign Address\t\tState\t\tPID/Program name\n" + "".join(rows) + SEP)


def proclist():
    lines = ["UID: orva\tPID: %d\tCMD: /usr/sbin/RelayHarbourd --worker %d\n" % (1000 + i, i) for i in range(procs)]
    return HEAD + "".join(lines)


def log_lines(target_bytes, kind):
    words = ["request", "reply", "user", "admin", "kra", "export", "upload", "queue", "worker", "session"]
    parts, n, i = [], 0, 0
    while n < target_bytes:
        i += 1
        level = 33 if i % 97 == 0 else rnd.choice((4, 8, 16, 32))
        if kind == "record":
            line = '<logmessage type="RelayHarbourd" gress="none" loglevel=%d thid=%d, pid=812>%s %s %d</logmessage>\n' % (
                level, 140000000 + rnd.randrange(99999), rnd.choice(words), rnd.choice(words), rnd.randrange(10**9))
        else:
            line = "Dec 16 10:%02d:%02d orvahost RelayHarbourd[812]: %s %s %s %d\n" % (
                i // 60 % 60, i % 60, "error" if i % 97 == 0 else "info", rnd.choice(words), rnd.choice(words),
                rnd.randrange(10**9))
        parts.append(line)
        n += len(line)
    return "".join(parts)


def add(t, name, text):
    data = text.encode()
    ti = tarfile.TarInfo("OrvantideDiagnostic/" + name)
    ti.size = len(data)
    ti.mtime = 1765900000
    t.addfile(ti, io.BytesIO(data))


share = log_mb * 1000000 // 4
with tarfile.open(out, "w:gz", compresslevel=6) as t:
    add(t, "daemon.txt", HEAD + HOST + "File Info\n=====================\n/etc/orvantide:\n")
    add(t, "diskspace.txt", HEAD + "Free space available for selected directories:\n\n/var:\t1000000 bytes\n\n")
    add(t, "manifest.json", json.dumps({"manifest_version": 1, "program": "sitediag", "steps": [], "filesystems": [
        {"path": "/var", "total_bytes": 10000000, "free_bytes": 1000000, "available_bytes": 1000000}]}))
    add(t, "pidlist.txt", HEAD + "/var/run/*pid:\n-rw-r--r--  root root           4  Tue Dec 16 2025  RelayHarbourd.pid\n")
    add(t, "proclist.txt", proclist())
    add(t, "network.txt", network())
    add(t, "systemctl.log", HEAD + "# systemctl -l status orvadaemon\n   Active: active (running)\n Main PID: 812\n")
    add(t, "RelayHarbourd.log", log_lines(share, "record"))
    add(t, "control.log", log_lines(share, "record"))
    add(t, "journalctl.log", HEAD + "# journalctl -x -u orvadaemon\n" + log_lines(share, "syslog"))
    add(t, "syslog.txt", HEAD + log_lines(share, "syslog"))

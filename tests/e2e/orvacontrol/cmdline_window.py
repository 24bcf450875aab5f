#!/usr/bin/python3
"""How long a password given on orvaControl's command line stays readable in
/proc/PID/cmdline: from just before the start (fork and exec included) to
the first sample that no longer shows it. The configuration file's lock is
held meanwhile, so each run waits in start-up, after main has wiped its
arguments, and is then killed. Needs /etc/orvantide of its own (a sandbox).

usage: cmdline_window.py BINARY [RUNS]   (prints one line of figures)
"""

import fcntl
import os
import statistics
import subprocess
import sys
import time

CONF = "/etc/orvantide/RelayHarbourd.conf"
SECRET = "window-Pw-3141"
PAUSE = float(os.environ.get("PAUSE", "0.0002"))


def windows_ms(binary, runs, args=None):
    """One window in ms per run; None for a run that still showed the
    password after 5 s, or ended first."""
    args = args or ["--ControlUsername", "admin", "--ControlPassword", SECRET, "--ReadConfig"]
    secret = SECRET.encode()
    mark = args[-1].encode() + b"\0"  # the last argument, never wiped
    if not os.path.exists(CONF):
        with open(CONF, "w") as f:
            f.write("<orvaConfig/>\n")
    out = []
    with open(CONF, "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        for _ in range(runs):
            t0 = time.perf_counter()
            p = subprocess.Popen([binary, *args], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            path = "/proc/%d/cmdline" % p.pid
            got = None
            # Until the new program's arguments are in place the file shows
            # the parent's, or nothing (in the middle of exec).
            while time.perf_counter() - t0 < 5 and p.poll() is None:
                with open(path, "rb") as f:
                    shown = f.read()
                if mark in shown and secret not in shown:
                    got = (time.perf_counter() - t0) * 1e3
                    break
                # Each read takes the child's memory-map lock, which its
                # loader needs for every mapping: a pause between samples
                # keeps the sampling from slowing what it measures.
                time.sleep(PAUSE)
            p.kill()
            p.wait()
            out.append(got)
            time.sleep(0.02)
    return out


def summary(ms):
    seen = sorted(m for m in ms if m is not None)
    if not seen:
        return "no run wiped its password within 5 s (%d runs)" % len(ms)
    return "median %.1f, min %.1f, max %.1f (%d runs%s)" % (
        statistics.median(seen), seen[0], seen[-1], len(ms),
        "" if len(seen) == len(ms) else ", %d never wiped" % (len(ms) - len(seen)))


if __name__ == "__main__":
    ms = windows_ms(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 40)
    print("cmdline window ms: " + summary(ms))

#!/usr/bin/python3
"""Runs inside the sandbox (tests/sandbox/run-sandboxed): sets up a host in a
known state, runs the real sitediag and keeps its archive in OUT, with the
facts the host-side test expects the summary to state.

usage: inside.py BUILD OUT SCENARIO
"""
import json
import os
import shutil
import subprocess
import sys
import time

BUILD, OUT, SCENARIO = sys.argv[1:4]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
STANDIN = os.path.join(TOP, "standin-daemon", "orvadaemon-standin")
SITEDIAG = os.path.join(BUILD, "lan/tools/diagnostics/sitediag")
ADMIN_PW = "Adm1n pw"
PROXY_PW = "Pr0xy-s3cret"
facts = {}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def keep_archive(name):
    os.makedirs(OUT, exist_ok=True)
    shutil.copyfile("/tmp/OrvantideDiag.tgz", os.path.join(OUT, name))


def sitediag(args, stdin=b""):
    p = subprocess.run([SITEDIAG, *args], input=stdin, capture_output=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr


def daemon_host():
    """The daemon's files: client, users, configuration with a proxy, logs with errors."""
    os.makedirs("/etc/orvantide/bin", exist_ok=True)
    shutil.copy2(os.path.join(BUILD, "control/orvaControl"), "/etc/orvantide/bin/orvaControl")
    subprocess.run([STANDIN, "adduser", "admin"], input=ADMIN_PW + "\n", text=True, check=True)
    write("/etc/orvantide/RelayHarbourd.conf",
          "<orvaConfig><daemonPort>16699</daemonPort><proxyIP>10.0.0.8</proxyIP><proxyPort>3128</proxyPort>"
          "<proxyPass>%s</proxyPass><proxyUser>relay</proxyUser></orvaConfig>\n" % PROXY_PW)
    write("/etc/orvantide/logs/RelayHarbourd.log",
          "started\nERROR db connection failed <b>kra</b>\nworking\nERROR db connection failed again\n")
    write("/var/log/messages",
          "Dec 14 09:00:00 orvahost kernel: nothing\n"
          "Dec 14 10:00:00 orvahost RelayHarbourd[77]: fatal: cannot bind \x1b[31mport\x1b[0m\n"
          "Dec 14 10:00:01 orvahost RelayHarbourd[77]: started\n")
    os.makedirs("/tmp/standin", exist_ok=True)


def full_home():
    """A 1 MiB file system at /home, 95 % full."""
    os.makedirs("/home", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/home"], check=True)
    with open("/home/fill", "wb") as f:
        f.write(b"\0" * (1048576 * 95 // 100))
    st = os.statvfs("/home")
    used, usable = st.f_blocks - st.f_bfree, st.f_blocks - st.f_bfree + st.f_bavail
    facts["home_used_percent"] = (used * 100 + usable - 1) // usable  # as df's Use%, rounded up


def scenario_running():
    daemon_host()
    full_home()
    subprocess.run(["systemctl", "start", "orvadaemon"], check=True)
    pid = int(open("/tmp/standin/pid").read())
    write("/var/run/RelayHarbourd.pid", "%d\n" % pid)
    facts["daemon_pid"] = pid
    facts["daemon_comm"] = comm(pid)
    sitediag([ADMIN_PW])
    keep_archive("running.tgz")
    subprocess.run(["systemctl", "stop", "orvadaemon"])


SQUATTER = r"""
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 16699)); s.listen()
print("ready", flush=True)
time.sleep(3600)
"""


def scenario_stopped():
    """The daemon stopped; first another program holds the control port, then nothing does."""
    daemon_host()
    os.makedirs("/tmp/bin", exist_ok=True)
    os.symlink("/usr/bin/python3", "/tmp/bin/squatter")
    p = subprocess.Popen(["/tmp/bin/squatter", "-c", SQUATTER], stdout=subprocess.PIPE)
    assert p.stdout.readline().strip() == b"ready"
    facts["squatter_pid"] = p.pid
    sitediag([], b"y\n")
    keep_archive("squatter.tgz")
    p.kill()
    p.wait()
    sitediag([], b"y\n")
    keep_archive("none.tgz")


globals()["scenario_" + SCENARIO]()
with open(os.path.join(OUT, SCENARIO + ".json"), "w") as f:
    json.dump(facts, f)

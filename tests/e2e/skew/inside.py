#!/usr/bin/python3
"""Runs inside the sandbox (tests/sandbox/run-sandboxed): one stand-in
daemon, its clock shifted by the script line "skew N", in front of
check_orvadaemon, orva_info and sitediag with sitediag-summary. Writes what
each tool said to OUT/measured.json; test_skew.py judges it.

usage: inside.py BUILD OUT CHEAP_SKEWS SITEDIAG_SKEWS   (comma-separated)
"""
import json
import os
import shutil
import subprocess
import sys
import time

BUILD, OUT = sys.argv[1:3]
CHEAP = [float(s) for s in sys.argv[3].split(",")]
COLLECTED = [float(s) for s in sys.argv[4].split(",")]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
STANDIN = os.path.join(TOP, "standin-daemon", "orvadaemon-standin")
CHECK = os.path.join(BUILD, "monitoring/check_orvadaemon")
SITEDIAG = os.path.join(BUILD, "lan/tools/diagnostics/sitediag")
SUMMARY = os.path.join(BUILD, "lan/tools/diagnostics/summary/sitediag-summary")
ORVA_INFO = "ansible_collections.orvantide.tools.plugins.modules.orva_info"
SCRIPT = "/tmp/standin/script"
PW = "Sk3w pw"


def private_file(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def run(argv, **kw):
    """{rc, out, err, seconds}: the run's wall time bounds any window it states."""
    start = time.monotonic()
    p = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kw)
    return {"rc": p.returncode, "out": p.stdout, "err": p.stderr, "seconds": time.monotonic() - start}


def daemon_host():
    os.makedirs("/etc/orvantide/bin", exist_ok=True)
    os.makedirs("/tmp/standin", exist_ok=True)
    shutil.copy2(os.path.join(BUILD, "control/orvaControl"), "/etc/orvantide/bin/orvaControl")
    if os.path.exists("/etc/orvantide/orvawd"):
        os.unlink("/etc/orvantide/orvawd")
    subprocess.run([STANDIN, "adduser", "admin"], input=PW + "\n", text=True, check=True)
    with open("/etc/orvantide/RelayHarbourd.conf", "w") as f:
        f.write("<orvaConfig><daemonPort>16699</daemonPort></orvaConfig>\n")
    private_file("/tmp/pw", PW + "\n")
    # orva_info's arguments, as Ansible hands them to a module run directly.
    private_file("/tmp/orva_info.json", json.dumps({"ANSIBLE_MODULE_ARGS": {"control_password": PW}}))
    subprocess.run(["systemctl", "start", "orvadaemon"], check=True)


def set_skew(skew):
    # The stand-in reads its script for every connection, sitediag's restart included.
    with open(SCRIPT, "w") as f:
        f.write("skew %r\n" % skew)


def check():
    return run([CHECK, "--password-file", "/tmp/pw", "-w", "1000", "-c", "2000"])


def orva_info():
    return run(["/usr/bin/python3", "-m", ORVA_INFO, "/tmp/orva_info.json"],
               env=dict(os.environ, PYTHONPATH=TOP, PYTHONDONTWRITEBYTECODE="1"))


def collect():
    got = run([SITEDIAG, "--password-file", "/tmp/pw"])
    del got["out"]
    if got["rc"] == 0:
        got["json"] = run([SUMMARY, "--json", "/tmp/OrvantideDiag.tgz"])["out"]
        got["text"] = run([SUMMARY, "/tmp/OrvantideDiag.tgz"])["out"]
    return got


daemon_host()
measured = {"cheap": [], "collected": []}
for skew in CHEAP:
    set_skew(skew)
    measured["cheap"].append({"skew": skew, "check": check(), "orva_info": orva_info()})
for skew in COLLECTED:
    set_skew(skew)
    measured["collected"].append({"skew": skew, "sitediag": collect(), "check": check(), "orva_info": orva_info()})
subprocess.run(["systemctl", "stop", "orvadaemon"])
os.makedirs(OUT, exist_ok=True)
with open(os.path.join(OUT, "measured.json"), "w") as f:
    json.dump(measured, f, indent=1)

"""Shared pieces of the orvaControl end-to-end tests. Runs only inside the
bubblewrap sandbox (tests/sandbox/run-sandboxed), where /etc/orvantide, /tmp
and /dev/log belong to the test."""

import os
import shutil
import socket
import subprocess
import sys
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("ORVA_BUILD_DIR", "")
BIN = "/etc/orvantide/bin/orvaControl"
LOG = "/etc/orvantide/logs/control.log"
CONF = "/etc/orvantide/RelayHarbourd.conf"
PASSWD = "/etc/orvantide/orvawd"
HANDOVER = "/tmp/file4DaemonCron"
STANDIN = os.path.join(TOP, "standin-daemon", "orvadaemon-standin")
WORK = "/etc/orvantide/e2e"

ADMIN_PW = "Adm1n pa$$ 'q\""
OPERATOR_PW = "op-secret-77"

LOGIN = ["--ControlUsername", "admin", "--ControlPassword", ADMIN_PW]
OPERATOR = ["--ControlUsername", "operator", "--ControlPassword", OPERATOR_PW]


def require_sandbox():
    if socket.gethostname() != "orvahost" or not BUILD:
        sys.exit("run this through tests/e2e/orvacontrol/run-in-sandbox")


def install():
    """The built binary at its installed path, a log directory, two users."""
    require_sandbox()
    os.makedirs(os.path.dirname(BIN), exist_ok=True)
    os.makedirs(os.path.dirname(LOG), exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    shutil.copy2(os.path.join(BUILD, "control", "orvaControl"), BIN)
    reset_users()


def reset_users():
    if os.path.exists(PASSWD):
        os.unlink(PASSWD)
    for name, pw in (("admin", ADMIN_PW), ("operator", OPERATOR_PW)):
        subprocess.run([STANDIN, "adduser", "--passwd", PASSWD, name], input=pw + "\n",
                       text=True, check=True)


def run(*args, env=None, timeout=90):
    """Runs orvaControl; returns (status, stdout, stderr)."""
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([BIN, *args], capture_output=True, text=True, env=e, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def read(path, default=""):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return default


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class StandIn:
    """The stand-in daemon on 127.0.0.1:16699, HTTPS, misbehaving on demand."""

    def __init__(self):
        self.script = os.path.join(WORK, "standin-script")
        self.proc = None

    def start(self):
        self.set_script("")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", STANDIN, "serve", "--passwd", PASSWD, "--script", self.script,
             "--quiet"], stdout=subprocess.DEVNULL, stderr=open(os.path.join(WORK, "standin.log"), "a"))
        deadline = time.time() + 60
        while time.time() < deadline:
            if os.path.exists("/etc/orvantide/ssl/daemon-ca.pem"):
                try:
                    socket.create_connection(("127.0.0.1", 16699), timeout=1).close()
                    return
                except OSError:
                    pass
            if self.proc.poll() is not None:
                raise RuntimeError("stand-in daemon ended at start")
            time.sleep(0.05)
        raise RuntimeError("stand-in daemon did not start")

    def set_script(self, line):
        with open(self.script, "w") as f:
            f.write(line + "\n")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None


class Syslog:
    """Receives what the programs send to syslog through /dev/log."""

    def __init__(self):
        remove("/dev/log")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            data = self.sock.recv(65536)
            with self.lock:
                self.lines.append(data.decode(errors="replace"))

    def take(self, settle=0.2):
        """Messages received so far as (priority, text), then forgets them."""
        time.sleep(settle)
        with self.lock:
            lines, self.lines = self.lines, []
        out = []
        for line in lines:
            pri, _, rest = line[1:].partition(">")
            # "<pri>Mmm dd hh:mm:ss ident[pid]: text"
            text = rest[16:].split(": ", 1)[-1] if len(rest) > 16 else rest
            out.append((int(pri), text))
        return out


def usage_text():
    """The usage text, taken from --help."""
    status, out, err = run("--help")
    assert status == 1 and out == "", (status, out)
    return err

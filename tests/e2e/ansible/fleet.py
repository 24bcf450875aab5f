"""A fleet of sandboxed hosts for Ansible: each host is a bubblewrap sandbox
(tests/sandbox/run-sandboxed) with its own /etc/orvantide, /tmp, network and
stand-in daemon, kept alive while the play runs. Ansible reaches each one
with the nsenter connection of Debian's ansible package (community.docker),
entering the namespaces of a process inside it."""
import atexit
import os
import shutil
import subprocess
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
RUNNER = os.path.join(TOP, "tests/sandbox/run-sandboxed")
INIT = os.path.join(TOP, "tests/e2e/ansible/host-init.sh")
COLLECTION = os.path.join(TOP, "ansible_collections/orvantide/tools")
JOURNALCTL = "#!/bin/sh\necho '-- Logs begin (stand-in) --'\n"


class Fleet:
    def __init__(self, build, work, hosts, admin_pw, proxy_pw):
        """hosts: {name: "running" | "stopped"}, or "running no-sitediag"
        for a host without the collector."""
        self.build, self.work, self.hosts = build, work, hosts
        self.procs, self.pids = {}, {}
        self.env = dict(os.environ, ORVA_BUILD_DIR=build, ORVA_TEST_ADMIN_PW=admin_pw,
                        ORVA_TEST_PROXY_PW=proxy_pw)

    def state(self, host):
        return os.path.join(self.work, "hosts", host)

    def start(self):
        # The sandboxes outlive this process unless stopped: stop them on
        # any way out, a failed start included.
        atexit.register(self.stop)
        tools = os.path.join(self.work, "tools")
        os.makedirs(tools, exist_ok=True)
        with open(os.path.join(TOP, "tests/e2e/demo/bin/systemctl")) as f:
            # A host's /tmp/standin/script makes its daemon misbehave (skew N).
            systemctl = f.read().replace("@STANDIN@ serve", os.path.join(TOP, "standin-daemon/orvadaemon-standin")
                                         + " serve --script /tmp/standin/script")
        for name, text in (("systemctl", systemctl), ("journalctl", JOURNALCTL)):
            with open(os.path.join(tools, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(tools, name), 0o755)
        for host, mode in self.hosts.items():
            state = self.state(host)
            shutil.rmtree(state, ignore_errors=True)
            os.makedirs(state)
            with open(os.path.join(self.work, host + ".err"), "w") as err:
                self.procs[host] = subprocess.Popen(
                    [RUNNER, "--state", state,
                     "--usr-bin", os.path.join(tools, "systemctl"), "systemctl",
                     "--usr-bin", os.path.join(tools, "journalctl"), "journalctl",
                     "--", INIT, self.build, *mode.split()],
                    env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        for host, proc in self.procs.items():
            ready = os.path.join(self.state(host), "tmp", "ready")
            for _ in range(600):
                if os.path.exists(ready) or proc.poll() is not None:
                    break
                time.sleep(0.1)
            if not os.path.exists(ready):
                raise RuntimeError("host %s did not start: %s" % (host, open(os.path.join(self.work, host + ".err")).read()))
            # bwrap's first child is the sandbox's pid 1: its namespaces are the host's.
            with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                self.pids[host] = int(f.read().split()[0])

    def daemon_pid(self, host):
        """The stand-in daemon's pid in its sandbox, or None when it is down."""
        try:
            with open(os.path.join(self.state(host), "tmp", "standin", "pid")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def stop(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs.values():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def inventory(self, path, secrets, vault_password_file):
        """An inventory directory: the hosts with their nsenter targets, and
        the passwords in a vault-encrypted group_vars file."""
        os.makedirs(os.path.join(path, "group_vars", "all"), exist_ok=True)
        lines = ["---", "daemons:", "  hosts:"]
        for host in self.hosts:
            lines.append("    %s:" % host)
            lines.append("      ansible_nsenter_pid: %d" % self.pids[host])
        lines += ["  vars:",
                  "    ansible_connection: community.docker.nsenter",
                  "    ansible_python_interpreter: /usr/bin/python3",
                  "    ansible_remote_tmp: /tmp/.ansible-remote"]
        with open(os.path.join(path, "hosts.yml"), "w") as f:
            f.write("\n".join(lines) + "\n")
        vault = os.path.join(path, "group_vars", "all", "vault.yml")
        with open(vault, "w") as f:
            f.write("---\n" + "".join('%s: "%s"\n' % kv for kv in secrets.items()))
        subprocess.run(["ansible-vault", "encrypt", "--vault-password-file", vault_password_file, vault],
                       check=True, capture_output=True, env=ansible_env(self.work))


def ansible_env(work, **extra):
    """Ansible's settings for a run: its own temporary and home directories
    under work, the collection as built and installed there."""
    env = dict(os.environ, ANSIBLE_HOME=os.path.join(work, "ansible-home"),
               ANSIBLE_LOCAL_TEMP=os.path.join(work, "ansible-local"),
               ANSIBLE_COLLECTIONS_PATH=os.path.join(work, "collections") + ":/usr/lib/python3/dist-packages",
               ANSIBLE_NOCOLOR="1", ANSIBLE_FORCE_COLOR="0", ANSIBLE_RETRY_FILES_ENABLED="0",
               ANSIBLE_DEPRECATION_WARNINGS="0", ANSIBLE_LOCALHOST_WARNING="0", LC_ALL="C.UTF-8")
    env.update(extra)
    return env


def install_collection(work):
    """ansible-galaxy collection build, then install into work/collections."""
    out = os.path.join(work, "dist")
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(os.path.join(work, "collections"), ignore_errors=True)
    os.makedirs(out)
    env = ansible_env(work)
    subprocess.run(["ansible-galaxy", "collection", "build", "--output-path", out, COLLECTION],
                   check=True, capture_output=True, env=env)
    tarball = os.path.join(out, os.listdir(out)[0])
    subprocess.run(["ansible-galaxy", "collection", "install", "--offline", "-p",
                    os.path.join(work, "collections"), tarball], check=True, capture_output=True, env=env)
    return tarball


class CmdlineSampler:
    """Reads every /proc/*/cmdline, over and over, while a play runs. Notes
    each secret seen in any command line of the machine, and of the fleet's
    hosts (their pid namespaces, children of ours) each distinct command line
    with the secrets replaced by their names and the most hosts seen running
    sitediag at once (its forked children share its command line)."""

    def __init__(self, fleet, secrets):
        self.hosts = {}
        for host, pid in fleet.pids.items():
            self.hosts[os.readlink("/proc/%d/ns/pid" % pid)] = host
        self.secrets = dict((s.encode(), name) for name, s in secrets.items())
        self.seen, self.leaks, self.most_sitediag = set(), [], 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        me = str(os.getpid())
        while not self._stop.is_set():
            collectors = set()
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or pid == me:
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        line = f.read()
                    host = self.hosts.get(os.readlink("/proc/%s/ns/pid" % pid))
                except OSError:
                    continue
                for secret, name in self.secrets.items():
                    if secret in line:
                        self.leaks.append((name, line.split(b"\0")[0].decode("latin-1")))
                        line = line.replace(secret, b"<" + name.encode() + b">")
                if not line or host is None:
                    continue
                argv = line.rstrip(b"\0").split(b"\0")
                if os.path.basename(argv[0]) == b"sitediag":
                    collectors.add(host)
                self.seen.add(" ".join(a.decode("latin-1") for a in argv))
            self.most_sitediag = max(self.most_sitediag, len(collectors))
            self.samples += 1

    def runs_of(self, program, word=None):
        """The command lines seen of program (that hold word)."""
        return [c for c in self.seen
                if os.path.basename(c.split(" ")[0]) == program and (word is None or word in c.split(" "))]

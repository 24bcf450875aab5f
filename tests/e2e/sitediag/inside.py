#!/usr/bin/python3
"""Runs inside the sandbox (tests/sandbox/run-sandboxed): sets up what only the
sandbox may change (network, sockets, processes, /tmp), runs the real sitediag
and the reference tools, and leaves everything for the host-side test in OUT.

usage: inside.py SITEDIAG OUT SCENARIO [ARGS...]
"""
import json
import os
import socket
import subprocess
import sys
import tarfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import terminal  # noqa: E402

SITEDIAG, OUT, SCENARIO = sys.argv[1], sys.argv[2], sys.argv[3]
ARGS = sys.argv[4:]
results = {}


def run(argv, stdin=b"", env=None):
    p = subprocess.run(argv, input=stdin, capture_output=True, env=env)
    return {"rc": p.returncode, "out": p.stdout.decode("latin-1"), "err": p.stderr.decode("latin-1")}


def others():
    """Every process of the sandbox's pid namespace but its init and this one,
    once the killed ones have been reaped."""
    for _ in range(50):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) in (1, os.getpid()):
                continue
            try:
                found.append(open("/proc/%s/cmdline" % pid, "rb").read().decode("latin-1"))
            except OSError:
                pass
        if not found:
            break
        time.sleep(0.1)
    return found


def sitediag(args=(), stdin=b"", env=None, list_others=False):
    start = time.monotonic()
    r = run([SITEDIAG, *args], stdin, env)
    r["elapsed"] = time.monotonic() - start
    if list_others:
        r["others"] = others()
    return r


def extract_archive():
    """Lists the archive and unpacks it into OUT/extract (as tar would)."""
    path = "/tmp/OrvantideDiag.tgz"
    st = os.lstat(path)
    results["archive_is_regular"] = os.path.isfile(path) and not os.path.islink(path)
    results["archive_mode"] = st.st_mode & 0o7777
    with tarfile.open(path, "r:gz") as t:
        results["archive_names"] = t.getnames()
        results["archive_modes"] = {m.name: m.mode for m in t.getmembers()}
        t.extractall(os.path.join(OUT, "extract"))
    results["collection_dir_left"] = os.path.lexists("/tmp/OrvantideDiagnostic")


def proc_net_dev():
    counters = {}
    with open("/proc/net/dev") as f:
        for line in f.readlines()[2:]:
            name, rest = line.split(":", 1)
            v = [int(x) for x in rest.split()]
            counters[name.strip()] = {"rx_bytes": v[0], "rx_packets": v[1], "tx_bytes": v[8], "tx_packets": v[9]}
    return counters


def sh(cmd):
    subprocess.run(["sh", "-c", cmd], check=True)


def holder(name, script):
    """Starts python3 under an executable name, so comm and argv[0] both carry it."""
    os.makedirs("/tmp/bin", exist_ok=True)
    exe = "/tmp/bin/" + name
    if not os.path.lexists(exe):
        os.symlink("/usr/bin/python3", exe)
    p = subprocess.Popen([exe, "-c", script], stdout=subprocess.PIPE)
    assert p.stdout.readline().strip() == b"ready"
    return p


SERVER = r"""
import socket, sys, time
l4 = socket.socket(); l4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); l4.bind(("127.0.0.1", 631)); l4.listen()
l6 = socket.socket(socket.AF_INET6); l6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1); l6.bind(("::", 22)); l6.listen()
u4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u4.bind(("127.0.0.1", 5353))
u6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); u6.bind(("::1", 5353))
print("ready", flush=True)
peer, _ = l4.accept()
time.sleep(3600)
"""
CLIENT = r"""
import socket, time
c = socket.create_connection(("127.0.0.1", 631))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.connect(("127.0.0.1", 5353))
print("ready", flush=True)
time.sleep(3600)
"""
NAMED = r"""
import time
print("ready", flush=True)
time.sleep(3600)
"""


def network_setup():
    """A veth link with a long name, an address label, IPv6 and routes; where the
    kernel has no veth, the same addresses and routes on lo."""
    link = "orvatestlink0"
    if subprocess.run(["ip", "link", "add", link, "type", "veth", "peer", "name", "v1"]).returncode == 0:
        sh("ip link set v1 up && ip link set %s up" % link)
    else:
        link = "lo"
    sh("ip addr add 10.9.8.7/24 dev {0}"
       " && ip addr add 10.9.10.7/24 dev {0} label {0}:1"
       " && ip -6 addr add fd00:9::7/64 dev {0} nodad"
       " && ip addr add 10.9.9.7/24 dev lo label lo:al1"
       " && ip route add 10.50.0.0/16 via 10.9.8.1"
       " && ip route add default via 10.9.8.254".format(link))
    results["link"] = link


def scenario_full():
    """Answer "y": every step but the daemon step, compared with the standard tools."""
    network_setup()
    procs = {"cupsd": holder("cupsd", SERVER), "sshc": holder("sshc", CLIENT)}
    # Both process searches: one name per search, one for both, one run as nobody.
    for name in ("RelayHarbourd", "postgres", "RelayH-postgres"):
        procs[name] = holder(name, NAMED)
    os.symlink("/usr/bin/python3", "/tmp/bin/postgres-nobody")
    p = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/tmp/bin/postgres-nobody", "-c", NAMED], stdout=subprocess.PIPE)
    p.stdout.readline()
    procs["postgres-nobody"] = p
    results["pids"] = {name: p.pid for name, p in procs.items()}
    results["dev_before"] = proc_net_dev()
    env = dict(os.environ, TZ="Asia/Tokyo")
    results["run"] = sitediag(stdin=b"y\n", env=env)
    results["dev_after"] = proc_net_dev()
    results["netstat"] = run(["netstat", "-tunap"])
    results["route"] = run(["route", "-n"])
    results["ipaddr"] = run(["ip", "-o", "addr"])
    results["statf"] = {p: run(["stat", "-f", "-c", "%s %a", p]) for p in ("/boot", "/etc", "/home", "/usr", "/var")}
    results["statf_size"] = {p: run(["stat", "-f", "-c", "%S %b %f %a", p])
                             for p in ("/boot", "/etc", "/home", "/usr", "/var")}
    listing = []
    for root, dirs, files in os.walk("/etc/orvantide"):
        for n in dirs + files:
            listing.append(os.path.join(root, n))
    results["stat"] = run(["stat", "-L", "-c", "%A|%U|%G|%u|%g|%s|%Y|%n", *listing])
    results["uname"] = run(["uname", "-snrvm"])
    extract_archive()
    for p in procs.values():
        p.kill()


def sampled_sitediag(args, needle):
    """Runs sitediag while a thread reads the command line of every process
    that was not there before it started, sitediag's own aside (its
    positional password is its own matter), as fast as it can. Returns the
    run, the command lines that held the needle, how many reads were made and
    the command lines seen."""
    before = set(filter(str.isdigit, os.listdir("/proc")))
    start = time.monotonic()
    p = subprocess.Popen([SITEDIAG, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    skip = before | {str(p.pid)}
    found, seen, reads = [], set(), [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or pid in skip:
                    continue
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        line = f.read()
                except OSError:
                    continue
                reads[0] += 1
                seen.add(line.decode("latin-1"))
                if needle in line:
                    found.append(line.decode("latin-1"))

    t = threading.Thread(target=sample)
    t.start()
    out, err = p.communicate()
    done.set()
    t.join()
    run = {"rc": p.returncode, "out": out.decode("latin-1"), "err": err.decode("latin-1"),
           "elapsed": time.monotonic() - start}
    return run, {"found": found, "reads": reads[0], "seen": sorted(seen)}


def scenario_password():
    """One argument: the daemon step with the stand-ins, the process list
    sampled meanwhile."""
    results["run"], results["cmdlines"] = sampled_sitediag([ARGS[0]], ARGS[0].encode("latin-1"))
    results["run"]["others"] = others()
    extract_archive()


def scenario_prompt():
    """Answers that stop the run, and two arguments."""
    cases = {"n": (), "empty": (), "eof": (), "two_args_n": ("a", "b")}
    stdin = {"n": b"n\n", "empty": b"\n", "eof": b"", "two_args_n": b"n\n"}
    for name, args in cases.items():
        r = sitediag(args, stdin[name])
        r["dir_made"] = os.path.lexists("/tmp/OrvantideDiagnostic")
        r["archive_made"] = os.path.lexists("/tmp/OrvantideDiag.tgz")
        results[name] = r


def scenario_planted():
    """Links planted in /tmp beforehand by another user must redirect nothing."""
    kind = ARGS[0]
    victim = "/etc/orvantide/victim"
    if kind == "archive_link":
        os.symlink(victim, "/tmp/OrvantideDiag.tgz")
    elif kind == "report_link":
        os.mkdir("/tmp/OrvantideDiagnostic")
        os.chmod("/tmp/OrvantideDiagnostic", 0o777)
        os.symlink(victim, "/tmp/OrvantideDiagnostic/network.txt")
        os.symlink(victim, "/tmp/OrvantideDiagnostic/proclist.txt")
        with open("/tmp/OrvantideDiagnostic/stale.txt", "w") as f:
            f.write("left by an interrupted run\n")
    elif kind == "dir_link":
        os.mkdir("/tmp/elsewhere")
        os.symlink("/tmp/elsewhere", "/tmp/OrvantideDiagnostic")
    elif kind == "dir_foreign":
        os.mkdir("/tmp/OrvantideDiagnostic")
        os.chown("/tmp/OrvantideDiagnostic", 65534, 65534)
    elif kind == "dir_file":
        open("/tmp/OrvantideDiagnostic", "w").close()
    results["run"] = sitediag(stdin=b"y\n")
    if os.path.exists("/tmp/OrvantideDiag.tgz"):
        extract_archive()
    results["tmp"] = sorted(os.listdir("/tmp"))
    results["elsewhere"] = sorted(os.listdir("/tmp/elsewhere")) if os.path.isdir("/tmp/elsewhere") else None


def scenario_umask():
    """The archive and its entries are root's alone whatever the umask."""
    for mask in (0o000, 0o022):
        os.umask(mask)
        results["run"] = sitediag(stdin=b"y\n")
        extract_archive()
        results["umask_%03o" % mask] = {"mode": results["archive_mode"], "entries": results["archive_modes"]}


def scenario_pty():
    """The same run with standard error on a pseudo-terminal and on a pipe."""
    start = time.monotonic()
    results["pty_rc"], out, seen = terminal.run_with_stderr_on_terminal([SITEDIAG, ARGS[0]])
    results["pty_elapsed"] = time.monotonic() - start
    results["pty_out"] = out.decode("latin-1")
    results["pty_err"] = seen.decode("latin-1")
    results["run"] = sitediag([ARGS[0]])


def scenario_not_complete():
    """An archive that cannot be written whole leaves the reports in place."""
    if ARGS[0] == "archive_dir":
        os.mkdir("/tmp/OrvantideDiag.tgz")
    results["run"] = sitediag(stdin=b"y\n")
    d = "/tmp/OrvantideDiagnostic"
    results["left"] = sorted(os.listdir(d)) if os.path.isdir(d) else None
    results["manifest"] = open(d + "/manifest.json").read() if results["left"] else None
    results["tmp"] = sorted(os.listdir("/tmp"))


def scenario_interrupt():
    """sitediag stopped by a signal while a child hangs: the child's group goes too."""
    p = subprocess.Popen([SITEDIAG, "pw"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        if os.path.exists("/run/standin-calls.jsonl"):
            break
        time.sleep(0.1)
    time.sleep(1)  # the stand-in is past its record and hangs
    p.send_signal(int(ARGS[0]))
    results["rc"] = p.wait()
    results["others"] = others()


def scenario_readonly_tmp():
    results["run"] = sitediag(stdin=b"y\n")


def scenario_concurrent():
    """N runs started at once. Every archive that appears at the fixed name is
    kept (a hard link), so that each run can be matched with its own."""
    import threading
    n = int(ARGS[0])
    os.makedirs("/tmp/keep")
    stop = threading.Event()

    def keeper():
        seen = set()
        while not stop.is_set():
            try:
                st = os.stat("/tmp/OrvantideDiag.tgz")
                if st.st_ino not in seen:
                    os.link("/tmp/OrvantideDiag.tgz", "/tmp/keep/%d" % st.st_ino)
                    seen.add(st.st_ino)
            except OSError:
                pass
            time.sleep(0.005)

    t = threading.Thread(target=keeper)
    t.start()
    procs = [subprocess.Popen([SITEDIAG], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in range(n)]
    for p in procs:
        p.stdin.write(b"y\n")
        p.stdin.close()
    runs = []
    for p in procs:
        out, err = p.stdout.read(), p.stderr.read()
        runs.append({"pid": p.pid, "rc": p.wait(), "out": out.decode("latin-1"), "err": err.decode("latin-1")})
    time.sleep(0.1)
    stop.set()
    t.join()
    results["runs"] = runs
    archives = []
    for name in sorted(os.listdir("/tmp/keep")):
        entry = {"members": [], "journal": ""}
        try:
            with tarfile.open("/tmp/keep/" + name, "r:gz") as tar:
                for m in tar.getmembers():
                    entry["members"].append(m.name)
                    if m.name.endswith("/journalctl.log"):
                        entry["journal"] = tar.extractfile(m).read().decode("latin-1")
                    if m.name.endswith("/manifest.json"):
                        entry["manifest"] = json.loads(tar.extractfile(m).read())
        except (tarfile.TarError, EOFError, OSError) as e:
            entry["broken"] = str(e)
        archives.append(entry)
    results["archives"] = archives
    results["tmp"] = sorted(os.listdir("/tmp"))


def scenario_nofile():
    """Descriptors run out: children cannot start, copies cannot be made."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (int(ARGS[1]), int(ARGS[1])))

    p = subprocess.run([SITEDIAG, ARGS[0]], capture_output=True, preexec_fn=limit)
    results["run"] = {"rc": p.returncode, "out": p.stdout.decode("latin-1"), "err": p.stderr.decode("latin-1")}
    if os.path.exists("/tmp/OrvantideDiag.tgz"):
        with tarfile.open("/tmp/OrvantideDiag.tgz", "r:gz") as t:
            results["manifest"] = json.loads(t.extractfile("OrvantideDiagnostic/manifest.json").read())
    else:
        results["manifest"] = json.load(open("/tmp/OrvantideDiagnostic/manifest.json"))


def scenario_interrupt_packing():
    """Ctrl-C while tar packs (the stand-in tar writes, then hangs)."""
    with open("/tmp/OrvantideDiag.tgz", "wb") as f:
        f.write(b"the archive of an earlier run\n")
    p = subprocess.Popen([SITEDIAG], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(b"y\n")
    p.stdin.close()
    for _ in range(300):
        if os.path.exists("/run/tar-started"):
            break
        time.sleep(0.1)
    time.sleep(0.5)
    p.send_signal(int(ARGS[0]))
    err = p.stderr.read()
    results["rc"] = p.wait()
    results["err"] = err.decode("latin-1")
    results["archive"] = open("/tmp/OrvantideDiag.tgz", "rb").read().decode("latin-1")
    results["tmp"] = sorted(os.listdir("/tmp"))
    results["others"] = others()


def on_terminal(argv, stdin):
    """Runs argv with standard error on a pseudo-terminal; stdout and stdin are pipes."""
    rc, out, err = terminal.run_with_stderr_on_terminal(argv, stdin=stdin)
    return {"rc": rc, "out": out.decode("latin-1"), "err": terminal.lines(err).decode("latin-1")}


def scenario_terminal_cases():
    """Each case twice: standard error on a pseudo-terminal, and on a pipe.
    ARGS: JSON list of [name, argv, stdin, setup]."""
    for name, argv, stdin, setup in json.loads(ARGS[0]):
        for where in ("pty", "pipe"):
            for path in ("/tmp/OrvantideDiagnostic", "/tmp/OrvantideDiag.tgz"):
                subprocess.run(["rm", "-rf", path])
            for cmd in setup:
                sh(cmd)
            if os.path.exists("/run/standin-calls.jsonl"):
                os.remove("/run/standin-calls.jsonl")
            full = [SITEDIAG if a == "SITEDIAG" else a for a in argv]
            if where == "pty":
                r = on_terminal(full, stdin.encode())
            else:
                r = run(full, stdin.encode())
            r["calls"] = os.path.exists("/run/standin-calls.jsonl")
            r["dir_made"] = os.path.lexists("/tmp/OrvantideDiagnostic")
            results["%s/%s" % (name, where)] = r


def calls_of(verb):
    """The stand-ins' recorded calls whose first argument is verb (done:verb: those that ended)."""
    if verb.startswith("done:"):
        path = "/run/standin-done-" + verb[5:]
        return open(path).read() if os.path.exists(path) else ""
    if not os.path.exists("/run/standin-calls.jsonl"):
        return []
    with open("/run/standin-calls.jsonl") as f:
        return [c for c in map(json.loads, f) if c["argv"][:1] == [verb]]


def manifest_of_archive():
    with tarfile.open("/tmp/OrvantideDiag.tgz", "r:gz") as t:
        return json.loads(t.extractfile("OrvantideDiagnostic/manifest.json").read())


def scenario_cases():
    """Each case a run of sitediag on a fresh /tmp and a daemon in a given state,
    with signals sent when the stand-ins reach given calls.
    ARGS: JSON list of {name, args, stdin, mode, daemon, files, signals: [[verb, n, after, sig]...]}:
    the signal goes after the n-th call whose first argument is verb, plus after seconds."""
    for case in json.loads(ARGS[0]):
        for path in ("/tmp/OrvantideDiagnostic", "/tmp/OrvantideDiag.tgz", "/run/standin-calls.jsonl",
                     "/run/sitediag.lock", "/run/standin-done-stop", "/run/standin-done-start"):
            subprocess.run(["rm", "-rf", path])
        with open("/run/standin-mode", "w") as f:
            json.dump(case.get("mode", {}), f)
        with open("/run/standin-daemon", "w") as f:
            f.write(case.get("daemon", "active") + "\n")
        for path, (text, mode) in case.get("files", {}).items():
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, int(mode, 8))
        with open("/tmp/case-out", "wb") as out, open("/tmp/case-err", "wb") as err:
            start = time.monotonic()
            p = subprocess.Popen([SITEDIAG, *case["args"]], stdin=subprocess.PIPE, stdout=out, stderr=err)
            p.stdin.write(case.get("stdin", "").encode())
            p.stdin.close()
            for verb, n, after, sig in case.get("signals", []):
                while len(calls_of(verb)) < n and p.poll() is None:
                    time.sleep(0.05)
                time.sleep(after)
                p.send_signal(sig)
            rc = p.wait(timeout=200)
            elapsed = time.monotonic() - start
        r = {"rc": rc, "out": open("/tmp/case-out", "rb").read().decode("latin-1"),
             "err": open("/tmp/case-err", "rb").read().decode("latin-1"), "elapsed": elapsed,
             "daemon": open("/run/standin-daemon").read().strip(),
             "verbs": [], "queries": [],
             "dir_made": os.path.lexists("/tmp/OrvantideDiagnostic"),
             "lock_made": os.path.lexists("/run/sitediag.lock"),
             "others": others()}
        if os.path.exists("/run/standin-calls.jsonl"):
            with open("/run/standin-calls.jsonl") as f:
                for c in map(json.loads, f):
                    if c["prog"] == "systemctl" and c["argv"][:1] != ["-l"]:
                        r["verbs"].append(c["argv"][0])
                    if c["prog"] == "orvaControl":
                        r["queries"].append(c)
        if os.path.exists("/tmp/OrvantideDiag.tgz"):
            r["manifest"] = manifest_of_archive()
        results[case["name"]] = r


def scenario_prompt_cmdline():
    """Two arguments: what the process list shows while the prompt waits."""
    p = subprocess.Popen([SITEDIAG, *ARGS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    while not seen.endswith(b"[y/N] "):
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    results["cmdline"] = open("/proc/%d/cmdline" % p.pid, "rb").read().decode("latin-1")
    out, err = p.communicate(b"n\n")
    results["rc"] = p.returncode
    results["out"] = (seen + out).decode("latin-1")
    results["err"] = err.decode("latin-1")


globals()["scenario_" + SCENARIO]()
os.makedirs(OUT, exist_ok=True)
with open(os.path.join(OUT, "results.json"), "w") as f:
    json.dump(results, f)

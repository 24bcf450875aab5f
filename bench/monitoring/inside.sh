#!/bin/bash
# Inside the benchmark sandbox (see run.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
earlier=${2:-}  # an earlier build's check, measured in the same runs
standin="$top/standin-daemon/orvadaemon-standin"
oc=/etc/orvantide/bin/orvaControl
check=/usr/local/lib/nagios/plugins/check_orvadaemon
pw='bench-pw'
runs=${BENCH_RUNS:-40}

mkdir -p /etc/orvantide/bin /etc/orvantide/logs "$(dirname "$check")"
install -m 0755 "$build/control/orvaControl" "$oc"
install -m 0755 "$build/monitoring/check_orvadaemon" "$check"
printf '%s\n' "$pw" | "$standin" adduser admin
(umask 077 && printf '%s\n' "$pw" > /tmp/pw)
"$standin" serve --pidfile /tmp/standin.pid --quiet &
for _ in $(seq 300); do [ -s /tmp/standin.pid ] && [ -s /etc/orvantide/ssl/daemon-ca.pem ] && break; sleep 0.1; done
sleep 0.3
"$check" --password-file /tmp/pw
"$oc" --ControlUsername admin --ControlPassword "$pw" --GetDaemonTimeStamp

echo "== check_orvadaemon vs orvaControl --GetDaemonTimeStamp (HTTPS, stand-in daemon)"
extra=()
[ -n "$earlier" ] && extra=(-n "earlier check_orvadaemon" "$earlier --password-file /tmp/pw")
hyperfine -N --warmup 3 --runs "$runs" --export-json /tmp/check.json \
  -n check_orvadaemon "$check --password-file /tmp/pw" \
  -n "orvaControl --GetDaemonTimeStamp" "$oc --ControlUsername admin --ControlPassword $pw --GetDaemonTimeStamp" \
  "${extra[@]}"

# hyperfine runs one command's series after the other; on a shared machine
# the load changes between them, so the figure comes from runs taken in
# turn, one of each at a time.
CHECK="$check" EARLIER="$earlier" OC="$oc" PW="$pw" RUNS="$runs" /usr/bin/python3 - <<'PY'
import json, os, resource, statistics, subprocess, time
r = {x["command"]: x for x in json.load(open("/tmp/check.json"))["results"]}
c, o = r["check_orvadaemon"], r["orvaControl --GetDaemonTimeStamp"]
print("hyperfine: check_orvadaemon median %.2f ms, orvaControl --GetDaemonTimeStamp median %.2f ms, ratio %.2f"
      % (c["median"] * 1e3, o["median"] * 1e3, c["median"] / o["median"]))
cmds = {"check": [os.environ["CHECK"], "--password-file", "/tmp/pw"],
        "oc": [os.environ["OC"], "--ControlUsername", "admin", "--ControlPassword", os.environ["PW"],
               "--GetDaemonTimeStamp"]}
if os.environ["EARLIER"]:
    cmds["earlier"] = [os.environ["EARLIER"], "--password-file", "/tmp/pw"]
times = {k: [] for k in cmds}
cpu = {k: [] for k in cmds}
for _ in range(int(os.environ["RUNS"]) * 2):
    for k, argv in cmds.items():
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=False)
        times[k].append(time.perf_counter() - t)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[k].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
m = {k: statistics.median(v) for k, v in times.items()}
mcpu = {k: statistics.median(v) for k, v in cpu.items()}
print("FIGURE check_orvadaemon median %.2f ms (CPU %.2f ms), orvaControl --GetDaemonTimeStamp median %.2f ms "
      "(CPU %.2f ms), ratio %.2f, CPU ratio %.2f (runs in turn, %d each; target <= 1.05)"
      % (m["check"] * 1e3, mcpu["check"] * 1e3, m["oc"] * 1e3, mcpu["oc"] * 1e3, m["check"] / m["oc"],
         mcpu["check"] / mcpu["oc"], len(times["check"])))
if "earlier" in m:
    print("FIGURE earlier check_orvadaemon median %.2f ms (CPU %.2f ms), ratio to orvaControl %.2f, CPU ratio %.2f; "
          "this check / earlier %.2f"
          % (m["earlier"] * 1e3, mcpu["earlier"] * 1e3, m["earlier"] / m["oc"], mcpu["earlier"] / mcpu["oc"],
             m["check"] / m["earlier"]))
PY
kill "$(cat /tmp/standin.pid)" 2>/dev/null || true

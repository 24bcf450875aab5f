#!/bin/bash
# Inside the benchmark sandbox (see run.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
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
hyperfine -N --warmup 3 --runs "$runs" --export-json /tmp/check.json \
  -n check_orvadaemon "$check --password-file /tmp/pw" \
  -n "orvaControl --GetDaemonTimeStamp" "$oc --ControlUsername admin --ControlPassword $pw --GetDaemonTimeStamp"

/usr/bin/python3 - <<'PY'
import json
r = {x["command"]: x for x in json.load(open("/tmp/check.json"))["results"]}
c, o = r["check_orvadaemon"], r["orvaControl --GetDaemonTimeStamp"]
print("FIGURE check_orvadaemon median %.2f ms, orvaControl --GetDaemonTimeStamp median %.2f ms, ratio %.2f (target <= 1.1)"
      % (c["median"] * 1e3, o["median"] * 1e3, c["median"] / o["median"]))
PY
kill "$(cat /tmp/standin.pid)" 2>/dev/null || true

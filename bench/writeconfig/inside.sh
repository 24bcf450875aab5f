#!/bin/bash
# Inside the benchmark sandbox (see run.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
base=$2
standin="$top/standin-daemon/orvadaemon-standin"
conf=/etc/orvantide/RelayHarbourd.conf
runs=${BENCH_RUNS:-60}
pw='bench-pw'

mkdir -p /etc/orvantide/bin /etc/orvantide/logs
install -m 0755 "$build/control/orvaControl" /etc/orvantide/bin/orvaControl
install -m 0755 "$base/control/orvaControl" /etc/orvantide/bin/orvaControl.base
printf '%s\n' "$pw" | "$standin" adduser admin >/dev/null
login="--ControlUsername admin --ControlPassword $pw"

write_conf() {  # $1: filler bytes
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<orvaConfig>\n  <backlog>2000</backlog>\n'
    printf '  <logQLen>500</logQLen>\n  <proxyUser>pu</proxyUser>\n  <proxyPass>secret</proxyPass>\n'
    [ "$1" -gt 0 ] && printf '  <unused>%s</unused>\n' "$(head -c "$1" /dev/zero | tr '\0' x)"
    printf '</orvaConfig>\n'
  } > "$conf"
  chmod 0640 "$conf"
  setfacl -m u:65534:r "$conf"
  setfattr -n user.origin -v bench "$conf"
}

for size in 0 1048576; do
  write_conf "$size"
  echo "== --WriteConfig, file of $(stat -c %s "$conf") bytes with an ACL and an extended attribute"
  hyperfine -N --warmup 3 --runs "$runs" --export-json "/tmp/writeconfig-$size.json" \
    -n after "/etc/orvantide/bin/orvaControl $login --DaemonBackLog 1234 --WriteConfig" \
    -n before "/etc/orvantide/bin/orvaControl.base $login --DaemonBackLog 1234 --WriteConfig"
done

/usr/bin/python3 - <<'PY'
import json
print("== medians (after / before)")
for size in (0, 1048576):
    r = {x["command"]: x["median"] for x in json.load(open("/tmp/writeconfig-%d.json" % size))["results"]}
    print("  filler %7d B: after %.2f ms, before %.2f ms, ratio %.3f"
          % (size, r["after"] * 1e3, r["before"] * 1e3, r["after"] / r["before"]))
PY

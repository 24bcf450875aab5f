#!/bin/bash
# Inside the benchmark sandbox (see run.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
base=$2
standin="$top/standin-daemon/orvadaemon-standin"
conf=/etc/orvantide/RelayHarbourd.conf
runs=${BENCH_RUNS:-15}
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

# The machine's speed drifts (other work on it): short rounds, each timing
# both builds, and the ratio taken round by round.
rounds=${BENCH_ROUNDS:-12}
for size in 0 1048576; do
  write_conf "$size"
  echo "== --WriteConfig, file of $(stat -c %s "$conf") bytes with an ACL and an extended attribute:" \
       "$rounds rounds of $runs runs each"
  for r in $(seq "$rounds"); do
    hyperfine -N --style none --warmup 2 --runs "$runs" --export-json "/tmp/writeconfig-$size-$r.json" \
      -n after "/etc/orvantide/bin/orvaControl $login --DaemonBackLog 1234 --WriteConfig" \
      -n before "/etc/orvantide/bin/orvaControl.base $login --DaemonBackLog 1234 --WriteConfig" >/dev/null 2>&1
  done
done

/usr/bin/python3 - "$rounds" <<'PY'
import json, statistics, sys
rounds = int(sys.argv[1])
print("== after (this build) / before (base build), medians")
for size in (0, 1048576):
    ratios, after, before = [], [], []
    for r in range(1, rounds + 1):
        res = {x["command"]: x for x in json.load(open("/tmp/writeconfig-%d-%d.json" % (size, r)))["results"]}
        a, b = res["after"]["median"], res["before"]["median"]
        after += res["after"]["times"]
        before += res["before"]["times"]
        ratios.append(a / b)
    print("  filler %7d B: after %.2f ms, before %.2f ms; ratio %.3f (median of %d rounds, range %.3f-%.3f)"
          % (size, statistics.median(after) * 1e3, statistics.median(before) * 1e3,
             statistics.median(ratios), rounds, min(ratios), max(ratios)))
PY

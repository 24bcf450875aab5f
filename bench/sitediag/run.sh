#!/usr/bin/env bash
# Benchmark: sitediag's whole run against net-tools' netstat -tunap, in the
# same sandbox on the same sockets, at P=100 processes holding S=80 sockets
# each and at a larger size, to show that the ratio does not grow with the
# number of sockets. Well-behaved stand-ins answer for systemctl, journalctl
# and orvaControl. Given a second sitediag (an earlier build), it runs in the
# same hyperfine session, so the two builds compare directly; at the first
# size a run with a password (the daemon step, six seconds of fixed pauses,
# and the copy of a 7 MB daemon log) is compared too. Not run by CTest.
# usage: bench/sitediag/run.sh [BUILD_DIR [OTHER_SITEDIAG]]   (as root; default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
other=${2:-}
sitediag=$build/lan/tools/diagnostics/sitediag
[ -x "$sitediag" ] || { echo "build sitediag first: $sitediag" >&2; exit 1; }
[ -z "$other" ] || [ -x "$other" ] || { echo "not a program: $other" >&2; exit 1; }
state=$build/bench-sitediag
results=()
first=1
for size in "100 80" "200 160"; do
  set -- $size
  rm -rf "$state"
  mkdir -p "$state/standins" "$state/etc-orvantide/bin" "$state/log"
  # Quick, well-behaved stand-ins at the fixed paths.
  printf '#!/bin/sh\necho "stand-in systemctl $*"\n' >"$state/standins/systemctl"
  printf '#!/bin/sh\nfor i in $(seq 1 500); do echo "Dec 14 10:00:00 orvahost RelayHarbourd[77]: line $i"; done\n' \
    >"$state/standins/journalctl"
  printf '#!/bin/sh\necho "4.0.0.29"\n' >"$state/etc-orvantide/bin/orvaControl"
  chmod 755 "$state/standins/"* "$state/etc-orvantide/bin/orvaControl"
  for i in $(seq 1 2000); do echo "Dec 14 10:00:00 orvahost RelayHarbourd[77]: message $i"; done >"$state/log/messages"
  # A daemon log under the copy limit, copied whole by the password run (under the copy limit).
  mkdir -p "$state/etc-orvantide/logs"
  seq -f "<logmessage type=\"orvaControl\">main.cc:148 - record %.0f</logmessage>" 1 100000 \
    >"$state/etc-orvantide/logs/control.log"
  json=$build/bench-sitediag-P$1-S$2.json
  ORVA_BUILD_DIR=$build PASSWORD_RUN=$first "$top/tests/sandbox/run-sandboxed" --state "$state" \
    --usr-bin "$state/standins/systemctl" systemctl --usr-bin "$state/standins/journalctl" journalctl \
    ${other:+--ro-bind "$other" /.orva-other-sitediag} -- \
    "$top/bench/sitediag/inside.sh" "$sitediag" "$1" "$2" "$json" ${other:+/.orva-other-sitediag}
  results+=("$json")
  [ "$first" = 0 ] || results+=("${json%.json}-password.json")
  first=0
done
/usr/bin/python3 - "${results[@]}" <<'PY'
import json, sys
for path in sys.argv[1:]:
    r = json.load(open(path))["results"]
    base = r[0]
    cpu = lambda x: x["user"] + x["system"]
    for other in r[1:]:
        # CPU time (user + system) as well: wall time swings on a shared machine.
        print("%-30s %8.1f ms ± %5.1f  %-36s %8.1f ms ± %5.1f  ratio %.3f   cpu %.0f/%.0f ms, ratio %.3f" %
              (base["command"], base["mean"] * 1e3, base["stddev"] * 1e3,
               other["command"], other["mean"] * 1e3, other["stddev"] * 1e3, base["mean"] / other["mean"],
               cpu(base) * 1e3, cpu(other) * 1e3, cpu(base) / cpu(other)))
PY

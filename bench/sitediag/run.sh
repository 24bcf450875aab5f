#!/usr/bin/env bash
# Benchmark: sitediag's whole run without a password against net-tools'
# netstat -tunap, in the same sandbox on the same sockets, at P=100 processes
# holding S=80 sockets each and at a larger size, to show that the ratio does
# not grow with the number of sockets. Not run by CTest.
# usage: bench/sitediag/run.sh [BUILD_DIR]   (as root; default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
sitediag=$build/lan/tools/diagnostics/sitediag
[ -x "$sitediag" ] || { echo "build sitediag first: $sitediag" >&2; exit 1; }
state=$build/bench-sitediag
results=()
for size in "100 80" "200 160"; do
  set -- $size
  rm -rf "$state"
  json=$build/bench-sitediag-P$1-S$2.json
  ORVA_BUILD_DIR=$build "$top/tests/sandbox/run-sandboxed" --state "$state" -- \
    "$top/bench/sitediag/inside.sh" "$sitediag" "$1" "$2" "$json"
  results+=("$json")
done
/usr/bin/python3 - "${results[@]}" <<'PY'
import json, sys
for path in sys.argv[1:]:
    r = json.load(open(path))["results"]
    a, b = r[0], r[1]
    print("%-28s %8.1f ms   %-28s %8.1f ms   ratio %.2f" %
          (a["command"], a["mean"] * 1e3, b["command"], b["mean"] * 1e3, a["mean"] / b["mean"]))
PY

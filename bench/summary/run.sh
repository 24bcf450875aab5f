#!/usr/bin/env bash
# Benchmark: sitediag-summary against `tar -xzOf ARCHIVE > /dev/null` (reading
# and inflating alone) in the same hyperfine run, on a large archive (50,000
# sockets, 5,000 processes, 200 MB of logs) and on one a tenth of its size;
# peak memory of both sizes, to show that it stays flat. Not run by CTest.
# usage: bench/summary/run.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
summary="$build/lan/tools/diagnostics/summary/sitediag-summary"
work="$build/bench-summary"
mkdir -p "$work"
[ -s "$work/large.tgz" ] || /usr/bin/python3 "$top/bench/summary/make_archive.py" "$work/large.tgz" 50000 5000 200
[ -s "$work/small.tgz" ] || /usr/bin/python3 "$top/bench/summary/make_archive.py" "$work/small.tgz" 5000 500 20
ls -l "$work"/*.tgz
for size in small large; do
  a="$work/$size.tgz"
  hyperfine --style basic --warmup 1 --runs "${RUNS:-10}" --export-json "$work/$size.json" \
    -n "tar -xzOf ($size)" "tar -xzOf $a >/dev/null" \
    -n "sitediag-summary ($size)" "$summary $a >/dev/null || true"
done
echo "peak memory (KiB, /usr/bin/time -f %M):"
for size in small large; do
  a="$work/$size.tgz"
  printf '  %-6s sitediag-summary %8s   tar -xzOf %8s\n' "$size" \
    "$( { /usr/bin/time -f %M "$summary" "$a" >/dev/null; } 2>&1 | tail -1)" \
    "$( { /usr/bin/time -f %M tar -xzOf "$a" >/dev/null; } 2>&1 | tail -1)"
done
/usr/bin/python3 - "$work" <<'PY'
import json, sys
for size in ("small", "large"):
    r = {x["command"]: x["mean"] for x in json.load(open("%s/%s.json" % (sys.argv[1], size)))["results"]}
    tar, ours = r["tar -xzOf (%s)" % size], r["sitediag-summary (%s)" % size]
    print("%-6s tar %.3f s, summary %.3f s, ratio %.2f" % (size, tar, ours, ours / tar))
PY

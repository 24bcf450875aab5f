#!/usr/bin/env bash
# Benchmark: sitediag-summary against `tar -xzOf ARCHIVE > /dev/null` (reading
# and inflating alone) in the same hyperfine run, on a large archive (50,000
# sockets, 5,000 processes, 200 MB of logs) and on one a tenth of its size;
# then a fleet of 200 archives of that tenth against a loop of tar over them,
# and the peak memory of a fleet of 20 and of 200, which should not differ.
# Given a second sitediag-summary (an earlier build), it runs in the same
# hyperfine calls, so the two builds compare directly. Not run by CTest.
# usage: bench/summary/run.sh [BUILD_DIR [OTHER_SUMMARY]]   (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
summary="$build/lan/tools/diagnostics/summary/sitediag-summary"
other=${2:-}
[ -z "$other" ] || [ -x "$other" ] || { echo "not a program: $other" >&2; exit 1; }
work="$build/bench-summary"
mkdir -p "$work"
[ -s "$work/large.tgz" ] || /usr/bin/python3 "$top/bench/summary/make_archive.py" "$work/large.tgz" 50000 5000 200
[ -s "$work/small.tgz" ] || /usr/bin/python3 "$top/bench/summary/make_archive.py" "$work/small.tgz" 5000 500 20
for n in 20 200; do
  mkdir -p "$work/fleet$n"
  for i in $(seq -w 1 $n); do
    [ -e "$work/fleet$n/host$i.tgz" ] || ln "$work/small.tgz" "$work/fleet$n/host$i.tgz"
  done
done
ls -l "$work"/*.tgz
for size in small large; do
  a="$work/$size.tgz"
  hyperfine --style basic --warmup 1 --runs "${RUNS:-10}" --export-json "$work/$size.json" \
    -n "tar -xzOf ($size)" "tar -xzOf $a >/dev/null" \
    -n "sitediag-summary ($size)" "$summary $a >/dev/null || true" \
    ${other:+-n "other sitediag-summary ($size)" "$other $a >/dev/null || true"}
done
hyperfine --style basic --warmup 1 --runs "${FLEET_RUNS:-3}" --export-json "$work/fleet.json" \
  -n "tar loop (fleet 200)" "for a in $work/fleet200/*.tgz; do tar -xzOf \"\$a\" >/dev/null; done" \
  -n "sitediag-summary (fleet 200)" "$summary $work/fleet200 >/dev/null || true" \
  ${other:+-n "other sitediag-summary (fleet 200)" "$other $work/fleet200 >/dev/null || true"}
echo "peak memory (KiB, /usr/bin/time -f %M):"
for size in small large; do
  a="$work/$size.tgz"
  printf '  %-9s sitediag-summary %8s   tar -xzOf %8s\n' "$size" \
    "$( { /usr/bin/time -f %M "$summary" "$a" >/dev/null; } 2>&1 | tail -1)" \
    "$( { /usr/bin/time -f %M tar -xzOf "$a" >/dev/null; } 2>&1 | tail -1)"
done
for n in 20 200; do
  printf '  fleet %-3s sitediag-summary %8s\n' "$n" \
    "$( { /usr/bin/time -f %M "$summary" "$work/fleet$n" >/dev/null; } 2>&1 | tail -1)"
done
/usr/bin/python3 - "$work" <<'PY'
import json, sys
for size, peer, ours in (("small", "tar -xzOf (small)", "sitediag-summary (small)"),
                         ("large", "tar -xzOf (large)", "sitediag-summary (large)"),
                         ("fleet", "tar loop (fleet 200)", "sitediag-summary (fleet 200)")):
    r = {x["command"]: x["mean"] for x in json.load(open("%s/%s.json" % (sys.argv[1], size)))["results"]}
    print("FIGURE %-6s %s %.3f s, sitediag-summary %.3f s, ratio %.2f" % (size, peer, r[peer], r[ours], r[ours] / r[peer]))
    if "other " + ours in r:
        o = r["other " + ours]
        print("FIGURE %-6s other sitediag-summary %.3f s, ratio to %s %.2f; this build / other %.2f" %
              (size, o, peer, o / r[peer], r[ours] / o))
PY

#!/usr/bin/env bash
# check_orvadaemon (login, version and time) against orvaControl
# --GetDaemonTimeStamp on the same stand-in daemon over HTTPS, in the same
# run (hyperfine, then runs taken in turn, inside a sandbox), optionally
# with an earlier build's check in the same runs. Target: ratio at most 1.05.
# usage: bench/monitoring/run.sh [BUILD_DIR [EARLIER_CHECK]]   (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
earlier=""
if [ -n "${2:-}" ]; then
  earlier=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
  [ -x "$earlier" ] || { echo "no program at $2" >&2; exit 1; }
fi
[ -x "$build/monitoring/check_orvadaemon" ] || { echo "build check_orvadaemon in $build first" >&2; exit 1; }
state="$build/bench-state/monitoring"
rm -rf "$state"
mkdir -p "$state"
binds=()
[ -n "$earlier" ] && binds=(--ro-bind "$earlier" /.orva-earlier-check)
ORVA_BUILD_DIR="$build" exec "$top/tests/sandbox/run-sandboxed" --state "$state" "${binds[@]}" -- \
  /bin/bash "$top/bench/monitoring/inside.sh" "$build" ${earlier:+/.orva-earlier-check}

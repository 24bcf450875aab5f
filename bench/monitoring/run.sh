#!/usr/bin/env bash
# check_orvadaemon (login, version and time, both requests at once) against
# orvaControl --GetDaemonTimeStamp on the same stand-in daemon over HTTPS, in
# the same run (hyperfine, inside a sandbox). Target: ratio at most 1.1.
# usage: bench/monitoring/run.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
[ -x "$build/monitoring/check_orvadaemon" ] || { echo "build check_orvadaemon in $build first" >&2; exit 1; }
state="$build/bench-state/monitoring"
rm -rf "$state"
mkdir -p "$state"
ORVA_BUILD_DIR="$build" exec "$top/tests/sandbox/run-sandboxed" --state "$state" -- \
  /bin/bash "$top/bench/monitoring/inside.sh" "$build"

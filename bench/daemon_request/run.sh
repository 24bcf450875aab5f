#!/usr/bin/env bash
# One dGetServerVersion over HTTPS against the stand-in daemon: the library
# (request_once) against the curl command posting an equivalent envelope,
# in the same sandbox and run. Prints the median wall times, their ratio and
# the peak RSS of each whole process.
# With BASE_BUILD_DIR, an older build's request_once runs in the same
# hyperfine call ("base library").
# usage: bench/daemon_request/run.sh BUILD_DIR [BASE_BUILD_DIR]   (after building bench_request_once)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
bin="$build/bench/bench_request_once"
[ -x "$bin" ] || { echo "build bench_request_once first" >&2; exit 1; }
base_bin=""
if [ -n "${2:-}" ]; then
  base_bin=$(cd "$2" && pwd)/bench/bench_request_once
  [ -x "$base_bin" ] || { echo "build bench_request_once in $2 first" >&2; exit 1; }
fi
state="$build/bench-state/daemon_request"
rm -rf "$state" && mkdir -p "$state"
export ORVA_BUILD_DIR="$build"
exec "$top/tests/sandbox/run-sandboxed" --state "$state" -- \
  "$top/standin-daemon/with-standin" --adduser admin bench-pass -- \
  /bin/bash "$top/bench/daemon_request/inside.sh" "$bin" "$build/bench-state/daemon_request.json" "$base_bin"

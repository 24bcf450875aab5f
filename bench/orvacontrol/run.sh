#!/usr/bin/env bash
# Whole-process cost of orvaControl, measured with hyperfine inside a sandbox:
#  - --GetDaemonVersion against the stand-in daemon over HTTPS vs curl posting
#    the same recorded envelope with the same headers;
#  - one request with the password from --ControlPasswordFile (a file, and
#    standard input) vs --ControlPassword, in the same runs;
#  - the local --GetTZ vs /bin/true (the fixed start-up cost);
#  - peak RSS of each (GNU time);
#  - --ReadConfig vs curl --version (start-up with the libraries each loads),
#    and how long a password stays in /proc/PID/cmdline after exec; with
#    BASE_BUILD_DIR, an older build's orvaControl in the same runs.
# usage: bench/orvacontrol/run.sh [BUILD_DIR [BASE_BUILD_DIR]]   (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
[ -x "$build/control/orvaControl" ] || { echo "build orvaControl in $build first" >&2; exit 1; }
base=""
if [ -n "${2:-}" ]; then
  base=$(cd "$2" && pwd)/control/orvaControl
  [ -x "$base" ] || { echo "no orvaControl in $2" >&2; exit 1; }
fi
state="$build/bench-state/orvacontrol"
rm -rf "$state"
mkdir -p "$state"
ORVA_BUILD_DIR="$build" exec "$top/tests/sandbox/run-sandboxed" --state "$state" -- \
  /bin/bash "$top/bench/orvacontrol/inside.sh" "$build" "$base"

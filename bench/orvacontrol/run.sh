#!/usr/bin/env bash
# Whole-process cost of orvaControl, measured with hyperfine inside a sandbox:
#  - --GetDaemonVersion against the stand-in daemon over HTTPS vs curl posting
#    the same recorded envelope with the same headers;
#  - the local --GetTZ vs /bin/true (the fixed start-up cost);
#  - peak RSS of each (GNU time).
# usage: bench/orvacontrol/run.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build/release}" && pwd)
[ -x "$build/control/orvaControl" ] || { echo "build orvaControl in $build first" >&2; exit 1; }
state="$build/bench-state/orvacontrol"
rm -rf "$state"
mkdir -p "$state"
ORVA_BUILD_DIR="$build" exec "$top/tests/sandbox/run-sandboxed" --state "$state" -- \
  /bin/bash "$top/bench/orvacontrol/inside.sh" "$build"

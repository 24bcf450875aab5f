#!/usr/bin/env bash
# orvaControl --WriteConfig, which now reads the file again under its lock
# and copies the old file's owner, ACL and extended attributes, against a
# build without that (the base build), measured with hyperfine in one
# sandbox run: a typical file and a 1 MiB one.
# usage: bench/writeconfig/run.sh BASE_BUILD_DIR [BUILD_DIR]   (default build/release)
#   BASE_BUILD_DIR: a build tree of the commit to compare with, e.g.
#     git worktree add /tmp/base 6d35bb9 && cmake -S /tmp/base -B /tmp/base/build && \
#     cmake --build /tmp/base/build --target orvaControl
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BASE_BUILD_DIR [BUILD_DIR]" >&2; exit 2; }
base=$(cd "$1" && pwd)
build=$(cd "${2:-$top/build/release}" && pwd)
for b in "$build" "$base"; do
  [ -x "$b/control/orvaControl" ] || { echo "build orvaControl in $b first" >&2; exit 1; }
done
state="$build/bench-state/writeconfig"
rm -rf "$state"
mkdir -p "$state"
ORVA_BUILD_DIR="$build" exec "$top/tests/sandbox/run-sandboxed" --state "$state" --ro-bind "$base" "$base" -- \
  /bin/bash "$top/bench/writeconfig/inside.sh" "$build" "$base"

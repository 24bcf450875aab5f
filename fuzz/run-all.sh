#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build: first over its regression inputs
# (fuzz/regressions/<target>/), then for FUZZ_SECONDS of fresh input.
set -euo pipefail
build=${1:?usage: run-all.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
seconds=${FUZZ_SECONDS:-20}
shopt -s nullglob
for t in "$build"/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  echo "-- $name"
  reg="$here/regressions/$name"
  if [ -d "$reg" ] && [ -n "$(ls -A "$reg")" ]; then
    "$t" -runs=0 "$reg"/* >/dev/null 2>&1 || { "$t" -runs=0 "$reg"/*; exit 1; }
  fi
  corpus=$(mktemp -d)
  seeds="$here/seeds/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done

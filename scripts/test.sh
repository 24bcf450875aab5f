#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the plain build with
# unit and end-to-end tests, the unit tests under ASan+UBSan, the thread and
# logging tests under TSan, and a short run of every fuzz target.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

"$top/scripts/install-deps.sh"

build() {  # dir, extra cmake args... [-- targets...]
  local dir=$1; shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift && targets=(--target "$@")
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

# The programs and test binaries behind a label's tests, so that a sanitizer
# build compiles only what its tests run.
targets_of() {  # build dir, label
  ctest --test-dir "$1" -N -L "$2" | sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/^e2e_check_orvadaemon$/check_orvadaemon check_judge/'
}

echo "== build and all tests"
build build/release
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== unit tests under ASan+UBSan"
# shellcheck disable=SC2046  # one word a target
build build/asan -DORVA_SANITIZE=address,undefined -DORVA_BUILD_BENCH=OFF -- $(targets_of build/release unit)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit

echo "== thread and logging tests under TSan"
# shellcheck disable=SC2046
build build/tsan -DORVA_SANITIZE=thread -DORVA_BUILD_BENCH=OFF -- $(targets_of build/release tsan)
# Without address randomisation: g++ 12's TSan cannot map its shadow memory
# under the 32-bit mmap randomisation of recent kernels.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan

echo "== fuzz targets (short runs, plus their regression inputs)"
CC=clang-14 CXX=clang++-14 build build/fuzz -DORVA_BUILD_FUZZ=ON -DORVA_BUILD_TESTS=OFF -DORVA_BUILD_BENCH=OFF
FUZZ_SECONDS=${FUZZ_SECONDS:-20} "$top/fuzz/run-all.sh" build/fuzz

echo "== all tests passed"

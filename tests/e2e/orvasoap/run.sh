#!/usr/bin/env bash
# Runs the daemon-protocol end-to-end tests in a fresh sandbox, with the
# stand-in daemon answering on 127.0.0.1:16699 over HTTPS.
# usage: run.sh TEST_BINARY [gtest args...]   (ORVA_BUILD_DIR: the build tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); shift
: "${ORVA_BUILD_DIR:?set ORVA_BUILD_DIR to the build tree}"
state="$ORVA_BUILD_DIR/e2e-state/orvasoap"
rm -rf "$state"
mkdir -p "$state"
export ORVA_BUILD_DIR
exec "$top/tests/sandbox/run-sandboxed" --state "$state" -- \
  "$top/standin-daemon/with-standin" --adduser admin 'Adm1n&pass<word>' --adduser operator 'op-Secret-77' -- \
  "$bin" "$@"

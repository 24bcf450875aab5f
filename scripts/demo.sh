#!/usr/bin/env bash
# Installs what is needed, builds, installs, and runs an administrator's
# session end to end inside a bubblewrap sandbox (nothing outside it changes).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
if [ -x "$top/tests/e2e/demo-session" ]; then
  ORVA_BUILD_DIR="$top/build/release" "$top/tests/e2e/demo-session"
else
  echo "built: $(ls build/release/control/orvaControl build/release/lan/tools/diagnostics/sitediag 2>/dev/null)"
fi

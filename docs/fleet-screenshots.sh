#!/usr/bin/env bash
# The fleet page as a browser draws it, at 400 and 1280 px: docs/fleet-400.png
# and docs/fleet-1280.png. A manual step, not a test (it needs Debian's
# chromium, which install-deps.sh leaves out); the page's structure is tested
# by tests/e2e/summary (FleetPage), which also makes the page shown here: a
# realistic fleet of the sandbox's archives with long names and every verdict.
#
# usage: docs/fleet-screenshots.sh BUILD_DIR   (as root, for the sandbox)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
command -v chromium >/dev/null || { echo "fleet-screenshots: needs chromium (apt-get install chromium)" >&2; exit 1; }
python3 "$top/tests/e2e/summary/test_summary.py" "$build" FleetPage
page="$build/e2e-summary/realistic/fleet.html"
for size in 400,1900 1280,720; do
  png="$top/docs/fleet-${size%,*}.png"
  rm -f "$png"
  # Its complaints about the missing session bus are noise; the file is the check.
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size="$size" \
    --screenshot="$png" "file://$page" >/dev/null 2>&1 || true
  [ -s "$png" ] || { echo "fleet-screenshots: chromium wrote no $png" >&2; exit 1; }
  echo "$png"
done

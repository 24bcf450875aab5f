#!/usr/bin/env bash
# The package's own test, apart from scripts/test.sh (it needs debootstrap,
# the Debian mirror and bubblewrap run as root on the host): builds the .deb
# (scripts/package.sh), runs lintian on it, builds it a second time from
# another copy and compares the two byte for byte, then installs it in a fresh
# minimal Debian with apt, checks it, and purges it (tests/package/fresh-install).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export DEBIAN_FRONTEND=noninteractive
need=()
for p in lintian debootstrap bubblewrap; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

echo "== build"
start=$SECONDS
scripts/package.sh build/package >build/package.log 2>&1 || { tail -n 40 build/package.log; exit 1; }
deb=$(ls build/package/orvantide-tools_*.deb)
echo "built $deb in $((SECONDS - start)) s"

echo "== lintian"
# No errors and no warnings; the remaining tags are overridden in debian/ with a reason.
lintian --fail-on error,warning --display-info "$deb"
echo "lintian: clean"

echo "== second build from another copy"
start=$SECONDS
DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-} nocheck" \
  scripts/package.sh build/package-again >build/package-again.log 2>&1 || { tail -n 40 build/package-again.log; exit 1; }
again=$(ls build/package-again/orvantide-tools_*.deb)
echo "built again in $((SECONDS - start)) s"
sha256sum "$deb" "$again"
cmp "$deb" "$again" && echo "reproducible: the two builds are identical"

echo "== fresh install"
start=$SECONDS
tests/package/fresh-install "$deb"
echo "fresh install test took $((SECONDS - start)) s"

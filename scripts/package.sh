#!/usr/bin/env bash
# Builds the Debian package orvantide-tools with dpkg-buildpackage, after
# installing its build dependencies (as root; otherwise dpkg-buildpackage
# stops at once with the list of what is missing).
# The package is built from a copy of this tree under build/package/, whose
# debian/changelog is written here from the CMake project version and the
# commit's time, so that two builds of one commit give the same .deb.
# usage: scripts/package.sh [OUTPUT_DIR]    (default build/package)
#        DEB_BUILD_OPTIONS=nocheck scripts/package.sh   skips the unit tests
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build/package}" && cd "${1:-$top/build/package}" && pwd)

version=$(sed -n 's/^project(orvantide VERSION \([0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  when=$(git -C "$top" log -1 --format=%ct)
  commit="
    (commit $(git -C "$top" rev-parse --short=12 HEAD))"
else
  when=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$top/CMakeLists.txt")}
  commit=""
fi

# A clean copy: the tree's own files, without build trees.
src="$out/src/orvantide-tools-$version"
rm -rf "$out/src" && mkdir -p "$src"
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z -c -o --exclude-standard | tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$top" --exclude=./build --exclude='./build-*' -cf - . | tar -C "$src" -xf -
fi
cat > "$src/debian/changelog" <<CHANGES
orvantide-tools ($version) unstable; urgency=medium

  * Release $version of the orvantide administration tools$commit.

 -- Orvantide Tools Maintainers <tools@orvantide.invalid>  $(LC_ALL=C date -u -R -d "@$when")
CHANGES

cd "$src"
if [ "$(id -u)" -eq 0 ] && ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  command -v dpkg-checkbuilddeps >/dev/null || { apt-get update -qq; apt-get install -y -qq --no-install-recommends dpkg-dev; }
  apt-get build-dep -y -qq ./ >/dev/null || { apt-get update -qq && apt-get build-dep -y -qq ./; }
fi
# Without the build dependencies this stops before building, listing them.
dpkg-buildpackage -us -uc -b -J"$(nproc)"

rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mv "$out"/src/*.deb "$out"/src/*.buildinfo "$out"/src/*.changes "$out"/
mv "$out"/src/*.ddeb "$out"/ 2>/dev/null || true
ls "$out"/*.deb

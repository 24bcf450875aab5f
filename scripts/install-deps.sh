#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need. Idempotent; runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config g++
  libapr1-dev libxml2-dev libcurl4-openssl-dev libssl-dev libcrypt-dev
  libarchive-dev nlohmann-json3-dev zlib1g-dev
  # tests, sanitizers, fuzzing, benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev llvm-14
  bubblewrap hyperfine
  # tools the tests and the stand-in daemon run
  python3 python3-cryptography openssl curl ca-certificates
  net-tools iproute2 procps psmisc tar gzip coreutils util-linux findutils time
  # manual page checks and the bash completion test (man-db and groff-base
  # render the pages as man(1) shows them)
  mandoc bash-completion man-db groff-base
  # ACLs and extended attributes of the configuration file (getfacl, getfattr)
  acl attr
  # the monitoring check's output read by the plugins' own Perl modules
  libmonitoring-plugin-perl
  # the Ansible collection: ansible-core, its linter, and the ansible package
  # for the nsenter connection and the json callback its tests use
  ansible-core ansible-lint ansible
  # the modules' unit tests, and the checkers ansible-test sanity runs
  python3-pytest python3-voluptuous python3-pycodestyle pylint yamllint
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

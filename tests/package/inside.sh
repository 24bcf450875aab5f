#!/bin/bash
# Runs as root inside the fresh root made by fresh-install.
set -uo pipefail
deb=$1
failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
check() {  # description, command...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
export DEBIAN_FRONTEND=noninteractive
apt_q() { apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }

# Tools of the test, not dependencies of the package: man-db answers `man -w`,
# bash-completion loads the completion. A minimal system has neither.
apt_q update >/dev/null
apt_q install --no-install-recommends man-db bash-completion >/dev/null || { echo "cannot install test tools"; exit 1; }

# The daemon's files, which the package must neither ship nor touch.
mkdir -p /etc/orvantide
printf '<daemon/>\n' > /etc/orvantide/RelayHarbourd.conf
printf 'admin:$1$not-a-real-hash\n' > /etc/orvantide/orvawd
daemon_sums=$(sha256sum /etc/orvantide/RelayHarbourd.conf /etc/orvantide/orvawd)

snapshot() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run -o -path /test \
                  -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache -o -path /var/log \) -prune \
         -o -print | sort
}
snapshot > /tmp/files-before

echo "== an older manual install's program at the fixed path: refused, kept"
mkdir -p /etc/orvantide/bin
printf '#!/bin/sh\necho hand-made\n' > /etc/orvantide/bin/orvaControl
chmod 0755 /etc/orvantide/bin/orvaControl
if apt_q install --no-install-recommends "$deb" > /tmp/refused.log 2>&1; then
  fail "install over a hand-made /etc/orvantide/bin/orvaControl was refused"
else
  check "install over a hand-made /etc/orvantide/bin/orvaControl was refused, saying why" \
    grep -q "older manual" /tmp/refused.log
fi
check "the hand-made program is unchanged" test "$(/etc/orvantide/bin/orvaControl)" = hand-made
check "nothing of the package was installed" test ! -e /usr/sbin/orvaControl
rm /etc/orvantide/bin/orvaControl && rmdir /etc/orvantide/bin
apt_q purge orvantide-tools >/dev/null 2>&1 || true

echo "== install with apt"
apt_q install --no-install-recommends "$deb" > /tmp/install.log 2>&1 || { cat /tmp/install.log; exit 1; }
dpkg -L orvantide-tools | sort > /tmp/package-files

out=$(orvaControl --help 2>&1); st=$?
check "orvaControl --help prints the usage text, status 1" \
  test "$st" = 1 -a "$(head -n 1 <<<"$out")" = usage: -a "$(tail -n 1 <<<"$out")" = $'\t\t--help'
check "the usage text lists --ControlPassword" grep -q $'^\t\t--ControlPassword password$' <<<"$out"
check "/etc/orvantide/bin/orvaControl is a link to /usr/sbin/orvaControl" \
  test "$(readlink /etc/orvantide/bin/orvaControl)" = /usr/sbin/orvaControl
check "/etc/orvantide/bin/orvaControl runs the installed program" \
  test "$(readlink -f /etc/orvantide/bin/orvaControl)" = /usr/sbin/orvaControl -a -x /usr/sbin/orvaControl
check "/usr/sbin/sitediag is installed" test -x /usr/sbin/sitediag
check "sitediag runs and stops when not told to go on" bash -c 'echo n | sitediag >/dev/null'
check "/usr/sbin/sitediag-summary is installed" test -x /usr/sbin/sitediag-summary
check "check_orvadaemon is installed among the monitoring plugins" test -x /usr/lib/nagios/plugins/check_orvadaemon
check "check_orvadaemon without a password file is UNKNOWN, status 3" \
  bash -c '/usr/lib/nagios/plugins/check_orvadaemon; test $? -eq 3'
# A small archive read with the installed libraries: the verdict, status 1 for what is missing.
mkdir -p /tmp/case/OrvantideDiagnostic
printf 'Wed Dec 16 17:20:00 2026\n' > /tmp/case/OrvantideDiagnostic/daemon.txt
tar -C /tmp/case -czf /tmp/case.tgz OrvantideDiagnostic
verdict=$(sitediag-summary /tmp/case.tgz); st=$?
check "sitediag-summary reads an archive and flags what it lacks, status 1" \
  test "$st" = 1 -a "$(head -n 1 <<<"$verdict" | cut -d' ' -f1)" = Verdict:
check "/etc/orvantide/logs exists, root-owned, mode 755" \
  test "$(stat -c '%U %G %a' /etc/orvantide/logs)" = "root root 755"
orvaControl >/dev/null 2>&1
check "a run writes its log /etc/orvantide/logs/control.log, mode 664" \
  test "$(stat -c %a /etc/orvantide/logs/control.log 2>/dev/null)" = 664
check "man -w check_orvadaemon finds its page" \
  test "$(man -w check_orvadaemon 2>&1)" = /usr/share/man/man8/check_orvadaemon.8.gz
pages=$(man -w orvaControl sitediag sitediag-summary 2>&1)
check "man -w orvaControl sitediag sitediag-summary finds the three pages" \
  test "$pages" = $'/usr/share/man/man8/orvaControl.8.gz\n/usr/share/man/man8/sitediag.8.gz\n/usr/share/man/man8/sitediag-summary.8.gz'
check "man orvaControl renders the options" bash -c 'MANPAGER=cat man orvaControl 2>/dev/null | grep -q -- "--DataFile file"'

offered() { bash --norc --noprofile /test/complete-line "$1" | sort | tr '\n' ' '; }
check "completion of 'orvaControl --DB' offers the DB options" \
  test "$(offered 'orvaControl --DB')" = "--DBEnd --DBStart --DBType "
check "completion of 'orvaControl --DBType ' offers kra and daemondata" \
  test "$(offered 'orvaControl --DBType ')" = "daemondata kra "
check "completion of 'orvaControl --DBType=' offers kra and daemondata" \
  test "$(offered 'orvaControl --DBType=')" = "daemondata kra "
check "completion offers nothing after --ControlPassword" test -z "$(offered 'orvaControl --ControlPassword ')"

echo "== purge"
apt_q purge --autoremove orvantide-tools > /tmp/purge.log 2>&1 || { cat /tmp/purge.log; exit 1; }
snapshot > /tmp/files-after
if diff /tmp/files-before /tmp/files-after > /tmp/files-diff; then
  pass "after purge the file list equals the one before install"
else
  fail "after purge the file list equals the one before install:"; cat /tmp/files-diff
fi
check "the daemon's RelayHarbourd.conf and orvawd are untouched" \
  test "$(sha256sum /etc/orvantide/RelayHarbourd.conf /etc/orvantide/orvawd)" = "$daemon_sums"

echo "== files of the package"
cat /tmp/package-files
[ "$failures" -eq 0 ] && echo "fresh install: all checks passed" || echo "fresh install: $failures checks FAILED"
[ "$failures" -eq 0 ]

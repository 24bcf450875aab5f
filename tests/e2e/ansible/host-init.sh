#!/bin/bash
# Inside one host's sandbox (fleet.py): the daemon's files, orvaControl and
# sitediag at their paths, the stand-in daemon started through the stand-in
# systemctl (unless told "stopped"); then it keeps the namespaces alive for
# Ansible's nsenter connection.
# usage: host-init.sh BUILD running|stopped [no-sitediag]
#   (ORVA_TEST_ADMIN_PW, ORVA_TEST_PROXY_PW in the environment)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$1
standin="$top/standin-daemon/orvadaemon-standin"

mkdir -p /etc/orvantide/bin /etc/orvantide/logs /tmp/standin /usr/local/sbin
# orvaControl behind a recorder of its arguments: every run is on record,
# where sampling the process list can miss a short one on a loaded machine.
install -m 0755 "$build/control/orvaControl" /etc/orvantide/bin/orvaControl.real
cat > /etc/orvantide/bin/orvaControl <<'RECORDER'
#!/bin/bash
printf '%s\n' "$*" >> /etc/orvantide/bin/orvaControl.runs
exec -a "$0" /etc/orvantide/bin/orvaControl.real "$@"
RECORDER
chmod 0755 /etc/orvantide/bin/orvaControl
if [ "${3:-}" != no-sitediag ]; then
  install -m 0755 "$build/lan/tools/diagnostics/sitediag" /usr/local/sbin/sitediag
fi
printf '%s\n' "$ORVA_TEST_ADMIN_PW" | "$standin" adduser admin
printf '%s\n' 'guest-pw' | "$standin" adduser 'guest user'
cat > /etc/orvantide/RelayHarbourd.conf <<CONF
<orvaConfig><backlog>2000</backlog><logLevel>0</logLevel><daemonPort>16700</daemonPort><proxyIP>10.0.0.8</proxyIP><proxyPort>3128</proxyPort><proxyPass>$ORVA_TEST_PROXY_PW</proxyPass><proxyUser>relay</proxyUser></orvaConfig>
CONF
# The stand-in makes its certificates on first start; a stopped host still
# needs them so that only the daemon is missing.
"$standin" mkcerts >/dev/null
if [ "$2" = running ]; then
  systemctl start orvadaemon
fi
touch /tmp/ready
exec sleep infinity

#!/usr/bin/env bash
# Inside the sandbox: start the socket holders, then time sitediag (no
# password) against netstat -tunap with hyperfine on the same sockets.
# usage: inside.sh SITEDIAG P S JSON_OUT
set -euo pipefail
sitediag=$1 p=$2 s=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
coproc holders { /usr/bin/python3 "$here/hold_sockets.py" "$p" "$s"; }
read -r line <&"${holders[0]}"
[ "$line" = ready ] || { echo "holders failed" >&2; exit 1; }
echo "sockets in /proc/net: $(cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 | grep -vc 'local_address')"
echo "netstat rows: $(netstat -tunap 2>/dev/null | tail -n +3 | wc -l)"
hyperfine --style basic --warmup 2 --runs "${RUNS:-10}" --export-json "$out" \
  -n "sitediag P=$p S=$s" "echo y | $sitediag >/dev/null" \
  -n "netstat -tunap P=$p S=$s" "netstat -tunap >/dev/null"
exec {holders[1]}>&-
wait

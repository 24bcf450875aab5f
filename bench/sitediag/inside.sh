#!/usr/bin/env bash
# Inside the sandbox: start the socket holders, then time sitediag (no
# password) against netstat -tunap, and against another sitediag build when
# given, with hyperfine on the same sockets. With PASSWORD_RUN=1, also the two
# builds' runs with a password.
# usage: inside.sh SITEDIAG P S JSON_OUT [OTHER_SITEDIAG]
set -euo pipefail
sitediag=$1 p=$2 s=$3 out=$4 other=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
coproc holders { /usr/bin/python3 "$here/hold_sockets.py" "$p" "$s"; }
read -r line <&"${holders[0]}"
[ "$line" = ready ] || { echo "holders failed" >&2; exit 1; }
echo "sockets in /proc/net: $(cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 | grep -vc 'local_address')"
echo "netstat rows: $(netstat -tunap 2>/dev/null | tail -n +3 | wc -l)"
cmds=(-n "sitediag P=$p S=$s" "echo y | $sitediag >/dev/null"
      -n "netstat -tunap P=$p S=$s" "netstat -tunap >/dev/null")
[ -z "$other" ] || cmds+=(-n "other sitediag P=$p S=$s" "echo y | $other >/dev/null")
hyperfine --style basic --warmup 2 --runs "${RUNS:-10}" --export-json "$out" "${cmds[@]}"
if [ "${PASSWORD_RUN:-0}" = 1 ] && [ -n "$other" ]; then
  hyperfine --style basic --warmup 1 --runs "${PASSWORD_RUNS:-3}" --export-json "${out%.json}-password.json" \
    -n "sitediag with password" "$sitediag pw >/dev/null 2>&1" \
    -n "other sitediag with password" "$other pw >/dev/null 2>&1"
fi
exec {holders[1]}>&-
wait

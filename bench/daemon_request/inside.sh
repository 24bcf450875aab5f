#!/usr/bin/env bash
# Runs inside the sandbox while the stand-in daemon answers (see run.sh).
set -euo pipefail
bin=$1
json=$2
base_bin=${3:-}
env=/tmp/bench-envelope.xml
"$bin" admin bench-pass --envelope "$env"
curl_cmd=(curl -sS -o /dev/null --fail-with-body --cacert /etc/orvantide/ssl/daemon-ca.pem
  -H "User-Agent: OrvantideDAEMON/3.0.0.29" -H "Connection: close"
  -H 'Content-Type: application/soap+xml; charset=utf-8; action="http://orvantide.local/OrvaActServ/dGetServerVersion"'
  -H "Expect:" --data-binary "@$env" https://127.0.0.1:16699)
"$bin" admin bench-pass >/dev/null
"${curl_cmd[@]}"
lib_cmd="$bin admin bench-pass"
curl_line=$(printf '%q ' "${curl_cmd[@]}")
base_cmds=()
[ -z "$base_bin" ] || base_cmds=(-n "base library" "$base_bin admin bench-pass")
hyperfine -N --warmup 5 --runs 60 --export-json "$json" -n library "$lib_cmd" "${base_cmds[@]}" \
  -n curl "$curl_line" >&2
peak() {  # peak RSS in KiB over 10 runs (the largest)
  local max=0 kb
  for _ in $(seq 10); do
    kb=$( /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n1 )
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}
lib_rss=$(peak $lib_cmd)
curl_rss=$(peak "${curl_cmd[@]}")
/usr/bin/python3 - "$json" "$lib_rss" "$curl_rss" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
lib, curl = r["library"]["median"], r["curl"]["median"]
print("median wall: library %.2f ms, curl %.2f ms, ratio %.3f" % (lib * 1e3, curl * 1e3, lib / curl))
if "base library" in r:
    base = r["base library"]["median"]
    print("median wall: base library %.2f ms, ratio %.3f" % (base * 1e3, base / curl))
print("peak RSS: library %s KiB, curl %s KiB" % (sys.argv[2], sys.argv[3]))
PY

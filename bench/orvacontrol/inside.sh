#!/bin/bash
# Inside the benchmark sandbox (see run.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
base=${2:-}
standin="$top/standin-daemon/orvadaemon-standin"
oc=/etc/orvantide/bin/orvaControl
pw='bench-pw'
runs=${BENCH_RUNS:-40}

mkdir -p /etc/orvantide/bin /etc/orvantide/logs /tmp/rec
install -m 0755 "$build/control/orvaControl" "$oc"
base_oc=/etc/orvantide/bin/orvaControl.base
[ -z "$base" ] || install -m 0755 "$base" "$base_oc"
printf '%s\n' "$pw" | "$standin" adduser admin
"$standin" serve --record /tmp/rec --pidfile /tmp/standin.pid --quiet &
for _ in $(seq 300); do [ -s /tmp/standin.pid ] && [ -s /etc/orvantide/ssl/daemon-ca.pem ] && break; sleep 0.1; done
sleep 0.3

login=(--ControlUsername admin --ControlPassword "$pw")
"$oc" "${login[@]}" --GetDaemonVersion >/dev/null
# curl gets the envelope and headers orvaControl just sent.
cp /tmp/rec/last-envelope.xml /tmp/envelope.xml
curl_args=(-sS -o /dev/null --fail --cacert /etc/orvantide/ssl/daemon-ca.pem --data-binary @/tmp/envelope.xml -H 'Expect:')
while IFS= read -r line; do
  case "${line%%:*}" in Host|Content-Length|Accept|Expect) continue ;; esac
  curl_args+=(-H "$line")
done < /tmp/rec/last-headers.txt
curl "${curl_args[@]}" https://127.0.0.1:16699
printf '%q ' curl "${curl_args[@]}" https://127.0.0.1:16699 > /tmp/curl.sh

echo "== request: orvaControl --GetDaemonVersion vs curl with the same envelope (HTTPS, stand-in daemon)${base:+, and the base build}"
# Through the shell (hyperfine subtracts its cost), for curl's quoted headers.
request_cmds=(-n orvaControl "$oc ${login[*]} --GetDaemonVersion")
[ -z "$base" ] || request_cmds+=(-n "base orvaControl" "$base_oc ${login[*]} --GetDaemonVersion")
hyperfine --warmup 3 --runs "$runs" --export-json /tmp/request.json "${request_cmds[@]}" \
  -n curl "$(cat /tmp/curl.sh)"
echo "== one request: the password from a file, from standard input, or as an argument (same runs)"
printf '%s\n' "$pw" > /tmp/pw
chmod 600 /tmp/pw
byfile=(--ControlUsername admin --ControlPasswordFile /tmp/pw)
hyperfine --warmup 3 --runs "$runs" --export-json /tmp/password.json \
  -n "password argument" "$oc ${login[*]} --GetDaemonVersion" \
  -n "password file" "$oc ${byfile[*]} --GetDaemonVersion" \
  -n "password on stdin" "$oc --ControlUsername admin --ControlPasswordFile - --GetDaemonVersion < /tmp/pw"
echo "== start-up: orvaControl --GetTZ vs /bin/true (and curl --version: loading libcurl's libraries)"
hyperfine -N --warmup 3 --runs "$runs" --export-json /tmp/local.json \
  -n "orvaControl --GetTZ" "$oc ${login[*]} --GetTZ" \
  -n true /bin/true \
  -n "curl --version" "curl --version"

echo "== start-up: orvaControl --ReadConfig vs curl --version${base:+, and the base build of orvaControl}"
printf '<orvaConfig>\n  <backlog>10</backlog>\n</orvaConfig>\n' > /etc/orvantide/RelayHarbourd.conf
read_cmds=(-n "orvaControl --ReadConfig" "$oc ${login[*]} --ReadConfig")
[ -z "$base" ] || read_cmds+=(-n "base orvaControl --ReadConfig" "$base_oc ${login[*]} --ReadConfig")
hyperfine -N --warmup 3 --runs "$runs" --export-json /tmp/readconfig.json "${read_cmds[@]}" \
  -n "curl --version" "curl --version"
echo "== password in /proc/PID/cmdline after exec (ms, from just before the fork)"
window="$top/tests/e2e/orvacontrol/cmdline_window.py"
for round in 1 2; do
  printf '  orvaControl       %s\n' "$(/usr/bin/python3 "$window" "$oc" "$runs")"
  [ -z "$base" ] || printf '  base orvaControl  %s\n' "$(/usr/bin/python3 "$window" "$base_oc" "$runs")"
done
rm -f /etc/orvantide/RelayHarbourd.conf

rss() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
echo "== peak RSS (KiB)"
printf '  orvaControl --GetDaemonVersion  %s\n' "$(rss "$oc" "${login[@]}" --GetDaemonVersion)"
printf '  curl (same envelope)            %s\n' "$(rss curl "${curl_args[@]}" https://127.0.0.1:16699)"
printf '  orvaControl --GetTZ             %s\n' "$(rss "$oc" "${login[@]}" --GetTZ)"
printf '  /bin/true                       %s\n' "$(rss /bin/true)"

/usr/bin/python3 - <<'PY'
import json
def med(path):
    r = json.load(open(path))["results"]
    return {x["command"]: x["median"] for x in r}
q, l, r = med("/tmp/request.json"), med("/tmp/local.json"), med("/tmp/readconfig.json")
pw = json.load(open("/tmp/password.json"))["results"]
cpu = {x["command"]: x["user"] + x["system"] for x in json.load(open("/tmp/request.json"))["results"]}
print("== medians (CPU: mean user + system)")
for name in ("orvaControl", "base orvaControl"):
    if name in q:
        print("  %s --GetDaemonVersion %.2f ms, curl %.2f ms, ratio %.3f (target <= 1.15); CPU %.2f ms vs %.2f ms, ratio %.3f"
              % (name, q[name] * 1e3, q["curl"] * 1e3, q[name] / q["curl"],
                 cpu[name] * 1e3, cpu["curl"] * 1e3, cpu[name] / cpu["curl"]))
print("  orvaControl --GetTZ %.2f ms, /bin/true %.2f ms, fixed start-up cost %.2f ms"
      % (l["orvaControl --GetTZ"] * 1e3, l["true"] * 1e3,
         (l["orvaControl --GetTZ"] - l["true"]) * 1e3))
print("  curl --version %.2f ms (its share is loading the same shared libraries)"
      % (l["curl --version"] * 1e3))
arg = pw[0]
for x in pw[1:]:
    print("  %s %.2f ms (+-%.2f), password argument %.2f ms (+-%.2f), difference %+.2f ms"
          % (x["command"], x["median"] * 1e3, x["stddev"] * 1e3, arg["median"] * 1e3, arg["stddev"] * 1e3,
             (x["median"] - arg["median"]) * 1e3))
for name in ("orvaControl --ReadConfig", "base orvaControl --ReadConfig"):
    if name in r:
        print("  %s %.2f ms, curl --version %.2f ms, ratio %.2f"
              % (name, r[name] * 1e3, r["curl --version"] * 1e3, r[name] / r["curl --version"]))
PY
kill "$(cat /tmp/standin.pid)" 2>/dev/null || true

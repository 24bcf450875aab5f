#!/bin/bash
# An administrator's session, run inside the demo sandbox by demo-session.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
ORVACONTROL=/etc/orvantide/bin/orvaControl
ADMIN_PW='Adm1n pw with spaces'
OPER_PW='operator-pw-2'
BACKUP_PW='b4ckup;$(not run)'

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# How an administrator would type an argument: passwords as shell variables.
shown_arg() {
  local a=$1 name
  for name in ADMIN_PW OPER_PW BACKUP_PW; do
    [ "$a" = "${!name}" ] && { printf '"$%s"' "$name"; return; }
    [ "${a#*=}" = "${!name}" ] && [ "$a" != "${a#*=}" ] && { printf '%s="$%s"' "${a%%=*}" "$name"; return; }
  done
  printf '%q' "$a"
}
# Shows the command, runs it, and shows a non-zero exit status.
run() {
  local line="" a prog=$1
  for a in "$@"; do
    [ "$a" = /usr/bin/env ] && continue  # shown as the shell's VAR=value prefix
    [ "$a" = "$ORVACONTROL" ] && { line+=" orvaControl"; continue; }
    line+=" $(shown_arg "$a")"
  done
  shift
  printf '$%s\n' "$line"
  "$prog" "$@"
  local st=$?
  [ "$st" -eq 0 ] || printf '[exit status %d]\n' "$st"
  return 0
}
admin() { run "$ORVACONTROL" --ControlUsername admin --ControlPassword "$ADMIN_PW" "$@"; }

say "Install (cmake --install, inside the sandbox)"
cmake --install "$ORVA_BUILD_DIR" 2>&1 | sed 's/^/  /'
ls -ld /etc/orvantide/bin/orvaControl /etc/orvantide/logs | sed 's/^/  /'

say "Start the daemon (stand-in) with its password file: users admin and operator"
mkdir -p /tmp/standin
printf '%s\n' "$ADMIN_PW" | "$top/standin-daemon/orvadaemon-standin" adduser admin
printf '%s\n' "$OPER_PW" | "$top/standin-daemon/orvadaemon-standin" adduser operator
run systemctl start orvadaemon
run systemctl status orvadaemon
echo "  listening on 127.0.0.1:16699 (HTTPS; trust anchor /etc/orvantide/ssl/daemon-ca.pem)"

say "Daemon version and time"
admin --GetDaemonVersion
admin --GetDaemonTimeStamp
run /usr/bin/env TZ=America/New_York "$ORVACONTROL" --ControlUsername admin --ControlPassword "$ADMIN_PW" --GetDaemonTimeStamp
run /usr/bin/env TZ=Europe/Berlin "$ORVACONTROL" --ControlUsername admin --ControlPassword "$ADMIN_PW" --GetTZ

say "Administrative users"
admin --ListUsers
admin --AddUser --AddUserName backup --AddUserPass "$BACKUP_PW"
admin --ListUsers
run "$ORVACONTROL" --ControlUsername=backup --ControlPassword="$BACKUP_PW" --Login
admin --AddUser --AddUserName backup --AddUserPass "$BACKUP_PW"
run "$ORVACONTROL" --ControlUsername operator --ControlPassword "$OPER_PW" --AddUser --AddUserName eve --AddUserPass "$OPER_PW"
admin --DeleteUser --AddUserName backup
admin --DeleteUser --AddUserName backup
admin --ListUsers

say "Data stores"
admin --GetDBInfo --DBType kra
admin --ClearDB --DBType kra --DBStart 1700000000 --DBEnd 1750000000
admin --ExportDB --DBType daemondata --DBStart=1700000000 --DBEnd=1750000000
admin --ClearDB --DBType kra --DBStart 1750000000 --DBEnd 1700000000
admin --GetDBInfo --DBType krl
printf 'id,value\n1,42\n' > /etc/orvantide/upload.csv
admin --UploadData --DataFile /etc/orvantide/upload.csv
admin --UploadData --DataFile /etc/orvantide/missing.csv

say "Configuration file"
admin --ReadConfig
admin --WriteConfig --DaemonBackLog 4000 --DaemonLogLevel 3 --DaemonProxyIP 10.0.0.8
admin --ReadConfig
run "$ORVACONTROL" --ControlUsername operator --ControlPassword "$OPER_PW" --WriteConfig

say "Mistakes"
run "$ORVACONTROL" --ControlUsername admin --ControlPassword wrong-password --ListUsers
echo '$ orvaControl --ControlUsername admin --ControlPassword "$ADMIN_PW" --ListUsers extra-word 2>&1 | head -8'
"$ORVACONTROL" --ControlUsername admin --ControlPassword "$ADMIN_PW" --ListUsers extra-word 2>&1 | head -8
echo '$ orvaControl --ControlUsername admin --ControlPassword "$ADMIN_PW" --ControlLogLevel 1234 --GetTZ 2>&1 | head -3'
"$ORVACONTROL" --ControlUsername admin --ControlPassword "$ADMIN_PW" --ControlLogLevel 1234 --GetTZ 2>&1 | head -3
run systemctl stop orvadaemon
admin --GetDaemonVersion
run systemctl start orvadaemon

say "The log (level 3 adds the command line, passwords masked)"
admin --ControlLogLevel 3 --AddUser --AddUserName backup2 --AddUserPass "$BACKUP_PW"
admin --ControlLogLevel=3 --DeleteUser --AddUserName backup2
echo '$ tail -n 12 /etc/orvantide/logs/control.log'
tail -n 12 /etc/orvantide/logs/control.log
ls -l /etc/orvantide/logs/control.log
if grep -qF -e "$ADMIN_PW" -e "$OPER_PW" -e "$BACKUP_PW" /etc/orvantide/logs/control.log; then
  echo "  !! a password reached the log"
else
  echo "  (no password anywhere in /etc/orvantide/logs/control.log)"
fi

sitediag=""
for s in /etc/orvantide/bin/sitediag /usr/local/bin/sitediag /usr/local/sbin/sitediag \
         "$ORVA_BUILD_DIR/lan/tools/diagnostics/sitediag"; do
  [ -x "$s" ] && { sitediag=$s; break; }
done
if [ -n "$sitediag" ]; then
  say "Support collector (sitediag): restarts the daemon, asks it through orvaControl"
  run "$sitediag" "$ADMIN_PW"
  run tar tzf /tmp/OrvantideDiag.tgz
  echo '$ tar xzf /tmp/OrvantideDiag.tgz -O OrvantideDiagnostic/daemonControl.txt | head -24'
  tar xzf /tmp/OrvantideDiag.tgz -O OrvantideDiagnostic/daemonControl.txt | head -24
  if tar xzf /tmp/OrvantideDiag.tgz -O | grep -qF -e "$ADMIN_PW"; then
    echo "  !! the admin password reached the archive"
  fi
  summary=""
  for s in /usr/local/sbin/sitediag-summary "$ORVA_BUILD_DIR/lan/tools/diagnostics/summary/sitediag-summary"; do
    [ -x "$s" ] && { summary=$s; break; }
  done
  if [ -n "$summary" ]; then
    say "Support side (sitediag-summary): the verdict on the archive"
    run "$summary" /tmp/OrvantideDiag.tgz
    echo '$ sitediag-summary --html /tmp/OrvantideDiag.html /tmp/OrvantideDiag.tgz >/dev/null'
    "$summary" --html /tmp/OrvantideDiag.html /tmp/OrvantideDiag.tgz >/dev/null
    ls -l /tmp/OrvantideDiag.html
    echo '$ sitediag-summary --json /tmp/OrvantideDiag.tgz | head -30'
    "$summary" --json /tmp/OrvantideDiag.tgz | head -30
    mkdir -p "$ORVA_BUILD_DIR/demo-state/out"
    cp /tmp/OrvantideDiag.tgz /tmp/OrvantideDiag.html "$ORVA_BUILD_DIR/demo-state/out/" 2>/dev/null || true
  fi
fi
say "Done"

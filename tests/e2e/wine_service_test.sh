#!/usr/bin/env bash
# The Windows agent under Wine, each step a real Windows process:
#  - "agent-info" prints its record exactly; a usage error exits 2;
#  - "install" fails where Wine refuses the delayed automatic start (124) and
#    undoes everything: no service, no directories;
#  - registered by hand with "sc create" instead, the service started by the
#    agent's "start" writes the inventory and logs its start, "stop" ends it
#    within 10 s with "stopped" logged last, "uninstall-service" removes the
#    registration and keeps the files.
# Uses $WINEPREFIX when set (a prefix for Windows 10 owned by this user),
# else makes a throw-away one.
#   wine_service_test.sh AGENT_EXE
set -uo pipefail
agent_exe=$1
fails=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
export WINEDEBUG=-all

own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  own_prefix=$(mktemp -d)
  export WINEPREFIX="$own_prefix/prefix"
  wine wineboot -i >/dev/null 2>&1 && wine winecfg /v win10 >/dev/null 2>&1 || {
    echo "cannot create a Wine prefix"; exit 1; }
fi
drive="$WINEPREFIX/drive_c"
install_dir="$drive/Program Files/dRAVix/Agent"
data_dir="$drive/ProgramData/dRAVix/Agent"
exe='C:\Program Files\dRAVix\Agent\dravix-agent.exe'

remove_service() {
  wine sc stop dRAVixAgent >/dev/null 2>&1
  wine sc delete dRAVixAgent >/dev/null 2>&1
}
cleanup() {
  remove_service
  rm -rf "$drive/Program Files/dRAVix" "$drive/ProgramData/dRAVix"
  if [ -n "$own_prefix" ]; then
    wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
    rm -rf "$own_prefix"
  fi
}
trap cleanup EXIT
remove_service
rm -rf "$drive/Program Files/dRAVix" "$drive/ProgramData/dRAVix"

agent() { wine "$@"; }

out=$(agent "$agent_exe" agent-info); rc=$?
check "agent-info" test "$rc" = 0 -a "$out" = '{"agent_version":"0.3.25","architecture":"amd64","flavor":"product"}'
check "agent-info ends in one line feed" test "$(agent "$agent_exe" agent-info | tail -c 2 | od -An -c | tr -d ' ')" = '}\n'
agent "$agent_exe" agent-info extra >/dev/null 2>&1; rc=$?
check "usage error exits 2" test "$rc" = 2

# The agent's own installation stops at the delayed start and undoes itself.
out=$(agent "$agent_exe" install); rc=$?
check "install fails at the delayed start" test "$rc" = 1 -a "$out" = '{"action":"install","agent_version":"0.3.25","error":"create LocalSystem service: The system call level is not correct.","outcome":"failed","tool":"dRAVix native service management"}'
wine sc query dRAVixAgent >/dev/null 2>&1; rc=$?
check "no service left behind" test "$rc" != 0
check "no directories left behind" test ! -e "$install_dir" -a ! -e "$data_dir"

# The same layout prepared by hand, and the service registered with sc.
mkdir -p "$install_dir" "$data_dir/config" "$data_dir/state" "$data_dir/logs" "$data_dir/backups"
cp "$agent_exe" "$install_dir/dravix-agent.exe"
wine sc create dRAVixAgent binPath= "\"$exe\" service" start= demand >/dev/null; rc=$?
check "sc create" test "$rc" = 0

out=$(agent "$exe" start); rc=$?
check "start" test "$rc" = 0 -a -z "$out"
for _ in $(seq 100); do
  [ -s "$data_dir/state/inventory.json" ] && grep -q '"outcome":"started"' "$data_dir/logs/agent.jsonl" 2>/dev/null && break
  sleep 0.1
done
check "running" grep -q "STATE *: 4 *RUNNING" <(wine sc query dRAVixAgent)
check "inventory written by the service" grep -q '"agent_version":"0.3.25"' "$data_dir/state/inventory.json"
check "started logged" grep -q '"event":"service","outcome":"started"}$' "$data_dir/logs/agent.jsonl"
out=$(agent "$exe" start); rc=$?
check "second start refused" test "$rc" = 1 -a -n "$(grep '"error":"An instance of the service is already running."' <<<"$out")"

start=$(date +%s)
out=$(agent "$exe" stop); rc=$?
took=$(( $(date +%s) - start ))
check "stop" test "$rc" = 0 -a -z "$out"
check "stop within 10 s" test "$took" -le 10
check "stopped state" grep -q "STATE *: 1 *STOPPED" <(wine sc query dRAVixAgent)
check "stopped logged last" test "$(tail -n 1 "$data_dir/logs/agent.jsonl" | grep -c '"event":"service","outcome":"stopped"}')" = 1

out=$(agent "$exe" uninstall-service); rc=$?
check "uninstall-service" test "$rc" = 0 -a "$out" = "AGENT_SERVICE_REMOVED; identity_and_files=PRESERVED"
wine sc query dRAVixAgent >/dev/null 2>&1; rc=$?
check "service gone" test "$rc" != 0
check "files preserved" test -f "$install_dir/dravix-agent.exe" -a -f "$data_dir/logs/agent.jsonl" -a -f "$data_dir/state/inventory.json"

[ "$fails" = 0 ]

#!/usr/bin/env bash
# The agent as a service on a fresh simulated machine, with real processes:
# install registers it, start runs "dravix-agent service" as its own
# process, which writes the inventory and logs its start; stop ends it
# within 10 s with "stopped" logged; uninstall-service removes the
# registration and keeps the files. The fake RustDesk is installed first,
# so the inventory the service writes names its version.
#   service_test.sh AGENT SIMCTL FAKE_RUSTDESK_INSTALL RUSTDESK_IMAGE FAKE_RUSTDESK
set -uo pipefail
agent=$1 simctl=$2 rustdesk_install=$3 rustdesk_image=$4 rustdesk_program=$5
source "$(dirname "$0")/sim_script.sh"
new_sim_machine "$simctl"
"$rustdesk_install" "$rustdesk_image" "$rustdesk_program" --no-service >/dev/null
data="$DRAVIX_SIM_ROOT/drive_c/ProgramData/dRAVix/Agent"
exe="$DRAVIX_SIM_ROOT/drive_c/Program Files/dRAVix/Agent/dravix-agent.exe"

# The inventory verb succeeds only when its record reaches standard output.
out=$("$agent" inventory); rc=$?
check "inventory verb" test "$rc" = 0 -a -n "$out"
"$agent" inventory >&- 2>/dev/null; rc=$?
check "inventory verb with stdout closed" test "$rc" = 1
"$agent" inventory >/dev/full 2>/dev/null; rc=$?
check "inventory verb with stdout full" test "$rc" = 1

out=$("$agent" install); rc=$?
check "install" test "$rc" = 0 -a "$out" = "AGENT_INSTALLED; start=AUTOMATIC_DELAYED; service=NOT_STARTED"
check "executable copied" cmp -s "$agent" "$exe"
check "installed, not started" test "$("$simctl" service query dRAVixAgent)" = "STOPPED 0"
out=$("$agent" install); rc=$?
check "second install refused" test "$rc" = 1 -a "$out" = '{"action":"install","agent_version":"0.3.25","error":"dRAVix Agent service already exists","outcome":"failed","tool":"dRAVix native service management"}'

out=$("$agent" start); rc=$?
check "start" test "$rc" = 0 -a -z "$out"
read -r state pid < <("$simctl" service query dRAVixAgent)
check "running as its own process" test "$state" = RUNNING -a "$pid" != 0
check "service process runs the installed copy" test "$(readlink "/proc/$pid/exe")" = "$exe"

for _ in $(seq 100); do
  [ -s "$data/state/inventory.json" ] && break
  sleep 0.1
done
check "inventory written" test -s "$data/state/inventory.json"
check "inventory names RustDesk" grep -q '"rustdesk_version":"1.5.1.0"' "$data/state/inventory.json"
check "started logged" grep -q '"event":"service","outcome":"started"}$' "$data/logs/agent.jsonl"
# No enrollment configuration on this machine: each pass's cycle ends at
# once, and the service says so instead of claiming a connection.
for _ in $(seq 100); do
  [ -s "$data/state/connection-status.json" ] && break
  sleep 0.1
done
check "cycle without configuration asks for a retry" grep -q \
  '^{"state":"retry-required","checked_at":"[^"]*","error":"enrollment configuration unavailable"}$' \
  "$data/state/connection-status.json"
check "cycle logged" grep -q '"event":"cycle","outcome":"retry-required"}$' "$data/logs/agent.jsonl"

out=$("$agent" start); rc=$?
check "second start refused" grep -q '"error":"An instance of the service is already running."' <<<"$out"

start=$(date +%s)
out=$("$agent" stop); rc=$?
took=$(( $(date +%s) - start ))
check "stop" test "$rc" = 0 -a -z "$out"
check "stop within 10 s" test "$took" -le 10
check "service process ended" test ! -e "/proc/$pid" -o "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z
check "stopped state" test "$("$simctl" service query dRAVixAgent)" = "STOPPED 0"
check "stopped logged last" test "$(tail -n 1 "$data/logs/agent.jsonl" | grep -c '"event":"service","outcome":"stopped"}')" = 1
out=$("$agent" stop); rc=$?
check "stop when stopped" test "$rc" = 0

out=$("$agent" uninstall-service); rc=$?
check "uninstall-service" test "$rc" = 0 -a "$out" = "AGENT_SERVICE_REMOVED; identity_and_files=PRESERVED"
err=$("$simctl" service query dRAVixAgent 2>&1); rc=$?
check "service gone" test "$rc" = 1 -a "$err" = "simctl: The specified service does not exist as an installed service."
check "files preserved" test -f "$exe" -a -f "$data/logs/agent.jsonl" -a -f "$data/state/inventory.json"

out=$("$agent" remove-pilot); rc=$?
check "alias reports its target" test "$rc" = 1 -a "$out" = '{"action":"uninstall-service","agent_version":"0.3.25","error":"The specified service does not exist as an installed service.","outcome":"failed","tool":"dRAVix native service management"}'

[ "$fails" = 0 ]

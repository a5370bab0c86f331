#!/usr/bin/env bash
# The service manager runs the file at the service's binary path as it is
# when the service starts: an agent build installed as a service runs as
# itself, a newer build put in its place runs after a restart, and the old
# file put back runs again. Real processes on a fresh simulated machine.
#   service_image_test.sh SIMCTL CURRENT_BUILD CURRENT_VERSION NEXT_BUILD NEXT_VERSION
set -uo pipefail
simctl=$1 current=$2 current_version=$3 next=$4 next_version=$5
source "$(dirname "$0")/sim_script.sh"
new_sim_machine "$simctl"
log="$DRAVIX_SIM_ROOT/drive_c/ProgramData/dRAVix/Agent/logs/agent.jsonl"
dir="$DRAVIX_SIM_ROOT/drive_c/Program Files/dRAVix/Agent"
exe="$dir/dravix-agent.exe"

# Starts the service and checks that its process runs the installed file
# and logs its start with `version`.
started_as() {  # started_as STEP VERSION
  local step=$1 version=$2 before state pid
  before=$(grep -c '"event":"service","outcome":"started"}' "$log" 2>/dev/null)
  out=$("$current" start); rc=$?
  check "$step: start" test "$rc" = 0 -a -z "$out"
  read -r state pid < <("$simctl" service query dRAVixAgent)
  check "$step: running" test "$state" = RUNNING -a "$pid" != 0
  check "$step: runs the installed file" test "$(readlink "/proc/$pid/exe")" = "$exe"
  for _ in $(seq 100); do
    [ "$(grep -c '"event":"service","outcome":"started"}' "$log" 2>/dev/null)" -gt "${before:-0}" ] && break
    sleep 0.1
  done
  check "$step: logs its start as $version" grep -q \
    "\"agent_version\":\"$version\",\"event\":\"service\",\"outcome\":\"started\"}\$" \
    <(tail -n +"$(( ${before:-0} + 1 ))" "$log")
  out=$("$current" stop); rc=$?
  check "$step: stop" test "$rc" = 0 -a "$("$simctl" service query dRAVixAgent)" = "STOPPED 0"
}

out=$("$current" install); rc=$?
check "install" test "$rc" = 0
check "the current build is installed" cmp -s "$current" "$exe"
started_as "installed" "$current_version"

# A swap as an update makes it: the new file beside the old, then renamed
# over it, the old one kept.
cp "$exe" "$dir/previous.exe"
cp "$next" "$dir/dravix-agent.exe.new"
mv "$dir/dravix-agent.exe.new" "$exe"
started_as "swapped" "$next_version"

mv "$dir/previous.exe" "$exe"
started_as "rolled back" "$current_version"

[ "$fails" = 0 ]

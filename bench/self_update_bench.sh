#!/usr/bin/env bash
# What an agent update costs the service, in one run on a fresh sim machine
# against the development server (passes 100 times sooner than a minute;
# clocks stay real), with the current agent build installed as the service:
#   - the baseline: a plain "stop" then "start" of the same service, its wall
#     time and its downtime (the service seen stopped until seen running);
#   - a signed update to the test build: the service's downtime in the swap,
#     and the worker's total time (its process first seen until gone, which
#     includes the wait for the new agent's first connected cycle);
# each against the baseline as a ratio. The service status is polled with
# simctl, the worker seen in /proc; both at the poll loop's granularity
# (printed). The machine may be shared: the load average is printed too.
#   cmake --build --preset default --target self_update_bench   (builds what it needs, runs it)
#   bench/self_update_bench.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/default}
simctl=$bin/tools/simctl/simctl
current=$(ls "$bin"/agent-builds/dravix-agent-*.exe | sort -V | head -1)
next=$(ls "$bin"/agent-builds/dravix-agent-*.exe | sort -V | tail -1)
next_version=$(basename "$next" .exe)
next_version=${next_version#dravix-agent-}
[ "$current" != "$next" ] || { echo "two agent builds needed in $bin/agent-builds" >&2; exit 1; }
load_before=$(cut -d" " -f1-3 /proc/loadavg)

work=$(mktemp -d)
export DRAVIX_SIM_ROOT="$work/machine"
server_pid= poller_pid=
cleanup() {
  [ -n "$poller_pid" ] && kill "$poller_pid" 2>/dev/null
  "$current" stop >/dev/null 2>&1 || true
  for p in $("$simctl" pids 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source bench/bench_lib.sh

token="bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
"$bin/tools/devserver/devserver" --data "$work/server" --token "$token" --auto-approve \
  >"$work/server.out" &
server_pid=$!
wait_for 30 grep -q '}$' "$work/server.out"
described=$(head -1 "$work/server.out")
pin=$(json_field authority_pin <<<"$described")
admin="http://127.0.0.1:$(json_field admin_port <<<"$described")"

"$simctl" init "$DRAVIX_SIM_ROOT" >/dev/null
"$simctl" set pause-divisor 100
"$simctl" trust add "$work/server/ca.pem"
grep -o '"host_map":{[^}]*}' <<<"$described" | grep -o '"[^"]*":[0-9][0-9]*' |
  while IFS= read -r pair; do
    hostport=${pair%\":*}
    "$simctl" host map "${hostport#\"}" "${pair##*:}"
  done
"$current" install >/dev/null
printf '{"origin":"%s","token":"%s","authority_sha256":"%s","hostname":"bench","rustdesk_id":"123456789","initial_server_id":1}' \
  "$(json_field enrollment_origin <<<"$described")" "$token" "$pin" |
  "$bin/tests/enrollment_writer" 'C:\ProgramData\dRAVix\Agent\config\enrollment.json'
"$current" start >/dev/null

data="$DRAVIX_SIM_ROOT/drive_c/ProgramData/dRAVix/Agent"
update_dir="$DRAVIX_SIM_ROOT/drive_c/Program Files/dRAVix/Agent/.self-update"
connected() { grep -q '"state":"connected"' "$data/state/connection-status.json" 2>/dev/null; }
wait_for 60 connected
device=$(json_field device_id <"$data/state/identity.json")

# One line per change: "<µs> <service state> <service pid> <worker running>".
# The worker is the machine's process whose image is "worker.exe"; each new
# process is looked at once.
# On TERM it writes its rounds and their time to $work/rounds.NAME.
poll() {
  local last= line state pid worker p stat rounds=0 began=${EPOCHREALTIME/./}
  local -A kind=()
  trap 'echo "$rounds $(( ${EPOCHREALTIME/./} - began ))" >"$work/rounds.$1"; exit 0' TERM
  while :; do
    rounds=$((rounds + 1))
    read -r state pid < <("$simctl" service query dRAVixAgent)
    worker=0
    for p in $("$simctl" pids); do
      if [ -z "${kind[$p]:-}" ]; then
        kind[$p]=other
        [[ "$(readlink "/proc/$p/exe" 2>/dev/null)" == "$update_dir/worker.exe"* ]] && kind[$p]=worker
      fi
      if [ "${kind[$p]}" = worker ] && read -r stat <"/proc/$p/stat" 2>/dev/null; then
        stat=${stat##*) }
        [[ "$stat" == [ZX]* ]] || worker=1
      fi
    done
    line="$state $pid $worker"
    [ "$line" != "$last" ] && echo "${EPOCHREALTIME/./} $line"
    last=$line
  done
}
# Downtime in µs in a poll log: the first line not running until the first
# running one after it.
downtime() {
  awk '$2 != "RUNNING" && !down {down = $1} $2 == "RUNNING" && down && !up {up = $1}
       END {print (up && down) ? up - down : -1}' "$1"
}
ms() { awk -v u="$1" 'BEGIN {printf "%.0f", u / 1000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'; }

# The baseline: plain stop and start.
poll plain >"$work/plain.log" &
poller_pid=$!
sleep 0.5
plain_from=${EPOCHREALTIME/./}
"$current" stop >/dev/null
"$current" start >/dev/null
plain_wall=$(( ${EPOCHREALTIME/./} - plain_from ))
sleep 0.5
kill "$poller_pid"; wait "$poller_pid" 2>/dev/null || true
poller_pid=
plain_down=$(downtime "$work/plain.log")
wait_for 60 connected

# The update.
poll swap >"$work/swap.log" &
poller_pid=$!
sleep 0.5
curl -fsS -d "{\"device_id\":\"$device\",\"version\":\"$next_version\",\"package_path\":\"$next\"}" \
  "$admin/admin/agent-updates" >/dev/null
completed() { grep -q '"phase":"completed"' "$update_dir/state.json" 2>/dev/null; }
wait_for 200 completed
sleep 0.5
kill "$poller_pid"; wait "$poller_pid" 2>/dev/null || true
poller_pid=
outcome=$(json_field outcome <"$update_dir/state.json")
swap_down=$(downtime "$work/swap.log")
worker_time=$(awk '$4 == 1 && !from {from = $1} from && $4 == 0 && !to {to = $1}
                   END {print (from && to) ? to - from : -1}' "$work/swap.log")
round_ms=$(awk '{printf "%.1f", $2 / $1 / 1000}' "$work/rounds.swap" 2>/dev/null || echo "?")
load_after=$(cut -d" " -f1-3 /proc/loadavg)

echo "load average before ${load_before}, after ${load_after} ($(nproc) processors)"
echo "update $(basename "$current") -> $(basename "$next"): outcome $outcome"
echo "poll loop: simctl service query and simctl pids per round, ${round_ms} ms a round"
echo "baseline, plain stop + start:"
echo "  wall of both commands                     $(ms "$plain_wall") ms"
echo "  downtime (stopped -> running)             $(ms "$plain_down") ms"
echo "agent update:"
echo "  service downtime in the swap              $(ms "$swap_down") ms"
echo "  worker total time                         $(ms "$worker_time") ms"
echo "ratios:"
echo "  swap downtime / plain downtime            $(ratio "$swap_down" "$plain_down")"
echo "  swap downtime / plain stop + start        $(ratio "$swap_down" "$plain_wall")"
echo "  worker total / plain stop + start         $(ratio "$worker_time" "$plain_wall")"

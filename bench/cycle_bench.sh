#!/usr/bin/env bash
# What an idle agent costs: CPU time and peak resident memory of the service
# process over 10 idle cycles against the development server (passes 100
# times sooner than a minute; clocks stay real), against a floor of the same
# HTTPS requests made by the curl program over one connection.
#   bench/cycle_bench.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/default}
agent=$bin/src/core/dravix-agent
simctl=$bin/tools/simctl/simctl
cycles=10

work=$(mktemp -d)
export DRAVIX_SIM_ROOT="$work/machine"
server_pid=
cleanup() {
  "$agent" stop >/dev/null 2>&1 || true
  for p in $("$simctl" pids 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
json_field() {
  grep -o "\"$1\":\(\"[^\"]*\"\|[0-9]*\)" | head -1 | sed -e "s/^\"$1\"://" -e 's/^"//' -e 's/"$//'
}
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

token="bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
"$bin/tools/devserver/devserver" --data "$work/server" --token "$token" --auto-approve \
  >"$work/server.out" &
server_pid=$!
wait_for 30 grep -q '}$' "$work/server.out"
described=$(head -1 "$work/server.out")
pin=$(json_field authority_pin <<<"$described")

"$simctl" init "$DRAVIX_SIM_ROOT" >/dev/null
"$simctl" set pause-divisor 100
"$simctl" trust add "$work/server/ca.pem"
grep -o '"host_map":{[^}]*}' <<<"$described" | grep -o '"[^"]*":[0-9][0-9]*' |
  while IFS= read -r pair; do
    hostport=${pair%\":*}
    "$simctl" host map "${hostport#\"}" "${pair##*:}"
  done
"$agent" install >/dev/null
printf '{"origin":"%s","token":"%s","authority_sha256":"%s","hostname":"bench","rustdesk_id":"123456789","initial_server_id":1}' \
  "$(json_field enrollment_origin <<<"$described")" "$token" "$pin" |
  "$bin/tests/enrollment_writer" 'C:\ProgramData\dRAVix\Agent\config\enrollment.json'
"$agent" start >/dev/null

data="$DRAVIX_SIM_ROOT/drive_c/ProgramData/dRAVix/Agent"
log="$data/logs/agent.jsonl"
count_cycles() { grep -c '"event":"cycle","outcome":"connected"' "$log" 2>/dev/null || true; }
cycles_at_least() { [ "$(count_cycles)" -ge "$1" ]; }
wait_for 60 cycles_at_least 1
pid=$("$simctl" service query dRAVixAgent | awk '{print $2}')
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

first=$(count_cycles)
wait_for 5 cycles_at_least $((first + 1))   # start at a cycle boundary
start_cycles=$(count_cycles) start_ticks=$(ticks)
wait_for 120 cycles_at_least $((start_cycles + cycles))
end_ticks=$(ticks)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
service_ms=$(( (end_ticks - start_ticks) * 1000 / hz ))
inventory=$(cat "$data/state/inventory.json")
"$agent" stop >/dev/null

# The floor: the same five requests per cycle (ping, renewal, inventory,
# diagnostics, command poll), made by curl over one connection with a
# client certificate from the same test authority.
openssl req -new -newkey rsa:3072 -nodes -keyout "$work/client-key.pem" -subj \
  "/CN=$(json_field device_id <"$data/state/identity.json")" -out "$work/client.csr" 2>/dev/null
printf 'extendedKeyUsage=clientAuth\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/client.csr" -CA "$work/server/ca.pem" -CAkey "$work/server/ca-key.pem" \
  -CAcreateserial -days 1 -extfile "$work/ext.cnf" -out "$work/client.pem" 2>/dev/null
diagnostics=$(DRAVIX_SIM_ROOT="$DRAVIX_SIM_ROOT" "$agent" diagnostics)
origin=$(json_field executor_origin <<<"$described")
hostport=${origin#https://}
local_port=$(json_field executor_port <<<"$described")
args=()
for _ in $(seq $cycles); do
  for request in "/v1/device/ping {}" "/v1/device/renew {}" \
      "/v1/device/native-inventory $inventory" "/v1/device/native-diagnostics $diagnostics" \
      "/v1/native/jobs/poll {}"; do
    [ ${#args[@]} -gt 0 ] && args+=(--next)
    args+=(-sS -o /dev/null --cert "$work/client.pem" --key "$work/client-key.pem"
      --cacert "$work/server/ca.pem" --connect-to "${hostport%:*}:${hostport##*:}:127.0.0.1:$local_port"
      -H 'Content-Type: application/json' --data-binary "${request#* }" "$origin${request%% *}")
  done
done
read -r curl_user curl_sys curl_kb < <(/usr/bin/time -f '%U %S %M' curl "${args[@]}" 2>&1 >/dev/null | tail -1)
curl_ms=$(awk -v u="$curl_user" -v s="$curl_sys" 'BEGIN {printf "%d", (u + s) * 1000}')

echo "service, $cycles idle cycles: CPU ${service_ms} ms, peak RSS ${peak_kb} kB"
echo "curl, the same $((cycles * 5)) requests over one connection: CPU ${curl_ms} ms, peak RSS ${curl_kb} kB"
awk -v a="$service_ms" -v b="$curl_ms" 'BEGIN {
  if (b > 0) printf "CPU ratio service/curl: %.1f\n", a / b; else print "CPU ratio: curl too fast to measure" }'

#!/usr/bin/env bash
# What an idle agent costs, per idle cycle against the development server
# (passes 100 times sooner than a minute; clocks stay real):
#   - CPU time of the service process (user + system, not wall), median of
#     several windows of 10 cycles, against two floors that make the same
#     HTTPS requests with the curl program: all of them over one connection,
#     and one curl process (one connection) per cycle;
#   - what the cycle does, counted in a separate window under strace (which
#     slows the process, so it is never part of the CPU figure): requests the
#     server answered, TLS connections, durable writes (state files replaced,
#     log lines appended), fsyncs, processes started, bytes sent and received,
#     and the file-system calls and sleeps the process made.
# The machine may be shared: the load average is printed with the figures.
#   bench/cycle_bench.sh [BUILD_DIR]     (default build/default)
# CYCLE_BENCH_REPEAT (default 3) sets the number of CPU windows.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/default}
agent=$bin/src/core/dravix-agent
simctl=$bin/tools/simctl/simctl
cycles=10
repeat=${CYCLE_BENCH_REPEAT:-3}
load_before=$(cut -d" " -f1-3 /proc/loadavg)

work=$(mktemp -d)
export DRAVIX_SIM_ROOT="$work/machine"
server_pid=
cleanup() {
  "$agent" stop >/dev/null 2>&1 || true
  for p in $("$simctl" pids 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "${CYCLE_BENCH_KEEP:-}" ] || rm -rf "$work"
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
# The event log rotates, so cycles are counted over all its files.
count_cycles() { cat "$data/logs/"* 2>/dev/null | grep -c '"event":"cycle"' || true; }
log_lines() { cat "$data/logs/"* 2>/dev/null | wc -l; }
cycles_at_least() { [ "$(count_cycles)" -ge "$1" ]; }
wait_for 60 cycles_at_least 1
pid=$("$simctl" service query dRAVixAgent | awk '{print $2}')
ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat"; }   # with waited-for children
hz=$(getconf CLK_TCK)

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
next_boundary() {   # waits for a cycle to end, prints the count
  local now; now=$(count_cycles)
  wait_for 30 cycles_at_least $((now + 1))
  count_cycles
}

# CPU: windows of $cycles cycles, each starting at a cycle boundary.
service_runs=()
for _ in $(seq "$repeat"); do
  start_cycles=$(next_boundary) start_ticks=$(ticks)
  wait_for 120 cycles_at_least $((start_cycles + cycles))
  end_ticks=$(ticks)
  service_runs+=($(( (end_ticks - start_ticks) * 1000 / hz )))
done
service_ms=$(printf '%s\n' "${service_runs[@]}" | median)
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")

# What the cycles do, under strace.
requests_log=$work/server/requests.jsonl
start_cycles=$(next_boundary)
start_requests=$(wc -l <"$requests_log") start_lines=$(log_lines)
# One trace file per thread (-ff), so that no call is split into an
# "unfinished" and a "resumed" line by another thread's call.
strace -ff -qq -s 0 -o "$work/trace" -p "$pid" -e trace=connect,fsync,fdatasync,rename,renameat,renameat2,clone,clone3,fork,vfork,execve,sendto,recvfrom,sendmsg,recvmsg,newfstatat,statx,lstat,stat,openat,nanosleep,clock_nanosleep,poll,ppoll &
strace_pid=$!
sleep 0.5   # attached
traced_from=$(count_cycles)
wait_for 120 cycles_at_least $((traced_from + cycles))
kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
for f in "$work"/trace.*; do sed "s/^/${f##*.} /" "$f"; done >"$work/trace"   # "tid call"
traced_requests=$(( $(wc -l <"$requests_log") - start_requests ))
traced_paths=$(tail -n "+$((start_requests + 1))" "$requests_log" | head -n "$traced_requests" |
  grep -o '"path":"[^"]*"' | sed 's/"path":"//; s/"$//' | sort | uniq -c)
traced_lines=$(( $(log_lines) - start_lines ))
traced_cycles=$(( $(count_cycles) - start_cycles ))
per() { awk -v n="$1" -v c="$traced_cycles" 'BEGIN {printf "%.1f", n / c}'; }
count() { grep -cE "$1" "$work/trace" || true; }
sum_result() { grep -E "$1" "$work/trace" | awk -F'= ' '$NF + 0 > 0 {s += $NF} END {print s + 0}'; }
t_connect=$(count ' connect\([0-9]+, \{sa_family=AF_INET6?,')
t_fsync=$(count ' f(data)?sync\(')
t_rename=$(count ' rename(at2?)?\(.* = 0$')
t_spawn=$(grep -E ' (clone3?|v?fork)\(' "$work/trace" | grep -vc CLONE_THREAD || true)
t_exec=$(count ' execve\(')
t_sent=$(sum_result ' send(to|msg)\(')
t_received=$(sum_result ' recv(from|msg)\(')
t_stat=$(count ' (newfstatat|statx|lstat|stat)\(')
t_open=$(count ' openat\(')
t_sleep=$(count ' (clock_)?nanosleep\(')
t_poll=$(count ' p?poll\(')
inventory=$(cat "$data/state/inventory.json")
"$agent" stop >/dev/null

# The floor: the same six requests per cycle (ping, renewal, inventory,
# diagnostics, command poll, software MSI poll), made by curl with a client
# certificate from the same test authority.
openssl req -new -newkey rsa:3072 -nodes -keyout "$work/client-key.pem" -subj \
  "/CN=$(json_field device_id <"$data/state/identity.json")" -out "$work/client.csr" 2>/dev/null
printf 'extendedKeyUsage=clientAuth\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/client.csr" -CA "$work/server/ca.pem" -CAkey "$work/server/ca-key.pem" \
  -CAcreateserial -days 1 -extfile "$work/ext.cnf" -out "$work/client.pem" 2>/dev/null
diagnostics=$(DRAVIX_SIM_ROOT="$DRAVIX_SIM_ROOT" "$agent" diagnostics)
origin=$(json_field executor_origin <<<"$described")
hostport=${origin#https://}
local_port=$(json_field executor_port <<<"$described")
one_cycle=()
for request in "/v1/device/ping {}" "/v1/device/renew {}" \
    "/v1/device/native-inventory $inventory" "/v1/device/native-diagnostics $diagnostics" \
    "/v1/native/jobs/poll {}" "/v1/native/software-msi/poll {}"; do
  [ ${#one_cycle[@]} -gt 0 ] && one_cycle+=(--next)
  one_cycle+=(-sS -o /dev/null --cert "$work/client.pem" --key "$work/client-key.pem"
    --cacert "$work/server/ca.pem" --connect-to "${hostport%:*}:${hostport##*:}:127.0.0.1:$local_port"
    -H 'Content-Type: application/json' --data-binary "${request#* }" "$origin${request%% *}")
done
args=("${one_cycle[@]}")
for _ in $(seq $((cycles - 1))); do args+=(--next "${one_cycle[@]}"); done
cpu_ms() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%d", ($1 + $2) * 1000}'; }
one_runs=() per_runs=()
for _ in $(seq "$repeat"); do
  one_runs+=($(cpu_ms curl "${args[@]}"))
  # All the cycle's curl processes under one clock: each alone would be
  # rounded to the 10 ms the time program reports.
  per_runs+=($(cpu_ms bash -c 'for _ in $(seq "$0"); do curl "$@" || exit 1; done' \
    "$cycles" "${one_cycle[@]}"))
done
curl_ms=$(printf '%s\n' "${one_runs[@]}" | median)
curl_per_cycle_ms=$(printf '%s\n' "${per_runs[@]}" | median)
load_after=$(cut -d" " -f1-3 /proc/loadavg)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'; }
echo "load average before ${load_before}, after ${load_after} ($(nproc) processors)"
echo "CPU over $cycles idle cycles, median of $repeat (user + system):"
echo "  service                                   ${service_ms} ms  (runs: ${service_runs[*]}; peak RSS ${peak_kb} kB)"
echo "  curl, $((cycles * 6)) requests over one connection     ${curl_ms} ms  (runs: ${one_runs[*]})"
echo "  curl, one process per cycle               ${curl_per_cycle_ms} ms  (runs: ${per_runs[*]})"
echo "  service / one connection                  $(ratio "$service_ms" "$curl_ms")"
echo "  service / one curl per cycle              $(ratio "$service_ms" "$curl_per_cycle_ms")"
echo "cycle outcomes over the run: $(cat "$data/logs/"* | grep -o '"event":"cycle","outcome":"[^"]*"' | sed 's/.*"outcome"://' | sort | uniq -c | tr -s ' \n' ' ')"
echo "per idle cycle (strace window of $traced_cycles cycles):"
echo "  requests answered by the server           $(per "$traced_requests")"
while read -r n path; do
  printf '    %-39s %s\n' "$path" "$(per "$n")"
done <<<"$traced_paths"
echo "  TLS connections (handshakes)              $(per "$t_connect")"
echo "  durable writes: state files replaced      $(per "$t_rename")"
echo "  durable writes: log lines appended        $(per "$traced_lines")"
echo "  fsyncs                                    $(per "$t_fsync")"
echo "  processes started (fork/clone, exec)      $(per "$t_spawn"), $(per "$t_exec")"
echo "  bytes sent / received                     $(per "$t_sent") / $(per "$t_received")"
echo "  stat calls / openat / sleeps / polls      $(per "$t_stat") / $(per "$t_open") / $(per "$t_sleep") / $(per "$t_poll")"

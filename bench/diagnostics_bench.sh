#!/usr/bin/env bash
# collectDiagnostics on a populated simulated machine as a ratio to one idle
# agent cycle, both measured in this run: the idle cycle's CPU time comes
# from bench/cycle_bench.sh (one window of 10 cycles), the collection's from
# diagnostics_bench (median of its runs).
#   bench/diagnostics_bench.sh [BUILD_DIR]     (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/default}
echo "idle cycles (bench/cycle_bench.sh, one window):" >&2
cycle=$(CYCLE_BENCH_REPEAT=1 bench/cycle_bench.sh "$bin")
service_ms=$(awk '/^  service  / {print $2; exit}' <<<"$cycle")
diag=$("$bin/bench/diagnostics_bench")
echo "$diag"
diag_cpu=$(awk '/^  CPU / {print $2; exit}' <<<"$diag")
diag_wall=$(awk '/^  wall / {print $2; exit}' <<<"$diag")
awk -v s="$service_ms" -v c="$diag_cpu" -v w="$diag_wall" 'BEGIN {
  per = s / 10
  printf "idle cycle (service CPU over 10 cycles / 10)   %.1f ms\n", per
  if (per > 0) printf "collectDiagnostics CPU / idle cycle CPU       %.2fx (wall %.1f ms)\n", c / per, w
}'

# Shared by the shell e2e tests (sourced): named checks that count failures,
# and a fresh simulated machine in a temporary directory, its processes
# killed and the directory removed when the script exits.
fails=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

# new_sim_machine SIMCTL: sets `work` and DRAVIX_SIM_ROOT, initialises the
# machine with passes 100 times sooner than a minute.
new_sim_machine() {
  sim_ctl=$1
  work=$(mktemp -d)
  export DRAVIX_SIM_ROOT="$work/m"
  trap 'for pid in $("$sim_ctl" pids 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT
  "$sim_ctl" init "$DRAVIX_SIM_ROOT"
  "$sim_ctl" set pause-divisor 100
}

#!/usr/bin/env bash
# Whole-program checks on a fresh simulated machine: the agent without a
# machine, simctl's default tree, and fault rules acting on a separate
# process (fail, crash, hang).
#   sim_cli_test.sh AGENT SIMCTL STATE_WRITER
set -uo pipefail
agent=$1 simctl=$2 writer=$3
fails=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Without a machine: agent-info works, every verb with an action fails with
# the fixed message, the usage line still exits 2.
out=$(env -u DRAVIX_SIM_ROOT "$agent" agent-info); rc=$?
check "agent-info without a machine" test "$rc" = 0 -a "$out" = '{"agent_version":"0.3.25","architecture":"amd64","flavor":"product"}'
err=$(env -u DRAVIX_SIM_ROOT "$agent" inventory 2>&1 >/dev/null); rc=$?
check "inventory without a machine" test "$rc" = 1 -a "$err" = "simulated machine is not set: DRAVIX_SIM_ROOT must name a machine made by simctl init"
env -u DRAVIX_SIM_ROOT "$agent" nonsense 2>/dev/null; rc=$?
check "usage without a machine" test "$rc" = 2

# A new machine's default tree carries Windows 10's owners and access lists.
export DRAVIX_SIM_ROOT="$work/m"
check "simctl init" "$simctl" init "$DRAVIX_SIM_ROOT"
sd=$("$simctl" security 'C:\ProgramData')
check "ProgramData security" test "$sd" = 'O:S-1-5-18D:P(A;OICI;0x1f01ff;;;S-1-5-18)(A;OICI;0x1f01ff;;;S-1-5-32-544)(A;OICIIO;0x10000000;;;S-1-3-0)(A;OICI;0x1200a9;;;S-1-5-32-545)(A;CI;0x6;;;S-1-5-32-545)'

state='C:\ProgramData\dRAVix\state.json'
mkdir -p "$DRAVIX_SIM_ROOT/drive_c/ProgramData/dRAVix"
check "first write" "$writer" "$state" first
check "read back" test "$("$writer" --read "$state")" = first

# Fail: the flush fails with the disk-full code; the old content stays and
# no temporary file is left.
"$simctl" fault add file.flush 'C:\ProgramData\dRAVix\*' fail 112 1
err=$("$writer" "$state" second 2>&1); rc=$?
check "flush failure reported" test "$rc" = 1 -a "$err" = "There is not enough space on the disk."
check "old content after flush failure" test "$("$writer" --read "$state")" = first
check "no temporary after flush failure" test -z "$(ls -A "$DRAVIX_SIM_ROOT/drive_c/ProgramData/dRAVix" | grep -i '^\.agent-state-')"
check "rule used up" "$writer" "$state" third

# Exit: the process ends at the move, as in a crash; the target is whole.
"$simctl" fault add file.move 'C:\ProgramData\dRAVix\*' exit 1
"$writer" "$state" fourth 2>/dev/null; rc=$?
check "crash at the move" test "$rc" = 99
check "content after crash" test "$("$writer" --read "$state")" = third

# Hang: the write never finishes until it is killed; the target is whole.
"$simctl" fault add file.write 'C:\ProgramData\dRAVix\*' hang 1
"$writer" "$state" fifth & pid=$!
sleep 1
check "hung writer still running" kill -0 "$pid"
kill -9 "$pid"; wait "$pid" 2>/dev/null
check "content after hang" test "$("$writer" --read "$state")" = third
"$simctl" fault clear

[ "$fails" = 0 ]

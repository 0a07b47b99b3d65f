#!/bin/bash
# Hostile input: every hostile value in every field (result name, OS type,
# controller type and model, memory size) and in every file name of the job
# file, the planted links, FIFOs, directories and 1 GB files, remote desktop
# on loopback, the account key and proxy passwords in no log; prints the
# counts.
#
#   tests/reliability/hostile_input.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j8 --target reliability_hostile_test >/dev/null
# The default cases and the DISABLED_All ones, in GW_JOBS shards of the
# test program at once (each case is a whole job under the stand-ins).
jobs=${GW_JOBS:-6}
out=$(mktemp -d "${TMPDIR:-/tmp}/gw_hostile.XXXXXX")
trap 'rm -rf "$out"' EXIT
for shard in $(seq 0 $((jobs - 1))); do
    GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard build/default/tests/reliability_hostile_test \
        --gtest_also_run_disabled_tests \
        --gtest_filter='Values/*:DISABLED_AllValues/*:FileNames/*:DISABLED_AllFileNames/*:Plants/*:Floppy/*:HostileInput*' \
        >"$out/shard_$shard.txt" 2>&1 &
done
status=0
for shard in $(seq 0 $((jobs - 1))); do wait -n || status=1; done
cat "$out"/shard_*.txt | grep -E '^\[  (FAILED|SKIPPED) +\]|peak memory|^[^[].*Failure' || true
passed=$(cat "$out"/shard_*.txt | grep -cE '^\[       OK \]' || true)
failed=$(cat "$out"/shard_*.txt | grep -cE '^\[  FAILED  \] [^ ]+ \(' || true)
skipped=$(cat "$out"/shard_*.txt | grep -cE '^\[  SKIPPED \] [^ ]+ \(' || true)
echo "hostile input: $passed passed, $failed failed, $skipped skipped"
exit $status

#!/bin/bash
# Long fuzzing: every fuzz target of fuzz/CMakeLists.txt for a fixed number of
# executions (default 10 million) under ASan+UBSan, a few targets at a time,
# then a table of executions, coverage and findings.
#
#   tests/reliability/long_fuzz.sh [runs]
#
# Environment: GW_FUZZ_JOBS (targets run at once, default 4; each fuzzer uses
# one core), GW_FUZZ_BUILD (build folder, default build/fuzzlong).
#
# The targets, their sources and environment are taken from ctest (the fuzz
# tests registered by fuzz/CMakeLists.txt), so a new target is picked up by
# itself. Each target's log is <build>/fuzz/<name>.log; a finding leaves its
# input in <build>/fuzz/<name>/artifacts/ and makes the script exit 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-10000000}
jobs=${GW_FUZZ_JOBS:-4}
build=${GW_FUZZ_BUILD:-$root/build/fuzzlong}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
plan=$(ctest --test-dir "$build" -L '^fuzz$' --show-only=json-v1)
names=$(jq -r '.tests[].name' <<<"$plan")
if [ -z "$names" ]; then
    echo "no fuzz targets registered (clang++ or the libFuzzer runtime missing?)" >&2
    exit 2
fi

run_one() {
    local test=$1
    local name=${test#fuzz_}
    local log=$build/fuzz/$name.log
    local cmd env
    mapfile -t cmd < <(jq -r --arg t "$test" '.tests[] | select(.name == $t) | .command[]' <<<"$plan")
    mapfile -t env < <(jq -r --arg t "$test" '.tests[] | select(.name == $t) | .properties[]
        | select(.name == "ENVIRONMENT") | .value[]' <<<"$plan")
    local start=$SECONDS rc=0
    env "${env[@]}" GW_FUZZ_RUNS="$runs" "${cmd[@]}" >"$log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" >"$build/fuzz/$name.result"
}
export -f run_one
export plan build runs

mkdir -p "$build/fuzz"
echo "fuzzing $(wc -w <<<"$names") targets, $runs executions each, $jobs at a time; logs in $build/fuzz/"
xargs -P "$jobs" -I{} bash -c 'run_one {}' <<<"$names"

status=0
printf '%-18s %12s %8s %8s %8s %8s  %s\n' target executions cov ft corpus seconds result
for test in $names; do
    name=${test#fuzz_}
    log=$build/fuzz/$name.log
    read -r rc secs <"$build/fuzz/$name.result"
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
    last=$(grep -E '#[0-9]+\s+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
    cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}' || true)
    ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}' || true)
    corp=$(grep -o 'corp: [0-9]*' <<<"$last" | awk '{print $2}' || true)
    findings=$(find "$build/fuzz/$name/artifacts" -type f | wc -l)
    result=ok
    if [ "$rc" != 0 ] || [ "$findings" != 0 ] || [ "${execs:-0}" -lt "$runs" ]; then
        result="FAILED (exit $rc, $findings findings)"
        status=1
    fi
    printf '%-18s %12s %8s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
        "${corp:-?}" "$secs" "$result"
done
exit $status

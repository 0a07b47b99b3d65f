#!/bin/bash
# Long fuzzing: every fuzz target of fuzz/CMakeLists.txt for a fixed number of
# executions (default 10 million) under ASan+UBSan, a few targets at a time,
# then a table of executions, coverage and findings.
#
#   tests/reliability/long_fuzz.sh [runs]
#
# Environment: GW_FUZZ_JOBS (targets run at once, default 4), GW_FUZZ_WORKERS
# (fuzzer processes per target, default 1; they share the target's corpus and
# split its executions, so JOBS x WORKERS cores are busy; GW_FUZZ_WORKERS_<name>
# sets it for one target, for the slow ones), GW_FUZZ_BUILD
# (build folder, default build/fuzzlong).
#
# The targets, their sources and environment are taken from ctest (the fuzz
# tests registered by fuzz/CMakeLists.txt), so a new target is picked up by
# itself. Each target's log is <build>/fuzz/<name>.log; a finding leaves its
# input in <build>/fuzz/<name>/artifacts/ and makes the script exit 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-10000000}
jobs=${GW_FUZZ_JOBS:-4}
workers=${GW_FUZZ_WORKERS:-1}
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
    local cmd env
    mapfile -t cmd < <(jq -r --arg t "$test" '.tests[] | select(.name == $t) | .command[]' <<<"$plan")
    mapfile -t env < <(jq -r --arg t "$test" '.tests[] | select(.name == $t) | .properties[]
        | select(.name == "ENVIRONMENT") | .value[]' <<<"$plan")
    local start=$SECONDS rc=0 k
    rm -f "$build/fuzz/$name".*.log
    # One short run builds the binary, so the workers do not race to build it.
    env "${env[@]}" GW_FUZZ_RUNS=0 "${cmd[@]}" >"$build/fuzz/$name.build.log" 2>&1 || rc=$?
    if [ "$rc" = 0 ]; then
        local own=GW_FUZZ_WORKERS_$name
        local n=${!own:-$workers}
        local share=$(( (runs + n - 1) / n )) pids=()
        for ((k = 1; k <= n; k++)); do
            env "${env[@]}" GW_FUZZ_RUNS="$share" "${cmd[@]}" >"$build/fuzz/$name.$k.log" 2>&1 &
            pids+=($!)
        done
        for k in "${pids[@]}"; do
            wait "$k" || rc=$?
        done
    fi
    echo "$rc $((SECONDS - start))" >"$build/fuzz/$name.result"
}
export -f run_one
export plan build runs workers

mkdir -p "$build/fuzz"
# Findings are the artifacts this run writes; older ones (kept from an earlier
# run, or already in the corpus) do not count again.
touch "$build/fuzz/.run_started"
echo "fuzzing $(wc -w <<<"$names") targets, $runs executions each, $jobs at a time," \
    "$workers process(es) a target; logs in $build/fuzz/"
xargs -P "$jobs" -I{} bash -c 'run_one {}' <<<"$names"

status=0
printf '%-18s %12s %8s %8s %8s %8s  %s\n' target executions cov ft corpus seconds result
for test in $names; do
    name=${test#fuzz_}
    read -r rc secs <"$build/fuzz/$name.result"
    execs=0 cov=0 ft=0 corp=0
    for log in "$build/fuzz/$name".[0-9]*.log; do
        [ -f "$log" ] || continue
        n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
        execs=$((execs + ${n:-0}))
        last=$(grep -E '#[0-9]+\s+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
        # Coverage is that of the best worker: the workers share one corpus.
        for f in cov ft corp; do
            v=$(grep -o "$f: [0-9]*" <<<"$last" | awk '{print $2}' || true)
            [ "${v:-0}" -gt "${!f}" ] && printf -v "$f" '%s' "$v"
        done
    done
    findings=$(find "$build/fuzz/$name/artifacts" -type f -newer "$build/fuzz/.run_started" | wc -l)
    result=ok
    if [ "$rc" != 0 ] || [ "$findings" != 0 ] || [ "$execs" -lt "$runs" ]; then
        result="FAILED (exit $rc, $findings findings)"
        status=1
    fi
    printf '%-18s %12s %8s %8s %8s %8s  %s\n' "$name" "$execs" "$cov" "$ft" "$corp" "$secs" "$result"
done
exit $status

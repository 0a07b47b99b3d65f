#!/usr/bin/env bash
# The default test run's summary: no case that runs only on request is in
# ctest's list (DISABLED_ ones, the hostile input's full pairs), and
# tools/skipped_tests.sh gives each skipped test with its reason.
#   tests/test_run_summary_test.sh BUILD_DIR
set -euo pipefail
build=${1:?build folder}
cd "$(dirname "$0")/.."
fail() { echo "test_run_summary_test: $*" >&2; exit 1; }

listed=$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if props.get("DISABLED") or "DISABLED_" in t["name"] or "/DISABLED_" in t["name"]:
        print(t["name"])
')
[ -z "$listed" ] || fail "cases that run only on request are in the default list: $listed"
# (A case number n is in the default run when n % 8 == 0.)
for n in $(ctest --test-dir "$build" -N -R '^(Values|FileNames)/' | sed -n 's:.*/\([0-9][0-9]*\)$:\1:p'); do
  [ $((n % 8)) = 0 ] || fail "hostile case $n is in the default list"
done

log=$(mktemp "${TMPDIR:-/tmp}/gw_lasttest.XXXXXX")
trap 'rm -f "$log"' EXIT
cat >"$log" <<'LOG'
12/40 Testing: Suite.Runs
12/40 Test: Suite.Runs
Output:
[ RUN      ] Suite.Runs
[       OK ] Suite.Runs (1 ms)
13/40 Testing: Qemu.Guest
13/40 Test: Qemu.Guest
Output:
[ RUN      ] Qemu.Guest
../../tools/x_test.cpp:41: Skipped
the QEMU guest is not built
[  SKIPPED ] Qemu.Guest (1 ms)
14/40 Test: Bare.Skip
Output:
../../lib/y_test.cpp:9: Skipped
[  SKIPPED ] Bare.Skip (0 ms)
LOG
got=$(tools/skipped_tests.sh "$log")
want="   Bare.Skip: (no reason given)
   Qemu.Guest: the QEMU guest is not built"
[ "$got" = "$want" ] || fail "skipped_tests.sh printed:
$got"
echo "test_run_summary_test: ok"

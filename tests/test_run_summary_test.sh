#!/usr/bin/env bash
# The default test run's summary: no case that runs only on request is in
# ctest's list (DISABLED_ ones, the hostile input's full pairs), and
# tools/skipped_tests.sh gives each skipped test with its reason.
#   tests/test_run_summary_test.sh BUILD_DIR
set -euo pipefail
build=${1:?build folder}
cd "$(dirname "$0")/.."
fail() { echo "test_run_summary_test: $*" >&2; exit 1; }

# The tests ctest knows, as the test programs' discovery wrote them (ctest
# itself is not run: it would replace the log of the run this is part of).
tests_files=$(find "$build" -name '*_tests.cmake' -path '*]_tests.cmake')
[ -n "$tests_files" ] || fail "no discovered tests under $build"
# shellcheck disable=SC2086
listed=$(grep -h '^add_test(' $tests_files | sed -n 's/^add_test(\[=\[\([^]]*\)\]=\].*/\1/p')
[ -n "$listed" ] || fail "no test names read"
# shellcheck disable=SC2086
disabled=$(grep -h 'DISABLED TRUE' $tests_files | head -n 5 || true)
[ -z "$disabled" ] || fail "cases that run only on request are in the default list: $disabled"
# The hostile input's default cases are every 8th (case n with n % 8 = 0).
for n in $(grep -E '^(Values|FileNames)/' <<<"$listed" | sed -n 's:.*/\([0-9][0-9]*\)$:\1:p'); do
  [ $((n % 8)) = 0 ] || fail "hostile case $n is in the default list"
done
grep -qE '^Values/.*/8$' <<<"$listed" || fail "the hostile input's default cases are missing"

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

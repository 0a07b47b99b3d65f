#!/usr/bin/env bash
# Each test a ctest run skipped, with the reason the test gave, one line
# each: "   NAME: REASON". ctest's own summary names the skipped tests only.
#   tools/skipped_tests.sh [LOG]   (LOG: build/default/Testing/Temporary/LastTest.log)
set -euo pipefail
log=${1:-build/default/Testing/Temporary/LastTest.log}
[ -f "$log" ] || exit 0
# A GoogleTest skip prints "FILE:LINE: Skipped" and its message on the
# next line; a test without a message gives "(no reason given)".
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
     /: Skipped$/ { reason = "(no reason given)"
                    if ((getline line) > 0 && line !~ /^\[  SKIPPED \]/) reason = line
                    print "   " name ": " reason }' "$log" | sort -u

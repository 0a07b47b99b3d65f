#!/bin/bash
# Killed at any moment: SIGKILL of the program at N random moments of a job
# that checkpoints every 2 s, each time restarted in its slot, then the same
# with SIGKILL of the VM process; prints where the kills landed and how the
# jobs ended.
#
#   tests/reliability/killed_at_any_moment.sh [moments] [seed]   (default 50, from the clock)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j8 --target reliability_killed_test >/dev/null
export GW_KILL_MOMENTS=${1:-50}
[ -n "${2:-}" ] && export GW_KILL_SEED=$2
build/default/tests/reliability_killed_test 2>&1 |
    grep -E '^(GW_KILL_SEED|program killed|VM process killed|  |\[ +(OK|FAILED) +\])|Failure' |
    grep -v '^  [A-Z][a-z]*: ' || true
exit "${PIPESTATUS[0]}"

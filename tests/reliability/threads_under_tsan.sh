#!/bin/bash
# Threads: one whole job with N suspend/resume pairs (default 100), a
# preference change and checkpoints, with the ThreadSanitizer builds of the
# program and both stand-ins (tsan preset); any report fails it.
#
#   tests/reliability/threads_under_tsan.sh [pairs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j8 --target reliability_threads_test guestwarden kelvo-client-sim \
    VBoxManage >/dev/null
GW_TOGGLES=${1:-100} build/tsan/tests/reliability_threads_test

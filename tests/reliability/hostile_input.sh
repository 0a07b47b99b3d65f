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
GW_RELIABILITY_FULL=1 ctest --test-dir build/default -R '^(Values|FileNames|Plants|Floppy|HostileInput)[/.]' \
    -j "${GW_JOBS:-6}" --output-on-failure --timeout 300 | tail -n 25

#!/usr/bin/env bash
# Every test of the default preset: installs what the tests need and the
# machine lacks (tools/setup.sh --tests), then configures, builds and runs
# them (`cmake --workflow --preset test`). Arguments go to tools/setup.sh
# (for example --qemu for the real guest's packages).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --tests "$@"
exec cmake --workflow --preset test

#!/usr/bin/env bash
# Every test of the default preset: installs what the tests need and the
# machine lacks (tools/setup.sh --tests), then configures, builds and runs
# them (`cmake --workflow --preset test`). Arguments go to tools/setup.sh:
# with --qemu (or --ci) it also installs QEMU and builds the real guest
# (target qemu_guest_image, downloading a kernel package the first time) and
# its bootable disk (target qemu_guest_disk), so that the tests labelled qemu
# run instead of being skipped. At the end each skipped test is listed with
# its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh --tests "$@"
for arg in "$@"; do
  case "$arg" in
    --qemu | --ci)
      cmake --preset default
      cmake --build --preset default --target qemu_guest_image qemu_guest_disk
      break
      ;;
  esac
done
set +e
cmake --workflow --preset test
status=$?
set -e
# ctest names the tests it skipped; each with the reason it gave, one line
# each. (Cases that run only on request, DISABLED_ in the test programs, are
# not in the run at all: tests/reliability/README.md has their scripts.)
skips=$(tools/skipped_tests.sh build/default/Testing/Temporary/LastTest.log)
if [ -n "$skips" ]; then
  echo "Skipped, and why:"
  echo "$skips"
fi
exit $status

#!/usr/bin/env bash
# Runs a whole sample job under the stand-ins and shows what happens.
#
# Until the guestwarden driver lands, the job is the runtime's example
# application (examples/kelvo_counter) under the kelvo client stand-in: the
# client prepares a slot, the application counts through its steps,
# checkpoints, is suspended and resumed, sends a trickle-up and finishes.
#
#   tools/run_sample_job.sh [--build-dir DIR] [--steps N] [--clean]
#
# Builds the default preset first when the programs are missing. The slot
# directory is kept for a look at its logs, unless --clean (for tests) removes
# it at the end, also after a failure. Exits with the client stand-in's status
# (0 when the job finished).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/default
steps=60
clean=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --steps) steps="$2"; shift 2 ;;
    --clean) clean=1; shift ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run_sample_job.sh: unknown option '$1' (see --help)" >&2; exit 64 ;;
  esac
done

if [ ! -x "$build/bin/kelvo-client-sim" ] || [ ! -x "$build/bin/kelvo_counter" ]; then
  echo "== building ($build)"
  cmake --preset default >/dev/null
  cmake --build --preset default
fi

slot=$(mktemp -d "${TMPDIR:-/tmp}/guestwarden_sample.XXXXXX")
if [ "$clean" = 1 ]; then
  trap 'rm -rf "$slot"' EXIT
  echo "== slot directory: $slot (removed at the end)"
else
  echo "== slot directory: $slot"
fi
set +e
"$build/bin/kelvo-client-sim" --slot-dir "$slot" --checkpoint-period 1 \
  --result-name sample_job_0 --timeout 300 \
  --at '2 suspend' --at '+2 resume' \
  "$build/bin/kelvo_counter" --steps "$steps" --step-seconds 0.05
status=$?
set -e
echo "== event log: $slot/client_sim_events.jsonl ($(wc -l < "$slot/client_sim_events.jsonl") events)"
echo "== application's log (stderr.txt):"
sed 's/^/   /' "$slot/stderr.txt" 2>/dev/null | tail -n 15 || true
exit $status

#!/usr/bin/env bash
# Ctrl-C during the sample job: tools/run_sample_job.sh is interrupted
# (SIGINT, as a terminal sends it) AFTER seconds once its VM runs (or takes
# its first checkpoint, when that comes first), and must then exit with 130
# within a
# minute, leave no VM registered or running in its VirtualBox home and no disk
# registered, and say where the slot is kept, which must still hold
# guestwarden's log.
#   tests/sample_job_interrupt_test.sh BUILD_DIR [AFTER]   (AFTER: default 0)
set -euo pipefail
set -m  # job control: the background script gets SIGINT as from a terminal
build=${1:?build folder}
after=${2:-0}
cd "$(dirname "$0")/.."

fail() { echo "sample_job_interrupt_test: $*" >&2; [ -z "${out:-}" ] || cat "$out" >&2; exit 1; }
out=$(mktemp "${TMPDIR:-/tmp}/gw_interrupt.XXXXXX")
root=""
cleanup() {
  [ -z "$root" ] || rm -rf "$root"
  rm -f "$out"
}
trap cleanup EXIT

tools/run_sample_job.sh --build-dir "$build" >"$out" 2>&1 &
pid=$!

# Poll with a deadline until the VM runs.
deadline=$((SECONDS + 120))
until grep -qE '^ +(running|taking a checkpoint) ' "$out"; do
  kill -0 $pid 2>/dev/null || fail "the script ended before its VM ran"
  [ $SECONDS -lt $deadline ] || { kill -KILL $pid; fail "no running VM within 120 s"; }
  sleep 0.2
done
slot=$(sed -n 's/^   slot \(.*\)$/\1/p' "$out" | head -n 1)
[ -n "$slot" ] || fail "the script named no slot"
root=$(dirname "$slot")
vm=$(sed -n 's/^== sample job [^:]*: VM \(.*\)$/\1/p' "$out" | head -n 1)

sleep "$after"
kill -0 $pid 2>/dev/null || fail "the script ended within $after s of its VM's start"
kill -INT $pid
deadline=$((SECONDS + 60))
while kill -0 $pid 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || { kill -KILL $pid; fail "still running 60 s after Ctrl-C"; }
  sleep 0.2
done
set +e
wait $pid
rc=$?
set -e
[ $rc = 130 ] || fail "exit status $rc after Ctrl-C, expected 130"

grep -q "^== interrupted: stopping the job" "$out" || fail "no word of the interruption"
grep -qF "VM $vm powered off and unregistered" "$out" || fail "no word of the VM"
grep -qF "the slot is kept: $slot" "$out" || fail "the slot is not named"
[ -s "$slot/stderr.txt" ] || fail "the slot lost guestwarden's log"

export PATH="$build/bin:$PATH" VBOX_USER_HOME="$root/vbox_home"
! VBoxManage -q list vms | grep -qF "\"$vm\"" || fail "VM $vm is still registered"
! VBoxManage -q list runningvms | grep -qF "\"$vm\"" || fail "VM $vm still runs"
! VBoxManage -q list hdds | grep -qF "$slot/vm_image.vdi" || fail "the disk is still registered"
echo "sample_job_interrupt_test: ok"

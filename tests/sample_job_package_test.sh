#!/usr/bin/env bash
# A project's own package under the stand-ins: a package written from
# docs/job-file.md (job file, disk image as the stand-in's guest
# description, an input file for the shared folder) runs through
# tools/run_sample_job.sh --package with --program (a copy of the build's
# guestwarden, as a release package's would be), must end complete with its
# input in the guest's folder, its trickle relayed and its VM removed, and
# its slot must read back right in guestwarden --explain.
#   tests/sample_job_package_test.sh BUILD_DIR
set -euo pipefail
build=${1:?build folder}
cd "$(dirname "$0")/.."

work=$(mktemp -d "${TMPDIR:-/tmp}/gw_package_test.XXXXXX")
out="$work/output.txt"
root=""
cleanup() {
  [ -z "$root" ] || rm -rf "$root"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "sample_job_package_test: $*" >&2; cat "$out" >&2 || true; exit 1; }

pkg="$work/my package"
mkdir -p "$pkg"
cat >"$pkg/vbox_job.xml" <<'XML'
<?xml version="1.0"?>
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>64</memory_size_mb>
  <minimum_checkpoint_interval>600</minimum_checkpoint_interval>
  <enable_shared_directory/>
  <copy_to_shared>input.dat</copy_to_shared>
  <fraction_done_filename>shared/progress.txt</fraction_done_filename>
  <trickle_trigger_file>result.xml</trickle_trigger_file>
</vbox_job>
XML
cat >"$pkg/vm_image.vdi" <<'GUEST'
# A guest that reports progress over 12 s, leaves one result and shuts
# down.
progress progress.txt 12 0.5
at 3 write result.xml <result>42</result>\n
at 12.5 poweroff
GUEST
echo "the job's input" >"$pkg/input.dat"
cp "$build/bin/guestwarden" "$work/guestwarden"

set +e
tools/run_sample_job.sh --build-dir "$build" --package "$pkg" --program "$work/guestwarden" \
  >"$out" 2>&1
rc=$?
set -e
slot=$(sed -n 's/^   slot \(.*\)$/\1/p' "$out" | head -n 1)
[ -n "$slot" ] || fail "the script named no slot"
root=$(dirname "$slot")
[ $rc = 0 ] || fail "exit status $rc"
for text in "== package job my_package_" "package $pkg, program $work/guestwarden" \
  "[x] job complete" "[x] VM removed from VirtualBox" "trickles relayed to the client: 1" \
  "read back:          $work/guestwarden --explain $slot"; do
  grep -qF -- "$text" "$out" || fail "no '$text'"
done
! grep -qF "check-job" "$out" || fail "the job check found problems in a sound package"
cmp -s "$pkg/input.dat" "$slot/shared/input.dat" || fail "the input is not in the shared folder"
explained=$("$work/guestwarden" --explain "$slot")
grep -qF "completed [vm_exited]" <<<"$explained" ||
  { echo "$explained" >&2; fail "--explain does not read the run as the guest's own end"; }
# The result name, and so the VM's, is this run's alone: it carries the
# unique suffix of the run's folder.
result=$(sed -n 's/^== package job \([^:]*\): VM .*$/\1/p' "$out")
[ "$result" = "my_package_${root##*.}" ] || fail "result name '$result' is not the run's own"
echo "sample_job_package_test: ok"

#!/usr/bin/env bash
# Runs one whole guestwarden job under the two stand-ins and shows it.
#
# The kelvo client stand-in (kelvo-client-sim) prepares a slot and starts
# guestwarden in it; guestwarden drives the VirtualBox stand-in (the build's
# VBoxManage, first on PATH, with a VirtualBox home of its own). The guest
# (tools/vboxmanage/guests/sample_job.vdi) reports its progress through the
# shared folder, leaves a trickle message for the project and shuts down
# after 20 s of guest time. On the way the client suspends and resumes the
# job, and guestwarden takes snapshots as checkpoints. About 35 seconds.
#
#   tools/run_sample_job.sh [--build-dir DIR] [--clean] [--qemu]
#                           [--hypervisor virtualbox|qemu]
#                           [--package DIR [--program PATH] [--timeout SECONDS]]
#
# With --package DIR it runs your own job package instead, exactly as it
# runs the sample: the files of DIR (vbox_job.xml, the disk image, the files
# of <copy_to_shared> ...) are copied into a fresh slot, with a VirtualBox
# home of its own and a result name (so a VM name) no other run has. The job
# file is used as it is; the client suspends and resumes the job at 7 s and
# 10 s, and the first checkpoint comes after the job's interval, without the
# random offset. `guestwarden --check-job DIR` runs first and its findings
# are shown when there are problems. Under the VirtualBox stand-in the disk
# image is a description of a simulated guest (tools/vboxmanage/README.md);
# with --qemu it is a real guest when its description has a "qemu KERNEL
# INITRD" line (QEMU is installed and the reference guest built for it, as
# for the sample). --program PATH runs that guestwarden (the one of a
# release package, bin/guestwarden) with this build's stand-ins. The client
# ends the job after --timeout seconds (default: the job's <job_duration>
# plus 300, or 600 without one; 120 for the sample).
#
# With --qemu the guest is a real Linux under QEMU (the stand-in's QEMU
# mode; needs qemu-system-x86, qemu-utils and busybox-static): the reference
# guest program guestwarden-guest reads the job's context from the floppy
# drive and echoes it, works for 20 s writing its progress and trickles
# into the 9p shared folder, then powers off. Its first run builds the guest
# (target qemu_guest_image: downloads the kernel package once). About 40 s.
#
# With --hypervisor qemu the sample runs on guestwarden's own QEMU backend
# instead of VirtualBox (no VirtualBox stand-in at all): the reference
# guest's bootable disk (target qemu_guest_disk, built on the first run: it
# downloads the kernel package once) is the job's vm_image.vdi, the job file
# asks for <hypervisor>qemu</hypervisor>, and guestwarden converts the disk,
# starts qemu-system-x86_64, drives it through QMP and removes it all at the
# end. The guest works for 45 s, echoes the floppy's context, writes its
# progress and a trickle every 10 s. QEMU runs under TCG here
# (GUESTWARDEN_QEMU_ACCEL=tcg, which the script sets and says so, unless it
# is set already): it is for tests only, as volunteers' hosts use KVM, but
# KVM is not usable on the project's build machines. About 65 s. Needs
# qemu-system-x86, qemu-utils, syslinux, mtools and dosfstools
# (tools/setup.sh --qemu installs them). Not with --qemu or --package.
#
# Shows a live line (what the job is doing in words, elapsed time, fraction
# done), then what happened, the progress the guest last reported and where
# the slot's logs are (`guestwarden --explain SLOT` reads them back). The folder is kept for a look at the logs, unless
# --clean (for tests) removes it at the end, also after a failure. Ctrl-C
# stops the job: the VM is powered off and unregistered and the script says
# where the slot is kept. Builds the default preset first when the programs
# are missing (installing a compiler, make and CMake when the machine lacks
# them: tools/setup.sh). Exits with guestwarden's exit status, 130 after
# Ctrl-C, or 1 when the job ended but did not go as shown.

set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# The comment block at the top of this file, without its "# ".
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }

build=build/default
clean=0
qemu=0
hypervisor=virtualbox
package=""
program=""
timeout=""
# An option's value: there must be one.
value() { [ $# -ge 2 ] || { echo "run_sample_job.sh: $1 needs a value (see --help)" >&2; exit 64; }; }
# The caller's folder: relative paths given are relative to it.
here=$OLDPWD
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$here/$1" ;; esac; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) value "$@"; build="$2"; shift 2 ;;
    --clean) clean=1; shift ;;
    --qemu) qemu=1; shift ;;
    --hypervisor) value "$@"; hypervisor="$2"; shift 2 ;;
    --package) value "$@"; package=$(absolute "$2"); shift 2 ;;
    --program) value "$@"; program=$(absolute "$2"); shift 2 ;;
    --timeout) value "$@"; timeout="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run_sample_job.sh: unknown option '$1' (see --help)" >&2; exit 64 ;;
  esac
done
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
case "$hypervisor" in
  virtualbox) ;;
  qemu)
    if [ $qemu = 1 ] || [ -n "$package" ]; then
      echo "run_sample_job.sh: --hypervisor qemu runs the sample alone (not with --qemu or --package)" >&2
      exit 64
    fi ;;
  *) echo "run_sample_job.sh: --hypervisor is virtualbox or qemu (see --help)" >&2; exit 64 ;;
esac
# The real QEMU backend: no VirtualBox stand-in, so no VBoxManage calls.
real_qemu=0
[ "$hypervisor" = virtualbox ] || real_qemu=1
bin="$build/bin"
if [ -n "$program" ] && [ -z "$package" ]; then
  echo "run_sample_job.sh: --program goes with --package (see --help)" >&2; exit 64
fi
if [ -n "$package" ] && [ ! -f "$package/vbox_job.xml" ]; then
  echo "run_sample_job.sh: $package holds no vbox_job.xml (docs/job-file.md)" >&2; exit 64
fi
if [ -n "$program" ] && [ ! -x "$program" ]; then
  echo "run_sample_job.sh: $program is not a program" >&2; exit 64
fi
case "$timeout" in ""|*[!0-9]*) [ -z "$timeout" ] || { echo "run_sample_job.sh: --timeout takes whole seconds" >&2; exit 64; } ;; esac

if [ ! -x "$bin/guestwarden" ] || [ ! -x "$bin/kelvo-client-sim" ] || [ ! -x "$bin/VBoxManage" ]; then
  tools/setup.sh
  echo "== building the default preset (first run on this checkout)"
  # Only the line on what is left out (tests without GoogleTest, ...).
  cmake --preset default | { grep -F 'Left out of this build' || true; }
  cmake --build --preset default -j"$(nproc 2>/dev/null || echo 2)" \
    --target guestwarden kelvo-client-sim VBoxManage
  build="$repo/build/default"
  bin="$build/bin"
fi
guest_dir="$build/qemu-guest"
if [ $qemu = 1 ] && { [ ! -f "$guest_dir/vmlinux" ] || [ ! -f "$guest_dir/initrd.cpio.gz" ]; }; then
  tools/setup.sh --qemu
  echo "== building the QEMU guest"
  cmake --build "$build" --target qemu_guest_image
fi
if [ $real_qemu = 1 ] && { [ ! -f "$guest_dir/vm_image.vdi" ] || ! command -v qemu-system-x86_64 >/dev/null; }; then
  tools/setup.sh --qemu
  echo "== building the guest's bootable disk"
  cmake --build "$build" --target qemu_guest_disk
fi

guestwarden="${program:-$bin/guestwarden}"
kind=sample
[ -z "$package" ] || kind=package
root=$(mktemp -d "${TMPDIR:-/tmp}/guestwarden_$kind.XXXXXX")
home="$root/vbox_home"
slot="$root/slot"
mkdir -p "$home" "$slot"
# The stand-in's VM processes end by themselves once their home is gone.
[ $clean = 0 ] || trap 'rm -rf "$root"' EXIT
# A result name of this run alone: the VM is named after it, so no VM left
# by another run (in any VirtualBox home) is ever taken for this job's.
result_name="$(basename "${package:-sample_job}" | tr -c 'A-Za-z0-9_.\n-' _)_${root##*.}"
vm_name="kelvo_$(printf %s "$result_name" | md5sum | cut -c1-16)"

# The VirtualBox stand-in: quick state changes, and its VMs end with this
# script (their owner) even if it is interrupted.
my_start=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f20)
cat >"$home/vboxsim.conf" <<EOF
transition_ms = 100
owner_pid = $$
owner_start = $my_start
EOF

# The job: the guest's disk image and its description. The real guest also
# gets the context through the floppy drive.
floppy=""
if [ -n "$package" ]; then
  # The package as the client puts it into a slot: its files, copied.
  cp -R "$package/." "$slot/"
  trickle=""
  image="$slot/vm_image.vdi"
  if [ -f "$image" ] && [ "$(od -An -tx1 -j64 -N4 "$image" | tr -d ' ')" = "7f10dabe" ]; then
    echo "NOTE: vm_image.vdi is a real VDI disk image; the VirtualBox stand-in cannot boot it" \
      "(its guest is a description, tools/vboxmanage/README.md): the simulated guest idles" >&2
  fi
  if [ $qemu = 1 ] && ! grep -q '^qemu ' "$image" 2>/dev/null; then
    echo "run_sample_job.sh: with --qemu the package's vm_image.vdi must describe a real guest" \
      "(a \"qemu KERNEL INITRD\" line, tools/vboxmanage/README.md)" >&2
    exit 64
  fi
  if [ -z "$timeout" ]; then
    duration=$(sed -n 's:.*<job_duration>[[:space:]]*\([0-9]*\).*:\1:p' "$slot/vbox_job.xml" | tail -n 1)
    timeout=$(( ${duration:-0} > 0 ? ${duration:-0} + 300 : 600 ))
  fi
  if ! "$guestwarden" --check-job "$package" >"$root/check_job.txt" 2>&1; then
    echo "== guestwarden --check-job $package finds problems (the job runs all the same):"
    sed 's/^/   /' "$root/check_job.txt"
  fi
elif [ $real_qemu = 1 ]; then
  trickle=guest_trickle.xml
  floppy="<enable_floppyio/>
  <hypervisor>qemu</hypervisor>"
  cp "$guest_dir/vm_image.vdi" "$slot/vm_image.vdi"
elif [ $qemu = 1 ]; then
  trickle=guest_trickle.xml
  floppy="<enable_floppyio/>"
  echo "qemu $guest_dir/vmlinux $guest_dir/initrd.cpio.gz -- --seconds 20 --interval 0.5" \
    "--trickle $trickle --trickle-every 8" >"$slot/vm_image.vdi"
else
  trickle=sample_result.xml
  cp "$repo/tools/vboxmanage/guests/sample_job.vdi" "$slot/vm_image.vdi"
fi
# The real guest needs at least 96 MB.
memory=64
[ $real_qemu = 0 ] || memory=128
[ -n "$package" ] || cat >"$slot/vbox_job.xml" <<EOF
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>$memory</memory_size_mb>
  <minimum_checkpoint_interval>8</minimum_checkpoint_interval>
  <enable_shared_directory/>
  $floppy
  <fraction_done_filename>shared/fraction_done.txt</fraction_done_filename>
  <trickle_trigger_file>$trickle</trickle_trigger_file>
</vbox_job>
EOF

export PATH="$bin:$PATH" VBOX_USER_HOME="$home"
suspend_at=7
if [ $real_qemu = 1 ]; then
  if [ -z "${GUESTWARDEN_QEMU_ACCEL:-}" ]; then
    export GUESTWARDEN_QEMU_ACCEL=tcg
    echo "NOTE: QEMU runs under TCG (GUESTWARDEN_QEMU_ACCEL=tcg): slow, for tests only; a" \
      "volunteer's host runs it under KVM (set GUESTWARDEN_QEMU_ACCEL=kvm to try KVM here)"
  else
    echo "NOTE: QEMU runs with the accelerator GUESTWARDEN_QEMU_ACCEL=$GUESTWARDEN_QEMU_ACCEL"
  fi
  # The guest boots in about 6 s under TCG: the suspension comes once it works.
  suspend_at=16
  [ -n "$timeout" ] || timeout=240
fi
events="$slot/client_sim_events.jsonl"
log="$slot/stderr.txt"

echo "== $kind job $result_name: VM $vm_name"
[ -z "$package" ] || echo "   package $package${program:+, program $program}"
echo "   slot $slot"
start=$(date +%s)
"$bin/kelvo-client-sim" --slot-dir "$slot" --plain --quiet \
  --app-output "$root/app_output.txt" --checkpoint-period 1 \
  --result-name "$result_name" --timeout "${timeout:-120}" \
  --at "$suspend_at suspend" --at '+3 resume' \
  -- "$guestwarden" --checkpoint_offset 0 >"$root/client_sim_output.txt" 2>&1 &
sim=$!
tty=0
[ -t 1 ] && tty=1

# Ctrl-C (or a TERM): the client stand-in ends guestwarden, then the VM is
# powered off and unregistered and its disk closed in case guestwarden did
# not get that far. The slot stays for a look (unless --clean).
on_interrupt() {
  trap '' INT TERM  # a second Ctrl-C does not cut the clean-up short
  [ $tty = 1 ] && printf '\r\033[K'
  echo "== interrupted: stopping the job"
  kill -TERM $sim 2>/dev/null || true
  local waited=0
  while kill -0 $sim 2>/dev/null && [ $waited -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -KILL $sim 2>/dev/null || true
  if VBoxManage -q showvminfo "$vm_name" --machinereadable >/dev/null 2>&1; then
    VBoxManage -q controlvm "$vm_name" poweroff >/dev/null 2>&1 || true
    VBoxManage -q unregistervm "$vm_name" >/dev/null 2>&1 || true
  fi
  VBoxManage -q closemedium disk "$slot/vm_image.vdi" >/dev/null 2>&1 || true
  if [ $real_qemu = 1 ]; then
    # guestwarden's QEMU ends with it; one that did not is this slot's alone.
    # The pid file holds the process id and its start tick.
    local qpid=""
    read -r qpid _ 2>/dev/null <"$slot/qemu.pid" || true
    if [ -n "$qpid" ] && tr '\0' ' ' 2>/dev/null <"/proc/$qpid/cmdline" | grep -q qemu-system; then
      kill -KILL "$qpid" 2>/dev/null || true
      echo "   QEMU $qpid stopped"
    fi
  elif VBoxManage -q list vms 2>/dev/null | grep -q -- "\"$vm_name\""; then
    echo "   VM $vm_name could not be unregistered (VirtualBox home $home)"
  else
    echo "   VM $vm_name powered off and unregistered"
  fi
  if [ $clean = 1 ]; then
    echo "   slot $slot removed (--clean)"
  else
    echo "   the slot is kept: $slot (guestwarden's log: $log)"
  fi
  exit 130
}
trap on_interrupt INT TERM

# The live line: what the job is doing in words (from guestwarden's log and
# the VM's state as VirtualBox reports it), the elapsed time and the fraction
# done of the last status report.
bar() {  # fraction -> [#####.....]
  awk -v f="$1" 'BEGIN { n = int(f * 30 + 0.5); s = "";
    for (i = 0; i < 30; i++) s = s (i < n ? "#" : "."); printf "[%s] %5.1f%%", s, f * 100 }'
}
# The QEMU backend's VM process, from its pid file (the process id and its
# start tick): a qemu-system program.
qemu_running() {
  local qpid=""
  read -r qpid _ 2>/dev/null <"$slot/qemu.pid" || true
  [ -n "$qpid" ] && tr '\0' ' ' 2>/dev/null <"/proc/$qpid/cmdline" | grep -q qemu-system
}
vm_state() {
  if [ $real_qemu = 1 ]; then
    # No VirtualBox to ask: the QEMU process, paused while the client's last
    # request was a suspension.
    qemu_running || return 0
    local last
    last=$({ grep -o '"text":"<\(suspend\|resume\)/>"' "$events" 2>/dev/null || true; } | tail -n 1)
    case "$last" in *suspend*) echo paused ;; *) echo running ;; esac
    return 0
  fi
  VBoxManage -q showvminfo "$vm_name" --machinereadable 2>/dev/null |
    sed -n 's/^VMState="\(.*\)"$/\1/p' || true
}
fraction_done() {
  { grep '"channel":"status_report"' "$events" 2>/dev/null || true; } | tail -n 1 |
    sed -n 's/.*"fraction_done":\([-0-9.e+]*\).*/\1/p' || true
}
# The guest's own last report: the first line of its progress file.
guest_fraction() {
  head -n 1 "$slot/shared/fraction_done.txt" 2>/dev/null | tr -d '[:space:]' || true
}
# What the job is doing, in words: a step guestwarden has logged and not yet
# ended (a checkpoint, stopping, the clean-up and its wait of 5 s, the
# runtime's wait of 2 s before the exit), else the VM's state ($1).
activity() {
  local steps last
  steps='Creating new snapshot|Deleting stale snapshot|Checkpoint completed\.|Restore from previously saved snapshot|Powering off VM\.|Stopping VM\.|Virtual machine exited\.|Deregistering VM\.|called kelvo_finish'
  last=$({ grep -E "$steps" "$log" 2>/dev/null || true; } | tail -n 1)
  if [[ "$last" == *"called kelvo_finish"* ]]; then
    echo "finishing, 2 s"
    return
  fi
  # The removal at the end, not that of a VM left from an earlier run before
  # this one started its own.
  local started removing
  started=$({ grep -n 'Successfully started VM\.' "$log" 2>/dev/null || true; } | tail -n 1)
  removing=$({ grep -n 'Deregistering VM\.' "$log" 2>/dev/null || true; } | tail -n 1)
  if [ -n "$started" ] && [ "${removing%%:*}" -gt "${started%%:*}" ] 2>/dev/null; then
    echo "cleaning up, 5 s"  # removing the VM, then VirtualBox's 5 s to settle
    return
  fi
  case "$last" in
    *"Creating new snapshot"*) echo "taking a checkpoint"; return ;;
    *"Deleting stale snapshot"*) echo "removing the old checkpoint"; return ;;
    *"Restore from previously saved snapshot"*) echo "restoring the checkpoint"; return ;;
    *"Powering off VM."* | *"Stopping VM."* | *"Virtual machine exited."*) echo "stopping"; return ;;
  esac
  case "$1" in
    "") echo "starting" ;;
    removed) echo "VM removed" ;;
    running) echo "running" ;;
    paused) echo "paused" ;;
    poweroff) echo "powered off" ;;
    saved) echo "saved" ;;
    *) echo "VM $1" ;;
  esac
}
last_plain=""
line=""
seen_vm=0
while kill -0 $sim 2>/dev/null; do
  state=$(vm_state)
  if [ -n "$state" ]; then seen_vm=1; elif [ $seen_vm = 1 ]; then state=removed; fi
  doing=$(activity "$state")
  f=$(fraction_done)
  line=$(printf '%-28s %3ds  %s' "$doing" $(( $(date +%s) - start )) "$(bar "${f:-0}")")
  if [ $tty = 1 ]; then
    printf '\r\033[K%s' "$line"
  elif [ "$doing" != "$last_plain" ]; then
    echo "   $line"  # one line per change when not on a terminal
    last_plain=$doing
  fi
  sleep 0.5
done
# The last line shows the progress the guest itself last reported (the
# client's last report is 100% whenever the job finished).
guest_f=$(guest_fraction)
line=$(printf '%-28s %3ds  %s  (as the guest last reported)' "ended" \
  $(( $(date +%s) - start )) "$(bar "${guest_f:-0}")")
if [ $tty = 1 ]; then printf '\r\033[K%s\n' "$line"; else echo "   $line"; fi
set +e
wait $sim
status=$?
set -e
elapsed=$(( $(date +%s) - start ))

# What happened, from guestwarden's log, the client's event log and
# VirtualBox itself.
failed=0
check() {  # description, then a command that succeeds when it happened
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then echo "   [x] $what"; else echo "   [ ] $what"; failed=1; fi
}
logged() { grep -q -- "$1" "$log"; }
event() { grep -q -- "$1" "$events"; }
not_listed() { ! VBoxManage -q list "$1" 2>/dev/null | grep -q -- "$2"; }
snapshots=$(grep -c 'Checkpoint completed.' "$log" 2>/dev/null || true)

echo "== what happened (${elapsed}s)"
if [ $real_qemu = 1 ]; then
  console="$slot/qemu_console.log"
  in_console() { grep -q -- "$1" "$console" 2>/dev/null || logged "$1"; }
  slot_processes() {
    local p
    for p in /proc/[0-9]*; do
      tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF -- "$slot" && [ "${p#/proc/}" != $$ ] && echo "${p#/proc/}"
    done
    return 0
  }
  snapshots=$(grep -c 'Checkpoint written: Elapsed Time' "$log" 2>/dev/null || true)
  relayed=$({ grep -s -F '"event":"trickle_up_file","name":"trickle_up.xml","found":true,"content":"<variety>'"$trickle"'</variety>' "$events" || true; } | wc -l)
  check "QEMU chosen for the job" logged "Detected: QEMU"
  check "VM started (process reported to the client)" logged "Reporting VM Process ID to KELVO."
  check "suspended and resumed by the client" event '"text":"<resume/>"'
  check "context read from the floppy and echoed by the real guest" \
    in_console "guestwarden-guest: context echoed back"
  check "snapshots taken as checkpoints (${snapshots:-0} in all)" logged "Checkpoint written: Elapsed Time"
  check "trickles of the guest relayed to the client ($relayed)" test "$relayed" -gt 0
  check "guest shut down, job complete" logged "Virtual machine exited."
  check "no QEMU left running" test -z "$(slot_processes)"
  check "converted disk, QMP socket and pid file removed" \
    test ! -e "$slot/vm_image.qcow2" -a ! -e "$slot/qemu_qmp.sock" -a ! -e "$slot/qemu.pid"
  check "exit status 0 (got $status)" test "$status" = 0
  echo "== the slot's logs"
  [ $clean = 0 ] || echo "   (removed at the end: --clean)"
  echo "   guestwarden:        $log"
  echo "   QEMU:               $(cd "$slot" && ls qemu_*.log 2>/dev/null | tr '\n' ' ')"
  echo "   client events:      $events"
  [ $clean = 1 ] || echo "   read back:          $guestwarden --explain $slot"
  if [ "$status" = 0 ] && [ $failed = 1 ]; then exit 1; fi
  exit $status
fi
check "VM created and registered" logged "Create VM. ($vm_name"
check "VM started" logged "Successfully started VM."
check "suspended by the client, VM paused" logged "new = 'paused'"
check "resumed by the client, VM running again" logged "old = 'paused', new = 'running'"
if [ -n "$package" ]; then
  # What a package does is its own: counted, not judged.
  relayed=$({ grep -s -F '"event":"trickle_up_file","name":"trickle_up.xml","found":true' "$events" || true; } | wc -l)
  echo "   [-] checkpoints taken: ${snapshots:-0}; trickles relayed to the client: $relayed"
else
  check "snapshot taken as a checkpoint (${snapshots:-0} in all)" logged "Checkpoint completed."
  check "checkpoint file written" test -s "$slot/vbox_checkpoint.txt"
  # The guest logs each trickle it writes; the client stand-in each one it took.
  written=$({ grep -s 'Guest Log: .*trickle [0-9]* written' "$slot/VBox.log" || true; } | wc -l)
  relayed=$({ grep -s -F '"event":"trickle_up_file","name":"trickle_up.xml","found":true,"content":"<variety>'"$trickle"'</variety>' "$events" || true; } | wc -l)
  check "every trickle the guest wrote relayed to the client ($relayed relayed of $written written)" \
    test "$written" -gt 0 -a "$relayed" = "$written"
fi
if [ $qemu = 1 ] && [ -z "$package" ]; then
  check "context read from the floppy and echoed by the real guest" \
    logged "Guest Log: guestwarden-guest: context echoed back"
fi
if [ -n "$package" ]; then
  check "job complete (the guest shut down or the job duration passed)" logged "called kelvo_finish(0)"
else
  check "guest shut down, job complete" logged "Virtual machine exited."
fi
check "VM removed from VirtualBox" not_listed vms "\"$vm_name\""
check "disk image closed and deleted" not_listed hdds "$slot/vm_image.vdi"
check "exit status 0 (got $status)" test "$status" = 0
echo "== the slot's logs"
[ $clean = 0 ] || echo "   (removed at the end: --clean)"
echo "   guestwarden:        $log"
echo "   VirtualBox:         $slot/VBox.log, $slot/VBoxSVC.log, $slot/vbox_trace.txt"
echo "   client events:      $events"
echo "   VirtualBox home:    $home"
[ $clean = 1 ] || echo "   read back:          $guestwarden --explain $slot"
if [ "$status" = 0 ] && [ $failed = 1 ]; then exit 1; fi
exit $status

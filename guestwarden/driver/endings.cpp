/*
 * Holds a constant table with one row for each way a job can end and turns it into text for
 * people. A row pairs a machine-readable outcome (kind plus exit status, or reason plus delay)
 * with the log line that marks it and two pieces of prose: what happened and what to do. Callers
 * look a row up by name, ask for its status as a label, or have the whole table rendered as one
 * Markdown page, which uses that same label function. Nothing here changes at run time, so the
 * functions keep no state and can be called in any order.
 */
#include "endings.h"

#include <cstring>

namespace {

// Rows of this kind are judged by their exit status alone: each has delay 0 and a null reason,
// because nothing is asked of the client afterwards. The two kinds with a single row apiece,
// direct_exit and crash, are spelled out in the table instead of getting a short name, and their
// rows follow the same pattern.
constexpr ENDING_KIND FINISH = ENDING_KIND::finish;
// Rows of this kind carry their information in the reason and the delay. Their status is 0 and
// their status text is empty in the table, and the rendered page leaves the status out for them. A
// null reason is allowed here and means that the client is given none, as in client_lost and quit.
constexpr ENDING_KIND TEMPORARY = ENDING_KIND::temporary_exit;
// In seconds: 24 * 60 * 60 = 86400. The page prints the delay with the unit "s", so a row's delay
// has to be in seconds too. Rows that wait for something shorter-lived write their own number,
// such as 600 in lock_wait and 300 in trickles_queued.
constexpr int DAY = 86400;
// Marks a status that is known only when the job ends, such as an emulator's wait status. A row
// that uses it must fill in the status text that follows, since that text is printed in place of a
// number; rows with a fixed status leave it empty. The marker can also be what separates two rows:
// premature_shutdown and premature_shutdown_exit_code share one log line, but the first has the
// fixed status 194 and the second has this marker.
constexpr int VARIES = ENDING_STATUS_VARIES;

// Shared by six rows, among them qemu_port_taken, qemu_image_locked and start_session_locked, so
// this reason alone does not say which ending took place. Each of those rows therefore needs a log
// line of its own. Changing the words here changes the Reason line of all six sections of the page
// together.
const char* const CLEAN_UP = "VM environment needed to be cleaned up.";
// Also a reason that six rows have in common: the ones for resuming, pausing, checkpointing and
// reading the state of a VM that is already running. As above, their log lines tell them apart,
// for example "ERROR: VM task failed to pause" in pause_failed against "times in a row while the
// job is suspended" in pause_given_up.
const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
// This is an action text, not a reason, and it goes in the last field of a row. Its wording
// promises a restart "in a day", so it fits only rows whose delay is DAY, which holds for each row
// that uses it now. A row with a shorter delay needs its own text, as lock_wait has with "in ten
// minutes".
const char* const RETRY_LATER =
    "Nothing, usually: the client starts the job again in a day from its last checkpoint. If "
    "every restart ends the same way, the volunteer checks the host with `guestwarden "
    "--check-host`.";

}  // namespace

// Rows of one status or reason are told apart by their log line; the log
// reader prefers a row whose log line it found over one without a log line.
const ENDING ENDINGS[] = {
    // ---- the job is over -------------------------------------------------
    {"job_complete", FINISH, 0, "", 0, nullptr, "",
     "The job ran for its whole job duration; the VM and its media were removed.",
     "Nothing: the result goes back to the project."},
    {"vm_exited", FINISH, 0, "", 0, nullptr, "Virtual machine exited.",
     "The guest shut the VM down by itself and the job has no job duration (or had reached it): "
     "the guest's work is done.",
     "Nothing: the result goes back to the project."},
    {"completion_trigger", FINISH, 0, "", 0, nullptr, "Hypervisor System Log:",
     "The guest wrote its completion trigger file in the shared directory; the VM was removed and "
     "the logs were printed.",
     "Nothing: the result goes back to the project."},
    {"job_ended_before_restart", FINISH, VARIES, "the status the earlier run had chosen", 0,
     nullptr, "NOTE: the job ended with status",
     "An earlier run had decided how the job ends but was stopped during its clean-up; this run "
     "only removed what was left and ended with the same status.",
     "Look at the earlier run's ending above it in the log."},
    {"aborted", FINISH, 194, "", 0, nullptr, "",
     "The client aborted the job (the volunteer or the project cancelled it, or the client gave "
     "up on it); the VM and its media were removed.",
     "Nothing, unless it was not asked for: then the volunteer looks at the client's own log."},
    // QEMU's own account of its end comes before the generic rows of the
    // same status, which the reader would otherwise take first.
    {"premature_shutdown_guest_poweroff", FINISH, 194, "", 0, nullptr,
     "QEMU ended: guest power-off",
     "Under QEMU: the guest powered the VM off before the job duration was reached (QEMU's "
     "SHUTDOWN event said guest-shutdown, and QEMU exited with 0).",
     "The project looks at the guest's last console lines (the VM log's tail in stderr.txt, "
     "from the serial console): the guest program ended or gave up early."},
    {"premature_shutdown_guest_panic", FINISH, 194, "", 0, nullptr, "QEMU ended: guest panic",
     "Under QEMU: the guest's kernel panicked (QEMU's GUEST_PANICKED event) and the VM stopped "
     "before the job was done.",
     "The project looks at the panic on the guest's console (the VM log's tail in stderr.txt): "
     "often the guest ran out of memory or lacks a driver for QEMU's devices (docs/job-file.md, "
     "\"A guest image for both hypervisors\")."},
    {"premature_shutdown_qemu_crashed", FINISH, VARIES,
     "QEMU's wait status (a signal's number, or 256 times a non-zero exit status)", 0, nullptr,
     "QEMU ended: QEMU crashed",
     "Under QEMU: the emulator itself ended while the job ran, by a signal the program had not "
     "sent (other than SIGKILL) or with an error status; the line before says which.",
     "The project looks at QEMU's own last words (qemu_stderr.log in the slot, its tail in "
     "stderr.txt); if it repeats on one host, the volunteer updates QEMU."},
    {"premature_shutdown_host_signal", FINISH, VARIES, "194, or QEMU's wait status", 0, nullptr,
     "QEMU ended: stopped by the host (a termination signal)",
     "Under QEMU: the emulator was ended by SIGTERM, SIGINT or SIGHUP that the program had not "
     "sent (the host shutting down, or a person), before the job was done.",
     "Nothing, when the host was shutting down; otherwise the volunteer looks for what ends QEMU "
     "processes."},
    {"premature_shutdown", FINISH, 194, "", 0, nullptr, "VM Premature Shutdown Detected.",
     "The VM stopped before the job duration was reached without an exit code: the guest died "
     "(it crashed, powered itself off too early or VirtualBox stopped it).",
     "The project looks at the VM log's tail (\"VM Execution Log:\" in stderr.txt) for the "
     "guest's last words, a guru meditation or a guest out-of-memory line."},
    {"premature_shutdown_exit_code", FINISH, VARIES, "the VM process's exit status", 0, nullptr,
     "VM Premature Shutdown Detected.",
     "The VM stopped before the job duration was reached and its process ended with this "
     "status: the guest or VirtualBox failed.",
     "The project looks at the VM log's tail (\"VM Execution Log:\" in stderr.txt) and the \"VM "
     "Exit Code\" line."},
    {"guest_out_of_memory", FINISH, 205, "", 0, nullptr,
     "ERROR: VM reports there is not enough memory to finish the task.",
     "The guest reported that it ran out of memory (EXIT_OUT_OF_MEMORY in the VM log).",
     "The project gives the VM more memory (memory_size_mb in vbox_job.xml) or makes the job "
     "need less."},
    {"qemu_kvm_disabled", FINISH, -148, "", 0, nullptr,
     "QEMU failed to start the VM (KVM is disabled or not permitted)",
     "Under QEMU: KVM is there but cannot be used: it is switched off in the firmware, or the "
     "client's account may not open /dev/kvm, so the VM could not start.",
     "The volunteer gives the client's account access to /dev/kvm (Debian and Ubuntu: the group "
     "kvm) or enables VT-x or AMD-V in the BIOS or UEFI set-up; `guestwarden --check-host` shows "
     "which."},
    {"qemu_kvm_missing", FINISH, -148, "", 0, nullptr,
     "QEMU failed to start the VM (KVM is not available)",
     "Under QEMU: the host has no KVM (/dev/kvm is missing: no VT-x or AMD-V, or the kvm module "
     "is not loaded), so the VM could not start.",
     "The volunteer enables VT-x or AMD-V and loads KVM (sudo modprobe kvm_intel, or kvm_amd), "
     "or nested virtualisation on a virtual machine; `guestwarden --check-host` shows what is "
     "missing. The project sends such hosts jobs for VirtualBox."},
    {"qemu_start_failed", FINISH, -148, "", 0, nullptr,
     "QEMU failed to start the VM (an unknown error)",
     "Under QEMU: the emulator refused to start the VM with an error the program does not know; "
     "the log line gives QEMU's own words.",
     "The project reads QEMU's error (the line above, and qemu_stderr.log in the slot): a fault "
     "in the package (a disk QEMU cannot read) or in the host's QEMU."},
    {"vm_extensions_disabled", FINISH, -148, "", 0, nullptr,
     "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED",
     "The processor can run VMs but hardware virtualisation (VT-x is disabled in the BIOS, or "
     "AMD-V) is switched off in the computer's firmware, so the VM could not start.",
     "The volunteer turns on Intel VT-x or AMD-V (\"virtualisation technology\", \"SVM\") in the "
     "BIOS or UEFI set-up of the computer, then restarts it."},
    {"snapshot_restore_failed", FINISH, -148, "", 0, nullptr,
     "VboxSvc crashed while attempting to restore the current snapshot.",
     "The VirtualBox service broke off while the checkpoint's snapshot was restored; the job's "
     "progress cannot be recovered.",
     "The volunteer restarts VirtualBox (or the computer) and checks it with `guestwarden "
     "--check-host`; the project sends the job again."},
    {"vm_extensions_not_supported", FINISH, VARIES, "VirtualBox's result code of the start", 0,
     nullptr, "NOTE: VirtualBox has reported an improperly configured virtual machine.",
     "VirtualBox could not start the VM because the host offers no hardware virtualisation "
     "(VERR_VMX_NO_VMX, VERR_SVM_NO_SVM): VirtualBox 6.1 and later start no guest at all "
     "without VT-x or AMD-V, older ones no 64-bit guest and none with several CPUs.",
     "The volunteer enables VT-x or AMD-V in the computer's BIOS or UEFI set-up, or nested "
     "virtualisation when the host is itself a virtual machine (`guestwarden --check-host` shows "
     "what it offers); the project sends its jobs to hosts with VT-x or AMD-V."},
    {"register_only", FINISH, -108, "", 0, nullptr, "",
     "Run with --register_only: the VM was created or registered, removed again, and the logs "
     "printed.",
     "Nothing: this is how that option ends."},
    {"job_file_unreadable", FINISH, VARIES, "the job file's parse code (-112 for malformed XML)", 0,
     nullptr,
     "can't parse job file:", "vbox_job.xml is missing or is not a job file the program can read.",
     "The project fixes vbox_job.xml; `guestwarden --check-job` in the job's folder names the "
     "fault."},
    {"media_unusable", FINISH, -163, "", 0, nullptr,
     "ERROR: the job's media cannot be used as packaged",
     "The disk image (or the ISO image or cache disk the job file asks for) is missing, empty, "
     "not a regular file, reached through a link, or a client link file instead of the image; "
     "the line before names which and why. Nothing was registered with VirtualBox.",
     "The project fixes its job package: the image has to be copied into the slot under its "
     "name, not linked (`guestwarden --check-job` in the job's folder names the fault)."},
    {"runtime_failed", FINISH, VARIES, "the runtime's error code", 0, nullptr,
     "ERROR: the client runtime could not start",
     "The link to the client (its log, lock file or timer) could not be set up.",
     "The volunteer checks that the slot folder is writable and the disk not full."},
    {"restart_not_asked", FINISH, VARIES, "the error writing the restart request (-108)", 0,
     nullptr, "ERROR: could not ask the client for a restart",
     "The job was to be restarted later, but the request to the client (the file "
     "kelvo_temporary_exit) could not be written, so the job ends with an error instead.",
     "The volunteer checks that the slot folder is writable and the disk not full."},
    {"start_failed", FINISH, VARIES, "VirtualBox's result code of the failed command", 0, nullptr,
     "",
     "A VirtualBox command needed to create, register or start the VM failed in a way a restart "
     "would not cure; the VM was removed and the logs were printed.",
     "Look at the failed command's error (result code and VirtualBox's message) above the "
     "ending: a file error or access denied is the project's job package or the volunteer's "
     "VirtualBox set-up; `guestwarden --check-host` checks the latter."},
    {"job_duration_exceeded", ENDING_KIND::direct_exit, 197, "", 0, nullptr,
     "Job duration already exceeded",
     "The checkpoint's elapsed time is already beyond the job duration: the job was over before "
     "this run, so nothing was started.",
     "Nothing: the client reports the job with this status."},
    {"crashed", ENDING_KIND::crash, 193, "", 0, nullptr, "Exiting...",
     "The program itself crashed (a fatal signal) and printed a crash report.",
     "The project reports the crash report (the lines before \"Exiting...\") to guestwarden's "
     "developers; the VM may still be registered and is removed by the next run."},

    // ---- the client restarts the job later -------------------------------
    {"hypervisor_not_detected", TEMPORARY, 0, "", DAY, "Detection of VM Hypervisor failed.",
     "Could not detect VM Hypervisor.",
     "VBoxManage could not be run or did not tell its version: VirtualBox is missing or not on "
     "the client's search path.",
     "The volunteer installs VirtualBox (or repairs it) and runs `guestwarden --check-host`."},
    {"incompatible_configuration", TEMPORARY, 0, "", DAY, "Incompatible configuration detected.",
     "Invalid configuration detected.",
     "The client runs as a service and was asked to show the VM's window: VirtualBox cannot do "
     "both.",
     "The volunteer turns off showing VM windows, or installs the client not as a service."},
    {"incompatible_version", TEMPORARY, 0, "", DAY,
     "Incompatible version of VirtualBox detected; please upgrade.",
     "Incompatible version of VirtualBox detected.",
     "The installed VirtualBox is a release known not to work (4.2.6, 4.2.18, 4.3.0).",
     "The volunteer upgrades VirtualBox to a current release."},
    {"hypervisor_no_answer_memory", TEMPORARY, 0, "", DAY,
     "Communication with VM Hypervisor failed. (Possibly Out of Memory).",
     "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
     "VBoxManage gave no host information at all; the host may be short of memory.", RETRY_LATER},
    {"hypervisor_no_answer", TEMPORARY, 0, "", DAY, "Communication with VM Hypervisor failed.",
     "WARNING: Communication with VM Hypervisor failed.",
     "VBoxManage's host information lacks the processor count: the VirtualBox service did not "
     "answer properly.",
     RETRY_LATER},
    {"kernel_driver_missing", TEMPORARY, 0, "", DAY,
     "Please update/recompile VirtualBox kernel drivers.",
     "WARNING: The vboxdrv kernel module is not loaded.",
     "VirtualBox's kernel driver is not loaded, so no VM can start (its wrapper warned that "
     "\"the vboxdrv kernel module is not loaded\", or, in the distributions' packages, that "
     "\"the character device /dev/vboxdrv does not exist\"; the line \"VirtualBox says:\" "
     "repeats its advice).",
     "The volunteer rebuilds and loads VirtualBox's kernel module: with Oracle's packages "
     "\"sudo /sbin/vboxconfig\"; with a distribution's package, its module package (Debian and "
     "Ubuntu: virtualbox-dkms with the kernel's headers, e.g. linux-headers-generic); or "
     "reinstalls VirtualBox. `guestwarden --check-host` names the fix."},
    {"kernel_driver_missing_at_start", TEMPORARY, 0, "", DAY,
     "Please update/recompile VirtualBox kernel drivers.",
     "NOTE: VirtualBox's kernel driver is not loaded (VERR_VM_DRIVER_NOT_INSTALLED)",
     "The host looked ready, but the VM could not start because VirtualBox's kernel driver is "
     "missing.",
     "As for kernel_driver_missing: the volunteer rebuilds and loads VirtualBox's kernel module "
     "(`guestwarden --check-host` names the fix)."},
    // QEMU's probe at every start: the BIOS run under KVM (vm_control/qemu).
    {"qemu_probe_not_started", TEMPORARY, 0, "", DAY,
     "QEMU could not be started for its accelerator probe.", "",
     "Under QEMU: the emulator could not be run for the short probe that checks KVM before each "
     "start.",
     "The volunteer repairs the QEMU installation; `guestwarden --check-host` names what is "
     "wrong."},
    {"qemu_kvm_hangs", TEMPORARY, 0, "", DAY,
     "QEMU's kvm probe did not finish within 5 seconds: the accelerator hangs.", "",
     "Under QEMU: KVM opened, but the probe (the emulator's BIOS and nothing else) did not "
     "finish in time: KVM hangs on this host (as under a hypervisor without nested "
     "virtualisation), or the host was too busy.",
     "Nothing, when the host was only busy. If it repeats, the volunteer enables nested "
     "virtualisation in the hypervisor underneath, or runs such jobs under VirtualBox; "
     "`guestwarden --check-host` shows how long the probe takes."},
    {"qemu_probe_no_bios", TEMPORARY, 0, "", DAY, "QEMU's kvm probe did not run the BIOS.", "",
     "Under QEMU: the probe ended without running the emulator's BIOS to its end, with no error "
     "the program knows.",
     "The volunteer checks QEMU with `guestwarden --check-host`, which quotes QEMU's own "
     "words."},
    {"qemu_probe_kvm_in_use", TEMPORARY, 0, "", DAY,
     "QEMU's kvm probe failed: KVM is in use by another hypervisor.", "",
     "Under QEMU: another hypervisor (on Linux hosts usually VirtualBox with a VM running) held "
     "VT-x or AMD-V when the job was to start.",
     "Nothing, usually: the job is tried again in a day. A host that runs VirtualBox VMs all the "
     "time runs jobs better under VirtualBox (<hypervisor>auto</hypervisor> takes it)."},
    {"qemu_probe_kvm_missing", TEMPORARY, 0, "", DAY,
     "QEMU's kvm probe failed: KVM is not available.", "",
     "Under QEMU: the host has no KVM (/dev/kvm is missing).",
     "The volunteer enables VT-x or AMD-V and loads KVM (sudo modprobe kvm_intel, or kvm_amd); "
     "`guestwarden --check-host` shows what is missing."},
    {"qemu_probe_kvm_disabled", TEMPORARY, 0, "", DAY,
     "QEMU's kvm probe failed: KVM is disabled or not permitted.", "",
     "Under QEMU: KVM is there but the client's account may not use it, or it is switched off.",
     "The volunteer gives the client's account access to /dev/kvm (Debian and Ubuntu: the group "
     "kvm); `guestwarden --check-host` shows which."},
    {"qemu_probe_host_memory", TEMPORARY, 0, "", DAY,
     "QEMU's kvm probe failed: the host is out of memory.", "",
     "Under QEMU: even the probe's small VM could not get its memory.",
     "Nothing, usually; if it repeats, the volunteer frees memory or lets fewer jobs run at "
     "once."},
    {"lock_wait", TEMPORARY, 0, "", 600, "Waiting to acquire lock", "Can't acquire lockfile",
     "Another process held the slot's lock file for more than 35 seconds: an earlier run of the "
     "job was still going.",
     "Nothing: the client tries again in ten minutes. If it persists, the volunteer looks for a "
     "guestwarden left running in that slot."},
    {"qemu_port_taken", TEMPORARY, 0, "", DAY, CLEAN_UP,
     "QEMU failed to start the VM (a forwarded port is taken)",
     "Under QEMU: a host port the job forwards (or its remote desktop's) was in use by another "
     "program, so QEMU could not set up the forwarding and did not start.",
     "Nothing, usually: the restart chooses the ports again. If it repeats, the volunteer looks "
     "for a program holding the port (often a QEMU of an earlier run left running)."},
    {"qemu_image_locked", TEMPORARY, 0, "", DAY, CLEAN_UP,
     "QEMU failed to start the VM (the disk image is locked by another QEMU)",
     "Under QEMU: another QEMU process held the write lock of the job's disk image (a QEMU left "
     "running by an earlier run that the program could not end), so this one did not start.",
     "Nothing, usually. If it repeats, the volunteer ends the QEMU process that still runs in "
     "the job's slot folder."},
    {"qemu_host_disk_full", TEMPORARY, 0, "", DAY, CLEAN_UP,
     "QEMU failed to start the VM (the host disk is full)",
     "Under QEMU: the disk of the slot folder was full (no space left), so the VM could not "
     "start.",
     "The volunteer frees disk space or gives the client more of it."},
    {"start_clean_up", TEMPORARY, 0, "", DAY, CLEAN_UP,
     "This is a temporary problem and so this job will be rescheduled for another time.",
     "VirtualBox did not answer whether the VM is registered in time.", RETRY_LATER},
    {"start_already_running", TEMPORARY, 0, "", DAY, CLEAN_UP, "NOTE: VM was already running.",
     "The job's VM was still running from an earlier run and could not be powered off.",
     "Nothing, usually. If it repeats, the volunteer powers the VM off in VirtualBox."},
    {"start_session_locked", TEMPORARY, 0, "", DAY, CLEAN_UP,
     "NOTE: VM session lock error encountered.",
     "Another VirtualBox program held the VM's session lock "
     "(VBOX_E_INVALID_OBJECT_STATE) when it was to start.",
     "Nothing, usually. If it repeats, the volunteer closes the VirtualBox window or other tools "
     "that manage this VM."},
    {"no_64bit_without_hw_virtualization", TEMPORARY, 0, "", DAY,
     "This host cannot run 64-bit VMs: no hardware virtualisation (VT-x/AMD-V) is available.",
     "NOTE: This job's VM is a 64-bit guest, and 64-bit guests need hardware virtualisation",
     "The job's VM is a 64-bit guest (an os_name ending in _64), and this host offers no hardware "
     "virtualisation: the processor shows neither VT-x nor AMD-V (or has it switched off in the "
     "firmware, as an earlier run found), or the host is itself a virtual machine without nested "
     "virtualisation. Nothing was registered; the line after the log line names the cause.",
     "The volunteer enables VT-x or AMD-V in the computer's BIOS or UEFI set-up, or, on a virtual "
     "machine, enables nested virtualisation in the hypervisor underneath "
     "(`guestwarden --check-host` shows what this host offers). Otherwise only jobs with a 32-bit "
     "guest run here; the project can send such hosts 32-bit jobs."},
    {"client_upgrade_needed", TEMPORARY, 0, "", DAY, "Please upgrade KELVO to the latest version.",
     "Legacy fallback configuration detected.",
     "The job's VM is a 64-bit guest, and the client (older than 7.2.16) runs the job on one CPU "
     "without hardware acceleration, its fallback after a failure it cannot report.",
     "The volunteer upgrades the kelvo client."},
    {"qemu_kvm_in_use", TEMPORARY, 0, "", DAY,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "QEMU failed to start the VM (KVM is in use by another hypervisor)",
     "Under QEMU: another hypervisor held VT-x or AMD-V (on Linux hosts usually VirtualBox with "
     "a VM running), so KVM could not create the VM.",
     "Nothing, usually: the job is tried again in a day. A host that runs VirtualBox VMs all the "
     "time runs jobs better under VirtualBox: with <hypervisor>auto</hypervisor> the job takes "
     "VirtualBox wherever VBoxManage is installed."},
    {"vm_extensions_in_use", TEMPORARY, 0, "", DAY,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "reports that another hypervisor has locked the hardware acceleration",
     "Another hypervisor (KVM, Hyper-V, another VM program) holds VT-x or AMD-V for itself.",
     "The volunteer stops the other hypervisor (on Linux: unload the kvm modules) while "
     "VirtualBox jobs run."},
    {"qemu_start_host_out_of_memory", TEMPORARY, 0, "", DAY,
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "QEMU failed to start the VM (the host is out of memory)",
     "Under QEMU: the guest's memory could not be allocated (\"cannot set up guest memory\"), "
     "so the VM did not start.",
     "Nothing, usually; if it repeats, the volunteer frees memory or lets fewer jobs run at once "
     "(or the project asks for less memory_size_mb)."},
    {"start_host_out_of_memory", TEMPORARY, 0, "", DAY,
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
     "machine.",
     "The host had not enough free memory to start the VM (VERR_NO_MEMORY, VERR_EM_NO_MEMORY).",
     "Nothing, usually; if it repeats, the volunteer frees memory or lets fewer jobs run at once."},
    {"online_timeout", TEMPORARY, 0, "", DAY,
     "VM Hypervisor failed to enter an online state in a timely fashion.",
     "NOTE: VM failed to enter an online state within the timeout period.",
     "The VM did not reach the running state within five minutes of its start.", RETRY_LATER},
    {"client_lost", TEMPORARY, 0, "", DAY, nullptr, "client dead, exiting",
     "The client stopped sending heartbeats or ended; the VM was powered off.",
     "Nothing: the client starts the job again when it runs."},
    {"quit", TEMPORARY, 0, "", DAY, nullptr, "",
     "The client asked the program to quit (it is shutting down or needs the slot); the VM was "
     "powered off.",
     "Nothing: the client starts the job again from its last checkpoint."},
    {"qemu_killed_outside", TEMPORARY, 0, "", DAY,
     "VM Hypervisor was unable to allocate enough memory.",
     "QEMU ended: killed from outside (host out of memory)",
     "Under QEMU: the QEMU process was killed by a SIGKILL the program had not sent, without a "
     "shutdown event: on a volunteer's host that is the kernel's out-of-memory killer almost "
     "always. The job goes on from its last checkpoint.",
     "Nothing, usually; if it repeats, the volunteer frees memory or lets fewer jobs run at once "
     "(the kernel's log, dmesg, names the process it killed)."},
    {"running_host_out_of_memory", TEMPORARY, 0, "", DAY,
     "VM Hypervisor was unable to allocate enough memory.",
     "NOTE: VirtualBox has failed to allocate enough memory to continue.",
     "The VM stopped because the host ran out of memory.",
     "Nothing, usually; if it repeats, the volunteer frees memory or lets fewer jobs run at once."},
    {"trickles_queued", TEMPORARY, 0, "", 300,
     "Trickles of the job not yet taken, sending them later.",
     "trickle(s) of the guest are not yet taken by the client",
     "The job had ended, but the client had not yet taken all the messages (trickles) the guest "
     "left; the VM was already removed. The restart only sends them and then finishes the job "
     "with the status it had; after 5 such restarts the job finishes without them.",
     "Nothing, usually: the client was busy. If it repeats, the volunteer looks at the client's "
     "own log for why it does not take the job's messages."},
    {"saved_outside", TEMPORARY, 0, "", DAY, "VM saved from outside, resuming it later.",
     "NOTE: the VM was saved from outside",
     "The VM was saved by something other than this program (VirtualBox's \"Save state\", or the "
     "host saving its VMs as it shut down) before the job was done. The VM and its saved state "
     "were kept; the restart starts the VM from that state.",
     "Nothing: the client starts the job again and it goes on where it was saved. The volunteer "
     "should not discard the saved state in VirtualBox (the job would then go back to its last "
     "checkpoint)."},
    {"resume_failed", TEMPORARY, 0, "", DAY, UNMANAGEABLE,
     "ERROR: VM task failed to resume, rescheduling task for a later time.",
     "Resuming the VM failed because another session held its lock.", RETRY_LATER},
    {"resume_given_up", TEMPORARY, 0, "", DAY, UNMANAGEABLE,
     "times in a row, rescheduling task for a later time.",
     "Resuming the VM kept failing; it stayed paused.", RETRY_LATER},
    {"pause_failed", TEMPORARY, 0, "", DAY, UNMANAGEABLE,
     "ERROR: VM task failed to pause, rescheduling task for a later time.",
     "Pausing the VM failed because another session held its lock.", RETRY_LATER},
    {"pause_given_up", TEMPORARY, 0, "", DAY, UNMANAGEABLE,
     "times in a row while the job is suspended",
     "Pausing the VM kept failing while the job was suspended, so it went on computing against "
     "the volunteer's wish; it was powered off.",
     RETRY_LATER},
    {"checkpoint_failed", TEMPORARY, 0, "", DAY, UNMANAGEABLE,
     "ERROR: Checkpoint maintenance failed, rescheduling task for a later time.",
     "Taking or tidying the checkpoint's snapshot failed; the job goes on from the last good "
     "checkpoint.",
     "Nothing, usually. If it repeats, the volunteer checks the disk space of the slot's disk "
     "and VirtualBox's snapshot folder."},
    {"state_unreadable", TEMPORARY, 0, "", DAY, UNMANAGEABLE,
     "ERROR: VM state could not be read in",
     "VirtualBox stopped answering the state queries of the running VM.", RETRY_LATER},
    {"sigterm", TEMPORARY, 0, "", DAY, "Ended by SIGTERM; restarting later.",
     "NOTE: SIGTERM received",
     "The program was asked to end by SIGTERM (the system shutting down, or the client's service "
     "stopping); the VM was powered off and stays registered for the restart.",
     "Nothing: the client starts the job again from its last checkpoint."},
    {"sigint", TEMPORARY, 0, "", DAY, "Ended by SIGINT; restarting later.", "NOTE: SIGINT received",
     "The program was interrupted (Ctrl-C of a job run by hand); the VM was powered off and "
     "stays registered for the restart.",
     "Nothing: the client starts the job again from its last checkpoint."},
    {"sighup", TEMPORARY, 0, "", DAY, "Ended by SIGHUP; restarting later.", "NOTE: SIGHUP received",
     "The terminal or SSH session the program was started from was closed; the VM was powered "
     "off and stays registered for the restart.",
     "Nothing: the client starts the job again from its last checkpoint. Start a job by hand "
     "with nohup, or in a terminal that stays open, to let it run on."},
    {"sigquit", TEMPORARY, 0, "", DAY, "Ended by SIGQUIT; restarting later.",
     "NOTE: SIGQUIT received",
     "The program was asked to quit by SIGQUIT; the VM was powered off and stays registered for "
     "the restart.",
     "Nothing: the client starts the job again from its last checkpoint."},
    // Room for endings added elsewhere: insert their rows above this line.
};

// The array's bound comes from its initialiser, so the division is worked out at compile time and
// follows the table when rows are added or removed; no number has to be kept up to date by hand.
// It has to stay below the table in this file, because sizeof needs the complete array type, which
// a declaration without a bound does not give.
const size_t ENDINGS_COUNT = sizeof ENDINGS / sizeof ENDINGS[0];

// Finds a row by its exact name with a linear search, which is cheap enough for a table this
// small. The result points into the constant table itself, so it stays valid for the whole run and
// the caller must not free it. The comparison is case-sensitive and takes no prefixes: "quit"
// finds its row, while "Quit" and "qui" give a null pointer. Callers have to check for null before
// they use the result.
const ENDING* find_ending(const char* name) {
    // strcmp has undefined behaviour on a null pointer, so a missing name is answered here in the
    // same way as an unknown one.
    if (!name) return nullptr;
    // The loop variable has to be a reference. With a copy, the address returned below would be
    // that of a local object that is gone once the function returns.
    for (const ENDING& e : ENDINGS) {
        // The first match wins, so names must be unique: a second row with the same name could
        // never be reached through this function, although the page would still show it as a
        // section of its own.
        if (strcmp(e.name, name) == 0) return &e;
    }
    // An empty name ends up here as well, since no row has one.
    return nullptr;
}

// Gives the exit status as words for a reader, not as a number to compute with, because some rows
// have no single number. The three cases are tried in order: qemu_port_taken gives "0" from its
// kind, premature_shutdown_exit_code gives "the VM process's exit status" from its status text,
// and premature_shutdown gives "194" from its number. The result is a new string, independent of
// the row.
std::string ending_status_label(const ENDING& e) {
    // The kind decides before the status field is looked at, so the label is "0" for a temporary
    // exit whatever the row holds there. The page does not print a status for this kind, so this
    // case matters to other callers only.
    if (e.kind == ENDING_KIND::temporary_exit) return "0";
    // This test must come before the conversion below, or the marker's own value would be printed
    // as if it were an exit status. It also means that no row may use the marker's value as a real
    // status: such a row would show its status text, which is empty for fixed statuses.
    if (e.status == ENDING_STATUS_VARIES) return e.status_text;
    // Negative statuses keep their sign, so -148 in qemu_kvm_disabled becomes "-148".
    return std::to_string(e.status);
}

namespace {

// Turns a kind into the words of the page's "How" line. The same four phrases stand in bold in the
// introduction that endings_markdown writes, where each is explained, so a change to one here has
// to be made there as well or readers will not find the explanation.
const char* kind_heading(ENDING_KIND kind) {
    // There is no default case on purpose of the warning it would hide: without one, GCC and Clang
    // can report an enumerator that has no case here (-Wswitch), which helps when a new kind of
    // ending is added.
    switch (kind) {
        case ENDING_KIND::finish:
            return "finished";
        case ENDING_KIND::temporary_exit:
            return "temporary exit";
        case ENDING_KIND::direct_exit:
            return "ended at once";
        case ENDING_KIND::crash:
            return "crashed";
    }
    // Reached only by a value outside the four cases, which no row of the table has. It returns an
    // empty string and not a null pointer because the caller appends the result to a std::string,
    // and appending a null char pointer is undefined behaviour.
    return "";
}

}  // namespace

// Builds the complete page in memory: first a fixed introduction, then one section per row. The
// result depends only on the literals here and on the table, so each call gives the same bytes,
// and a stored copy can be compared with it exactly. That also means that any edit to a row's
// wording, to the order of rows or to the spacing below changes the page, and a stored copy has to
// be generated again.
std::string endings_markdown() {
    // The adjacent literals are joined into one string by the compiler, with nothing put between
    // them, so each line needs its own "\n". The introduction is written by hand and does not
    // follow the table: the statuses 193, 194 and 197 and the row names aborted and
    // premature_shutdown stand in it as plain text, and a change to those rows has to be repeated
    // here.
    std::string md =
        "# How a guestwarden job ends\n"
        "\n"
        "Every way the program can end, with the exit status or the temporary-exit reason the\n"
        "client sees, the line the program writes to the slot's stderr.txt on the way, what it\n"
        "means and who should do what. A job ends in one of four ways:\n"
        "\n"
        "- **finished**: `kelvo_finish(status)`; the job is over and the client reports the\n"
        "  status (0 is success). The runtime logs \"called kelvo_finish(STATUS)\".\n"
        "- **temporary exit**: the program asks the client to start the job again after a\n"
        "  delay (86400 s, or 600 s for the lock), from its last checkpoint, and exits with 0.\n"
        "  The reason goes to the client in the file kelvo_temporary_exit; the runtime logs\n"
        "  \"called kelvo_temporary_exit(DELAY): REASON\".\n"
        "- **ended at once**: exit status 197 without the runtime's finish.\n"
        "- **crashed**: a fatal signal; a crash report, \"Exiting...\", exit status 193.\n"
        "\n"
        "`guestwarden --explain [PATH]` reads a slot's stderr.txt and explains its runs with the\n"
        "words of this page. This page is generated from the program's table of endings\n"
        "(guestwarden/driver/endings.cpp); a test fails when the two differ.\n"
        "\n"
        "Status 194 has two meanings: the client aborted the job (aborted), or the VM\n"
        "stopped before the job was done without an exit code (premature_shutdown). The\n"
        "log tells them apart: a premature shutdown writes \"VM Premature Shutdown Detected.\"\n"
        "and then the VM log's tail (\"VM Execution Log:\"), while an abort has no line of its\n"
        "own (the clean-up, \"Powering off VM.\", follows the last pass without either), and\n"
        "the client's own records say it aborted the job. `guestwarden --explain` names which.\n"
        "\n"
        "Under QEMU (`<hypervisor>qemu</hypervisor>`, or `auto` on a host without VirtualBox)\n"
        "the endings are the same, with the backend's own account beside them: \"QEMU ended:\n"
        "HOW (...)\" when the QEMU process ended, \"ERROR: QEMU failed to start the VM (WHY):\n"
        "QEMU's error\" when it did not start. The rows whose meaning starts with \"Under\n"
        "QEMU\" are told apart by those lines and come before the rows they refine.\n";
    // Sections come out in table order, so the page shows a refined row such as
    // premature_shutdown_guest_panic before the general premature_shutdown, as the introduction
    // tells the reader. Moving a row for the sake of the log reader moves its section too.
    for (const ENDING& e : ENDINGS) {
        // The text so far ends with a single newline, from the introduction or from the previous
        // section. The newline in front of the heading therefore gives exactly one blank line
        // between sections.
        md += "\n## ";
        // The heading is the row's name unchanged, so a name read off the page can be passed to
        // find_ending as it stands.
        md += e.name;
        md += "\n\n";
        md += "- How: ";
        md += kind_heading(e.kind);
        md += "\n";
        // A section shows only the fields that mean something for its kind. A temporary exit gets
        // the reason and the delay, while its status is left out, being 0 for all of them. The
        // other three kinds get the status, while their null reason and zero delay are left out.
        // For example, lock_wait shows "Waiting to acquire lock" and 600 s, and crashed shows 193.
        if (e.kind == ENDING_KIND::temporary_exit) {
            md += "- Reason: ";
            // A null reason is printed as the bare word none, without quotes, so it cannot be
            // mistaken for a reason with that text; quit is such a row. The null test has to come
            // first, because adding a null char pointer to a string is undefined. The opening
            // quote is made a std::string because two char pointers cannot be added, and the other
            // branch is one too so that both have the same type.
            md += e.reason ? std::string("\"") + e.reason + "\"" : std::string("none");
            // The leading "\n" ends the Reason line, which was left open above, and the last one
            // ends this line. Both branches of the if thus leave the text at the start of a new
            // line, which the Log line item relies on.
            md += "\n- Restart after: " + std::to_string(e.delay) + " s\n";
        } else {
            // Using the label function lets rows without a fixed number print their description,
            // for example "- Exit status: the runtime's error code" for runtime_failed, and keeps
            // the page in step with other users of that label.
            md += "- Exit status: " + ending_status_label(e) + "\n";
        }
        md += "- Log line: ";
        // Absence is marked differently here than for the reason: a row without a log line has an
        // empty string, and the test reads its first character. The field must therefore never be
        // null, and a new row without a log line has to give "" and not nullptr. job_complete and
        // aborted are examples that print "none of its own".
        md += *e.log_line ? std::string("\"") + e.log_line + "\"" : std::string("none of its own");
        md += "\n- Meaning: ";
        md += e.meaning;
        md += "\n- To do: ";
        md += e.action;
        // Ends the section with one newline and no blank line, which the next heading supplies
        // itself. After the last row this is also the end of the page, so the text finishes with a
        // single newline.
        md += "\n";
    }
    return md;
}

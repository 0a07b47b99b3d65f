// Which hypervisor runs the job: the job file's <hypervisor> and the command
// line's "--hypervisor" (which wins) name "virtualbox", "qemu" or "auto";
// with neither the job runs under VirtualBox, as every package did before
// there was a choice. "auto" takes VirtualBox whenever VBoxManage is on PATH
// (exactly as without a choice), and QEMU only when VBoxManage is missing,
// the emulator is at least QEMU 6.0 and a short KVM probe ran guest code.
//
// A pure function of what start-up found, so that every combination is a
// row of a table test; start-up logs what it gives.
#pragma once

#include <string>

enum class HYPERVISOR { virtualbox, qemu, none };

// QEMU 6.0 is the first with the snapshot jobs (snapshot-save with a device
// list) that leave the writable floppy out.
inline constexpr int QEMU_MIN_MAJOR = 6;

// A <hypervisor> or "--hypervisor" value: "virtualbox", "qemu", "auto".
enum class HYPERVISOR_REQUEST { unset, virtualbox, qemu, automatic, invalid };
// The value as written (white space around it allowed, case as given):
// unset for an empty text, invalid for any other word.
HYPERVISOR_REQUEST parse_hypervisor_request(const std::string& text);

// The request that decides: the command line's when it gives a valid one,
// else the job file's (unset or invalid: the default, VirtualBox).
HYPERVISOR_REQUEST hypervisor_request_in_force(HYPERVISOR_REQUEST job, HYPERVISOR_REQUEST option);

// What start-up found on the host. `qemu_found`: the emulator ran and said
// its version (`qemu_major`.`qemu_minor`.`qemu_micro`); `kvm_probe_passed`: the probe
// booted its BIOS under the accelerator within its time. `accelerator`: the
// one the probe and the VM use, "kvm" (anything else only in tests, through
// GUESTWARDEN_QEMU_ACCEL).
struct HYPERVISOR_HOST {
    bool vboxmanage_found = false;
    bool qemu_found = false;
    int qemu_major = 0, qemu_minor = 0, qemu_micro = 0;
    bool kvm_probe_passed = false;
    std::string accelerator = "kvm";
};

struct HYPERVISOR_CHOICE {
    HYPERVISOR backend = HYPERVISOR::virtualbox;
    // What was chosen and why, for the log line "Detected: <detected>"; for
    // `none`, why neither can run the job.
    std::string detected;
    // The request came from the command line or the job file (false: the
    // default, and nothing is logged).
    bool requested = false;
};

// `job` is the job file's value, `option` the command line's (either
// unset). An invalid value counts as unset, after a note of its own.
// Explicit "virtualbox" or "qemu" is taken as asked, whatever the host has:
// its absence then ends the start as the missing hypervisor does. "auto"
// with neither usable: `none`.
HYPERVISOR_CHOICE choose_hypervisor(HYPERVISOR_REQUEST job, HYPERVISOR_REQUEST option,
                                    const HYPERVISOR_HOST& host);

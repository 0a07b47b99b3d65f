// "--check-host": whether this host could run a VM job, for a volunteer or a
// project's support script to run by hand. It asks the same questions the
// program's start-up asks (VBOX_VM's discovery: the version, the guest
// additions, "list hostinfo" readiness, the extension pack; the version
// blacklist; the VirtualBox home rule) and adds what start-up learns only
// from a failed VM start: the processor's virtualisation flags and whether a
// hypervisor lies underneath.
//
// The same for QEMU, the other hypervisor a job can ask for: the emulator
// (GUESTWARDEN_QEMU or PATH) and its version, qemu-img for the disk's
// conversion, /dev/kvm and the short probe that boots the emulator's BIOS
// under the accelerator (opening /dev/kvm proves nothing: KVM can open and
// hang). Then, by the start-up's own choice (choose_hypervisor), what a job
// with each <hypervisor> setting would run under here.
//
// The check touches no VM and no slot: it runs only read-only VBoxManage
// queries (each bounded as every run of the program is), writes no trace or
// replay file (VBOX_VM::trace_files is off), creates no directory, changes
// no environment variable and starts no client runtime. Its writability
// probe of the VirtualBox home leaves no file behind.
//
// The work is split so that the decisions are pure: gather_host_facts does
// the I/O, evaluate_host turns the facts into one line per check, and the two
// formatters print them. Main thread only (VBOX_VM is not thread-safe).
// The probe is the one child process the check starts besides VBoxManage;
// it runs in a private temporary folder, removed after.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "check_report.h"
#include "hypervisor_choice.h"
#include "qemu_discovery.h"
#include "vbox_output.h"

class VBOX_VM;

// The virtualisation flags of /proc/cpuinfo ("flags" lines of x86 hosts).
struct CPU_VIRT_FLAGS {
    bool flags_found = false;  // some "flags" line was read
    bool vmx = false;          // Intel VT-x
    bool svm = false;          // AMD-V
    bool hypervisor = false;   // the kernel runs under a hypervisor
};
// Reads the text of /proc/cpuinfo: every line whose key (the text before its
// first ':', blanks and tabs stripped) is exactly "flags" is split at white
// space, and a flag counts when any such line names it as a whole word
// ("vmx" in "vmx_flags" or "vmxe" does not count). Any text is accepted.
CPU_VIRT_FLAGS parse_cpu_virt_flags(std::string_view cpuinfo);

// What the writability probe of a directory found.
struct DIR_PROBE {
    bool exists = false;        // the path names something (links followed)
    bool is_directory = false;  // ... and it is a directory
    bool writable = false;      // a file could be created in it (or, when it does
                                // not exist, in the directory it would be created in)
    int error = 0;              // errno of the failed step, 0 when none
    std::string created_in;     // when missing: the nearest existing ancestor probed
};
// Probes `path` without leaving anything behind: an unnamed file (O_TMPFILE)
// is created in the directory and closed; where the file system cannot do
// that, a hidden file of a unique name is created and removed at once. A
// missing directory is judged by its nearest existing ancestor, where
// VirtualBox would create it. An empty path does not exist.
DIR_PROBE probe_directory(const std::string& path);

// What the check found out about QEMU. Each step runs only when the one
// before it worked: the version when the emulator was found, the probe when
// the version is at least 6.0 and (under KVM) /dev/kvm opened.
struct QEMU_HOST_FACTS {
    std::string emulator;     // the emulator the backend would run, empty: none
    bool overridden = false;  // named by GUESTWARDEN_QEMU (not looked up on PATH)

    bool version_checked = false;
    int version_result = 0;  // qemu_emulator_version's result
    QEMU_VERSION version;

    std::string qemu_img;  // where qemu-img was found, empty: not found

    std::string accel = "kvm";  // GUESTWARDEN_QEMU_ACCEL, or kvm
    bool kvm_checked = false;   // the device was looked at (accelerator kvm)
    bool kvm_exists = false;    // it is there
    int kvm_open_error = 0;     // errno of opening it read-write, 0: it opened

    bool probe_run = false;
    int probe_result = 0;  // run_qemu_probe's result
    QEMU_PROBE probe;
    double probe_seconds = 0;  // how long it took
};

// Everything the check found out.
struct HOST_FACTS {
    std::string vboxmanage;  // where VBoxManage was found on PATH, empty: not found

    bool version_checked = false;  // run only when VBoxManage was found
    int version_result = 0;        // the runner's result of "--version"
    std::string version;           // clean version text

    bool installation_checked = false;  // run only when the version query worked
    int guest_additions_result = 0;     // get_guest_additions' result
    std::string guest_additions;
    bool guest_additions_file = false;  // that path is a regular file (links followed)
    bool system_ready = false;          // is_system_ready
    std::string ready_message;          // its reason, empty when it gave none
    HOSTINFO_CHECK host;                // what "list hostinfo" said (is_system_ready)
    bool extpack_installed = false;

    std::string home;  // the VirtualBox home the program would use
    bool home_client_folder = false;
    DIR_PROBE home_probe;

    bool cpuinfo_read = false;  // /proc/cpuinfo could be read
    CPU_VIRT_FLAGS cpu;

    QEMU_HOST_FACTS qemu;
};

// The lines of the QEMU checks, in this order: qemu, qemu_version,
// qemu_img, kvm_device, kvm_probe (each after the first only when its step
// ran; kvm_device only under KVM). A problem is what keeps a job from
// running under QEMU: no emulator, a version that failed or is older than
// 6.0, no qemu-img, a /dev/kvm that is missing or cannot be opened, a probe
// that failed or hung. Another accelerator than KVM (tests' TCG) is a
// warning.
std::vector<HOST_CHECK_ITEM> evaluate_qemu(const QEMU_HOST_FACTS& facts);

// Whether each hypervisor could run a job here: no problem among its lines.
// The VirtualBox lines are all that evaluate_host gives besides QEMU's (the
// home and the processor lines are VirtualBox's own rules).
struct HOST_BACKENDS {
    bool virtualbox = false;
    bool qemu = false;
};

// What start-up's choice would make of this host (the facts as
// choose_hypervisor takes them: VBoxManage on PATH, the QEMU version, the
// probe passed under KVM).
HYPERVISOR_HOST hypervisor_host(const HOST_FACTS& facts);

// The lines for `facts`, in this order: vboxmanage, version,
// guest_additions, host_ready, extpack (the four after the first only when
// they were checked), home, cpu_virtualization, guest_64bit, hypervisor. A
// problem is what makes the program's start-up give up (no VBoxManage, a
// failed or blacklisted version, an output without the guest-additions line,
// a host that is not ready: a missing kernel driver names the fix of the
// package that warned), a home it cannot use, or a host where no VM starts
// (no hardware virtualisation under VirtualBox 6.1 and later); the rest (no
// extension pack where remote desktop needs one, no virtualisation flags,
// 64-bit guests impossible under an older VirtualBox, a hypervisor
// underneath) are warnings. The guest-additions image is ok only when it is a
// regular file outside a VirtualBox home that did not exist before the check
// (there it is no image of the installation); otherwise, or when VirtualBox
// names none, it is a warning, since only jobs with a context ISO image
// attach it.
// Then the QEMU lines (evaluate_qemu) and three verdicts, job_virtualbox,
// job_qemu and job_auto: what a job with that <hypervisor> would run under
// (choose_hypervisor), ok when that hypervisor could run it, a warning when
// the job would be deferred. The report is ready when either hypervisor
// could run a job; `backends` (when given) says which.
HOST_CHECK_REPORT evaluate_host(const HOST_FACTS& facts, HOST_BACKENDS* backends = nullptr);

// The check lines (check_items_text), then a summary line. With `backends`
// the summary of a host that only QEMU can serve says which jobs run here;
// with both or neither (or without `backends`) it says whether a job could
// run at all.
std::string host_report_text(const HOST_CHECK_REPORT& report,
                             const HOST_BACKENDS* backends = nullptr);

// Fills `facts` from this host: the environment, /proc/cpuinfo and the
// VBoxManage queries through `vm` (whose home it sets and whose tracing it
// turns off). The VBoxManage queries stop after a failed version query, as
// start-up would; their failures are logged by VM control on standard error.
// Then gather_qemu_facts with the real device.
void gather_host_facts(VBOX_VM& vm, HOST_FACTS& facts);

// Fills `facts` from the environment (GUESTWARDEN_QEMU, PATH,
// GUESTWARDEN_QEMU_ACCEL), the device `kvm_device` ("/dev/kvm") and the
// probe, at most `probe_timeout` seconds, run in a temporary folder of its
// own (TMPDIR, else /tmp) that is removed after.
void gather_qemu_facts(QEMU_HOST_FACTS& facts, const char* kvm_device, double probe_timeout);

// The report as JSON (check_report_json) with, after "ready", which
// hypervisors could run a job: "hypervisors":{"virtualbox":B,"qemu":B}.
std::string host_report_json(const HOST_CHECK_REPORT& report, const HOST_BACKENDS& backends);

// The whole check: gathers, evaluates, prints the report on standard output
// (text, or JSON with `json`). Returns the exit status: 0 when a job could
// run (under either hypervisor), 1 otherwise.
int run_host_check(bool json);

/*
 * Turns the facts known around the start of a VM into plain decisions: the checkpoint offset, the
 * VM's names and CPU count, whether a VirtualBox version or a file name is acceptable, and how a
 * failed start ends. Results depend on the arguments and on fixed tables and texts; nothing here
 * starts a VM or keeps changing state. For the offset, checkpoint_offset_seed supplies a seed for
 * a random generator and checkpoint_offset_from_draw turns a number drawn from it into seconds.
 * For a failed start, run_failure_ending picks the first matching cause and pairs it with one of
 * the notes below.
 */
#include "startup_rules.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "app_init_data.h"
#include "driver.h"
#include "md5.h"
#include "vbox_family.h"

const char* const VM_EXTENSIONS_HELP_URL = "https://en.wikipedia.org/wiki/X86_virtualization";

const char* const HYPERVISOR_NOT_DETECTED_NOTE = "Could not detect VM Hypervisor.";
const char* const HYPERVISOR_NO_COMMUNICATION_NOTE = "Could not communicate with VM Hypervisor.";
const char* const HYPERVISOR_RESCHEDULED_NOTE = "Rescheduling execution for a later date.";
const char* const INCOMPATIBLE_VERSION_NOTE =
    "Incompatible version of VirtualBox detected. Please upgrade to a later version.";

// Both times are cut to their low 32 bits and the product wraps round, which is well defined for
// unsigned types. Multiplying in the image time lets jobs started in the same second get different
// seeds; without it the clock alone has to do.
unsigned int checkpoint_offset_seed(int64_t now, bool have_image_time, int64_t image_mtime) {
    uint32_t t = static_cast<uint32_t>(now);
    if (!have_image_time) return t;
    return t * static_cast<uint32_t>(image_mtime);
}

int checkpoint_offset_from_draw(int r) {
    if (r < 0) r = 0;
    // Scales the draw to 0..100000 and then takes the remainder, so the result lies in 0..599. The
    // largest draw, 2147483647, gives 100000 and so 400. Dividing by a double matters: integer
    // division would give 0 for nearly every draw.
    return static_cast<int>(r / 2147483647.0 * 100000.0) % 600;
}

bool is_blacklisted_virtualbox_version(const std::string& version) {
    for (const char* bad : BLACKLISTED_VIRTUALBOX_VERSIONS) {
        // Looks for the entry anywhere in the text, so a revision or edition added to the version
        // does not hide a match. A new entry must therefore not be part of the text of a version
        // that should be accepted.
        if (version.find(bad) != std::string::npos) return true;
    }
    return false;
}

std::string blacklisted_version_advice() {
    std::string list;
    constexpr size_t n = std::size(BLACKLISTED_VIRTUALBOX_VERSIONS);
    for (size_t i = 0; i < n; ++i) {
        // The last separator is " and ", the earlier ones are commas: three entries read as "A, B
        // and C", two as "A and B".
        if (i > 0) list += i + 1 == n ? " and " : ", ";
        list += BLACKLISTED_VIRTUALBOX_VERSIONS[i];
    }
    // The newest family is the current release series; the one before it
    // is still maintained.
    const VBOX_FAMILY& newest = newest_vbox_family();
    // Relies on the table having at least two entries, with the second newest in the last place
    // but one.
    const VBOX_FAMILY& before = VBOX_FAMILIES[VBOX_FAMILIES_COUNT - 2];
    return "install another VirtualBox release: any but " + list +
           " works, for example the current " + newest.name + " or " + before.name + " release";
}

// Accepts relative names that have no ".." component. Whole components are compared, so "a/../b"
// is refused while "..a" or "a..b" passes; an empty name passes too.
bool is_name_inside_slot(const std::string& name) {
    if (!name.empty() && name[0] == '/') return false;
    size_t start = 0;
    // The bound includes size() so that an empty last component, as in "a/", is still handled; the
    // step past the end then makes start larger than size() and ends the loop.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// A thread count other than 0 takes precedence over the CPU count, and fractions are rounded up:
// 1.5 CPUs with 0 threads gives "2", while 4 CPUs with 1 thread gives "1". NaN and infinity are
// treated as not given.
std::string vm_cpu_count_text(double ncpus, double nthreads) {
    if (!std::isfinite(ncpus)) ncpus = 0;
    if (!std::isfinite(nthreads)) nthreads = 0;
    if (!(ncpus > 1.0 || nthreads > 1.0)) return "1";
    double n = std::ceil(nthreads != 0 ? nthreads : ncpus);
    // Limited before the cast, because converting a double beyond the range of int is undefined.
    int count = n >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    char buf[32];
    snprintf(buf, sizeof buf, "%d", count);
    return buf;
}

// A standalone run gets fixed names and ignores the result name, image number and slot. Otherwise
// the master name depends on the result name alone, so the same job gets the same VM name after a
// restart.
VM_NAMES vm_names(bool standalone, const char* result_name, int vmimage, bool enable_floppyio,
                  int slot) {
    VM_NAMES names;
    names.master_name = "kelvo_";
    names.image_filename = "vm_image.vdi";
    char buf[256];
    if (standalone) {
        names.master_name += "standalone";
        names.description = "standalone";
        if (enable_floppyio) {
            snprintf(buf, sizeof buf, "%s.%s", "vm_floppy", "img");
            names.floppy_filename = buf;
        }
        return names;
    }
    const char* result = result_name ? result_name : "";
    // At most 255 bytes count, for the digest as well as for the description, so longer result
    // names that agree up to there share one master name. A null name has already become an empty
    // one.
    size_t len = strnlen(result, 255);
    names.master_name += md5_string(result, static_cast<int>(len)).substr(0, 16);
    names.description.assign(result, len);
    // Image number 0 keeps the plain "vm_image.vdi"; number 3 gives "vm_image_3.vdi".
    if (vmimage != 0) {
        snprintf(buf, sizeof buf, "%s_%d.%s", "vm_image", vmimage, "vdi");
        names.image_filename = buf;
    }
    if (enable_floppyio) {
        snprintf(buf, sizeof buf, "%s_%d.%s", "vm_floppy", slot, "img");
        names.floppy_filename = buf;
    }
    return names;
}

namespace {

const char* const NOTE_CLEAN_UP_TEMPORARY =
    "    KELVO will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const NOTE_ALREADY_RUNNING =
    "   NOTE: VM was already running.\n"
    "    KELVO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_NOT_SUPPORTED =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    This host offers no hardware virtualisation (Intel VT-x or AMD-V): VirtualBox 6.1 and "
    "later start no VM\n"
    "    at all without it, and 64-bit guests never run without it. To run VMs here, enable "
    "VT-x or AMD-V in the\n"
    "    computer's BIOS or UEFI set-up, or, when this computer is itself a virtual machine, "
    "enable nested\n"
    "    virtualisation in the hypervisor underneath.\n";

// The refusal of a 64-bit guest: the cause, then what would change it.
const char* const NOTE_NO_64BIT_HEAD =
    "   NOTE: This job's VM is a 64-bit guest, and 64-bit guests need hardware virtualisation "
    "(Intel VT-x or\n"
    "    AMD-V), which this host does not offer: ";
// This and the next two texts continue the sentence that the head leaves open after its colon,
// which is why they start in lower case.
const char* const NOTE_NO_64BIT_NO_CPU_EXTENSIONS =
    "the processor shows neither VT-x (vmx) nor AMD-V (svm).\n"
    "    If the processor has it, enable it in the computer's BIOS or UEFI set-up. Otherwise "
    "only jobs with a\n"
    "    32-bit guest can run on this host.\n";
const char* const NOTE_NO_64BIT_UNDER_HYPERVISOR =
    "this computer is itself a virtual machine\n"
    "    and its hypervisor does not pass VT-x or AMD-V through. Enable nested virtualisation "
    "in the hypervisor\n"
    "    underneath (or run the client on a computer that is not a virtual machine); until then "
    "only jobs with a\n"
    "    32-bit guest can run on this host.\n";
const char* const NOTE_NO_64BIT_FAILED_BEFORE =
    "an earlier run found VT-x or AMD-V switched off.\n"
    "    Enable it in the computer's BIOS or UEFI set-up (Intel calls it 'VT-x', AMD calls it "
    "'AMD-V'). Until\n"
    "    then only jobs with a 32-bit guest can run on this host.\n";
const char* const NOTE_NO_64BIT_LEGACY_CLIENT =
    "   NOTE: This job's VM is a 64-bit guest and needs hardware acceleration, which this "
    "client's fallback\n"
    "    turns off: it is too old to report whether acceleration works, so a job on one CPU runs "
    "without it.\n"
    "    Upgrading to KELVO 7.2.16 or better lets the job use it.\n";

const std::string& note_no_64bit(NO_ACCELERATION cause) {
    // Static, so the texts outlive the call: the caller passes on a pointer from c_str(), which
    // would dangle if the string were a local one.
    static const std::string no_cpu =
        std::string(NOTE_NO_64BIT_HEAD) + NOTE_NO_64BIT_NO_CPU_EXTENSIONS;
    static const std::string under =
        std::string(NOTE_NO_64BIT_HEAD) + NOTE_NO_64BIT_UNDER_HYPERVISOR;
    static const std::string failed = std::string(NOTE_NO_64BIT_HEAD) + NOTE_NO_64BIT_FAILED_BEFORE;
    // Stands without the shared head, because here the client's fallback is the cause and not the
    // host.
    static const std::string legacy = NOTE_NO_64BIT_LEGACY_CLIENT;
    switch (cause) {
        case NO_ACCELERATION::under_hypervisor:
            return under;
        case NO_ACCELERATION::failed_before:
            return failed;
        case NO_ACCELERATION::legacy_client:
            return legacy;
        // Any cause not listed above falls back to the text about missing processor extensions.
        default:
            return no_cpu;
    }
}

const char* const NOTE_DRIVER_MISSING =
    "   NOTE: VirtualBox's kernel driver is not loaded (VERR_VM_DRIVER_NOT_INSTALLED), so no VM "
    "can start.\n"
    "    This job will be rescheduled for another time; `guestwarden --check-host` names the "
    "fix.\n";
const char* const NOTE_IN_USE =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const NOTE_HOST_MEMORY =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_SESSION_LOCK =
    "   NOTE: VM session lock error encountered.\n"
    "    KELVO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_SNAPSHOT_RESTORE =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
    "critical\n"
    "    operation and this job cannot be recovered.\n";

// The note on disabled extensions names the reference page in its middle.
const std::string& note_extensions_disabled() {
    // Joined at run time because the address is a variable and not a literal; static for the same
    // reason as in note_no_64bit.
    static const std::string note =
        std::string(
            "   NOTE: KELVO has detected that your computer's processor supports hardware "
            "acceleration for\n"
            "    virtual machines but the hypervisor failed to successfully launch with this "
            "feature enabled.\n"
            "    This means that the hardware acceleration feature has been disabled in the "
            "computer's BIOS.\n"
            "    Please enable this feature in your computer's BIOS.\n"
            "    Intel calls it 'VT-x'\n"
            "    AMD calls it 'AMD-V'\n"
            "    More information can be found here: ") +
        VM_EXTENSIONS_HELP_URL + "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
    return note;
}

// Sets no status, as the job is put off and not ended with an error; the VM is not cleaned up
// either.
RUN_FAILURE_ENDING temporary(const char* reason, const char* note) {
    RUN_FAILURE_ENDING e;
    e.temporary = true;
    e.cleanup = false;
    e.reason = reason;
    e.note = note;
    return e;
}

// The counterpart of temporary(): it carries a status and lets the caller choose clean-up and log
// output, and it leaves the reason unset.
RUN_FAILURE_ENDING fatal(int status, bool cleanup, bool dump_logs, const char* note) {
    RUN_FAILURE_ENDING e;
    e.status = status;
    e.cleanup = cleanup;
    e.dump_logs = dump_logs;
    e.note = note;
    return e;
}

}  // namespace

const char* const NO_64BIT_REASON =
    "This host cannot run 64-bit VMs: no hardware virtualisation (VT-x/AMD-V) is available.";

// The order of the checks is the order of precedence: known status values first, then the facts,
// and the first match ends the search. A status of -178, for example, gives the 64-bit refusal
// even when vm_extensions_disabled is also set.
RUN_FAILURE_ENDING run_failure_ending(int r, const RUN_FAILURE_FACTS& facts) {
    const char* const clean_up_reason = "VM environment needed to be cleaned up.";
    // The status is a signed int, so the constant is cast to the negative number with the same
    // bits, -2147023174; compared as a positive value it would not express what an int can hold.
    if (r == static_cast<int>(0x800706BAu)) return fatal(-148, false, false, NOTE_SNAPSHOT_RESTORE);
    if (r == -1000) return temporary(clean_up_reason, NOTE_CLEAN_UP_TEMPORARY);
    if (r == -178) {
        // The deferral stays a day: a host is rarely changed sooner.
        if (facts.no_acceleration == NO_ACCELERATION::legacy_client) {
            return temporary("Please upgrade KELVO to the latest version.",
                             note_no_64bit(facts.no_acceleration).c_str());
        }
        return temporary(NO_64BIT_REASON, note_no_64bit(facts.no_acceleration).c_str());
    }

    if (r == -149) return temporary(clean_up_reason, NOTE_ALREADY_RUNNING);
    if (facts.vm_extensions_disabled) {
        return fatal(-148, true, false, note_extensions_disabled().c_str());
    }
    // Keeps the original status, whereas disabled extensions replace it with -148. When both facts
    // are set, the check above has already decided.
    if (facts.vm_extensions_not_supported) return fatal(r, true, false, NOTE_NOT_SUPPORTED);
    if (facts.vm_extensions_in_use) {
        return temporary("Forign VM Hypervisor locked hardware acceleration features.",
                         NOTE_IN_USE);
    }
    if (facts.host_out_of_memory) {
        return temporary("VM Hypervisor was unable to allocate enough memory to start VM.",
                         NOTE_HOST_MEMORY);
    }
    // The host check at start-up missed it (a driver lost since, or a
    // wrapper that did not warn): no VM can start until it is back.
    if (facts.driver_missing) {
        return temporary("Please update/recompile VirtualBox kernel drivers.", NOTE_DRIVER_MISSING);
    }
    if (facts.recoverable) return temporary(clean_up_reason, NOTE_SESSION_LOCK);
    // No known cause is left, so there is no note to show and the logs are requested instead,
    // which the other fatal endings here do not do.
    return fatal(r, true, true, "");
}

std::string hypervisor_named(const char* text, const char* name) {
    static const std::string VIRTUALBOX = "VirtualBox";
    std::string out = text;
    // Moving on by the length of the new name skips the text just inserted. A name that itself
    // contains "VirtualBox" would otherwise be found again and replaced without end.
    for (size_t p = 0; (p = out.find(VIRTUALBOX, p)) != std::string::npos; p += strlen(name)) {
        out.replace(p, VIRTUALBOX.size(), name);
    }
    return out;
}

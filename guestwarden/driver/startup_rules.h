// The decisions of the program's start-up that need neither VirtualBox nor
// the client: the first checkpoint's offset, the version blacklist, the
// VM's CPU count and names, and what to do when starting the VM failed.
// driver_startup.cpp carries them out.
//
// Thread-safety: none needed; every function works only on its arguments.
#pragma once

#include <cstdint>
#include <string>

#include "vm_control.h"

// Seed of the offset's random draw: the current time times the disk image's
// modification time (both cut to 32 bits, the product wrapping), or the time
// alone when the image could not be examined.
unsigned int checkpoint_offset_seed(int64_t now, bool have_image_time, int64_t image_mtime);
// The offset in seconds (0..599) from one draw r of rand() (0..2147483647).
int checkpoint_offset_from_draw(int r);

// The VirtualBox releases known not to work, oldest first.
inline constexpr const char* BLACKLISTED_VIRTUALBOX_VERSIONS[] = {"4.2.6", "4.2.18", "4.3.0"};

// Whether a VirtualBox version text names a release known not to work
// (plain substring search for each of BLACKLISTED_VIRTUALBOX_VERSIONS).
bool is_blacklisted_virtualbox_version(const std::string& version);

// What to do about a blacklisted release, naming releases that work:
// "install another VirtualBox release: any but 4.2.6, 4.2.18 and 4.3.0
// works, for example the current 7.2 or 7.1 release" (the two newest
// release families).
std::string blacklisted_version_advice();

// The start-up's notes on the VirtualBox installation, shared with the host
// check (host_check.h). The log joins the first two with
// HYPERVISOR_RESCHEDULED_NOTE: "Could not detect VM Hypervisor. Rescheduling
// execution for a later date."
extern const char* const HYPERVISOR_NOT_DETECTED_NOTE;      // initialize failed
extern const char* const HYPERVISOR_NO_COMMUNICATION_NOTE;  // is_system_ready said no
extern const char* const HYPERVISOR_RESCHEDULED_NOTE;
extern const char* const INCOMPATIBLE_VERSION_NOTE;  // the version is blacklisted

// The VM's CPU count as decimal text: with `ncpus` (the client's) or
// `nthreads` (the command line's) above 1, the command line's value when it
// is not 0, else the client's, rounded up; otherwise "1". A value that is
// not finite counts as 0; a count beyond what an int holds is cut to it.
std::string vm_cpu_count_text(double ncpus, double nthreads);

// Whether a file name from the job file stays inside the directory it is
// taken relative to: not absolute and without a ".." component.
bool is_name_inside_slot(const std::string& name);

// The names of the VM and its media.
struct VM_NAMES {
    std::string master_name;  // "kelvo_" + 16 hex digits of MD5(result name), or kelvo_standalone
    std::string description;  // the result name, or "standalone"
    std::string image_filename;   // vm_image.vdi or vm_image_N.vdi
    std::string floppy_filename;  // empty without the floppy channel
};
VM_NAMES vm_names(bool standalone, const char* result_name, int vmimage, bool enable_floppyio,
                  int slot);

// What the VM control's logs and result codes say about a failed start,
// asked in this order by the failure table.
struct RUN_FAILURE_FACTS {
    bool vm_extensions_disabled = false;
    bool vm_extensions_not_supported = false;
    bool vm_extensions_in_use = false;
    bool host_out_of_memory = false;
    bool recoverable = false;     // is_virtualbox_error_recoverable of the result
    bool driver_missing = false;  // the kernel driver is missing (VERR_VM_DRIVER_NOT_INSTALLED)
    // Why the VM was to run without hardware acceleration (create_vm): for
    // -178, the refusal of a 64-bit guest, it names the real cause.
    NO_ACCELERATION no_acceleration = NO_ACCELERATION::none;
};

// How start-up ends after `run` returned `r` (not 0).
struct RUN_FAILURE_ENDING {
    bool temporary = false;   // temporary exit (else kelvo_finish)
    bool cleanup = true;      // fatal: remove the VM first
    bool dump_logs = false;   // fatal: dump the hypervisor logs
    int status = 0;           // fatal: the finish status
    const char* reason = "";  // temporary: the reason given to the client
    const char* note = "";    // logged after the prefix and a line break; may be empty
};
RUN_FAILURE_ENDING run_failure_ending(int r, const RUN_FAILURE_FACTS& facts);

// A note written for VirtualBox (`text`) as the hypervisor `name` logs it:
// every "VirtualBox" in it becomes `name`, so that VirtualBox's own texts
// stay exactly as they are.
std::string hypervisor_named(const char* text, const char* name);

// The client's reason when a 64-bit guest cannot run because the host offers
// no hardware virtualisation (every cause but an old client's fallback).
extern const char* const NO_64BIT_REASON;

// The reference page named in the note on disabled virtualisation extensions.
extern const char* const VM_EXTENSIONS_HELP_URL;

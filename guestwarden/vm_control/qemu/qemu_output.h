// What QEMU tells the backend, read by pure functions: its version (from the
// QMP greeting or from "--version"), a run state of query-status as the
// record's state flags, how a QEMU process ended (the last SHUTDOWN event
// and its wait status), the newest checkpoint snapshot of query-block, and
// its error texts as a failure class.
//
// Every input comes from another program and may be anything: each function
// gives its stated fallback for text it does not know, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qmp_json.h"

struct QEMU_VERSION {
    int major = 0, minor = 0, micro = 0;
};

// The version of a QMP greeting ({"QMP":{"version":{"qemu":{"major":7,
// "minor":2,"micro":22},...}}}). False (`version` untouched) when the value
// is not a greeting or a part is missing, negative or not an integer.
bool qmp_greeting_version(const JSON_VALUE& greeting, QEMU_VERSION& version);
// The version of "qemu-system-x86_64 --version" ("QEMU emulator version
// 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)" and a copyright line): the first
// line's "version N.N[.N]". False (untouched) when there is none.
bool parse_qemu_version_text(const std::string& text, QEMU_VERSION& version);
// Whether `version` is at least major.minor.micro.
bool qemu_version_at_least(const QEMU_VERSION& version, int major, int minor, int micro);
// "7.2.22".
std::string qemu_version_text(const QEMU_VERSION& version);

// The record's state flags for one run state of query-status ("status").
struct QEMU_STATE_FLAGS {
    bool known = false;  // a run state of QEMU 6.0 to 9.x; false: all other flags false
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    // Paused on a disk error ("io-error"): the event BLOCK_IO_ERROR says
    // which one (a full host disk, "nospace").
    bool disk_error = false;
};
// running -> online; paused, suspended -> online + suspended; save-vm,
// finish-migrate, postmigrate -> online + saving; prelaunch, restore-vm,
// inmigrate -> online + restoring; io-error -> online + suspended +
// disk_error; internal-error, guest-panicked, watchdog -> crashed;
// shutdown, debug, colo -> known and off line. Anything else: not known.
QEMU_STATE_FLAGS qemu_state_flags(const std::string& status);

// How a QEMU process ended, as the driver's endings need it.
enum class QEMU_ENDING {
    guest_poweroff,     // the guest powered itself off (SHUTDOWN guest-shutdown)
    guest_panic,        // the guest panicked (GUEST_PANICKED, SHUTDOWN guest-panic)
    guest_reset,        // the guest reset under a no-reboot launch (a panic with panic=-1)
    ended_by_us,        // our quit or our kill
    killed_outside,     // SIGKILL we did not send, no SHUTDOWN: the host's OOM killer, most likely
    host_signal,        // SIGTERM, SIGINT or SIGHUP we did not send: the host is shutting down
    crashed,            // another signal we did not send, or a non-zero exit after the start
    failed_to_start,    // a non-zero exit before the guest ran (QEMU's error text says why)
    ended_without_word  // exit 0 without any SHUTDOWN event (the event stream was lost)
};
struct QEMU_EXIT_FACTS {
    // The last SHUTDOWN event's "reason" (empty when none came) and "guest".
    std::string shutdown_reason;
    bool shutdown_by_guest = false;
    bool panicked = false;   // a GUEST_PANICKED event came
    bool started = false;    // the guest ran (the first "cont" was answered)
    bool quit_sent = false;  // we sent "quit"
    bool kill_sent = false;  // we sent SIGKILL (or SIGTERM)
    int wait_status = 0;     // waitpid's status of the QEMU process
};
// Exit 0 means nothing by itself (a guest power-off, a panic under
// -no-reboot and our quit all exit 0): the last SHUTDOWN reason decides,
// then the wait status. A panic event wins over any reason.
QEMU_ENDING qemu_ending(const QEMU_EXIT_FACTS& facts);
// The ending's name for the log ("guest power-off", "host out of memory" ...).
const char* qemu_ending_name(QEMU_ENDING ending);

// One internal snapshot of a disk (query-block's inserted.image.snapshots).
struct QEMU_SNAPSHOT {
    std::string name;  // the tag, "kelvo_<elapsed>" for ours
    std::string id;    // QEMU's numeric id, as text
    int64_t date_sec = 0;
    int64_t vm_state_size = 0;
};
// The snapshots of the disk whose node is `node` ("disk0") in a query-block
// answer (the "return" array or the whole answer object). Entries without a
// name are skipped; an answer without that node gives none.
std::vector<QEMU_SNAPSHOT> qmp_disk_snapshots(const JSON_VALUE& answer, const std::string& node);
// The current checkpoint: of the snapshots named "kelvo_*" that hold the
// VM's state (vm-state-size > 0), the newest by date, then by numeric id,
// then the later in the list. Empty when there is none.
std::string newest_checkpoint_snapshot(const std::vector<QEMU_SNAPSHOT>& snapshots);

// What one of QEMU's error texts (its standard error at start, a QMP error's
// "desc") means for the job.
enum class QEMU_FAILURE {
    none,                // no known text
    kvm_missing,         // no /dev/kvm: the host has no hardware virtualisation
    kvm_disabled,        // KVM present but not usable (disabled, or no permission)
    kvm_in_use,          // KVM busy: another hypervisor (VirtualBox) holds VT-x
    host_out_of_memory,  // the guest's memory could not be allocated
    port_taken,          // a host forwarding rule's port is in use
    image_locked,        // another QEMU (one left running) holds the disk image
    share_mounted,       // a snapshot refused while the guest has the 9p share mounted: not now
    disk_full            // the host's disk is full (no space left)
};
QEMU_FAILURE qemu_failure_class(const std::string& text);
// Whether a start that failed this way may pass when the job is tried again
// later (a temporary exit): KVM busy, a port taken, the image locked, the
// host's memory or disk short.
bool is_qemu_failure_temporary(QEMU_FAILURE failure);
// The failure as the start's error line names it ("KVM is not available",
// "a forwarded port is taken" ...); "an unknown error" for none.
const char* qemu_failure_phrase(QEMU_FAILURE failure);

// `text` as a JSON string, quotes included: '"' and '\\' escaped, control
// characters as \u00XX, every other byte as it stands.
std::string qemu_json_string(const std::string& text);

// One QMP event as a line of the backend's event log: "<name> <data>",
// the data as compact JSON and left out when the event has none; control
// characters of the peer's strings escaped. Empty for a value that is no
// event.
std::string qemu_event_line(const JSON_VALUE& event);

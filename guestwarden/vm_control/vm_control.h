// VM control as the driver sees it: the record of the one VM this program
// owns (its names, the job options, the live state flags, the VM process)
// and the operations the driver calls on it, whatever hypervisor runs the
// VM. VBOX_VM (vbox.h) is the implementation that drives VirtualBox.
//
// The record's members are plain and public: the driver sets the names and
// the job options before the first operation and reads the live flags that
// every poll refreshes. The operations are virtual; their contracts are
// given here, and each implementation's header says what they do on its
// hypervisor. The process helpers (the VM process's identity, the
// last-resort kill, its priority, its CPU time) act only through /proc and
// the process's id, the same for every hypervisor (vm_process.cpp).
//
// A few members belong to the driver, which defines them in
// guestwarden/driver (the job file's port_forward element, the guest context
// and trigger files): they are the record's because they read and fill its
// job options, but nothing in VM control calls them.
//
// Ownership: the record owns `floppy_io`. Thread-safety: none; every
// operation runs on the driver's main thread, one at a time.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "procinfo.h"
#include "util.h"

class FloppyIO;
class XML_PARSER;
struct REPEAT_BOUND;

// One port-forwarding rule of the VM's NAT adapter.
struct PORT_FORWARD {
    int host_port = 0;       // port on the host
    int guest_port = 0;      // port in the guest
    bool is_remote = false;  // reachable from other hosts, not only from loopback
};

// Why the VM is to run without hardware acceleration (VT-x/AMD-V), in the
// order VM creation tests them; a 64-bit guest then cannot run at all.
enum class NO_ACCELERATION {
    none,
    no_cpu_extensions,  // the processor shows neither vmx nor svm
    under_hypervisor,   // this host is a virtual machine without nested virtualisation
    failed_before,      // the client says acceleration failed in an earlier run
    legacy_client,      // a client too old to say so, running the job on one CPU
};

class VM_CONTROL {
  public:
    // The floppy exchange channel, owned; created when the VM is created
    // with `enable_floppyio` set, deleted by the destructor.
    FloppyIO* floppy_io = nullptr;

    std::string vm_log;  // latest tail of the VM's own log

    // --- Names, set by the driver ---
    std::string vm_master_name;         // name the VM is created and registered under
    std::string vm_master_description;  // the VM's description
    std::string vm_name;                // name every command addresses
    std::string vm_cpu_count;           // virtual CPUs, decimal text
    std::string memory_size_mb;         // job option: guest memory, decimal text
    std::string image_filename;         // disk image, relative to the slot
    std::string iso_image_filename;     // context ISO, relative to the slot
    std::string cache_disk_filename;    // cache disk, relative to the slot
    std::string floppy_image_filename;  // floppy image, relative to the slot

    double current_cpu_time = 0;  // largest CPU time seen for the VM's process tree

    // --- Live state, kept by poll/pause/resume ---
    bool suspended = false;          // the VM is paused
    bool network_suspended = false;  // the network cable is off by request
    bool online = false;             // the VM is in a running-type state
    bool saving = false;             // the VM is saving its state
    bool restoring = false;          // the VM is restoring its state
    bool crashed = false;            // the VM aborted or hit a guru meditation
    bool saved = false;              // the VM is off with a saved state
    bool saved_by_program = false;   // this run asked for that save (stop)

    bool register_only = false;  // "--register_only": run stops after registration
    int rd_host_port =
        0;  // host port of the remote desktop server (chosen: reserved until cleanup)
    bool headless = true;  // start without a window

    // --- Job options ("vbox_job.xml") ---
    std::string os_name;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    bool enable_tarn_dataformat = false;
    bool enable_isocontextualization = false;
    bool enable_cache_disk = false;
    bool enable_network = false;
    bool network_bridged_mode = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    bool poll_every_second = false;  // read the VM's state in every pass of the loop
    double job_duration = 0;
    std::string fraction_done_filename;
    int pf_guest_port = 0;
    int pf_host_port = 0;  // allocated (and reserved until cleanup) at creation when 0
    std::vector<PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval = 600;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    // "virtualbox", "qemu" or "auto": which hypervisor runs the job
    // (driver/hypervisor_choice.h); empty: VirtualBox.
    std::string hypervisor;

    int vm_pid = 0;  // the VM process, 0 while unknown; never cleared once set
    // The VM process is this program's child and runs the guest in threads
    // of its own: a priority change reaches every thread, not only the main
    // one (an emulator started here; VirtualBox's process is not ours).
    bool priority_every_thread = false;

    // Set (non-zero) by the owner when the job is to end as soon as it can
    // (a SIGTERM); null or 0: go on. The start's wait for the VM's process
    // stops at it and returns -182, the VM possibly running: the owner then
    // powers it off itself.
    const std::atomic<int>* stop_request = nullptr;
    // Readable when the job is to end (the owner's signal self-pipe), or -1.
    // A hypervisor command under way while it is readable is ended after
    // `stop_grace` seconds (0: at once) as at a time-out (-182), and a
    // failure then is not retried; the caller judges what the command was
    // doing as after a time-out. A power-off and the teardown do not watch
    // it (STOP_UNWATCHED).
    int stop_fd = -1;
    double stop_grace = 0;

    // --- Additions for safe operation ---

    // boot_clock_time() noted just before the VM process was started. A
    // process whose start time lies before it is not the VM this run
    // started (its pid was recycled), so the process actions never reach it.
    double vm_start_time = 0;
    // Start tick (clock ticks after boot, /proc/PID/stat) of the process
    // `vm_pid` named when its id was read; 0 when not noted. A process with
    // that id but another start tick is not the VM.
    unsigned long long vm_pid_start_ticks = 0;

    // Why VM creation ran or refused the VM without hardware acceleration;
    // the start-up names the real cause of a refusal from it.
    NO_ACCELERATION no_acceleration = NO_ACCELERATION::none;

    // What the monitoring loop needs to know to skip a state read: the last
    // read and what may have changed the VM since it began. Every state read
    // (poll, read_state) sets the first three and clears the two flags; every
    // refresh of the VM log's copy sets `log_changed` when the log gained a
    // line that can tell of a state change (is_state_change_line), was
    // replaced or is gone; the guest's lines and VirtualBox's other lines
    // leave it as it is. Every command that changes the VM sets `commanded`.
    struct STATE_READS {
        double last_start = 0;     // monotonic_time() when the last read began, 0 for none
        bool last_ok = false;      // it read a state
        bool last_steady = false;  // that state was running or paused
        bool log_changed = false;
        bool commanded = false;
        // The monitoring loop's last read was made for one of the two
        // flags (set by the loop, not by read_state).
        bool last_for_change = false;
    } state_reads;

    // Every wait of VM control (command retries, start and power-off waits)
    // goes through this; tests replace it to record the waits instead.
    void (*runner_sleep)(double seconds) = kelvo_sleep;

    // How get_vm_cpu_time measures the CPU seconds of the VM's process tree
    // (from /proc); tests replace it to feed chosen measurements.
    double (*measure_cpu_time)(int pid) = process_tree_cpu_time;

    // ---------------------------------------------------------------------
    // Record (vm_control.cpp)

    VM_CONTROL();
    // Deletes `floppy_io` and sets it to null.
    virtual ~VM_CONTROL();
    VM_CONTROL(const VM_CONTROL&) = delete;
    VM_CONTROL& operator=(const VM_CONTROL&) = delete;

    // Makes `floppy_io` a fresh, empty exchange image at
    // `floppy_image_filename` (creation, with `enable_floppyio`). 0, or
    // ERR_FWRITE (-105) with the failure logged.
    int create_floppy_image();

    // ---------------------------------------------------------------------
    // The hypervisor

    // Its name as the log and the printouts give it ("VirtualBox").
    virtual const char* hypervisor_name() const = 0;
    // Its version as initialize found it; empty when unknown.
    virtual std::string hypervisor_version() const = 0;
    // Finds the installation. Called once by the driver at start-up. 0 or
    // the first failing discovery's result.
    virtual int initialize() = 0;
    // Whether the hypervisor answers and the host is usable; on false
    // `message` may hold a one-line reason.
    virtual bool is_system_ready(std::string& message) = 0;

    // ---------------------------------------------------------------------
    // Run state

    // 0 when the VM is registered (exists for the hypervisor), -161 when it
    // is not, -182 when the check timed out, else the check's failure.
    virtual int is_registered() = 0;
    // Registers or creates the VM as needed, restores the current snapshot
    // when asked, starts it. 0, or the first failure.
    virtual int run(bool restore_from_snapshot) = 0;
    // Refreshes the state flags, `vm_log` and the guest-log echo. False when
    // no state was read: the flags are then as the last poll that read one
    // left them. poll is check_vm_process, read_state and refresh_vm_log in
    // this order.
    virtual bool poll(bool report_changes) = 0;
    // True while `vm_pid` names a live process that is still the one whose
    // id was read (same start tick); false when it is unknown (0), gone, a
    // zombie or another process (logged once it has gone).
    virtual bool check_vm_process() = 0;
    // Reads the state and sets the flags (and with `report_changes` logs the
    // state messages); notes the read in `state_reads`. False when no state
    // was read.
    virtual bool read_state(bool report_changes) = 0;
    // Refreshes `vm_log` (the tail of the VM log) and echoes new guest lines.
    virtual void refresh_vm_log() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    // Polls once a second until the VM is online and done restoring, or has
    // crashed (its process died: it will not come online): true then. False
    // when `limit` seconds (of the monotonic clock, or of waits taken) have
    // passed first, or at once when `stop_request` is set. The flags are
    // those of the last poll, so a VM that came online in the last second
    // counts as online.
    bool wait_until_online(double limit);
    // Whether `stop_fd` is readable: the owner asked the job to end.
    bool stop_pending() const;
    // Powers the VM off, waits for it to go off line and kills its process
    // (only if it is still the VM this run started) when it does not.
    virtual int poweroff() = 0;
    // Non-blocking wait status of `vm_pid` in `exit_code` (0 if none). Always 0.
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
    // Powers off and removes the VM and its media files.
    virtual void cleanup() = 0;

    // ---------------------------------------------------------------------
    // Snapshots

    // Pauses and takes snapshot "kelvo_<elapsed>" (the VM stays paused, also
    // on failure). Once it returns 0 the new snapshot is the current one,
    // the one a restart restores: a caller records its times before
    // anything else can end the job.
    // ERR_RETRY (-199) means "not now": the hypervisor could not take a
    // snapshot at this moment for a reason the guest will clear by itself
    // (QEMU refuses while the guest has its 9p share mounted). No snapshot
    // was taken and the current one is unchanged; the VM is paused as after
    // a failure. The caller resumes it and tries at its next checkpoint; it
    // is neither a failed checkpoint nor a reason to restart.
    virtual int take_snapshot(double elapsed_seconds) = 0;
    // Resumes, polls and deletes every snapshot but the current one.
    virtual int finish_snapshot() = 0;

    // ---------------------------------------------------------------------
    // Resources and meters

    // Connects or disconnects the network cable; records `network_suspended` first.
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percent) = 0;
    // Limits network throughput to `kilobytes` KB/s; 0 restores the default.
    virtual int set_network_usage(int kilobytes) = 0;
    // Summed traffic counters; on failure `bytes` is untouched.
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;

    // ---------------------------------------------------------------------
    // Logs and failure diagnosis

    // Refreshes the slot's copy of the VM log and reads it (whole, or the
    // tail of at most 8192 bytes from a whole line). 0, or -161 when there
    // is no log.
    virtual int get_vm_log(std::string& log, bool tail_only) = 0;
    // Prints the log tails (with `include_logs`) and the VM's exit status.
    virtual void dump_hypervisor_logs(bool include_logs) = 0;
    // The hypervisor's own status reports of a status pass, if it has any.
    virtual void dump_hypervisor_status_reports() = 0;
    // Writes the counts of log lines that the bounds on outside input held
    // back, those that are due (with `final`, every count held). A
    // hypervisor without such bounds has nothing to write.
    virtual void log_held_line_counts(bool /*final*/) {}
    // Searches of `vm_log` for known failures.
    virtual bool is_logged_failure_vm_extensions_disabled() = 0;
    virtual bool is_logged_failure_vm_extensions_in_use() = 0;
    virtual bool is_logged_failure_vm_extensions_not_supported() = 0;
    virtual bool is_logged_failure_host_out_of_memory() = 0;
    virtual bool is_logged_failure_guest_job_out_of_memory() = 0;
    // Whether the hypervisor's kernel driver is missing (VirtualBox:
    // VERR_VM_DRIVER_NOT_INSTALLED).
    virtual bool is_logged_failure_driver_missing() = 0;
    // Whether an operation's failure `code` is one that passes when the
    // same operation is tried again later (a temporary exit, not an ending).
    virtual bool is_error_recoverable(int code) = 0;

    // ---------------------------------------------------------------------
    // The VM process (vm_process.cpp)

    // Whether `vm_pid` still names the VM process this run started: a
    // positive id whose process exists, has the start tick noted when its id
    // was read (when one was noted) and started no earlier than
    // `vm_start_time`. A recycled id belongs to a process with another
    // start time.
    bool is_vm_process_ours() const;
    // The VM process's last-resort SIGKILL, sent through a pidfd held while
    // is_vm_process_ours is asked (kill_program_if). 0, -161 when the process
    // is unknown or not the VM (nothing signalled), -164 when the kill failed.
    int kill_vm_process();
    // Sets the VM process's nice value, asking is_vm_process_ours first as
    // the kill does (set_priority_if); with `priority_every_thread`, that of
    // each of its threads. 0, -161 when the process is unknown,
    // gone or not the VM (nothing changed), -1 when setpriority refused.
    int set_vm_process_priority(int nice_value);
    // Nice 10 and back to 0, logged; nothing done or logged while the VM
    // process is unknown or no longer the VM.
    void lower_vm_process_priority();
    void reset_vm_process_priority();
    // Largest CPU time of the VM's process tree seen so far, seconds.
    double get_vm_cpu_time();

    // ---------------------------------------------------------------------
    // Job file (driver/job_file.cpp)

    // Reads one "port_forward" element (parser just after its start tag).
    // 0, or -112 on end of file, a missing/zero port, a range outside
    // 1..65535 or rules that would take `port_forwards` past the job file's
    // bound MAX_FORWARDED_PORTS (nothing added then; `over_limit` set).
    // With `problem`, the reason a rule added nothing is also stored there.
    // Its log lines (the reason, children not read) are written only while
    // `lines`, when given, takes them; the caller logs the rest's count.
    int parse_port_forward(XML_PARSER& xp, std::string* problem = nullptr,
                           bool* over_limit = nullptr, REPEAT_BOUND* lines = nullptr);

    // ---------------------------------------------------------------------
    // Guest context and triggers (driver/guest_context.cpp,
    // driver/guest_triggers.cpp)

    // Hands `text` to the floppy channel: 0, or 1 when the channel is off.
    int write_floppy(std::string& text);
    // What the guest last wrote: 0, or 1 when the channel is off.
    int read_floppy(std::string& text);
    // Sends each trickle trigger file found in "shared" as a trickle.
    void check_trickle_triggers();
    // Ends the job once the completion file has appeared in "shared".
    void check_completion_trigger();
    // Announces the web graphics address to the client.
    void set_web_graphics_url();
};

// The name of the checkpoint snapshot taken `elapsed_seconds` into the job:
// "kelvo_" and the seconds truncated toward zero; a value that is not a
// finite number gives "kelvo_0".
std::string checkpoint_snapshot_name(double elapsed_seconds);

// At most `cap` bytes of a /proc file (whose size reads as 0, so the whole
// file readers of lib do not apply); empty when it cannot be read.
std::string read_proc_text(const char* path, size_t cap);

// Start time of process `pid` in clock ticks after boot (/proc/PID/stat),
// 0 when unknown.
unsigned long long vm_process_start_ticks(int pid);
// Whether process `pid` runs (is neither gone nor a zombie) and, when
// `start_ticks` is not 0, is the process with that start tick (not another
// one that took the id over).
bool vm_process_is_running(int pid, unsigned long long start_ticks);

// Gives a setting of the VM (one member) a value for the lifetime of the
// scope and puts the old value back at its end.
template <typename T>
class SCOPED_SETTING {
  public:
    SCOPED_SETTING(T& setting, T value) : setting_(setting), saved_(setting) { setting = value; }
    ~SCOPED_SETTING() { setting_ = saved_; }
    SCOPED_SETTING(const SCOPED_SETTING&) = delete;
    SCOPED_SETTING& operator=(const SCOPED_SETTING&) = delete;

  private:
    T& setting_;
    T saved_;
};

// While one lives, the commands of `vm` do not watch the stop request: a
// power-off and the teardown run to their end, since cut short they would
// leave a VM running or registered with nobody managing it.
struct STOP_UNWATCHED : SCOPED_SETTING<int> {
    explicit STOP_UNWATCHED(VM_CONTROL& vm) : SCOPED_SETTING<int>(vm.stop_fd, -1) {}
};

// VM control on VirtualBox: VBOX_VM, the VM_CONTROL (vm_control.h) of a
// VirtualBox VM, with what only VirtualBox has (its installation, the
// VBoxManage runner, its log copies). Each operation is one or more runs of
// the VBoxManage tool (through the runner vbm_popen), a read of VirtualBox's
// log files, or a process-level action on the VM process.
//
// The implementation is split by concern:
//   vbox_record.cpp     construction and destruction
//   vbox_runner.cpp     running VBoxManage, trace and replay files
//   vbox_discovery.cpp  the installation: home directory, version, readiness
//   vbox_create.cpp     creation and registration
//   vbox_teardown.cpp   registration checks and removal
//   vbox_state.cpp      start, poll, pause, resume, power-off
//   vbox_snapshot.cpp   checkpoint snapshots
//   vbox_resources.cpp  CPU and network throttles, metering
//   vbox_logs.cpp       log copies and failure diagnosis
// The parsers of VBoxManage output are pure functions in vbox_output.h; the
// process helpers (identity, kill, priority, CPU time) are VM_CONTROL's.
//
// Thread-safety: none; every operation runs on the driver's main thread, one
// at a time.
#pragma once

#include <string>
#include <vector>

#include "log_bounds.h"
#include "vbox_family.h"
#include "vbox_output.h"
#include "vm_control.h"

class MIOFILE;

// The time-out in seconds of an ordinary VBoxManage run (the runner's
// `timeout`): every command but the long ones (start, snapshots, restore),
// which run under the runner's 30-minute ceiling (timeout 0).
inline constexpr unsigned int VBM_TIMEOUT = 45;

// What a file was when it was looked at: which file (device and inode) and,
// by its length and change times, what it held. `settled`: its modification
// time was at least a second old then, so any later write leaves a newer
// one (file times follow a clock that is coarse by milliseconds); only a
// settled stamp can tell that a file is unchanged.
struct FILE_STAMP {
    bool valid = false;  // noted from a regular file
    bool settled = false;
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0, ctime_ns = 0;
};

// Where the slot's copy of a VirtualBox log stands relative to its source,
// so that a refresh appends only what the source gained. `valid` false:
// nothing known, the next refresh copies the whole file.
struct LOG_COPY_STATE {
    bool valid = false;
    FILE_STAMP source;     // the source as the copy last caught up with it
    FILE_STAMP copy;       // the copy as written (its identity is what counts)
    long long copied = 0;  // bytes of the source in the copy
    // What the last refresh did: the bytes it wrote (what it cost) and
    // whether it copied the source whole into a new copy.
    long long last_written = 0;
    bool last_replaced = false;
    // With `scan_lines`, every byte written to the copy also goes through
    // `lines` (a new copy starts it over at its first byte), and
    // `last_state_line` tells whether the last refresh appended the end of
    // a line that is_state_change_line (a new copy never sets it: it counts
    // as a change of its own).
    bool scan_lines = false;
    LOG_LINE_SCAN lines;
    bool last_state_line = false;
};

// The poll's tail of the VM log: the copy as the tail was read from it, and
// the length of the tail as read.
struct LOG_TAIL_STAMP {
    bool valid = false;  // a tail was read whole and `copy` noted
    FILE_STAMP copy;
    size_t text_bytes = 0;
};

// The copy state of the VM log: its lines are scanned.
inline LOG_COPY_STATE vm_log_copy_state() {
    LOG_COPY_STATE s;
    s.scan_lines = true;
    return s;
}

// Brings the slot's `copy` of a VirtualBox log up to date with `source`, so
// that it holds the same bytes. When `state` shows that the copy holds the
// first `copied` bytes of this very source file (same device and inode,
// the copy unchanged since, the source not shorter and its bytes before
// `copied` ending as the copy's do), only the bytes the source gained are
// appended, and nothing at all is read while the source's settled stamp
// still matches; otherwise (first refresh, the source shrank or was
// replaced, as at a log rotation, or the copy was touched) the whole source
// is copied into a new file that then replaces `copy`. At most the size the
// source had when opened is copied. 0 when the copy matches the source as
// read; -108 (ERR_FOPEN) when the source cannot be opened (the copy and
// `state` are left alone); -103 (ERR_WRITE) or -102 (ERR_READ) when writing
// or reading failed (`state` is then invalid, so the next refresh copies
// whole).
int refresh_log_copy(const std::string& source, const std::string& copy, LOG_COPY_STATE& state);

// Names of the VM's storage controllers: creation adds them, teardown
// removes them by these names.
inline constexpr const char* VM_DISK_CONTROLLER = "Hard Disk Controller";
inline constexpr const char* VM_FLOPPY_CONTROLLER = "Floppy Controller";

class VBOX_VM : public VM_CONTROL {
  public:
    // --- Installation, found by initialize() ---
    std::string virtualbox_home_directory;     // VirtualBox user home
    std::string virtualbox_install_directory;  // always empty: VBoxManage is on PATH
    std::string virtualbox_guest_additions;    // full path of the guest-additions ISO
    std::string virtualbox_version;            // as "VBoxManage --version" prints it
    // What the last is_system_ready read from "list hostinfo" (the host
    // check names the fix of a missing kernel driver from it).
    HOSTINFO_CHECK host_info;

    VM_LOG_TIMESTAMP vm_log_timestamp;  // newest guest log line already echoed
    // The echo's bound: at most 300 guest lines in any minute reach the log,
    // the rest are counted in one "N more guest lines" line a minute.
    RATE_BOUND guest_line_bound;
    // Failed commands reported in full: at most 20 in any minute (a report
    // holds the command's output), the rest counted a minute.
    RATE_BOUND command_report_bound = rate_bound(20, 60);

    // The slot's copies of the VM log (its lines scanned for state lines)
    // and the service log.
    LOG_COPY_STATE vm_log_copy = vm_log_copy_state();
    LOG_COPY_STATE system_log_copy;
    // The copy as poll last read `vm_log` from it.
    LOG_TAIL_STAMP vm_log_read;

    // Whether vbm_trace and vbm_replay write the slot's trace and replay
    // files ("vbox_trace.txt", "vbox_replay.txt") in the working directory.
    // The host check clears it: it runs outside any slot and leaves nothing
    // behind where it is started.
    bool trace_files = true;

    // ---------------------------------------------------------------------
    // Record (vbox_record.cpp)

    VBOX_VM();
    ~VBOX_VM() override;
    VBOX_VM(const VBOX_VM&) = delete;
    VBOX_VM& operator=(const VBOX_VM&) = delete;

    // ---------------------------------------------------------------------
    // Runner (vbox_runner.cpp). None of these changes the record. The tool
    // runs with LC_ALL=C.UTF-8, without LANGUAGE, with VBOX_USER_HOME set to
    // `virtualbox_home_directory` when that is known, standard input on
    // /dev/null and no descriptor but 0-2; waits between attempts go
    // through `runner_sleep`; output beyond 16 MiB is dropped (logged).

    // Runs one VBoxManage command with retries, logging and tracing.
    // `command` is the command text without the program name; values in
    // double quotes stay one argument each. On return `command` holds the
    // full command line "VBoxManage -q ...". `output` receives the last
    // attempt's output (plus the notes on a logged failure). `timeout` 0
    // means the long ceiling of 30 minutes. Returns 0, a VirtualBox result
    // code (attempt_result: the code of the output, else the exit status:
    // 0x80070057 for a syntax error, 0x80004005 for any other failure or a
    // tool ended by a signal), -182 when the tool ran past its time, -108
    // when it could not be started.
    int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
                  bool retry_failures, unsigned int timeout, bool log_trace);

    // The same with the arguments after "VBoxManage -q" given one by one
    // (VBM_COMMAND), so that no value can be split or reinterpreted.
    // `command` is set to the rendered full command line.
    int vbm_popen(const VBM_COMMAND& cmd, std::string& command, std::string& output,
                  const char* item, bool log_error, bool retry_failures, unsigned int timeout,
                  bool log_trace);

    // One attempt. `command` is the full command line (split as above).
    int vbm_popen_raw(std::string& command, std::string& output, unsigned int timeout);
    // One attempt with the complete argument vector ("VBoxManage", "-q", ...).
    int vbm_popen_raw(const std::vector<std::string>& argv, std::string& output,
                      unsigned int timeout);

    // Appends one replay line and one trace record ("vbox_trace.txt") for an
    // attempt with runner result `result`. Unwritable files are skipped;
    // nothing is written while `trace_files` is false.
    void vbm_trace(const std::string& command, const std::string& output, int result);
    // Appends `command` as one line (render_replay_line: control characters
    // escaped) and a line feed to "vbox_replay.txt" (not while
    // `trace_files` is false).
    void vbm_replay(const std::string& command);

    // ---------------------------------------------------------------------
    // Discovery (vbox_discovery.cpp)

    // "VirtualBox".
    const char* hypervisor_name() const override;
    // `virtualbox_version`.
    std::string hypervisor_version() const override;
    // Finds the VirtualBox home (and may set VBOX_USER_HOME), the version and
    // the guest additions. Called once by the driver at start-up. 0 or the
    // first failing discovery's result.
    int initialize() override;
    // "VBoxManage --version" without line breaks. The runner's result.
    int get_version_information(std::string& version);
    // The default guest-additions ISO. An empty value is a host without an
    // image (distributions package it apart): `path` empty, result 0; only a
    // job with a context ISO needs one (create_vm). -161 when the output
    // lacks the line altogether.
    int get_guest_additions(std::string& path);
    // The slot directory (the working directory); false when unreadable.
    bool get_slot_directory(std::string& dir);
    // The path of `name` in the slot: `slot_dir` (as get_slot_directory
    // gives it) + "/" + `name`; the bare name, relative to the working
    // directory (the slot), when `slot_dir` is empty.
    static std::string slot_path(const std::string& slot_dir, const std::string& name);
    // Whether the installed version is strictly newer than the one given;
    // false when the version text is not "N.N.N...".
    bool is_virtualbox_version_newer(int major, int minor, int release);
    // The release family of `virtualbox_version` (vbox_family.h).
    const VBOX_FAMILY& family() const { return vbox_family(virtualbox_version); }
    // Whether the remote-desktop extension pack is installed.
    bool is_extpack_installed();
    // Whether VirtualBox answers and the host is usable; on false `message`
    // may hold a one-line reason.
    bool is_system_ready(std::string& message) override;
    // Empties `dir`; returns 0.
    int get_install_directory(std::string& dir);

    // ---------------------------------------------------------------------
    // Creation (vbox_create.cpp)

    // Creates, registers and configures the VM. 0 or the first failure.
    int create_vm();
    // Registers the VM from its settings file in the slot. 0 or the runner's result.
    int register_vm();
    // Reserves the host ports the VM uses (those of an earlier run, read
    // back from the checkpoint, are not reserved yet) before it starts. A
    // port that another process holds (its reservation, or a socket bound
    // to it) is logged and replaced by a fresh one, and the VM's rule or
    // remote desktop port changed to it. 0 or the first failure.
    int claim_host_ports();

    // ---------------------------------------------------------------------
    // Registration checks and teardown (vbox_teardown.cpp)

    // 0 registered, -161 not registered, -182 timed out, else the runner's result.
    int is_registered() override;
    // Whether <slot>/<vm_master_name>/<vm_master_name>.vbox exists.
    bool is_vm_machine_configuration_available();
    // Whether VirtualBox has <slot>/<image_filename> registered.
    bool is_hdd_registered();
    // Removes the VM `vm_name` and closes (with `delete_media`, deletes) its media. Always 0.
    int deregister_vm(bool delete_media);
    // Tears down a stale VM still holding the disk image. 0 or the disk query's result.
    int deregister_stale_vm();
    // Whether the VM registered under `vm_master_name` keeps its settings
    // in a folder that is not in this slot (`config_file` says where): a VM of the same job that a
    // killed run left in another slot. False when the query or its answer says nothing.
    bool is_registered_elsewhere(std::string& config_file);
    // Powers off and unregisters such a VM, without deleting anything of
    // it: its files lie outside this slot. 0 or the unregistration's result.
    int release_vm_registered_elsewhere(const std::string& config_file);
    // Powers off, removes the VM and its media files, waits 5 seconds. When
    // the VM or the disk image is still registered after the removal, it is
    // repeated up to twice more, 3 seconds apart (a note each time, a
    // warning if it is still there after the last).
    void cleanup() override;

    // ---------------------------------------------------------------------
    // Run state (vbox_state.cpp)

    // Registers or creates the VM as needed, restores the snapshot when
    // asked, starts it. -1000 when the registration check timed out.
    int run(bool restore_from_snapshot) override;
    // Starts the registered VM and finds its process id.
    int start();
    // Reads `vm_pid` from the VM log: 0, or -161 when no positive id is found.
    int get_vm_process_id();
    // Refreshes the state flags, `vm_log` and the guest-log echo. False when
    // showvminfo failed or gave no state: the flags are then as the last
    // poll that read one left them. poll is check_vm_process, read_state and
    // refresh_vm_log in this order.
    bool poll(bool report_changes) override;
    // Logs that the VM process is no longer running when `vm_pid` names no
    // process. True while `vm_pid` names a live process that is still the
    // one whose id was read (same start tick); false when it is unknown (0),
    // gone, a zombie or another process.
    bool check_vm_process() override;
    // The state command and the flags it sets (and with `report_changes`
    // the state messages); notes the read in `state_reads`. False when no
    // state was read.
    bool read_state(bool report_changes) override;
    // Refreshes `vm_log` (the tail of the VM log) and echoes new guest lines.
    void refresh_vm_log() override;
    int pause() override;
    int resume() override;
    // Saves the state (stop) or powers off, waits for the VM to go off line,
    // kills it (only if it is still the VM this run started) when it does not.
    int stop();
    int poweroff() override;
    // Non-blocking wait status of `vm_pid` in `exit_code` (0 if none). Always 0.
    int get_vm_exit_code(unsigned long& exit_code) override;
    // Nothing to do on this platform: -148.
    static int launch_vboxsvc();
    // Starts the VM program directly (not used on this platform).
    int launch_vboxvm();

    // ---------------------------------------------------------------------
    // Snapshots (vbox_snapshot.cpp)

    // Pauses, takes snapshot "kelvo_<elapsed>", resumes, deletes older ones:
    // take_snapshot, then finish_snapshot.
    int create_snapshot(double elapsed_seconds);
    // The first half: pauses and takes the snapshot (the VM stays paused,
    // also on failure). Once it returns 0 the new snapshot is the current
    // one in VirtualBox's snapshot list (check_snapshot_taken), the one a
    // restart restores: a caller records its times before
    // anything else can end the job.
    int take_snapshot(double elapsed_seconds) override;
    // Whether `name` is now the VM's current snapshot in "snapshot list"
    // (and the one the take's output named, when it named one): 0, else
    // the list's error or -161.
    int check_snapshot_taken(const std::string& name, const std::string& take_output);
    // The second half: resumes, polls and deletes every snapshot but the
    // current one.
    int finish_snapshot() override;
    // Deletes every snapshot but the current one (every one with `include_current`).
    int cleanup_snapshots(bool include_current);
    // Restores the current snapshot: the runner's result, or -161 when the
    // VM has no snapshot to restore ("does not have any snapshots").
    int restore_snapshot();

    // ---------------------------------------------------------------------
    // Resources (vbox_resources.cpp)

    // Connects or disconnects the network cable; records `network_suspended` first.
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    // Limits network throughput to `kilobytes` KB/s; 0 restores the default.
    int set_network_usage(int kilobytes) override;
    // Summed traffic counters; on failure `bytes` is untouched.
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;

    // ---------------------------------------------------------------------
    // Logs and failure diagnosis (vbox_logs.cpp)

    // Refresh the slot's copy and read it (whole, or the tail of at most
    // 8192 bytes from a whole line). 0, or -161 when there is no log.
    int get_vm_log(std::string& log, bool tail_only) override;
    // The poll's reading of the VM log: refreshes the slot's copy and reads
    // its tail into `vm_log` as get_vm_log(vm_log, true) does, except that a
    // copy unchanged since `vm_log` was read from it (`vm_log_read`) is not
    // read again. True when `vm_log` was read anew. Like every refresh of
    // the VM log's copy (get_vm_log too), sets `state_reads.log_changed`
    // when the copy gained a state line, was replaced, or the VM log is gone.
    bool refresh_vm_log_tail();
    int get_system_log(std::string& log, bool tail_only);
    int get_trace_log(std::string& log, bool tail_only);
    // Echoes guest log lines of `vm_log` newer than `vm_log_timestamp`,
    // within `guest_line_bound`, then the summary lines now due.
    void dump_vmguestlog_entries();
    // The summary lines of the bounds above that are due (with `final`, all
    // that hold a count): "N more guest lines", "N more failed VBoxManage
    // commands (not shown)".
    void log_held_line_counts(bool final) override;
    // Prints the summary of guest lines still held back, the log tails (with
    // `include_logs`) and the VM's exit status.
    void dump_hypervisor_logs(bool include_logs) override;
    // Nothing on this platform.
    void dump_hypervisor_status_reports() override;
    // Searches of `vm_log` for known failures.
    bool is_logged_failure_vm_extensions_disabled() override;
    bool is_logged_failure_vm_extensions_in_use() override;
    bool is_logged_failure_vm_extensions_not_supported() override;
    bool is_logged_failure_host_out_of_memory() override;
    bool is_logged_failure_guest_job_out_of_memory() override;
    bool is_logged_failure_driver_missing() override;
    // True exactly for the session-lock result 0x80BB0007.
    bool is_virtualbox_error_recoverable(int code);
    // is_virtualbox_error_recoverable.
    bool is_error_recoverable(int code) override;
};

// Which VirtualBox user home the program uses. `vbox_user_home` and `home`
// are the environment's VBOX_USER_HOME and HOME (null when unset),
// `using_sandbox` and `project_dir` the client's init data. The home is
// VBOX_USER_HOME when set, else HOME + "/.VirtualBox"; in a sandbox, or
// without HOME, it is `project_dir` + "/../virtualbox" instead (the client's
// own folder beside the projects), whatever VBOX_USER_HOME says.
struct VBOX_HOME_CHOICE {
    std::string path;
    // The client's folder was chosen: initialize creates it when missing and
    // exports it as VBOX_USER_HOME for every later run.
    bool client_folder = false;
};
VBOX_HOME_CHOICE choose_virtualbox_home(const char* vbox_user_home, const char* home,
                                        bool using_sandbox, const char* project_dir);

// The first cause that applies, from the host's processor flags (as the
// client reports them), whether the client is newer than 7.2.16, what it
// says of an earlier run and the job's CPU count text.
NO_ACCELERATION no_acceleration_cause(const char* cpu_features, bool client_reports_failures,
                                      bool failed_before, const std::string& cpu_count);
// Whether `os_name` is a 64-bit guest type (it ends in "_64", as every
// VirtualBox 64-bit type ID does): such a guest needs hardware
// virtualisation on the volunteer's host.
bool is_64bit_os_type(const std::string& os_name);

// What create_vm logs when a job with a context ISO image needs the
// guest-additions image and VirtualBox names none.
inline constexpr const char* GUEST_ADDITIONS_MISSING_NOTE =
    "ERROR: this job attaches VirtualBox's guest additions image (enable_isocontextualization), "
    "but VirtualBox names none on this host.";
// What to install then; the host check gives the same advice.
inline constexpr const char* GUEST_ADDITIONS_INSTALL_ADVICE =
    "install VirtualBox's guest additions image: on Debian and Ubuntu the package "
    "virtualbox-guest-additions-iso, elsewhere VirtualBox's own package (which brings "
    "VBoxGuestAdditions.iso), or put VBoxGuestAdditions_<version>.iso in the home directory";

// What create_vm logs when remote desktop is asked for but the extension
// pack that provides it is missing.
inline constexpr const char* EXTPACK_MISSING_NOTE =
    "Required extension pack not installed, remote desktop not enabled.";

// Seconds a VBoxManage run may take for the runner's `timeout`: the value
// itself, or for 0 ("no time-out") a ceiling of 30 minutes.
double vbm_time_limit(unsigned int timeout);

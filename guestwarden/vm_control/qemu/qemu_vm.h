// VM control on QEMU: QEMU_VM, the VM_CONTROL (vm_control.h) of a QEMU
// process that this program starts as its own child and drives over QMP.
//
// There is no registry and no service: "registered" means the slot holds
// the converted disk ("vm_image.qcow2") and the launch settings
// ("qemu_vm.json", written last). Every start runs the emulator paused (-S)
// in the slot with the command line of qemu_launch.h; the network cable,
// remote desktop and a checkpoint's restore are set over QMP before the
// first "cont". The emulator's standard error, the guest's serial console
// and the QMP events this backend saw are files of the slot
// ("qemu_stderr.log", "qemu_console.log", "qemu_events.log"): the VM log.
//
// The process is ours: its id is known at fork, it dies with this program
// (PR_SET_PDEATHSIG), and "qemu.pid" (its id and start tick) lets the next
// run end one that a killed run left behind. How it ended comes from the
// last SHUTDOWN event and its wait status (qemu_ending), read once.
//
// The implementation is split by concern:
//   qemu_host.cpp       the installation: emulator, qemu-img, version, probe
//   qemu_create.cpp     registration: the disk conversion, the settings
//                       file, the host ports
//   qemu_state.cpp      start, poll, pause, resume, power-off, the ending
//   qemu_snapshot.cpp   checkpoint snapshots
//   qemu_resources.cpp  network cable, throttles, meters, priority
//   qemu_logs.cpp       the VM log files, the guest-line echo, diagnosis
//   qemu_teardown.cpp   removal of everything the backend made
//
// Thread-safety: none; every operation runs on the driver's main thread, one
// at a time (the fork too: the death signal follows the forking thread).
#pragma once

#include <string>

#include "log_bounds.h"
#include "qemu_launch.h"
#include "qemu_output.h"
#include "qmp_client.h"
#include "vm_control.h"

// Files of the slot that the backend owns, besides those of QEMU_LAUNCH.
inline constexpr const char* QEMU_SETTINGS_FILE = "qemu_vm.json";
inline constexpr const char* QEMU_PID_FILE = "qemu.pid";
inline constexpr const char* QEMU_STDERR_LOG = "qemu_stderr.log";
inline constexpr const char* QEMU_EVENTS_LOG = "qemu_events.log";

// The neutral folder where the ports of every guestwarden job of one
// client are reserved: "<project_dir>/../guestwarden" when the client names
// a project folder (the client's own data folder, writable wherever the
// client runs its jobs, sandboxed or not), else "$HOME/.guestwarden", else
// empty (no reservations).
std::string qemu_state_directory(const char* project_dir, const char* home);

class QEMU_VM : public VM_CONTROL {
  public:
    // --- Installation, found by initialize() ---
    std::string emulator;       // qemu-system-x86_64
    std::string qemu_img;       // qemu-img beside it, else on PATH
    std::string accel = "kvm";  // GUESTWARDEN_QEMU_ACCEL for tests ("tcg")
    QEMU_VERSION version;       // of the emulator
    bool version_known = false;
    // Where host ports are reserved (qemu_state_directory), created by
    // initialize when missing.
    std::string state_directory;
    // Where the accelerator probe writes its scratch file (removed after):
    // the slot; the host check, outside any slot, gives a folder of its own.
    std::string probe_directory = ".";
    // Set by the owner when this emulator's probe with this accelerator has
    // just passed (start-up's choice under "auto" runs it): is_system_ready
    // then does not boot the BIOS a second time.
    bool probe_passed = false;

    // Seconds a QMP command may take before it counts as a time-out
    // (-182): long enough for a loaded host, short enough that a hung
    // emulator is noticed within a poll or two.
    double qmp_timeout = 10;
    // Seconds a snapshot job (save, load, delete) may take.
    double snapshot_timeout = 600;
    // How long take_snapshot keeps trying while the guest has its share
    // mounted, and the pause between tries (the guest runs meanwhile for
    // `share_retry_run`).
    double share_retry_limit = 20;
    double share_retry_interval = 0.1;
    double share_retry_run = 0.05;

    QMP_CLIENT qmp;
    // What is known of how the process ends; `exit_facts.wait_status` once
    // it has been reaped (`reaped`).
    QEMU_EXIT_FACTS exit_facts;
    bool reaped = false;
    bool ending_logged = false;
    // A start that failed: QEMU's error text's class (is_error_recoverable).
    QEMU_FAILURE start_failure = QEMU_FAILURE::none;

    // The echo of the guest's console lines, bounded like the VirtualBox
    // path's: 300 a minute, the rest counted.
    RATE_BOUND guest_line_bound;
    long long console_offset = 0;  // bytes of the console already echoed
    // The console file's bound: once the echo has read this much of it, it
    // is cut back to nothing (a chatty guest must not fill the slot's disk).
    long long console_log_limit = 16LL << 20;
    std::string console_partial;  // a line begun, not ended yet
    // The console said EXIT_OUT_OF_MEMORY: the guest's job ran out.
    bool guest_out_of_memory = false;
    // Sizes of the three log files when `vm_log` was last read.
    long long log_sizes[3] = {-1, -1, -1};

    // QEMU paused the VM on a disk error (logged once a process).
    bool disk_error_logged = false;
    // The last state read found the VM paused on a disk error. QEMU pauses
    // it again at its next write while the disk stays full, so resume()
    // refuses such a VM with ERR_IO, which is recoverable: the job is
    // powered off and tried again later instead of being resumed for ever.
    bool paused_on_disk_error = false;
    bool notes_logged_cpu_cap = false;
    bool notes_logged_network_cap = false;
    bool notes_logged_meters = false;

    QEMU_VM();
    ~QEMU_VM() override;
    QEMU_VM(const QEMU_VM&) = delete;
    QEMU_VM& operator=(const QEMU_VM&) = delete;

    // ---------------------------------------------------------------------
    // Host (qemu_host.cpp)

    // "QEMU".
    const char* hypervisor_name() const override;
    // "7.2.22"; empty before initialize found it.
    std::string hypervisor_version() const override;
    // Finds the emulator (GUESTWARDEN_QEMU, else PATH), qemu-img, the
    // version (at least 6.0) and the accelerator; makes the state folder.
    // 0, -161 when either program is missing, -126 for an unreadable or too
    // old version.
    int initialize() override;
    // The probe boots the BIOS with the accelerator: false with the reason
    // when it does not pass.
    bool is_system_ready(std::string& message) override;

    // ---------------------------------------------------------------------
    // Registration (qemu_create.cpp)

    // 0 when the slot has the converted disk and the settings file, -161
    // otherwise.
    int is_registered() override;
    // Converts the disk (and the cache disk) once and writes the settings
    // file last. 0, or the conversion's failure.
    int create_vm();
    // Reserves the host ports this start uses: a port of an earlier run
    // (from the checkpoint) is claimed, and replaced when another process
    // holds it; a missing one is chosen. 0, or the reservation's failure.
    int claim_host_ports();
    // The launch of this slot: programs, names, the converted disks.
    QEMU_LAUNCH launch() const;

    // ---------------------------------------------------------------------
    // Run state (qemu_state.cpp)

    // Registers as needed, ends a QEMU a killed run left, starts paused,
    // restores the newest checkpoint when asked, continues. 0 or the first
    // failure (ERR_EXEC for a start QEMU refused: its error is logged).
    int run(bool restore_from_snapshot) override;
    // Forks and execs the emulator, connects QMP, sets up the cable and
    // remote desktop. The VM is left paused (prelaunch).
    int start();
    // Ends a QEMU that "qemu.pid" names when it is still the process of this
    // slot's disk. 0 when none is left (also when none was there).
    int end_leftover_process();
    bool poll(bool report_changes) override;
    bool check_vm_process() override;
    bool read_state(bool report_changes) override;
    void refresh_vm_log() override;
    int pause() override;
    int resume() override;
    // quit, a wait of up to 10 s, then SIGKILL (only if it is ours); reaps.
    int poweroff() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    // One QMP command with the backend's time-out: 0 for a "return"
    // answer (in `answer` when given); ERR_EXEC for an "error" answer, its
    // text logged as `item`'s failure; else the client's failure (-182 a
    // time-out, -102/-103 a broken connection).
    int qmp_command(const char* name, const std::string& arguments, const char* item,
                    JSON_VALUE* answer = nullptr);
    // Connects QMP again to a process whose connection broke. True when it
    // answers again.
    bool reconnect_qmp();
    // Whether "qemu.pid" names a live QEMU of this slot's disk that this
    // run did not start (`pid` set then).
    bool find_leftover_process(int& pid);
    // Takes the queued events: each a line of "qemu_events.log", each
    // SHUTDOWN and GUEST_PANICKED noted in `exit_facts`. True when any came.
    bool take_events();
    // Reaps the process when it has ended (events read to the end first)
    // and logs its ending once. True when it has ended.
    bool reap_if_ended();

    // ---------------------------------------------------------------------
    // Snapshots (qemu_snapshot.cpp)

    // stop, snapshot-save of "kelvo_<elapsed>", the new tag checked to be
    // the newest; ERR_RETRY while the guest keeps its share mounted.
    int take_snapshot(double elapsed_seconds) override;
    // cont, poll, snapshot-delete of every other kelvo_* tag.
    int finish_snapshot() override;
    // The snapshots of the boot disk (query-block): 0, or QMP's failure.
    int list_snapshots(std::vector<QEMU_SNAPSHOT>& snapshots);
    // snapshot-load of the newest checkpoint into the paused VM. 0, -161
    // when there is none, or the job's failure.
    int restore_snapshot();
    // Runs one snapshot job (save/load/delete) to its end: 0 with `error`
    // empty, 0 with the job's error text, or the QMP failure.
    int run_snapshot_job(const char* command, const std::string& tag, bool with_vmstate,
                         std::string& error);

    // ---------------------------------------------------------------------
    // Resources (qemu_resources.cpp)

    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percent) override;
    int set_network_usage(int kilobytes) override;
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;

    // ---------------------------------------------------------------------
    // Logs and diagnosis (qemu_logs.cpp)

    int get_vm_log(std::string& log, bool tail_only) override;
    void dump_hypervisor_logs(bool include_logs) override;
    void dump_hypervisor_status_reports() override;
    void log_held_line_counts(bool final) override;
    // Echoes the console's new whole lines as "Guest Log: ..." lines.
    void echo_console_lines();
    // Appends one line to "qemu_events.log".
    void append_event_line(const std::string& line);
    // QEMU's standard error as far as it is kept (bounded).
    std::string stderr_text() const;
    bool is_logged_failure_vm_extensions_disabled() override;
    bool is_logged_failure_vm_extensions_in_use() override;
    bool is_logged_failure_vm_extensions_not_supported() override;
    bool is_logged_failure_host_out_of_memory() override;
    bool is_logged_failure_guest_job_out_of_memory() override;
    bool is_logged_failure_driver_missing() override;
    // A QMP time-out; a start refused because the image is locked, a port
    // is taken or the host disk is full.
    bool is_error_recoverable(int code) override;

    // ---------------------------------------------------------------------
    // Teardown (qemu_teardown.cpp)

    // Powers off and removes the converted disks, the settings, pid and
    // socket files, the job's media (as the VirtualBox path deletes them)
    // and the port reservations.
    void cleanup() override;
};

// The VM process (see vm_process.h).
//
// One thread. Each pass of the loop advances the guest clock (only while
// running), fires due timeline events, writes progress and counts traffic,
// then spends one 100 ms slice: busy for share x cap of it, waiting on the
// control socket for the rest. Requests are also looked at every few
// milliseconds while busy, so a pause takes effect within a few ms.
#include "vm_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "guest.h"
#include "guest_timeline.h"
#include "os_util.h"
#include "qemu_guest.h"
#include "registry.h"
#include "shared_files.h"
#include "sim_config.h"
#include "text_util.h"
#include "vm_link.h"

namespace vboxsim {

namespace {

// Runs one simulated VM from power-on to its end and mirrors each state change in the log, in the
// registry and in state_. run() loads settings and machine, opens the log, claims the control
// socket and reads the guest from disk; a failed start goes through fail_start(), a good one
// reports "ok" and its pid on the ready pipe. In the loop, time reaches the guest through
// advance(), commands arrive through serve() and handle(), and guest events call back into the
// GuestHost overrides. Being single-threaded, the members need no locks, but a slow step delays
// everything else. Whatever ends the VM for good sets exit_, which callers test after any call
// that may handle a request or an event.
constexpr double kSlice = 0.1;
constexpr double kHomeCheck = 0.5;  // seconds between checks that the home exists
// Old logs are kept as VBox.log.1 to VBox.log.3, with .1 the newest.
constexpr int kLogHistory = 3;

// The handler does nothing but set this flag, since logging and registry writes are not allowed in
// a signal handler; run() looks at it at the top of each pass.
volatile sig_atomic_t g_stop_signal = 0;
void on_stop_signal(int) {
    g_stop_signal = 1;
}

// What VirtualBox says about the common power-on failures: the message
// (which may span lines, each naming the status) and the status's value,
// which the log's "aResultDetail" carries. Unknown statuses get a generic
// message and VERR_GENERAL_FAILURE's value.
struct StartError {
    std::string message;
    int value;
};

// Looks the status up and lets a text supplied by the caller replace the message while the value
// stays. "VERR_ALREADY_EXISTS" with "The VM session is already open" is not in the table, so it
// yields "The VM session is already open (VERR_ALREADY_EXISTS)" and -1.
StartError start_error(const std::string& status, const std::string& given) {
    static const std::map<std::string, StartError> known = {
        {"VERR_VMX_NO_VMX", {"VT-x is not available (VERR_VMX_NO_VMX)", -4009}},
        {"VERR_VMX_IN_VMX_ROOT_MODE",
         {"VT-x is being used by another hypervisor (VERR_VMX_IN_VMX_ROOT_MODE).\n"
          "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
          "recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)",
          -4011}},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED",
         {"VT-x features locked or unavailable in MSR. (VERR_VMX_MSR_LOCKED_OR_DISABLED)", -4013}},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED",
         {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)", -4028}},
        {"VERR_VMX_MSR_VMX_DISABLED",
         {"VT-x is disabled in the BIOS (VERR_VMX_MSR_VMX_DISABLED)", -4029}},
        {"VERR_VMX_MSR_LOCKING_FAILED",
         {"Failed to enable and lock VT-x features (VERR_VMX_MSR_LOCKING_FAILED)", -4013}},
        {"VERR_SVM_NO_SVM", {"AMD-V is not available (VERR_SVM_NO_SVM)", -4052}},
        {"VERR_SVM_DISABLED",
         {"AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)", -4053}},
        {"VERR_SVM_IN_USE",
         {"AMD-V is being used by another hypervisor (VERR_SVM_IN_USE).\n"
          "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, "
          "recompile your kernel and reboot (VERR_SVM_IN_USE)",
          -4054}},
        {"VERR_NO_MEMORY", {"Failed to allocate memory (VERR_NO_MEMORY)", -8}},
        {"VERR_EM_NO_MEMORY",
         {"Unable to allocate and lock memory. The virtual machine will be paused "
          "(VERR_EM_NO_MEMORY)",
          -1114}},
        {"VERR_VM_DRIVER_NOT_INSTALLED",
         {"The VirtualBox Linux kernel driver is either not loaded or not set up correctly "
          "(VERR_VM_DRIVER_NOT_INSTALLED)",
          -1908}},
    };
    auto it = known.find(status);
    StartError e = it == known.end() ? StartError{"The VM failed to power on (" + status + ")", -1}
                                     : it->second;
    if (!given.empty()) e.message = given + " (" + status + ")";
    return e;
}

// Holds all state of the one VM this process runs. It is also the host that the timeline calls
// back into; the inheritance is private because only timeline_, built from *this inside the class,
// needs that view.
class VmProcess : private GuestHost {
  public:
    VmProcess(std::string uuid, std::string home, int ready_fd)
        : uuid_(std::move(uuid)), home_{std::move(home)}, ready_fd_(ready_fd) {}
    int run();

  private:
    // Start-up.
    bool load_machine();
    void open_log();
    void write_header();
    void load_guest();
    int fail_start(const std::string& status, const std::string& given_text = "");

    // Logging and the registry.
    void log(const std::string& line);
    void guest_log(const std::string& text);  // a line the guest wrote
    void record_state(const std::string& state, bool clear_pid = false);
    void vm_state_lines(const char* from, const char* to, const char* console);

    // The guest: its clock and traffic, and what its actions do here.
    void advance();
    std::string shared_folder() const;
    void guest_line(const std::string& text) override { guest_log(text); }
    void hypervisor_line(const std::string& line) override { log(line); }
    void guest_power_off() override;
    void guest_guru() override;
    void guest_abort() override;
    void guest_unlogged_pause() override;

    // The QEMU guest.
    std::string start_qemu(bool restoring);
    void pump_qemu();
    void qemu_slice();
    std::string qemu_request(const std::string& cmd, const std::vector<std::string>& w);

    // Control.
    void serve(int timeout_ms);
    std::string handle(const std::string& request);
    void finish_poweroff(const char* from_vm_state);
    void transition(const std::string& state);

    std::string uuid_;
    HomePaths home_;
    // Write end of the pipe to the starter, which waits for a single line: "ok <pid>" from run()
    // or "err <status>" with a tab and a text.
    int ready_fd_;
    SimConfig cfg_;
    // A copy taken at start. Later registry edits do not show up here by themselves; the "cable"
    // and "bandwidth" requests bring over the parts that may change while the VM runs.
    Machine machine_;
    GuestDescription guest_;
    GuestTimeline timeline_{*this};
    // Stays -1 until open_log() has succeeded; log() drops its lines while it is negative.
    int log_fd_ = -1;
    int listen_fd_ = -1;
    double log_start_ = 0;  // monotonic
    // The same word that record_state() writes to the registry. Loop and request handlers decide
    // by this copy, so change it through record_state() to keep the two in step.
    std::string state_ = "starting";
    // Execution cap in percent, from the machine's setting at start and from "cap" requests
    // afterwards.
    double cap_ = 100;
    // Traffic totals of the first network adapter. They are doubles so that the fractions added in
    // each short pass are not lost; "stats" rounds them only for its reply.
    double tx_ = 0, rx_ = 0;
    // Once set, the loop ends and no further connection is accepted; exit_code_ is then what run()
    // returns.
    bool exit_ = false;
    int exit_code_ = 0;
    std::string floppy_path_;
    std::string disk_dir_;             // folder of the guest's disk image
    std::unique_ptr<QemuGuest> qemu_;  // set while QEMU runs the guest
};

bool VmProcess::load_machine() {
    std::string err;
    auto reg = load_registry(home_, err);
    if (!reg) return false;
    Machine* m = reg->find_machine(uuid_);
    if (!m) return false;
    machine_ = *m;
    return true;
}

// Stamps the line with the time since open_log() and hands it over in a single write, so a reader
// following the file does not see the stamp without its text. A failed write is ignored: the log
// must not stop the VM.
void VmProcess::log(const std::string& line) {
    if (log_fd_ < 0) return;
    std::string text =
        log_elapsed(mono_now() - log_start_, !cfg_.at_least(4, 2)) + " " + line + "\n";
    ssize_t n = write(log_fd_, text.data(), text.size());
    (void)n;
}

void VmProcess::guest_log(const std::string& text) {
    // The device's name came before the guest's text from 5.0 on.
    log((cfg_.at_least(5, 0) ? "VMMDev: Guest Log: " : "Guest Log: ") + text);
}

// Shifts the old logs up by one before a new one is created. The loop runs from the highest number
// down, because the other direction would overwrite: .3 is removed, .2 becomes .3, .1 becomes .2,
// and VBox.log becomes .1. Renames of files that do not exist yet fail without effect.
void VmProcess::open_log() {
    std::string dir = machine_.log_folder();
    make_dirs(dir);
    std::string base = dir + "/VBox.log";
    remove_path(base + "." + std::to_string(kLogHistory));
    for (int i = kLogHistory - 1; i >= 1; --i)
        rename((base + "." + std::to_string(i)).c_str(),
               (base + "." + std::to_string(i + 1)).c_str());
    rename(base.c_str(), (base + ".1").c_str());
    log_fd_ = open(base.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
    log_start_ = mono_now();
}

void VmProcess::write_header() {
    utsname u;
    std::string release = "unknown", version = "unknown";
    if (uname(&u) == 0) {
        release = u.release;
        version = u.version;
    }
    // Page counts are widened before the multiplication and then cut to whole megabytes: 4096000
    // pages of 4096 bytes give 16000MB, printed as 15.6GB.
    long pages = sysconf(_SC_PHYS_PAGES), avail = sysconf(_SC_AVPHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    long long total_mb = static_cast<long long>(pages) * page / (1024 * 1024);
    long long avail_mb = static_cast<long long>(avail) * page / (1024 * 1024);
    char ram[160];
    snprintf(ram, sizeof ram, "Host RAM: %lldMB (%.1fGB) total, %lldMB (%.1fGB) available",
             total_mb, static_cast<double>(total_mb) / 1024, avail_mb,
             static_cast<double>(avail_mb) / 1024);
    std::string first = "VirtualBox VM " + cfg_.version + " r" + cfg_.revision +
                        " linux.amd64 (Jan 16 2024 16:17:44) release log";
    if (cfg_.at_least(6, 0)) {
        log(first);
    } else if (log_fd_ >= 0) {  // before 6.0 the first line had no time stamp
        first += "\n";
        ssize_t n = write(log_fd_, first.data(), first.size());
        (void)n;
    }
    log("Log opened " + iso_time_nanos_z(wall_now()));
    log("Build Type: release");
    log("OS Product: Linux");
    log("OS Release: " + release);
    log("OS Version: " + version);
    log(ram);
    log("Executable: /usr/lib/virtualbox/VBoxHeadless");
    log("Process ID: " + std::to_string(getpid()));
    log("Package type: LINUX_64BITS_GENERIC");
    log("Installed Extension Packs:");
    if (cfg_.extpack == "installed")
        log("  " + cfg_.extpack_display_name() + " (Version: " + cfg_.version + " r" +
            cfg_.revision + "; VRDE Module: VBoxVRDP)");
    else
        log("  None installed!");
    log("Console: Machine state changed to 'Starting'");
}

// Finds the boot disk and the floppy and parses the disk's content into guest_. Without a medium,
// or with one that cannot be read or parsed, guest_ keeps its defaults and the start goes on with
// a log line as the only trace.
void VmProcess::load_guest() {
    // The guest lives on the disk at port 0 (a hard disk first, else any
    // medium there); the floppy is whatever sits on a floppy drive.
    const Attachment* disk = nullptr;
    for (const auto& a : machine_.attachments) {
        if (a.type == "fdd" && floppy_path_.empty() && !a.medium_uuid.empty())
            floppy_path_ = a.medium_path;
        if (a.medium_uuid.empty() || a.type == "fdd") continue;
        bool port0 = a.port == 0 && a.device == 0;
        // The first medium found is a fallback. One at port 0, device 0 replaces it if it is a
        // hard disk or if the current choice sits elsewhere. With a DVD at port 1, a DVD at port 0
        // and a hard disk at port 0 of another controller, the choice moves along to the hard
        // disk, and a later DVD at port 0 no longer displaces it.
        if (!disk || (port0 && (a.type == "hdd" || !(disk->port == 0 && disk->device == 0))))
            disk = &a;
    }
    if (!disk) {
        guest_log("BIOS: No bootable medium found! System halted.");
        return;
    }
    // Kept for start_qemu(), which resolves relative kernel and initrd paths against this folder.
    disk_dir_ = dirname_of(disk->medium_path);
    auto text = read_file_prefix(disk->medium_path, kMaxGuestDescription);
    std::string err;
    auto g = text ? parse_guest(*text, err) : std::nullopt;
    if (!g) {
        log("VD: guest description '" + disk->medium_path +
            "' unusable: " + (text ? err : std::string("cannot be read")));
        return;
    }
    guest_ = std::move(*g);
}

// Ends a start that cannot succeed: writes the log lines, records the machine as powered off, then
// answers the starter and returns the exit code for run(). The registry comes before the pipe so
// that the starter, once it has read the line, finds the final state there.
int VmProcess::fail_start(const std::string& status, const std::string& given_text) {
    StartError e = start_error(status, given_text);
    log("Power up failed (vrc=" + status + ", rc=NS_ERROR_FAILURE (0X80004005))");
    log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
        "aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
        "aComponent={ConsoleWrap} aText={" +
        e.message + "}, preserve=false aResultDetail=" + std::to_string(e.value));
    log("Console: Machine state changed to 'PoweredOff'");
    record_state("poweroff", true);
    // One line on the ready pipe: the message's line feeds travel as
    // vertical tabs (see cmd_startvm).
    std::string text = e.message;
    std::replace(text.begin(), text.end(), '\n', '\v');
    std::string line = "err " + status + "\t" + text + "\n";
    ssize_t n = write(ready_fd_, line.data(), line.size());
    (void)n;
    close(ready_fd_);
    return 1;
}

// Sets state_ first, so the process acts on the new state even when the registry cannot be opened
// or no longer lists the machine. Everything else happens inside one transaction and becomes
// visible with the commit.
void VmProcess::record_state(const std::string& state, bool clear_pid) {
    state_ = state;
    Transaction t(home_);
    if (t.begin() != 0) return;
    Machine* m = t.registry().find_machine(uuid_);
    if (!m) return;
    m->state = state;
    m->state_change_time = iso_time_nanos(wall_now());
    if (clear_pid) {
        m->pid = 0;
        m->pid_start = 0;
    } else {
        m->pid = getpid();
        // A pid alone can be reused by another process; together with the start time it identifies
        // this one.
        m->pid_start = process_start_ticks(getpid()).value_or(0);
    }
    // Only a saved VM needs its guest clock again: run() hands this value to the timeline when the
    // machine is restored.
    if (state == "saved") m->guest_time = timeline_.time();
    t.commit({uuid_});
}

// Logs a change of the VM's own state and, unless `console` is null, the matching console line.
// Null is for steps the console does not show, such as SUSPENDED to RESUMING, or where the caller
// writes the console line itself.
void VmProcess::vm_state_lines(const char* from, const char* to, const char* console) {
    // 4.x ended the line with a period.
    log(std::string("Changing the VM state from '") + from + "' to '" + to + "'" +
        (cfg_.at_least(5, 0) ? "" : "."));
    if (console) log(std::string("Console: Machine state changed to '") + console + "'");
}

// Records an intermediate state and holds it for the configured time so that others can observe
// it. The sleep blocks the only thread: requests wait in the socket's queue until it is over.
void VmProcess::transition(const std::string& state) {
    record_state(state);
    sleep_seconds(cfg_.transition_s);
}

// The guest's files go to the first shared folder.
std::string VmProcess::shared_folder() const {
    return machine_.shared_folders.empty() ? "" : machine_.shared_folders[0].host_path;
}

// Reached from the timeline's events. finish_poweroff() sets exit_, which run() tests right after
// step() so that nothing more is written for this pass.
void VmProcess::guest_power_off() {
    guest_log("System halted.");
    log("GUI: ACPI power off by the guest");
    finish_poweroff("RUNNING");
}

// Leaves exit_ alone: a VM in this state stays reachable, but its clock and its busy share stop
// because state_ is no longer "running". "pause" then gets "err gurumeditation", while "poweroff"
// still ends the process.
void VmProcess::guest_guru() {
    log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    log("!!");
    log("!! VCPU0: Guru Meditation -2701 (VERR_TRPM_DONT_PANIC)");
    log("!!");
    vm_state_lines("RUNNING", "GURU_MEDITATION", "Stuck");
    record_state("gurumeditation");
}

void VmProcess::guest_unlogged_pause() {
    // A change that no log line tells of: only a state read sees it.
    record_state("paused");
}

void VmProcess::guest_abort() {
    guest_log("(the VM process terminates unexpectedly)");
    record_state("aborted", true);
    exit_ = true;
    exit_code_ = 1;
}

// Brings guest clock and traffic up to now. handle() calls it before acting on a request, so the
// time that has passed is counted under the old state, cap, cable and limit, and not under the new
// ones.
void VmProcess::advance() {
    double dt = timeline_.tick(state_ == "running");
    if (dt <= 0) return;
    // Only the first adapter carries traffic, and only while attached with its cable connected;
    // the guest clock has moved on either way.
    if (machine_.nics[0].attachment != "none" && machine_.nics[0].cable) {
        // The bandwidth group shapes what the guest sends, not what it
        // receives.
        double tx_rate = timeline_.tx_rate();
        // A limit of 0 means no limit. With a rate of 5000000 and a limit of 1000000, a pass of
        // 0.1 s adds 100000 to tx_.
        if (long long limit = machine_.nic_send_limit(0))
            tx_rate = std::min(tx_rate, static_cast<double>(limit));
        tx_ += tx_rate * dt;
        rx_ += timeline_.rx_rate() * dt;
    }
}

// The one path to an orderly power-off, shared by the guest, the "poweroff" request, a stop signal
// and a QEMU that ended normally. The caller names the VM state it leaves, since state_ uses the
// registry's words and not the log's.
void VmProcess::finish_poweroff(const char* from_vm_state) {
    vm_state_lines(from_vm_state, "POWERING_OFF", "Stopping");
    transition("stopping");
    vm_state_lines("POWERING_OFF", "OFF", nullptr);
    log("Console: Machine state changed to 'PoweredOff'");
    record_state("poweroff", true);
    exit_ = true;
}

// Builds the launch settings from guest description and machine, starts QEMU and returns an empty
// string or the reason it failed. guest_.qemu must be set and load_guest() must have run, as
// disk_dir_ and floppy_path_ come from there.
std::string VmProcess::start_qemu(bool restoring) {
    auto resolve = [&](const std::string& p) {
        return p.empty() || p[0] == '/' ? p : disk_dir_ + "/" + p;
    };
    QemuLaunch l;
    l.boot = *guest_.qemu;
    l.boot.kernel = resolve(l.boot.kernel);
    l.boot.initrd = resolve(l.boot.initrd);
    l.folder = qemu_snapshot_folder(machine_.machine_folder());
    l.floppy = floppy_path_;
    l.shared = shared_folder();
    // Under 96 MB the kernel does not boot; more than a job needs costs
    // the host for nothing.
    long long mem = parse_int(machine_.setting("memory")).value_or(128);
    l.memory_mb = static_cast<int>(std::clamp(mem, 96LL, 1024LL));
    std::string resume = qemu_resume_file(machine_.machine_folder());
    // The resume file holds the tag of the snapshot that savestate left behind. A start that is
    // not a restore, or one that finds no tag, boots afresh and removes the file.
    if (restoring) l.resume_tag = trim(read_file_prefix(resume, 256).value_or(""));
    if (!restoring || l.resume_tag.empty()) remove_path(resume);
    log("QEMU: booting " + l.boot.kernel + " (" + std::to_string(l.memory_mb) + " MB)" +
        (l.resume_tag.empty() ? std::string() : " from snapshot " + l.resume_tag));
    qemu_ = std::make_unique<QemuGuest>();
    std::string e = qemu_->start(l);
    // Collected even if the start failed, so that what QEMU printed about the reason gets into the
    // log.
    pump_qemu();
    if (e.empty()) log("QEMU: process ID " + std::to_string(qemu_->pid()));
    return e;
}

// The console's lines become the guest's log lines; QEMU's own messages are
// marked as such. A QEMU that has ended powers the VM off (the guest shut
// down) or aborts it (QEMU failed).
void VmProcess::pump_qemu() {
    if (!qemu_) return;
    std::vector<std::string> console, errors;
    // Output is taken before asking whether QEMU has ended, so its last lines stand in the log
    // ahead of the state changes they explain.
    qemu_->take_output(console, errors);
    for (const auto& line : console) guest_log(line);
    for (const auto& line : errors) log("QEMU: " + line);
    int code = 0;
    // With exit_ set the end has already been logged and recorded; the call then only collects
    // output, as the last one in run() does after a power-off.
    if (exit_ || !qemu_->ended(code)) return;
    if (code == 0) {
        log("GUI: ACPI power off by the guest");
        finish_poweroff(state_ == "paused" ? "SUSPENDED" : "RUNNING");
    } else {
        log("QEMU: exited with status " + std::to_string(code));
        log("Console: Machine state changed to 'Aborted'");
        record_state("aborted", true);
        exit_ = true;
        exit_code_ = 1;
    }
}

// One 100 ms slice of a QEMU guest: the execution cap lets QEMU run for its
// share of the slice and holds it stopped (SIGSTOP) for the rest; requests
// are served meanwhile.
void VmProcess::qemu_slice() {
    pump_qemu();
    if (exit_) return;
    double start = mono_now();
    // Only a running guest is throttled; a paused one is already held through QEMU's own stop().
    // The clamp keeps at least one percent, so a cap of 0 does not freeze the guest.
    double duty = state_ == "running" ? std::clamp(cap_, 1.0, 100.0) / 100.0 : 1.0;
    qemu_->set_running(true);
    if (duty < 1.0) {
        // A cap of 25 lets QEMU run for up to 26 ms and be held for the remaining 74 or so. Adding
        // 1 rounds up, so a remainder below a millisecond does not turn into a poll that returns
        // at once.
        serve(static_cast<int>(duty * kSlice * 1000) + 1);
        if (exit_ || !qemu_) return;
        // Tested again because a request served meanwhile may have paused the VM.
        if (state_ == "running") qemu_->set_running(false);
    }
    // Measured from the clock, since serve() returns early once it has dealt with a request.
    double left = start + kSlice - mono_now();
    if (!exit_ && left > 0) serve(static_cast<int>(left * 1000) + 1);
}

// What savestate and the snapshot requests do to QEMU. Empty on success.
std::string VmProcess::qemu_request(const std::string& cmd, const std::vector<std::string>& w) {
    std::string tag;
    // The snapshot is found by its form and not by its position, so words such as "live" may stand
    // before or after it.
    for (size_t i = 1; i < w.size(); ++i)
        if (looks_like_uuid(w[i])) tag = normalize_uuid(w[i]);
    std::string e;
    if (cmd == "savestate") {
        // The guest must stand still while its state is written, or it would run past what was
        // saved. A VM that was already paused needs no stop and, on failure, is not set going
        // again.
        if (state_ == "running") e = qemu_->stop();
        if (e.empty()) e = qemu_->save(kQemuSavedTag);
        if (e.empty()) {
            // Written only after the save has succeeded, so the file does not name a snapshot that
            // was never made, and before QEMU is told to quit.
            write_file_atomic(qemu_resume_file(machine_.machine_folder()), kQemuSavedTag);
            qemu_->quit();
        } else if (state_ == "running") {
            qemu_->cont();
        }
    } else if (cmd == "snapshot") {
        // A snapshot named by the command line (older callers send none).
        if (!tag.empty()) e = qemu_->save(tag);
    } else if (cmd == "snapshot-delete" && !tag.empty()) {
        std::string d = qemu_->remove(tag);
        // A failed delete is logged but not passed back: `e` stays empty and the request goes on
        // as successful.
        if (!d.empty()) log("QEMU: cannot delete snapshot " + tag + ": " + d);
    }
    if (!e.empty()) log("QEMU: " + cmd + " failed: " + e);
    return e;
}

// Carries out one request and returns the reply without its line feed. It runs to completion on
// the loop's thread, state delays included, so "ok" is sent only after the new state has been
// recorded. Callers must check exit_ afterwards, as "poweroff" and "savestate" end the VM.
std::string VmProcess::handle(const std::string& request) {
    advance();
    auto w = split_words(request);
    if (w.empty()) return "err empty";
    const std::string& cmd = w[0];
    if (cmd == "pause") {
        if (state_ == "paused") return "err paused";
        if (state_ != "running") return "err " + state_;
        if (qemu_) {
            // QEMU is asked first; if it refuses, neither log nor registry claims a pause that did
            // not happen. "resume" keeps the same order.
            std::string e = qemu_->stop();
            if (!e.empty()) return "err " + e;
        }
        vm_state_lines("RUNNING", "SUSPENDED", "Paused");
        record_state("paused");
        return "ok";
    }
    if (cmd == "resume") {
        if (state_ != "paused") return "err " + state_;
        if (qemu_) {
            std::string e = qemu_->cont();
            if (!e.empty()) return "err " + e;
        }
        vm_state_lines("SUSPENDED", "RESUMING", nullptr);
        vm_state_lines("RESUMING", "RUNNING", "Running");
        record_state("running");
        return "ok";
    }
    if (cmd == "poweroff") {
        if (qemu_) qemu_->quit();
        // Other states than these three do not last beyond a single call, so whatever is neither
        // paused nor running here is a guru meditation.
        finish_poweroff(state_ == "paused"    ? "SUSPENDED"
                        : state_ == "running" ? "RUNNING"
                                              : "GURU_MEDITATION");
        return "ok";
    }
    if (cmd == "savestate") {
        if (state_ != "running" && state_ != "paused") return "err " + state_;
        if (qemu_) {
            std::string e = qemu_request(cmd, w);
            if (!e.empty()) return "err " + e;
        }
        // A running VM passes through SUSPENDED on its way to SAVING; a paused one is there
        // already and skips this line.
        if (state_ == "running") vm_state_lines("RUNNING", "SUSPENDED", "Paused");
        vm_state_lines("SUSPENDED", "SAVING", "Saving");
        transition("saving");
        vm_state_lines("SAVING", "OFF", nullptr);
        log("Console: Machine state changed to 'Saved'");
        record_state("saved", true);
        exit_ = true;
        return "ok";
    }
    if (cmd == "cap" && w.size() == 2) {
        cap_ = static_cast<double>(parse_int(w[1]).value_or(100));
        log("CPUM: execution cap set to " + w[1] + "%");
        return "ok";
    }
    if (cmd == "cable" && w.size() == 3) {
        auto i = parse_int(w[1]);
        // Adapters are numbered from 0 here, and the check keeps the index within 0 to 7 before it
        // is used on nics.
        if (!i || *i < 0 || *i >= 8) return "err nic";
        machine_.nics[static_cast<size_t>(*i)].cable = w[2] == "on";
        log("NAT: Link " + std::string(w[2] == "on" ? "up" : "down"));
        return "ok";
    }
    if (cmd == "bandwidth") {  // a group's limit changed: take the groups again
        std::string err;
        auto reg = load_registry(home_, err);
        const Machine* m = reg ? reg->find_machine(uuid_) : nullptr;
        if (!m) return "err registry";
        // Only the groups are taken over. Copying the whole machine would discard the cable states
        // that "cable" requests have set in this copy.
        machine_.bandwidth_groups = m->bandwidth_groups;
        return "ok";
    }
    if (cmd == "snapshot" || cmd == "snapshot-delete") {
        if (state_ != "running" && state_ != "paused") return "err " + state_;
        // Must be a copy: transition() overwrites state_, and the state to return to is needed at
        // the end.
        std::string back = state_;
        // A live snapshot is only one of a running VM; otherwise (and of a
        // paused VM) the VM stands still meanwhile.
        bool live = std::find(w.begin(), w.end(), "live") != w.end() && state_ == "running";
        bool running = back == "running";
        // The VM's own state: a live snapshot runs on (RUNNING_LS), any
        // other of a running VM holds it (SUSPENDED) meanwhile; deleting a
        // snapshot online leaves it as it is. The console names the
        // operation either way, and the way back.
        const char* vmm = nullptr;
        const char* console = nullptr;
        if (cmd == "snapshot") {
            vmm = !running ? nullptr : live ? "RUNNING_LS" : "SUSPENDED";
            console = live ? "LiveSnapshotting" : "OnlineSnapshotting";
        } else {
            console = running ? "DeletingSnapshotOnline" : "DeletingSnapshotPaused";
        }
        // Logs the way into the operation (true) or back out of it (false) from the same names. A
        // live snapshot of a running VM logs RUNNING to RUNNING_LS and 'LiveSnapshotting', later
        // RUNNING_LS to RUNNING and 'Running'. For a paused VM, vmm is null and only the console
        // lines appear.
        auto state_lines = [&](bool there) {
            const char* own = running ? "RUNNING" : "SUSPENDED";
            if (vmm) vm_state_lines(there ? own : vmm, there ? vmm : own, nullptr);
            log(std::string("Console: Machine state changed to '") +
                (there     ? console
                 : running ? "Running"
                           : "Paused") +
                "'");
        };
        state_lines(true);
        if (cmd == "snapshot")
            transition(live ? "livesnapshotting" : "onlinesnapshotting");
        else
            transition(back == "paused" ? "deletingsnapshotlivepaused" : "deletingsnapshotlive");
        if (qemu_) {
            std::string e = qemu_request(cmd, w);
            if (!e.empty()) {
                state_lines(false);
                record_state(back);
                return "err " + e;
            }
        }
        // Called while state_ still names the operation, so the time it took is consumed without
        // moving the guest clock. After record_state(back) the same time would count as running
        // time.
        if (cmd == "snapshot" && !live) advance();  // the guest clock stood still meanwhile
        state_lines(false);
        record_state(back);
        char buf[48];
        // The reply carries the guest time that belongs to the snapshot. For a live one that is
        // the time at which the request came in, because nothing has advanced the clock since.
        snprintf(buf, sizeof buf, "ok %.6f", timeline_.time());
        return buf;
    }
    if (cmd == "stats-reset" && w.size() == 3) {
        // One flag for each direction: "stats-reset 1 0" clears what was sent and keeps what was
        // received.
        if (w[1] == "1") tx_ = 0;
        if (w[2] == "1") rx_ = 0;
        return "ok";
    }
    if (cmd == "stats") {
        char buf[80];
        snprintf(buf, sizeof buf, "ok %.0f %.0f", tx_, rx_);
        return buf;
    }
    if (cmd == "guesttime") {
        char buf[48];
        snprintf(buf, sizeof buf, "ok %.6f", timeline_.time());
        return buf;
    }
    return "err unknown request";
}

// Waits up to `timeout_ms` for a connection, then answers all that are queued, one after the
// other. A signal interrupts the wait as well, which brings control back to the loop and its check
// of the stop flag.
void VmProcess::serve(int timeout_ms) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    for (;;) {
        // The listening socket is non-blocking, so accept fails instead of waiting once the queue
        // is empty, and that ends the loop.
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        double deadline = mono_now() + 1.0;
        // A silent or endless caller may hold up the VM for about a second or 4096 bytes, no
        // longer. What has arrived by then is handled as it is, and nothing at all gets "err
        // empty".
        while (req.find('\n') == std::string::npos && req.size() < 4096 && mono_now() < deadline) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        std::string reply = handle(trim(req.substr(0, req.find('\n')))) + "\n";
        // MSG_NOSIGNAL matters here: a caller that has given up waiting would otherwise end the
        // whole VM process with SIGPIPE.
        ssize_t n = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        (void)n;
        close(c);
        if (exit_) return;
    }
}

// Takes the VM through start-up, loop and clean-up and returns the process's exit code. The order
// of the start matters: settings come before the log, whose format depends on them, and the socket
// is claimed before the guest is loaded.
int VmProcess::run() {
    cfg_ = load_config(home_.home);
    if (!load_machine()) {
        std::string line = "err VERR_NOT_FOUND\tThe machine is not registered\n";
        ssize_t n = write(ready_fd_, line.data(), line.size());
        (void)n;
        return 1;
    }
    // Read before anything is recorded, because record_state() writes a new state to the registry;
    // it decides the log lines, the QEMU resume and the starting guest time.
    bool restoring = machine_.state == "restoring";
    open_log();
    write_header();
    listen_fd_ = listen_control_socket(home_.home, uuid_);
    // The socket name is unique to home and machine, so failing to get it is taken as a sign that
    // another process already runs this VM.
    if (listen_fd_ < 0) return fail_start("VERR_ALREADY_EXISTS", "The VM session is already open");
    if (cfg_.driver_missing) return fail_start("VERR_VM_DRIVER_NOT_INSTALLED");
    // Without VT-x/AMD-V a 64-bit guest never runs; from 6.1 (no raw mode
    // any more) no guest does.
    if (!cfg_.hw_virtualization && (cfg_.at_least(6, 1) || ends_with(machine_.ostype, "_64")))
        return fail_start("VERR_VMX_NO_VMX");
    load_guest();
    if (!guest_.start_error.empty()) return fail_start(guest_.start_error, guest_.start_error_text);

    handle_stop_signals(on_stop_signal);

    vm_state_lines("CREATED", restoring ? "LOADING" : "POWERING_ON",
                   restoring ? "Restoring" : nullptr);
    sleep_seconds(cfg_.transition_s);
    if (guest_.qemu) {
        std::string e = start_qemu(restoring);
        if (!e.empty()) {
            log("QEMU: failed to start: " + e);
            qemu_.reset();
            return fail_start("VERR_GENERAL_FAILURE", "QEMU failed to start: " + e);
        }
    }
    timeline_.set_guest(guest_, shared_folder(), floppy_path_);
    timeline_.start(restoring ? machine_.guest_time : 0);
    cap_ = static_cast<double>(parse_int(machine_.setting("cpuexecutioncap")).value_or(100));
    vm_state_lines(restoring ? "LOADING" : "POWERING_ON", "RUNNING", "Running");
    // Recorded before the "ok" line goes out, so a starter that has read it finds the machine
    // running in the registry. The socket has been listening for some time by then, and early
    // requests simply queue.
    record_state("running");
    std::string ok = "ok " + std::to_string(getpid()) + "\n";
    ssize_t n = write(ready_fd_, ok.data(), ok.size());
    (void)n;
    close(ready_fd_);

    // Discards the time spent on recording and reporting, so the first advance() in the loop
    // starts counting from here.
    timeline_.tick(false);
    double next_home_check = mono_now() + kHomeCheck;
    while (!exit_) {
        if (g_stop_signal) {
            log("Console: VM powered off by a signal");
            finish_poweroff(state_ == "paused" ? "SUSPENDED" : "RUNNING");
            break;
        }
        // Nobody can reach or record a VM whose home has been removed (a
        // finished test's, say), nor one whose owner has gone (a killed
        // test's): it ends instead of running on unseen.
        if (mono_now() >= next_home_check) {
            next_home_check = mono_now() + kHomeCheck;
            // With the home gone there is no registry left to write to, so the state is not
            // recorded here, unlike when the owner has gone.
            if (!is_directory(home_.home)) {
                log("VirtualBox home '" + home_.home + "' has gone; the VM process ends");
                exit_code_ = 1;
                break;
            }
            // Checked only if the settings name an owner; the start time guards against another
            // process having taken over its pid.
            if (cfg_.owner_pid > 0 && !process_alive(cfg_.owner_pid, cfg_.owner_start)) {
                log("Owner process " + std::to_string(cfg_.owner_pid) +
                    " has gone; the VM process ends");
                log("Console: Machine state changed to 'Aborted'");
                record_state("aborted", true);
                exit_code_ = 1;
                break;
            }
        }
        // Comes before step(), which fires the events that have become due at the new guest time.
        advance();
        if (qemu_) {
            qemu_slice();
            // A QEMU guest skips the rest of the pass: its work is real, so neither timeline
            // events nor the artificial load below apply to it.
            continue;
        }
        // A pass that an event stopped (a power-off, a guru meditation ...)
        // writes neither progress nor chatter.
        if (state_ == "running" && timeline_.step() && exit_) break;
        double start = mono_now();
        // The guest's wish is scaled by the cap: a share of 0.5 with a cap of 50 gives 0.25, so 25
        // ms of the slice are busy and about 75 ms are spent waiting. A VM that is not running
        // uses no time at all.
        double duty = state_ == "running" ? timeline_.cpu_share() * cap_ / 100.0 : 0.0;
        double busy_until = start + duty * kSlice;
        // volatile keeps the compiler from removing a loop whose result nobody uses.
        volatile unsigned long spin = 0;
        while (!exit_ && state_ == "running" && mono_now() < busy_until) {
            for (int i = 0; i < 20000; ++i) spin = spin + 1;
            // A look at the socket without waiting. If the request pauses or ends the VM, the loop
            // condition stops the load at once; a new cap takes effect with the next slice.
            serve(0);
        }
        double left = start + kSlice - mono_now();
        if (!exit_ && left > 0) serve(static_cast<int>(left * 1000) + 1);
    }
    // However the loop was left, QEMU is told to quit and its last output is logged before the log
    // is closed.
    if (qemu_) {
        qemu_->quit();
        pump_qemu();
        qemu_.reset();
    }
    close(listen_fd_);
    if (log_fd_ >= 0) close(log_fd_);
    return exit_code_;
}

}  // namespace

int vm_process_main(const std::string& uuid, const std::string& home, int ready_fd) {
    // Keeps programs started from here, such as QEMU, from inheriting the pipe; a copy held by
    // them would stop the starter from seeing the pipe close.
    fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
    // Sets the name shown by tools such as ps and top; Linux keeps at most 15 characters, which
    // this one fits.
    prctl(PR_SET_NAME, "VBoxHeadless", 0, 0, 0);
    VmProcess vm(uuid, home, ready_fd);
    return vm.run();
}

}  // namespace vboxsim

// Run-state control of the QEMU process: the start (fork and exec in the
// slot, QMP, the cable and remote desktop set while it is still paused),
// the poll (its process, its events, query-status), pause and resume, the
// power-off, and how the process ended.
//
// The state flags come from query-status alone. The events only tell how
// the process ended (the last SHUTDOWN, a GUEST_PANICKED) and are written
// to the event log: the STOP and RESUME that a snapshot-save sends of its
// own, and its save-vm state, are never taken for a pause, because nothing
// reads the pause from them and no poll runs while a snapshot job does.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"
#include "gw_log.h"
#include "proc_control.h"
#include "qemu_vm.h"
#include "text_escape.h"
#include "util.h"

namespace {

// QEMU's own pid file (its lock keeps a second QEMU off the slot); the
// backend's record of the process is QEMU_PID_FILE.
constexpr const char* QEMU_SELF_PID_FILE = "qemu_self.pid";

// The child's exit status when it cannot become QEMU (the shell's "not
// run"); QEMU's own failures exit 1.
constexpr int CHILD_NOT_RUN = 127;

// How long the start waits for QMP: the greeting comes 0.02 s after exec.
constexpr double QMP_CONNECT_LIMIT = 30;
// How long the power-off waits for QEMU to exit after "quit" (it takes
// milliseconds), and for a killed one to be reaped.
constexpr double QUIT_WAIT = 10;
constexpr double KILL_WAIT = 5;

// The last state a reporting read logged, for the whole process.
std::string reported_state = "poweroff";

void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Closes every descriptor from 3 on in a forked child (async-signal-safe).
void close_from_3() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) close(fd);
}

// Whether process `pid` runs in the working directory (the slot) with a
// command line that names the disk `disk` as a drive's file: a QEMU of this
// slot, not another one and not any other program that took the id.
bool is_qemu_of_this_slot(int pid, const std::string& disk) {
    struct stat here, there;
    std::string proc = "/proc/" + std::to_string(pid);
    if (stat(".", &here) != 0 || stat((proc + "/cwd").c_str(), &there) != 0) return false;
    if (here.st_dev != there.st_dev || here.st_ino != there.st_ino) return false;
    std::string cmdline = read_proc_text((proc + "/cmdline").c_str(), 1 << 20);
    std::string wanted = "file=" + qemu_option_value(disk) + ",";
    for (size_t at = 0; at < cmdline.size();) {
        size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        if (cmdline.compare(at, wanted.size(), wanted) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The first line of QEMU's error output that tells why it failed: the one
// its failure class was read from, else the last line that is not empty.
std::string error_line(const std::string& text, QEMU_FAILURE failure) {
    std::string last;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (failure != QEMU_FAILURE::none && qemu_failure_class(line) == failure) return line;
        last = line;
    }
    return last.empty() ? "(no error text)" : last;
}

// How the process ended, for the log: "exit 0" or "signal 9", and the last
// SHUTDOWN reason.
std::string ending_details(const QEMU_EXIT_FACTS& f) {
    char buf[96];
    if (WIFSIGNALED(f.wait_status)) {
        snprintf(buf, sizeof buf, "signal %d", WTERMSIG(f.wait_status));
    } else {
        snprintf(buf, sizeof buf, "exit %d", WEXITSTATUS(f.wait_status));
    }
    std::string out = buf;
    out += f.shutdown_reason.empty() ? ", no SHUTDOWN event" : ", SHUTDOWN " + f.shutdown_reason;
    if (f.panicked) out += ", GUEST_PANICKED";
    return out;
}

}  // namespace

int QEMU_VM::qmp_command(const char* name, const std::string& arguments, const char* item,
                         JSON_VALUE* answer) {
    JSON_VALUE local;
    JSON_VALUE& a = answer ? *answer : local;
    int rc = qmp.execute(name, arguments, a, qmp_timeout);
    if (rc) {
        gw_log("ERROR: QMP %s (%s) got no answer (%d).\n", name, item, rc);
        return rc;
    }
    if (a.get("return")) return 0;
    gw_log("ERROR: QMP %s (%s) failed: %s\n", name, item,
           escape_outside_text(qmp_error_text(a)).c_str());
    return ERR_EXEC;
}

bool QEMU_VM::find_leftover_process(int& pid) {
    std::string text = read_proc_text(QEMU_PID_FILE, 256);
    long long p = 0;
    unsigned long long ticks = 0;
    if (sscanf(text.c_str(), "%lld %llu", &p, &ticks) != 2 || p <= 1 || p > 0x3fffffff)
        return false;
    pid = static_cast<int>(p);
    // This run's own process is handled as such, never as a leftover.
    if (pid == vm_pid && vm_pid_start_ticks == ticks) return false;
    return vm_process_is_running(pid, ticks) && is_qemu_of_this_slot(pid, launch().disk);
}

int QEMU_VM::end_leftover_process() {
    int pid = 0;
    if (!find_leftover_process(pid)) return 0;
    gw_log(
        "NOTE: a QEMU process of an earlier run (PID = '%d') still runs on this slot's disk; "
        "ending it.\n",
        pid);
    // SIGTERM first: QEMU then flushes the disk image and exits by itself.
    // The checks repeat before each signal, so a process that took the id
    // over meanwhile is never signalled.
    for (int sig : {SIGTERM, SIGKILL}) {
        if (!find_leftover_process(pid)) break;
        kill(pid, sig);
        double until = monotonic_time() + QUIT_WAIT;
        while (find_leftover_process(pid) && monotonic_time() < until) sleep_ms(20);
    }
    if (find_leftover_process(pid)) {
        gw_log("ERROR: the QEMU process of the earlier run (PID = '%d') did not end.\n", pid);
        return ERR_NOT_EXITED;
    }
    unlink(QEMU_PID_FILE);
    return 0;
}

int QEMU_VM::run(bool restore_from_snapshot) {
    int rc = is_registered();
    if (rc == ERR_NOT_FOUND && (rc = create_vm())) return rc;
    if (register_only) return ERR_FOPEN;
    vm_name = vm_master_name;

    // This run's own QEMU from an earlier start, and one a killed run left.
    if (vm_pid && !reaped && check_vm_process() && poweroff() != 0) return ERR_NOT_EXITED;
    if (end_leftover_process() != 0) return ERR_NOT_EXITED;

    if ((rc = claim_host_ports())) return rc;
    if ((rc = start())) return rc;
    if (restore_from_snapshot && (rc = restore_snapshot())) {
        poweroff();
        return rc;
    }
    if ((rc = qmp_command("cont", "", "start VM"))) {
        gw_log("VM failed to start.\n");
        poweroff();
        return rc;
    }
    exit_facts.started = true;
    state_reads.commanded = true;
    gw_log("Successfully started VM. (PID = '%d')\n", vm_pid);
    return 0;
}

int QEMU_VM::start() {
    gw_log("Starting VM.\n");
    QEMU_LAUNCH l = launch();
    l.pidfile = QEMU_SELF_PID_FILE;
    std::vector<std::string> args = qemu_command_line(*this, l);
    bool vnc_by_qmp = false;
    if (enable_remotedesktop && rd_host_port) {
        if (qemu_version_at_least(version, 7, 1, 0)) {
            vnc_by_qmp = true;
        } else {
            // Before 7.1 the address is set on the command line, as a display
            // number: only ports from 5900 on can be named.
            for (size_t i = 0; i + 1 < args.size(); ++i) {
                if (args[i] != "-vnc") continue;
                if (rd_host_port >= 5900) {
                    args[i + 1] = "127.0.0.1:" + std::to_string(rd_host_port - 5900);
                } else {
                    gw_log(
                        "NOTE: remote desktop is off: QEMU %s cannot listen on port %d (only "
                        "7.1 and later take a port below 5900).\n",
                        hypervisor_version().c_str(), rd_host_port);
                }
            }
        }
    }

    // A socket file of an earlier process would take the connect before the
    // new QEMU has made its own.
    unlink(l.qmp_socket.c_str());
    unlink(QEMU_SELF_PID_FILE);
    qmp.close();
    exit_facts = QEMU_EXIT_FACTS();
    reaped = false;
    ending_logged = false;
    start_failure = QEMU_FAILURE::none;
    disk_error_logged = false;
    paused_on_disk_error = false;
    // The console's file is appended to: what earlier processes wrote has
    // been echoed already.
    struct stat console;
    console_offset = stat(l.console_log.c_str(), &console) == 0 ? console.st_size : 0;
    console_partial.clear();

    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bool search = l.emulator.find('/') == std::string::npos;
    int err_fd = open(QEMU_STDERR_LOG, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (err_fd < 0 || null_fd < 0) {
        if (err_fd >= 0) close(err_fd);
        if (null_fd >= 0) close(null_fd);
        gw_log("ERROR: cannot open %s for QEMU.\n", QEMU_STDERR_LOG);
        return ERR_FOPEN;
    }
    pid_t parent = getpid();
    vm_start_time = boot_clock_time();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec. The process gets
        // SIGKILL when this program's forking thread ends (the driver's main
        // thread: the program itself); a parent gone already is too late.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(CHILD_NOT_RUN);
        // Its own process group: a signal meant for this program's group
        // (a terminal's ^C, the client ending the job) reaches QEMU only
        // through this program, which ends it in order.
        setpgid(0, 0);
        dup2(null_fd, 0);
        dup2(err_fd, 1);
        dup2(err_fd, 2);
        close_from_3();
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (search) {
            execvp(argv[0], argv.data());
        } else {
            execve(argv[0], argv.data(), environ);
        }
        _exit(CHILD_NOT_RUN);
    }
    close(err_fd);
    close(null_fd);
    if (pid < 0) {
        gw_log("ERROR: cannot start QEMU: %s\n", strerror(errno));
        return ERR_FORK;
    }
    vm_pid = pid;
    vm_pid_start_ticks = vm_process_start_ticks(pid);
    {
        char text[64];
        snprintf(text, sizeof text, "%d %llu\n", pid, vm_pid_start_ticks);
        std::string part = std::string(QEMU_PID_FILE) + ".part";
        FILE* f = fopen(part.c_str(), "we");
        bool ok = f && fputs(text, f) >= 0;
        if (f) ok = fclose(f) == 0 && ok;
        if (!ok || rename(part.c_str(), QEMU_PID_FILE) != 0) {
            unlink(part.c_str());
            gw_log("NOTE: cannot write %s; a later run could not end this QEMU.\n", QEMU_PID_FILE);
        }
    }

    // The socket appears before QEMU has finished starting and stays when
    // it then fails: the child's exit is watched, not the path.
    double until = monotonic_time() + QMP_CONNECT_LIMIT;
    int rc = ERR_TIMEOUT;
    while (monotonic_time() < until) {
        if (stop_request && stop_request->load(std::memory_order_relaxed)) {
            // The owner powers the VM off itself (vm_control.h).
            gw_log("Stopped waiting for the VM's process: the job is ending.\n");
            return ERR_TIMEOUT;
        }
        if (reap_if_ended()) break;
        if ((rc = qmp.connect_path(l.qmp_socket, 0.05)) == 0) break;
        if (rc != ERR_TIMEOUT) sleep_ms(20);
    }
    JSON_VALUE greeting;
    if (rc == 0 && !reaped) rc = qmp.handshake(qmp_timeout, greeting);
    if (rc != 0 || reaped) {
        // Give a process that is failing the moment to finish saying why.
        double wait_until = monotonic_time() + 2;
        while (!reap_if_ended() && monotonic_time() < wait_until) sleep_ms(10);
        std::string text = stderr_text();
        start_failure = qemu_failure_class(text);
        gw_log("ERROR: QEMU failed to start the VM (%s): %s\n", qemu_failure_phrase(start_failure),
               escape_outside_text(error_line(text, start_failure)).c_str());
        if (!reaped) poweroff();
        return reaped ? ERR_EXEC : (rc ? rc : ERR_EXEC);
    }
    QEMU_VERSION greeted;
    if (qmp_greeting_version(greeting, greeted)) {
        version = greeted;
        version_known = true;
    }

    // The cable: connected only for a job that uses the network and has not
    // had it switched off.
    bool cable = enable_network && !network_suspended;
    if (!cable) {
        qmp_command("set_link", std::string("{\"name\":\"") + QEMU_NET_ID + "\",\"up\":false}",
                    "network");
    }
    if (vnc_by_qmp) {
        std::string args_text =
            "{\"type\":\"vnc\",\"addresses\":[{\"type\":\"inet\",\"host\":\"127.0.0.1\","
            "\"port\":\"" +
            std::to_string(rd_host_port) + "\"}]}";
        if (qmp_command("display-update", args_text, "remote desktop") == 0) {
            gw_log("Enabling remote desktop for VM. (127.0.0.1:%d)\n", rd_host_port);
        }
    }
    return 0;
}

bool QEMU_VM::take_events() {
    bool any = false;
    JSON_VALUE e;
    while (qmp.next_event(e)) {
        any = true;
        append_event_line(qemu_event_line(e));
        const std::string* name = e.string_of("event");
        const JSON_VALUE* data = e.object_of("data");
        if (!name) continue;
        if (*name == "SHUTDOWN" && data) {
            const std::string* reason = data->string_of("reason");
            exit_facts.shutdown_reason = reason ? *reason : "";
            bool guest = false;
            exit_facts.shutdown_by_guest = data->boolean_of("guest", guest) && guest;
        } else if (*name == "GUEST_PANICKED") {
            exit_facts.panicked = true;
        }
    }
    return any;
}

bool QEMU_VM::reap_if_ended() {
    if (reaped) return true;
    if (vm_pid <= 0) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT: the process stays a zombie (its id cannot be reused) while
    // the events it sent before it ended are read to their end.
    if (waitid(P_PID, static_cast<id_t>(vm_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != ECHILD) return false;
        // Not a child of this program (any more): nothing to reap.
        if (vm_process_is_running(vm_pid, vm_pid_start_ticks)) return false;
        reaped = true;
    } else if (info.si_pid == 0) {
        return false;
    }
    if (qmp.is_open()) qmp.poll_events();
    take_events();
    qmp.close();
    int status = 0;
    if (!reaped && waitpid(vm_pid, &status, 0) == vm_pid) exit_facts.wait_status = status;
    reaped = true;
    unlink(QEMU_PID_FILE);
    if (!ending_logged) {
        ending_logged = true;
        gw_log("QEMU ended: %s (%s)\n", qemu_ending_name(qemu_ending(exit_facts)),
               ending_details(exit_facts).c_str());
    }
    return true;
}

bool QEMU_VM::reconnect_qmp() {
    // QEMU's monitor takes a new client once the old one has gone.
    JSON_VALUE greeting;
    if (qmp.connect_path(launch().qmp_socket, 0.05) != 0 ||
        qmp.handshake(qmp_timeout, greeting) != 0) {
        qmp.close();
        return false;
    }
    gw_log("NOTE: the QMP connection to QEMU was lost; it is connected again.\n");
    return true;
}

bool QEMU_VM::poll(bool report_changes) {
    check_vm_process();
    bool state_read = read_state(report_changes);
    refresh_vm_log();
    return state_read;
}

bool QEMU_VM::check_vm_process() {
    if (vm_pid == 0) return false;
    if (reap_if_ended()) return false;
    return vm_process_is_running(vm_pid, vm_pid_start_ticks);
}

bool QEMU_VM::read_state(bool report_changes) {
    state_reads.last_start = monotonic_time();
    state_reads.log_changed = false;
    state_reads.commanded = false;

    std::string state;
    bool ended = vm_pid == 0 || reap_if_ended();
    if (!ended && !qmp.is_open() && !reconnect_qmp()) {
        // The process lives but does not answer: no state read.
        state_reads.last_ok = false;
        state_reads.last_steady = false;
        return false;
    }
    if (ended) {
        // No process of this run: off line, or a leftover of a killed run
        // still running on the slot's disk (the start ends it; a power-off
        // before it does too).
        int leftover = 0;
        bool running = vm_pid == 0 && find_leftover_process(leftover);
        QEMU_ENDING ending = qemu_ending(exit_facts);
        online = running;
        suspended = saving = restoring = paused_on_disk_error = false;
        saved = reaped && ending == QEMU_ENDING::host_signal;
        crashed =
            reaped && (ending == QEMU_ENDING::guest_panic || ending == QEMU_ENDING::guest_reset ||
                       ending == QEMU_ENDING::crashed || ending == QEMU_ENDING::killed_outside);
        state = running ? "running" : crashed ? "aborted" : "poweroff";
        state_reads.last_ok = true;
        state_reads.last_steady = running;
    } else {
        qmp.poll_events();
        take_events();
        JSON_VALUE answer;
        int rc = qmp.execute("query-status", "", answer, qmp_timeout);
        const JSON_VALUE* ret = rc == 0 ? answer.object_of("return") : nullptr;
        const std::string* status = ret ? ret->string_of("status") : nullptr;
        QEMU_STATE_FLAGS f = status ? qemu_state_flags(*status) : QEMU_STATE_FLAGS();
        if (!f.known) {
            state_reads.last_ok = false;
            state_reads.last_steady = false;
            // A connection that broke is a process that ended (or will).
            if (rc == ERR_READ) reap_if_ended();
            return false;
        }
        state = *status;
        online = f.online;
        suspended = f.suspended;
        saving = f.saving;
        restoring = f.restoring;
        crashed = f.crashed;
        saved = false;
        state_reads.last_ok = true;
        state_reads.last_steady = state == "running" || state == "paused";
        if (f.disk_error && !disk_error_logged) {
            gw_log("NOTE: QEMU paused the VM on a disk error (the host disk may be full).\n");
        }
        // Once a process: the driver resumes the VM, and QEMU pauses it again
        // at the next write while the disk stays full.
        if (f.disk_error) disk_error_logged = true;
        paused_on_disk_error = f.disk_error;
    }
    if (report_changes && state != reported_state) {
        gw_log("VM state change detected. (old = '%s', new = '%s')\n", reported_state.c_str(),
               state.c_str());
        reported_state = state;
    }
    return true;
}

int QEMU_VM::pause() {
    reset_vm_process_priority();
    state_reads.commanded = true;
    int rc = qmp_command("stop", "", "pause VM");
    if (rc == 0) suspended = true;
    return rc;
}

int QEMU_VM::resume() {
    if (paused_on_disk_error) {
        gw_log(
            "ERROR: QEMU keeps the VM paused on a disk error (the host disk may be full): not "
            "resumed; the job is tried again later.\n");
        return ERR_IO;
    }
    lower_vm_process_priority();
    state_reads.commanded = true;
    int rc = qmp_command("cont", "", "resume VM");
    if (rc == 0) suspended = false;
    return rc;
}

int QEMU_VM::poweroff() {
    STOP_UNWATCHED to_the_end(*this);
    gw_log("Powering off VM.\n");
    state_reads.commanded = true;
    if (vm_pid == 0 || reap_if_ended()) {
        online = false;
        // No process of this run; one a killed run left is ended here.
        return vm_pid == 0 ? end_leftover_process() : 0;
    }
    if (qmp.is_open()) {
        exit_facts.quit_sent = true;
        JSON_VALUE answer;
        qmp.execute("quit", "", answer, qmp_timeout);
    }
    // Without a quit sent (no QMP) there is nothing to wait for.
    double until = monotonic_time() + (exit_facts.quit_sent ? QUIT_WAIT : 0);
    while (!reap_if_ended() && monotonic_time() < until) sleep_ms(5);
    int rc = 0;
    if (!reaped) {
        gw_log("VM did not power off when requested.\n");
        exit_facts.kill_sent = true;
        rc = kill_vm_process();
        if (rc == 0) {
            until = monotonic_time() + KILL_WAIT;
            while (!reap_if_ended() && monotonic_time() < until) sleep_ms(5);
            gw_log("VM was successfully terminated.\n");
        } else {
            gw_log(
                "NOTE: The VM process (PID = '%d') is not known or is no longer the one this run "
                "started; nothing was killed.\n",
                vm_pid);
            rc = ERR_KILL;
        }
    } else {
        gw_log("Successfully powered off VM.\n");
    }
    online = suspended = saving = restoring = false;
    return rc;
}

int QEMU_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    if (reap_if_ended()) exit_code = static_cast<unsigned int>(exit_facts.wait_status);
    return 0;
}

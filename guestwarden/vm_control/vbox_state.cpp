// Run-state control of the VM: bringing it up (run, start), reading its
// state (poll), pause and resume, saving or powering it off, and the VM
// process itself (its id from the VM log, its exit status, a last-resort
// kill that reaches only the process this run started).
//
// Every VBoxManage run goes through vbm_popen with an argument vector, so a
// VM name is always one argument whatever it holds. Every wait goes through
// `runner_sleep`, so tests can record the waits instead of taking them.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "gw_log.h"
#include "proc_control.h"
#include "util.h"
#include "vbox.h"

namespace {

struct STOP_TEXTS {
    const char* opening;
    const char* control;  // the controlvm action
    const char* item;
    const char* success;
    const char* did_not;
};

constexpr STOP_TEXTS STOP_VM = {"Stopping VM.\n", "savestate", "stop VM",
                                "Successfully stopped VM.\n", "VM did not stop when requested.\n"};
constexpr STOP_TEXTS POWEROFF_VM = {"Powering off VM.\n", "poweroff", "poweroff VM",
                                    "Successfully powered off VM.\n",
                                    "VM did not power off when requested.\n"};

// How long stop/poweroff wait for the VM to go off line before killing it.
constexpr double OFFLINE_WAIT = 300;

}  // namespace

// stop() and poweroff(): the command, the wait for the VM to go off line
// and, when it does not, a hard kill of the VM process, only if that process
// is still the one this run started (kill_vm_process). With `vm_pid` unknown (0) or no longer
// the VM nothing is signalled and the result is -164.
static int stop_or_poweroff(VBOX_VM& vm, const STOP_TEXTS& texts) {
    STOP_UNWATCHED to_the_end(vm);
    gw_log("%s", texts.opening);
    if (!vm.online) return 0;

    VBM_COMMAND cmd;
    cmd.word("controlvm").value(vm.vm_name).word(texts.control);
    std::string command, output;
    int rc = vm.vbm_popen(cmd, command, output, texts.item, true, false, VBM_TIMEOUT, true);
    if (rc == 0) {
        // The limit counts both the clock and the waits taken, so that a
        // replaced (recording) sleep still ends the loop.
        double started = monotonic_time();
        double waited = 0;
        for (;;) {
            vm.poll(false);
            if (!vm.online && !vm.saving) break;
            if (monotonic_time() - started > OFFLINE_WAIT || waited > OFFLINE_WAIT) break;
            vm.runner_sleep(1);
            waited += 1;
        }
    }

    if (!vm.online) {
        gw_log("%s", texts.success);
        return 0;
    }
    gw_log("%s", texts.did_not);
    int kill_rc = vm.kill_vm_process();
    if (kill_rc == ERR_NOT_FOUND) {
        gw_log(
            "NOTE: The VM process (PID = '%d') is not known or is no longer the one this run "
            "started; nothing was killed.\n",
            vm.vm_pid);
        kill_rc = ERR_KILL;
    }
    if (kill_rc == 0) {
        gw_log("VM was successfully terminated.\n");
        return 0;
    }
    gw_log("VM was NOT successfully terminated.\n");
    return kill_rc;
}

int VBOX_VM::run(bool restore_from_snapshot) {
    int rc = is_registered();
    if (rc == ERR_TIMEOUT) return -1000;
    if (rc == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            rc = register_vm();
            if (rc) return rc;
        } else {
            if (is_hdd_registered()) {
                rc = deregister_stale_vm();
                if (rc) return rc;
            }
            rc = create_vm();
            if (rc) return rc;
        }
    }
    // Any other result of the check counts as registered.

    if (register_only) return ERR_FOPEN;

    vm_name = vm_master_name;

    // An earlier instance of this VM may still be running.
    poll(false);
    if (online && poweroff() != 0) return ERR_NOT_EXITED;

    if (restore_from_snapshot) {
        rc = restore_snapshot();
        if (rc) return rc;
    }
    return start();
}

int VBOX_VM::start() {
    gw_log("Starting VM.\n");

    VBM_COMMAND cmd;
    cmd.word("startvm").value(vm_name);
    if (headless) cmd.word("--type").word("headless");
    std::string command, output;
    vm_start_time = boot_clock_time();
    int rc = vbm_popen(cmd, command, output, "start VM", true, false, 0, true);
    if (rc) {
        gw_log("VM failed to start.\n");
        return rc;
    }

    for (int attempt = 0; attempt < 46; ++attempt) {
        if (stop_request && stop_request->load(std::memory_order_relaxed)) {
            gw_log("Stopped waiting for the VM's process: the job is ending.\n");
            return ERR_TIMEOUT;
        }
        runner_sleep(1);
        if (get_vm_process_id() == 0) {
            gw_log("Successfully started VM. (PID = '%d')\n", vm_pid);
            return 0;
        }
    }
    gw_log("VM failed to start.\n");
    return ERR_TIMEOUT;
}

int VBOX_VM::get_vm_process_id() {
    std::string log;
    get_vm_log(log, false);
    int pid = 0;
    if (!parse_process_id(log, pid)) return ERR_NOT_FOUND;
    if (pid != vm_pid || vm_pid_start_ticks == 0) {
        vm_pid = pid;
        vm_pid_start_ticks = vm_process_start_ticks(pid);
    }
    return 0;
}

bool VBOX_VM::poll(bool report_changes) {
    check_vm_process();
    bool state_read = read_state(report_changes);
    refresh_vm_log();
    return state_read;
}

bool VBOX_VM::check_vm_process() {
    if (vm_pid == 0) return false;
    if (!process_exists(vm_pid)) {
        gw_log("Status Report: virtualbox/vboxheadless is no longer running.\n");
        return false;
    }
    return vm_process_is_running(vm_pid, vm_pid_start_ticks);
}

bool VBOX_VM::read_state(bool report_changes) {
    // The last state a reporting poll logged, for the whole process.
    static std::string vmstate_old = "poweroff";

    // What changes the VM from now on is news to the next pass.
    state_reads.last_start = monotonic_time();
    state_reads.log_changed = false;
    state_reads.commanded = false;

    VBM_COMMAND cmd;
    cmd.word("showvminfo").value(vm_name).word("--machinereadable");
    std::string command, output, state;
    int rc = vbm_popen(cmd, command, output, "VM state", false, false, VBM_TIMEOUT, false);
    bool state_read = rc == 0 && parse_vm_state(output, state);
    state_reads.last_ok = state_read;
    state_reads.last_steady = state_read && (state == "running" || state == "paused");
    if (state_read) {
        VM_STATE_FLAGS f = vm_state_flags(state);
        online = f.online;
        suspended = f.suspended;
        saving = f.saving;
        restoring = f.restoring;
        crashed = f.crashed;
        if (report_changes) {
            if (f.other) {
                gw_log("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
            }
            if (state != vmstate_old) {
                gw_log("VM state change detected. (old = '%s', new = '%s')\n", vmstate_old.c_str(),
                       state.c_str());
                vmstate_old = state;
            }
        }
    }
    return state_read;
}

void VBOX_VM::refresh_vm_log() {
    // An unchanged tail has no guest line that was not echoed already.
    if (refresh_vm_log_tail()) dump_vmguestlog_entries();
}

// pause and resume: one "controlvm NAME <action>", logged, retried, traced.
static int pause_or_resume(VBOX_VM& vm, const char* action, const char* item) {
    VBM_COMMAND cmd;
    cmd.word("controlvm").value(vm.vm_name).word(action);
    std::string command, output;
    return vm.vbm_popen(cmd, command, output, item, true, true, VBM_TIMEOUT, true);
}

int VBOX_VM::pause() {
    reset_vm_process_priority();
    int rc = pause_or_resume(*this, "pause", "pause VM");
    if (rc == 0) suspended = true;
    return rc;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    int rc = pause_or_resume(*this, "resume", "resume VM");
    if (rc == 0) suspended = false;
    return rc;
}

int VBOX_VM::stop() {
    return stop_or_poweroff(*this, STOP_VM);
}

int VBOX_VM::poweroff() {
    return stop_or_poweroff(*this, POWEROFF_VM);
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    // waitpid with 0 or a negative id would collect any child of a group.
    if (vm_pid <= 0) return 0;
    int status = 0;
    if (waitpid(vm_pid, &status, WNOHANG) == vm_pid) exit_code = static_cast<unsigned int>(status);
    return 0;
}

int VBOX_VM::launch_vboxsvc() {
    return ERR_EXEC;
}

int VBOX_VM::launch_vboxvm() {
    std::string program = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
    std::string last = headless ? "--vrde config" : "--no-startvm-errormsgbox";
    std::string startvm = "--startvm";
    std::string name = vm_name;
    char* argv[] = {program.data(), startvm.data(), name.data(), last.data(), nullptr};
    std::string command_line = program + " " + startvm + " " + name + " " + last;

    std::string error_text;
    int pid = 0;
    vm_start_time = boot_clock_time();
    int rc = run_program(nullptr, program.c_str(), 4, argv, 0, pid);
    if (rc) {
        error_text = strerror(errno);
        gw_log(
            "Status Report: Launching virtualbox.exe/vboxheadless.exe failed!.\n"
            "           Error: %s",
            error_text.c_str());
        rc = ERR_FORK;
    } else {
        vm_pid = pid;
        vm_pid_start_ticks = vm_process_start_ticks(pid);
    }
    vbm_trace(command_line, error_text, rc);
    return rc;
}

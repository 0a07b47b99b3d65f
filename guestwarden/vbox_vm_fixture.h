// Test support for the run-state and snapshot tests (and the poll
// benchmark): a VBOX_VM in a fresh stand-in home (VBoxTestHome) whose waits
// are recorded instead of taken, and direct VBoxManage runs that set up a
// VM the way creation does without going through the code under test.
//
// Only for single-threaded tests (VBoxTestHome changes process-wide state;
// the recorded waits are one process-wide list).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "subprocess.h"
#include "vbox.h"
#include "vbox_test_support.h"

namespace vbox_test {

using Argv = std::vector<std::string>;

// A guest that idles until told otherwise.
inline const char* const IDLE_GUEST = "cpu 0.01\n";

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The waits a VBOX_VM asked for, in order, and an optional action run at
// each one (so a test can change the VM's situation between two polls).
inline std::vector<double>& recorded_waits() {
    static std::vector<double> waits;
    return waits;
}
inline std::function<void(double)>& at_each_wait() {
    static std::function<void(double)> action;
    return action;
}
inline void record_wait(double seconds) {
    recorded_waits().push_back(seconds);
    if (at_each_wait()) at_each_wait()(seconds);
}

// A VM record as the driver fills it, named `name`, in a fresh home whose
// waits are recorded.
struct VmUnderTest {
    explicit VmUnderTest(const std::string& name = "kelvo_0123456789abcdef",
                         const std::string& conf = "")
        : env(conf) {
        recorded_waits().clear();
        at_each_wait() = nullptr;
        vm.runner_sleep = record_wait;
        vm.vm_master_name = name;
        vm.vm_name = name;
        vm.vm_master_description = "state test";
        vm.os_name = "Linux26";
        vm.memory_size_mb = "64";
        vm.vm_cpu_count = "1";
        vm.image_filename = "vm_image.vdi";
        vm.virtualbox_version = "7.0.14r161095";
    }
    ~VmUnderTest() { at_each_wait() = nullptr; }

    // Runs VBoxManage -q `args` with this home; its output in `out`.
    int vbm(const std::vector<std::string>& args, std::string* out = nullptr,
            int* exit_status = nullptr) const {
        std::vector<std::string> argv = {"VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        SUBPROCESS_OPTIONS opt;
        opt.timeout = 120;
        opt.env_set.push_back("VBOX_USER_HOME=" + env.home);  // this home, whichever is current
        SUBPROCESS_RESULT res;
        int rc = run_subprocess(argv, opt, res);
        if (out) *out = res.output;
        if (exit_status) *exit_status = res.exited ? res.exit_status : -1;
        return rc == 0 && res.exited ? res.exit_status : -1;
    }

    // Creates and registers the VM with `guest` (a guest description) as its
    // disk image and the slot's shared folder, as creation would. False when
    // a step failed.
    bool make_vm(const std::string& guest) {
        std::string image = env.write_image(guest, vm.image_filename);
        const std::string& n = vm.vm_master_name;
        return vbm({"createvm", "--name", n, "--basefolder", env.slot, "--ostype", "Linux26_64",
                    "--register"}) == 0 &&
               vbm({"storagectl", n, "--name", "Hard Disk Controller", "--add", "ide",
                    "--controller", "PIIX4"}) == 0 &&
               vbm({"storageattach", n, "--storagectl", "Hard Disk Controller", "--port", "0",
                    "--device", "0", "--type", "hdd", "--medium", image}) == 0 &&
               vbm({"sharedfolder", "add", n, "--name", "shared", "--hostpath",
                    env.slot + "/shared"}) == 0;
    }
    // Starts the VM directly (an instance the code under test did not start).
    bool start_directly() const {
        return vbm({"startvm", vm.vm_master_name, "--type", "headless"}) == 0;
    }

    // The VM's state word as the stand-in reports it ("" when unreadable).
    std::string state() const {
        std::string out, word;
        vbm({"showvminfo", vm.vm_master_name, "--machinereadable"}, &out);
        parse_vm_state(out, word);
        return word;
    }
    std::string vm_log_path() const {
        return env.slot + "/" + vm.vm_master_name + "/Logs/VBox.log";
    }
    // The VM process id the VM log names (0 when none).
    int pid_in_vm_log() const {
        int pid = 0;
        parse_process_id(read_file(vm_log_path()), pid);
        return pid;
    }

    VBoxTestHome env;
    VBOX_VM vm;
};

// A child of the test that sleeps until killed; reaped by the destructor.
struct SleepingChild {
    SleepingChild() {
        char sleep_cmd[] = "sleep";
        char seconds[] = "300";
        char* argv[] = {sleep_cmd, seconds, nullptr};
        if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~SleepingChild() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Whether it is still running (not ended, not killed).
    bool running() {
        if (reaped) return false;
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            last_status = status;
        }
        return r == 0;
    }
    pid_t pid = -1;
    bool reaped = false;
    int last_status = 0;
};

}  // namespace vbox_test

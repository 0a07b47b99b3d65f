// The fixture of the VM-control tests (and the poll benchmark): a VBOX_VM in
// a fresh stand-in home (VBoxTestHome) whose waits are recorded instead of
// taken; the default job as a driver configures it (configure_job), for the
// creation and teardown tests; direct VBoxManage runs that set up a VM the way
// creation does without going through the code under test; and the call log
// filtered by command.
//
// Only for single-threaded tests (VBoxTestHome changes process-wide state;
// the recorded waits are one process-wide list; configure_job changes the
// runtime's init data).
//
// Used by the VM-control tests (guestwarden/vm_control/vbox_*_test.cpp) and
// the poll benchmark (bench/vbox_poll_bench). Owns, through VBoxTestHome, a
// temporary folder with the stand-in's home and the slot, and the stand-in
// VM processes started there (killed and removed by the destructor).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kelvo_internal.h"
#include "subprocess.h"
#include "vbox.h"
#include "vbox_test_support.h"

namespace vbox_test {

using Argv = std::vector<std::string>;

// The name a VM under test has unless a test gives another.
inline const char* const DEFAULT_VM_NAME = "kelvo_0123456789abcdef";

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
// Makes `vm` record its waits, from an empty list and without an action.
inline void record_waits_of(VBOX_VM& vm) {
    recorded_waits().clear();
    at_each_wait() = nullptr;
    vm.runner_sleep = record_wait;
}

// What every VM under test starts from: waits recorded, named `name`, its
// disk image "vm_image.vdi" in the slot, VirtualBox 7.0.14.
inline void configure_vm(VBOX_VM& vm, const std::string& name) {
    record_waits_of(vm);
    vm.vm_master_name = name;
    vm.image_filename = "vm_image.vdi";
    vm.virtualbox_version = "7.0.14r161095";
}

// A host that offers hardware virtualisation to a client that reports failed
// extensions (newer than 7.2.16): creation keeps acceleration on.
inline void set_init_data(const char* features = "fpu vme sse2 vmx", int major = 7, int minor = 4,
                          int release = 42, bool extensions_disabled = false) {
    APP_INIT_DATA& aid = kelvo_rt::aid;
    aid.slot = 3;
    aid.major_version = major;
    aid.minor_version = minor;
    aid.release = release;
    aid.vm_extensions_disabled = extensions_disabled;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", features);
}

// Makes `vm` the record of a default job as the driver configures it before
// creation (which then names the VM it addresses, vm_name): the disk image
// written into the slot (a guest that idles), VirtualBox 7.0.14 with its
// guest additions, no network, floppy, ISO, remote desktop or shared
// directory; and the client's init data creation reads (set_init_data).
inline void configure_job(VBOX_VM& vm, VBoxTestHome& home,
                          const std::string& name = DEFAULT_VM_NAME) {
    configure_vm(vm, name);
    set_init_data();
    vm.vm_name.clear();
    vm.virtualbox_guest_additions = home.home + "/VBoxGuestAdditions.iso";
    write_file(vm.virtualbox_guest_additions, "guest additions\n");
    vm.vm_master_description = "result_0";
    vm.vm_cpu_count = "2";
    vm.memory_size_mb = "512";
    vm.os_name = "Linux26_64";
    home.write_image(IDLE_GUEST, vm.image_filename);
}

// Turns the job into one with ISO contextualisation ("context.iso") and a
// cache disk `cache`, both written into the slot.
inline void configure_iso_job(VBOX_VM& vm, VBoxTestHome& home, const std::string& cache) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.iso_image_filename = "context.iso";
    vm.cache_disk_filename = cache;
    write_file(home.slot + "/context.iso", "iso\n");
    write_file(home.slot + "/" + cache, "cpu 0\n");
}

// The calls (argument vectors) for which `keep` holds.
inline std::vector<Argv> calls_where(const VBoxTestHome& home,
                                     const std::function<bool(const Argv&)>& keep) {
    std::vector<Argv> out;
    for (auto& a : home.call_args())
        if (keep(a)) out.push_back(a);
    return out;
}
// The calls whose first argument is `sub` (e.g. "startvm").
inline std::vector<Argv> calls_of(const VBoxTestHome& home, const std::string& sub) {
    return calls_where(home, [&](const Argv& a) { return !a.empty() && a[0] == sub; });
}
// The calls "SUB VM ACTION ..." (e.g. "snapshot", "take").
inline std::vector<Argv> calls_of(const VBoxTestHome& home, const std::string& sub,
                                  const std::string& action) {
    return calls_where(
        home, [&](const Argv& a) { return a.size() > 2 && a[0] == sub && a[2] == action; });
}
// Only the calls whose first argument is not one of `skip` (for example
// the snapshot commands teardown issues first).
inline std::vector<Argv> calls_without(const VBoxTestHome& home,
                                       const std::vector<std::string>& skip) {
    return calls_where(home, [&](const Argv& a) {
        for (const auto& s : skip)
            if (!a.empty() && a[0] == s) return false;
        return true;
    });
}

// A VM record in a fresh home (`conf` added to the stand-in's
// configuration) whose waits are recorded: as the driver fills it for the
// run-state, snapshot, resource and log tests, named `name` and already
// addressed by that name; a test fixture that derives from it and calls
// configure_job(vm, home, ...) in SetUp holds the default job instead.
struct VmUnderTest {
    explicit VmUnderTest(const std::string& name = DEFAULT_VM_NAME, const std::string& conf = "")
        : home(conf) {
        configure_vm(vm, name);
        vm.vm_name = name;
        vm.vm_master_description = "state test";
        vm.os_name = "Linux26";
        vm.memory_size_mb = "64";
        vm.vm_cpu_count = "1";
    }
    ~VmUnderTest() { at_each_wait() = nullptr; }
    VmUnderTest(const VmUnderTest&) = delete;
    VmUnderTest& operator=(const VmUnderTest&) = delete;

    // Runs VBoxManage -q `args` in this home (whichever home is current);
    // what it printed on either stream, in order, in `out`. Its exit status,
    // -1 when it did not exit. Run the way the code under test runs it (one
    // output stream, found on PATH), not through TempHome::vbm, so that the
    // poll benchmark's bare run costs what the poll's own run costs.
    int vboxmanage(const std::vector<std::string>& args, std::string* out = nullptr) const {
        std::vector<std::string> argv = {"VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        SUBPROCESS_OPTIONS opt;
        opt.timeout = 120;
        opt.env_set.push_back("VBOX_USER_HOME=" + home.home);
        SUBPROCESS_RESULT res;
        int rc = run_subprocess(argv, opt, res);
        if (out) *out = res.output;
        return rc == 0 && res.exited ? res.exit_status : -1;
    }

    // Creates and registers the VM with `guest` (a guest description) as its
    // disk image and the slot's shared folder, as creation would. False when
    // a step failed.
    bool make_vm(const std::string& guest) {
        std::string image = home.write_image(guest, vm.image_filename);
        const std::string& n = vm.vm_master_name;
        return vboxmanage({"createvm", "--name", n, "--basefolder", home.slot, "--ostype",
                           "Linux26_64", "--register"}) == 0 &&
               vboxmanage({"storagectl", n, "--name", "Hard Disk Controller", "--add", "ide",
                           "--controller", "PIIX4"}) == 0 &&
               vboxmanage({"storageattach", n, "--storagectl", "Hard Disk Controller", "--port",
                           "0", "--device", "0", "--type", "hdd", "--medium", image}) == 0 &&
               vboxmanage({"sharedfolder", "add", n, "--name", "shared", "--hostpath",
                           home.slot + "/shared"}) == 0;
    }
    // Starts the VM directly (an instance the code under test did not start).
    bool start_directly() const {
        return vboxmanage({"startvm", vm.vm_master_name, "--type", "headless"}) == 0;
    }

    // The VM's state word as the stand-in reports it ("" when unreadable).
    std::string state() const { return home.state(vm.vm_master_name); }
    std::string vm_log_path() const {
        return home.slot + "/" + vm.vm_master_name + "/Logs/VBox.log";
    }
    // The VM process id the VM log names (0 when none).
    int pid_in_vm_log() const { return home.vm_pid(vm.vm_master_name); }

    VBoxTestHome home;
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

// The VirtualBox stand-in's test home, for every test that runs the built
// VBoxManage stand-in (its own tests and those of the program that drives
// it): a temporary VirtualBox home with a slot folder, VBoxManage run in it
// under a deadline, and helpers to create and inspect VMs.
//
// The home's destructor kills every VM process of the home (those its
// registry names and any other found by command line), so a failing test
// leaves no VM running; homes that killed tests left behind are removed by
// the next home.
//
// Dependencies: the stand-in's own helpers (os_util.h, registry.h,
// text_util.h of tools/vboxmanage) and the child-process runner of lib. A
// test gets both, and the built VBoxManage, by linking `vbox_test_home`.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.h"
#include "os_util.h"
#include "registry.h"
#include "subprocess.h"
#include "text_util.h"

namespace vboxsim::simtest {

// The build's programs folder (VBoxManage among them).
inline std::string bin_dir() {
    const char* d = getenv("GW_BIN_DIR");
    return d ? d : GW_BIN_DIR;
}

// The source tree (the stand-in's ready-made guests are under
// tools/vboxmanage/guests).
inline std::string source_dir() {
    const char* d = getenv("GW_SOURCE_DIR");
    return d ? d : GW_SOURCE_DIR;
}

// What one VBoxManage run printed; `exit` is -1 when it did not exit (it was
// killed, ended by a signal or could not start).
struct Result {
    int exit = -1;
    std::string out, err;
    std::string all() const { return out + err; }
};

// Removes the test folders that killed tests left behind: those whose
// "owner" file names a process (id and start tick) that has gone. A folder
// still being set up has no owner file yet and is left alone.
inline void remove_orphaned_homes() {
    DIR* d = opendir("/tmp");
    if (!d) return;
    std::vector<std::string> orphans;
    while (dirent* e = readdir(d)) {
        if (!starts_with(e->d_name, "vboxsim-test-")) continue;
        std::string root = std::string("/tmp/") + e->d_name;
        auto w = split_words(read_file_prefix(root + "/owner", 128).value_or(""));
        auto pid = w.size() == 2 ? parse_int(w[0]) : std::nullopt;
        auto start = w.size() == 2 ? parse_int(w[1]) : std::nullopt;
        if (pid && start && *pid > 0 && !process_alive(static_cast<pid_t>(*pid), *start))
            orphans.push_back(root);
    }
    closedir(d);
    for (const auto& root : orphans) remove_tree(root);
}

class TempHome {
  public:
    TempHome() {
        remove_orphaned_homes();
        char tmpl[] = "/tmp/vboxsim-test-XXXXXX";
        root = mkdtemp(tmpl);
        write_file_atomic(root + "/owner",
                          std::to_string(getpid()) + " " +
                              std::to_string(process_start_ticks(getpid()).value_or(0)) + "\n");
        home = root + "/home";
        slot = root + "/slot";
        make_dirs(home);
        make_dirs(slot + "/shared");
        config("");
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    ~TempHome() {
        kill_vms();
        remove_tree(root);
    }

    // Short intermediate states keep the tests quick; this process owns the
    // VMs, so that they end if it is killed. `text` can override both.
    void config(const std::string& text) const {
        write_file_atomic(
            home + "/vboxsim.conf",
            "transition_ms = 20\nowner_pid = " + std::to_string(getpid()) + "\nowner_start = " +
                std::to_string(process_start_ticks(getpid()).value_or(0)) + "\n" + text);
    }

    // Kills every VM process of this home: those the registry names and any
    // other (one whose start was cut short before it was recorded, say),
    // found by its command line "VBoxHeadless --vboxsim-vm UUID --home HOME".
    void kill_vms() const {
        std::string err;
        auto reg = load_registry(HomePaths{home}, err);
        if (reg)
            for (const auto& m : reg->machines)
                if (m.pid > 0 && m.pid != getpid() && process_alive(m.pid, m.pid_start))
                    kill(m.pid, SIGKILL);
        DIR* d = opendir("/proc");
        if (!d) return;
        while (dirent* e = readdir(d)) {
            auto pid = parse_int(e->d_name);
            if (!pid || *pid <= 0) continue;
            auto cmd = read_file_prefix("/proc/" + std::string(e->d_name) + "/cmdline", 4096);
            if (!cmd) continue;
            auto argv = split(*cmd, '\0');
            if (argv.size() >= 5 && argv[1] == "--vboxsim-vm" && argv[3] == "--home" &&
                argv[4] == home)
                kill(static_cast<pid_t>(*pid), SIGKILL);
        }
        closedir(d);
    }

    // Runs VBoxManage in the slot with this home; it is ended (with its
    // process group) after `timeout_s`. Standard error goes through a file of
    // the home so that it stays apart from standard output.
    Result vbm(const std::vector<std::string>& args, double timeout_s = 30) const {
        static std::atomic<unsigned> calls{0};
        SUBPROCESS_OPTIONS o;
        o.timeout = timeout_s;
        o.dir = slot;
        o.env_set = {"VBOX_USER_HOME=" + home};
        o.stderr_path = root + "/stderr." + std::to_string(calls++);
        o.program = bin_dir() + "/VBoxManage";
        std::vector<std::string> argv = {"VBoxManage"};
        argv.insert(argv.end(), args.begin(), args.end());
        SUBPROCESS_RESULT sr;
        Result r;
        if (run_subprocess(argv, o, sr) == ERR_FORK) return r;
        r.exit = sr.exited ? sr.exit_status : -1;
        r.out = std::move(sr.output);
        r.err = read_file(o.stderr_path).value_or("");
        unlink(o.stderr_path.c_str());
        return r;
    }

    // Writes a guest description as the slot's disk image.
    std::string write_image(const std::string& text,
                            const std::string& name = "vm_image.vdi") const {
        std::string path = slot + "/" + name;
        write_file_atomic(path, text);
        return path;
    }

    // Creates, configures and registers VM `name` the way the controller
    // does, with `guest` as its disk image and the slot's shared folder.
    void create_vm(const std::string& name, const std::string& guest) const {
        std::string image = write_image(guest, name + ".vdi");
        must({"-q", "createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26_64",
              "--register"});
        must({"-q", "modifyvm", name, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1",
              "off"});
        must({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
              "--controller", "PIIX4", "--hostiocache", "off"});
        must({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
              "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", image});
        must({"-q", "sharedfolder", "add", name, "--name", "shared", "--hostpath",
              slot + "/shared"});
    }

    void must(const std::vector<std::string>& args) const {
        Result r = vbm(args);
        if (r.exit != 0) {
            std::string cmd;
            for (const auto& a : args) cmd += a + " ";
            throw std::runtime_error("VBoxManage " + cmd + "failed: " + r.all());
        }
    }

    // The VM's state word as showvminfo reports it.
    std::string state(const std::string& name) const {
        Result r = vbm({"-q", "showvminfo", name, "--machinereadable"});
        size_t p = r.out.find("VMState=\"");
        if (p == std::string::npos) return "";
        p += 9;
        return r.out.substr(p, r.out.find('"', p) - p);
    }

    // The VM process id from its VBox.log (0 when absent).
    int vm_pid(const std::string& name) const {
        auto log = read_file(slot + "/" + name + "/Logs/VBox.log");
        if (!log) return 0;
        size_t p = log->find("Process ID: ");
        if (p == std::string::npos) return 0;
        return static_cast<int>(
            parse_int(trim(log->substr(p + 12, log->find('\n', p) - p - 12))).value_or(0));
    }

    std::string vm_log(const std::string& name) const {
        return read_file(slot + "/" + name + "/Logs/VBox.log").value_or("");
    }

    std::string shared(const std::string& file) const {
        return read_file(slot + "/shared/" + file).value_or("");
    }

    std::string root, home, slot;
};

}  // namespace vboxsim::simtest

// Test support for the VBoxManage stand-in's own tests: a temporary
// VirtualBox home with a slot folder, running the built VBoxManage with
// separate standard output and error under a deadline, and polling waits.
// The home's destructor kills every VM process its registry still names, so
// a failing test leaves no VM running.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "os_util.h"
#include "registry.h"
#include "text_util.h"

extern char** environ;

namespace vboxsim::simtest {

inline std::string bin_dir() {
    const char* d = getenv("GW_BIN_DIR");
    return d ? d : GW_BIN_DIR;
}

inline std::string source_dir() {
    const char* d = getenv("GW_SOURCE_DIR");
    return d ? d : GW_SOURCE_DIR;
}

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Result {
    int exit = -1;
    std::string out, err;
    std::string all() const { return out + err; }
};

// Polls `pred` every 10 ms until it holds or `timeout_s` passes.
inline bool wait_until(const std::function<bool()>& pred, double timeout_s) {
    double deadline = mono_now() + timeout_s;
    for (;;) {
        if (pred()) return true;
        if (mono_now() > deadline) return false;
        sleep_seconds(0.01);
    }
}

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

    // Runs VBoxManage with this home; kills it after `timeout_s`.
    Result vbm(const std::vector<std::string>& args, double timeout_s = 30) const {
        Result r;
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0) return r;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return r;
        }
        std::string exe = bin_dir() + "/VBoxManage";
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e)
            if (!starts_with(*e, "VBOX_USER_HOME=")) env_strings.push_back(*e);
        env_strings.push_back("VBOX_USER_HOME=" + home);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_s = {"VBoxManage"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, slot.c_str());
        pid_t pid = 0;
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        if (rc == 0) {
            double deadline = mono_now() + timeout_s;
            pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
            int open_count = 2;
            while (open_count > 0) {
                double left = deadline - mono_now();
                if (left <= 0) {
                    kill(pid, SIGKILL);
                    break;
                }
                if (poll(p, 2, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
                for (int i = 0; i < 2; ++i) {
                    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                    char buf[4096];
                    ssize_t n = read(p[i].fd, buf, sizeof buf);
                    if (n > 0) {
                        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                    } else {
                        p[i].fd = -1;
                        --open_count;
                    }
                }
            }
            int status = 0;
            waitpid(pid, &status, 0);
            r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        close(out[0]);
        close(err[0]);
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

// End-to-end test fixture: one guestwarden job run as the client runs it.
//
// An E2E_JOB owns a fresh folder /tmp/gw-e2e-XXXXXX holding a VirtualBox
// home (the VBoxManage stand-in's state, `home`) and a slot directory
// (`slot`). The test writes the job's files into the slot (the guest
// description as the disk image, "vbox_job.xml", a checkpoint file ...),
// then starts the real `guestwarden` program of the build under the
// kelvo client stand-in (`kelvo-client-sim`), with the build's bin folder
// first on PATH (so "VBoxManage" is the stand-in) and VBOX_USER_HOME set to
// the home. A run can be waited for at once (`run`) or watched while it goes
// (`start`, then poll with `wait_for`, then `finish`).
//
// The stand-in's VM processes belong to this test process (its
// configuration names it as their owner), so they end with it even when a
// test is killed; the destructor also kills those left and removes the
// folder (kept with GW_E2E_KEEP=1), and a new fixture removes folders whose owning test has gone.
//
// Not thread-safe: one test thread drives a fixture.
//
// Used by the driver's end-to-end tests (guestwarden/driver/*_e2e_*test.cpp,
// driver_qemu_test.cpp), the reliability suites (tests/reliability) and the
// whole-job benchmark (bench/job_bench).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json_line.h"
#include "test_dir.h"

extern char** environ;

namespace gw_e2e {

inline std::string bin_dir() {
    const char* e = getenv("GW_BIN_DIR");
    return e && *e ? e : GW_BIN_DIR;
}

inline std::string source_dir() {
    const char* e = getenv("GW_SOURCE_DIR");
    return e && *e ? e : GW_SOURCE_DIR;
}

// The shared whole-file helpers (tests/support/test_dir.h).
inline std::string read_text(const std::string& path) {
    return read_text_file(path);
}
inline void write_text(const std::string& path, const std::string& text) {
    write_text_file(path, text);
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stand-ins' one-line JSON records (tests/support/json_line.h).
using test_json::json_field;
using test_json::json_string_array;
using test_json::json_string_at;
using test_json::json_string_field;

// Seconds since the epoch of a UTC stamp as the stand-ins write it
// ("2027-01-01T01:31:10.123456789Z"), -1 when it does not read.
inline double iso_seconds(const std::string& iso) {
    struct tm tm = {};
    double sec = 0;
    if (sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%lfZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return double(timegm(&tm)) + sec;
}

// Start tick of a process (field 22 of /proc/PID/stat), 0 when unknown.
inline long long process_start_ticks(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && in >> field; ++i) {
        if (i == 22) return atoll(field.c_str());
    }
    return 0;
}

inline bool process_alive(pid_t pid, long long start_ticks) {
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
    return start_ticks == 0 || process_start_ticks(pid) == start_ticks;
}

// The ids of every process of the machine.
inline std::vector<pid_t> process_ids() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid > 0) out.push_back(pid);
    }
    closedir(d);
    return out;
}

// A process's arguments, empty when it has gone.
inline std::vector<std::string> process_argv(pid_t pid) {
    std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i < cmd.size(); ++i) {
        if (cmd[i] == '\0') {
            argv.push_back(cmd.substr(start, i - start));
            start = i + 1;
        }
    }
    return argv;
}

// The stand-in's VM processes of `home` ("... --vboxsim-vm UUID --home HOME").
inline std::vector<pid_t> vm_process_ids(const std::string& home) {
    std::vector<pid_t> out;
    for (pid_t pid : process_ids()) {
        if (pid == getpid()) continue;
        auto argv = process_argv(pid);
        if (argv.size() >= 5 && argv[1] == "--vboxsim-vm" && argv[3] == "--home" &&
            argv[4] == home) {
            out.push_back(pid);
        }
    }
    return out;
}

// Kills the stand-in's VM processes of `home`.
inline void kill_vm_processes(const std::string& home) {
    for (pid_t pid : vm_process_ids(home)) kill(pid, SIGKILL);
}

// Removes the folders of earlier fixtures whose test process has gone.
inline void remove_orphaned_roots() {
    DIR* d = opendir("/tmp");
    if (!d) return;
    std::vector<std::string> orphans;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("gw-e2e-", 0) != 0) continue;
        std::string root = std::string("/tmp/") + e->d_name;
        std::istringstream owner(read_text(root + "/owner"));
        long long pid = 0, start = 0;
        if (owner >> pid >> start && pid > 0 && !process_alive(static_cast<pid_t>(pid), start)) {
            orphans.push_back(root);
        }
    }
    closedir(d);
    for (const auto& root : orphans) {
        kill_vm_processes(root + "/home");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

// How one run ended, from the stand-in's status, its event log and the
// slot's marker files.
struct E2E_RUN {
    int sim_status = -1;              // kelvo-client-sim's exit status
    std::optional<int> exit_status;   // the program's, from the "exit" record
    bool finish_called = false;       // "kelvo_finish_called" was written
    bool temporary_exit = false;      // "kelvo_temporary_exit" was written
    std::string temporary_exit_text;  // its content
    std::vector<std::string> events;  // the event log, one JSON line each

    // The second line of "kelvo_temporary_exit" (empty without a reason).
    std::string temporary_exit_reason() const {
        auto lines = split_lines(temporary_exit_text);
        return lines.size() > 1 ? lines[1] : "";
    }
    // The events of one kind (and channel).
    std::vector<std::string> of(const std::string& event, const std::string& channel = "") const {
        std::vector<std::string> out;
        for (const auto& l : events) {
            if (json_field(l, "event") != event) continue;
            if (!channel.empty() && json_field(l, "channel") != channel) continue;
            out.push_back(l);
        }
        return out;
    }
    // The fraction done of each status report, in order.
    std::vector<double> fractions() const {
        std::vector<double> out;
        for (const auto& l : of("message", "status_report")) {
            if (auto f = json_field(l, "fraction_done")) out.push_back(atof(f->c_str()));
        }
        return out;
    }
};

struct E2E_COMMAND {
    int exit = -1;
    std::string out;  // standard output and error together
};

class E2E_JOB {
  public:
    std::string root, home, slot;
    // Programs put in front of the client stand-in's command line (a tracer,
    // its path absolute, and its options); empty for a plain run.
    std::vector<std::string> wrapper;
    // The folder put first on PATH for the runs (where "VBoxManage" is
    // looked up); empty: the build's bin folder.
    std::string path_first;
    // "NAME=value" entries for the runs' environment, over an inherited
    // variable of that name; "PATH=..." replaces the whole search path
    // (`path_first` included).
    std::vector<std::string> env_set;
    pid_t sim_pid = -1;       // the client stand-in of the run started last
    int sim_wait_status = 0;  // its wait status once `ended` saw it end
    bool sim_reaped = false;

    E2E_JOB() {
        remove_orphaned_roots();
        char tmpl[] = "/tmp/gw-e2e-XXXXXX";
        const char* made = mkdtemp(tmpl);
        root = made ? made : "/tmp/gw-e2e-failed";
        write_text(root + "/owner", std::to_string(getpid()) + " " +
                                        std::to_string(process_start_ticks(getpid())) + "\n");
        home = root + "/home";
        slot = root + "/slot";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(slot);
        vbox_config("");
    }
    E2E_JOB(const E2E_JOB&) = delete;
    E2E_JOB& operator=(const E2E_JOB&) = delete;
    ~E2E_JOB() {
        if (sim_pid > 0 && !sim_reaped) {
            // The stand-in ends the program's process group, then itself.
            kill(sim_pid, SIGTERM);
            waitpid(sim_pid, nullptr, 0);
        }
        kill_vm_processes(home);
        keep_call_log();
        // GW_E2E_KEEP=1 keeps the folder for a look at the slot's logs
        // (removed by a later fixture once this test process has gone).
        const char* keep = getenv("GW_E2E_KEEP");
        if (keep && *keep == '1') {
            fprintf(stderr, "kept %s\n", root.c_str());
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // With GW_E2E_CALLS_DIR set, the stand-in's call log of this fixture
    // (the rotated part first) is copied there as "<test>.<n>.jsonl" with
    // this folder's path replaced by "@ROOT@": <test> is the process's
    // --gtest_filter (its program name without one), <n> counts the
    // fixtures of the process. tools/compare_call_logs.sh compares two such
    // folders, so that a change meant to leave the VirtualBox path alone
    // can show that its commands are the same.
    void keep_call_log() const {
        const char* dir = getenv("GW_E2E_CALLS_DIR");
        if (!dir || !*dir) return;
        static int fixtures = 0;
        std::string calls =
            read_text(home + "/vboxsim-calls.jsonl.1") + read_text(home + "/vboxsim-calls.jsonl");
        for (size_t p = 0; (p = calls.find(root, p)) != std::string::npos;) {
            calls.replace(p, root.size(), "@ROOT@");
        }
        std::string args = read_text("/proc/self/cmdline");
        for (char& c : args) {
            if (c == '\0') c = '\n';
        }
        std::string name;
        for (const auto& arg : split_lines(args)) {
            if (arg.rfind("--gtest_filter=", 0) == 0) name = arg.substr(15);
            if (name.empty() && !arg.empty()) name = arg.substr(arg.rfind('/') + 1);
        }
        for (char& c : name) {
            if (c == '/' || c == '*' || c == ':') c = '_';
        }
        std::filesystem::create_directories(dir);
        write_text(std::string(dir) + "/" + name + "." + std::to_string(++fixtures) + ".jsonl",
                   calls);
    }

    // The stand-in's configuration: short state transitions, this process as
    // the VMs' owner, then `extra` lines ("version = 4.3.0r91027" ...).
    void vbox_config(const std::string& extra) const {
        write_text(home + "/vboxsim.conf",
                   "transition_ms = 20\nowner_pid = " + std::to_string(getpid()) +
                       "\nowner_start = " + std::to_string(process_start_ticks(getpid())) + "\n" +
                       extra);
    }
    // Fault rules of the stand-in ("PATTERN | COUNT | ACTION ...", one a line).
    void faults(const std::string& rules) const { write_text(home + "/vboxsim-faults", rules); }

    std::string path(const std::string& name) const { return slot + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        write_text(path(name), text);
    }
    std::string read(const std::string& name) const { return read_text(path(name)); }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }
    // The guest description, as the slot's disk image.
    void guest(const std::string& description, const std::string& image = "vm_image.vdi") const {
        write(image, description);
    }
    // "vbox_job.xml": a small 32-bit Linux guest (no acceleration needed) plus `elements` inside
    // its root.
    void job(const std::string& elements) const {
        write("vbox_job.xml",
              "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n" +
                  elements + "\n</vbox_job>\n");
    }
    // The program's log.
    std::string log() const { return read("stderr.txt"); }

    // The VM name for a result name: "kelvo_" + 16 hex digits of its MD5.
    // The stand-in's default result name is test_wu_0.
    static std::string vm_name() { return "kelvo_a42fd5712f0c36a1"; }

    // Starts guestwarden (with `program_args`) under the client stand-in
    // (with `sim_args`), ended by the stand-in after `timeout` seconds.
    void start(const std::vector<std::string>& sim_args,
               const std::vector<std::string>& program_args = {}, double timeout = 120) {
        std::vector<std::string> args = wrapper;
        args.insert(args.end(), {bin_dir() + "/kelvo-client-sim", "--slot-dir", slot, "--plain",
                                 "--quiet", "--app-output", root + "/app_output.txt", "--timeout",
                                 std::to_string(timeout)});
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        args.push_back("--");
        args.push_back(bin_dir() + "/guestwarden");
        args.insert(args.end(), program_args.begin(), program_args.end());
        sim_reaped = false;
        sim_pid = spawn(args, root + "/sim_output.txt", slot);
    }

    // Whether the run started last has ended (does not block).
    bool ended() {
        if (sim_pid <= 0 || sim_reaped) return true;
        if (waitpid(sim_pid, &sim_wait_status, WNOHANG) == sim_pid) sim_reaped = true;
        return sim_reaped;
    }

    // Waits for the run started last and collects how it ended.
    E2E_RUN finish() {
        E2E_RUN r;
        if (sim_pid > 0) {
            if (!sim_reaped && waitpid(sim_pid, &sim_wait_status, 0) == sim_pid) {
                sim_reaped = true;
            }
            if (sim_reaped && WIFEXITED(sim_wait_status)) {
                r.sim_status = WEXITSTATUS(sim_wait_status);
            }
            sim_pid = -1;
        }
        r.events = split_lines(read("client_sim_events.jsonl"));
        for (const auto& l : r.of("exit")) {
            auto s = json_field(l, "exit_status");
            if (s && *s != "null") r.exit_status = atoi(s->c_str());
        }
        r.finish_called = exists("kelvo_finish_called");
        r.temporary_exit = exists("kelvo_temporary_exit");
        if (r.temporary_exit) r.temporary_exit_text = read("kelvo_temporary_exit");
        return r;
    }

    E2E_RUN run(const std::vector<std::string>& sim_args,
                const std::vector<std::string>& program_args = {}, double timeout = 120) {
        start(sim_args, program_args, timeout);
        return finish();
    }

    // The event log so far (while a run goes on).
    std::vector<std::string> events_so_far() const {
        return split_lines(read("client_sim_events.jsonl"));
    }

    // The program's own process id (the stand-in's start event), -1 before
    // the stand-in has started it.
    pid_t program_pid() const {
        for (const std::string& line : events_so_far()) {
            if (json_field(line, "event") != "start") continue;
            if (auto pid = json_field(line, "pid")) return static_cast<pid_t>(atoi(pid->c_str()));
        }
        return -1;
    }

    // Runs `argv` (a path as its first entry) in `dir` with this home and
    // waits for it.
    E2E_COMMAND command(const std::vector<std::string>& argv, const std::string& dir) const {
        std::string out_file = root + "/command_output.txt";
        E2E_COMMAND c;
        pid_t pid = spawn(argv, out_file, dir);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            c.exit = WEXITSTATUS(status);
        }
        c.out = read_text(out_file);
        return c;
    }

    // Runs the VBoxManage stand-in with this home, in the slot.
    E2E_COMMAND vboxmanage(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {bin_dir() + "/VBoxManage"};
        argv.insert(argv.end(), args.begin(), args.end());
        return command(argv, slot);
    }

    // Registers VM `name` with the slot's disk image attached, as an earlier
    // run would have left it (settings under the slot).
    void register_leftover_vm(const std::string& name,
                              const std::string& image = "vm_image.vdi") const {
        vboxmanage({"createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26_64",
                    "--register"});
        vboxmanage({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide",
                    "--controller", "PIIX4"});
        vboxmanage({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                    "--device", "0", "--type", "hdd", "--medium", path(image)});
    }

    // Whether VirtualBox lists the job's VM, and the slot's disk image.
    bool vm_listed(const std::string& name = vm_name()) const {
        return vboxmanage({"list", "vms"}).out.find("\"" + name + "\"") != std::string::npos;
    }
    bool disk_listed(const std::string& image = "vm_image.vdi") const {
        return vboxmanage({"list", "hdds"}).out.find(path(image)) != std::string::npos;
    }
    // The VM's state word ("running", "paused", "poweroff" ...), empty when unknown.
    std::string vm_state(const std::string& name = vm_name()) const {
        std::string out = vboxmanage({"showvminfo", name, "--machinereadable"}).out;
        size_t p = out.find("VMState=\"");
        if (p == std::string::npos) return "";
        p += 9;
        return out.substr(p, out.find('"', p) - p);
    }

    // One VBoxManage call: when it started (seconds since the epoch, from
    // the call log's "time", -1 when that does not read) and its command
    // text (the arguments after the global options, joined by blanks).
    struct VBOX_CALL {
        double t = -1;
        std::string command;
    };
    // Every VBoxManage call so far, in order.
    std::vector<VBOX_CALL> vbox_calls() const {
        std::vector<VBOX_CALL> out;
        for (const auto& l : split_lines(read_text(home + "/vboxsim-calls.jsonl"))) {
            VBOX_CALL c;
            c.t = iso_seconds(json_string_field(l, "time"));
            auto argv = json_string_array(l, "argv");
            for (size_t i = 1; i < argv.size(); ++i) {
                if (c.command.empty() && argv[i] == "-q") continue;
                if (!c.command.empty()) c.command += ' ';
                c.command += argv[i];
            }
            out.push_back(std::move(c));
        }
        return out;
    }
    // Every VBoxManage call so far as its command text, in order.
    std::vector<std::string> vbox_commands() const {
        std::vector<std::string> out;
        for (VBOX_CALL& c : vbox_calls()) out.push_back(std::move(c.command));
        return out;
    }
    // How many calls contain `fragment`.
    int vbox_calls_with(const std::string& fragment) const {
        int n = 0;
        for (const auto& c : vbox_commands()) n += c.find(fragment) != std::string::npos;
        return n;
    }
    // How many calls from the `from`th on (a count of calls taken before a
    // run) begin with `start`, and how many contain `fragment`.
    std::pair<int, int> vbox_calls_since(size_t from, const std::string& start,
                                         const std::string& fragment) const {
        std::vector<std::string> calls = vbox_commands();
        std::pair<int, int> n{0, 0};
        for (size_t i = from; i < calls.size(); ++i) {
            n.first += calls[i].rfind(start, 0) == 0;
            n.second += calls[i].find(fragment) != std::string::npos;
        }
        return n;
    }

  private:
    // Starts `argv` in `dir` in its own process group, with the bin folder
    // first on PATH and VBOX_USER_HOME set, output (both streams) to
    // `output`. The child's pid, or -1.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& output,
                const std::string& dir) const {
        auto set_here = [this](const std::string& v) {
            for (const std::string& e : env_set) {
                if (v.compare(0, v.find('=') + 1, e, 0, e.find('=') + 1) == 0) return true;
            }
            return false;
        };
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("VBOX_USER_HOME=", 0) == 0 || v.rfind("PATH=", 0) == 0) continue;
            if (!set_here(v)) env.push_back(v);
        }
        const char* path = getenv("PATH");
        std::string search = "PATH=" + (path_first.empty() ? bin_dir() : path_first) + ":" +
                             (path ? path : "/usr/bin:/bin");
        if (!set_here(search)) env.push_back(search);
        env.push_back("VBOX_USER_HOME=" + home);
        env.insert(env.end(), env_set.begin(), env_set.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = argv;
        std::vector<char*> cargv;
        for (auto& s : args) cargv.push_back(s.data());
        cargv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }
};

}  // namespace gw_e2e

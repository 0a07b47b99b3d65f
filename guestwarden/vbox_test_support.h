// Test support for VM control: a fresh VirtualBox home and slot for the
// VBoxManage stand-in, entered for the life of one test.
//
// VBoxTestHome makes /tmp/gw_vbox_XXXXXX/{home,slot/shared}, writes the
// stand-in's vboxsim.conf (short transitions; this process as the owner of
// the home's VM processes, so they end if the test dies), points
// VBOX_USER_HOME at the home, puts the build's bin folder (GW_BIN_DIR, where
// the stand-in is built as VBoxManage) first on PATH and makes the slot the
// working directory. The destructor kills the home's VM processes, restores
// the environment and the working directory, and removes everything.
//
// The stand-in's call log (vboxsim-calls.jsonl) is read back as argument
// vectors: what each VBoxManage run really received.
//
// Only for single-threaded tests: it changes process-wide state (working
// directory, environment). Homes of tests that were killed are removed by
// the next VBoxTestHome.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_dir.h"

namespace vbox_test {

inline std::string bin_dir() {
    const char* d = getenv("GW_BIN_DIR");
    return d ? d : GW_BIN_DIR;
}

inline std::string source_dir() {
    const char* d = getenv("GW_SOURCE_DIR");
    return d ? d : GW_SOURCE_DIR;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The shared one (tests/support/test_dir.h): restores the directory by
// descriptor, so also when it was renamed meanwhile.
using ::ScopedChdir;

// Sets (or with `unset`, removes) an environment variable for the life of
// the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value, bool unset = false) : name_(name) {
        const char* v = getenv(name);
        had_ = v != nullptr;
        if (had_) old_ = v;
        if (unset) {
            unsetenv(name);
        } else {
            setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_, old_;
    bool had_ = false;
};

// Start time of a process in clock ticks after boot (field 22 of
// /proc/PID/stat), 0 when unknown.
inline unsigned long long process_start_ticks(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(stat.substr(p + 2));
    std::string field;
    for (int i = 3; i <= 22 && (in >> field); ++i) {
        if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// One line of the stand-in's call log.
struct VbmCall {
    std::vector<std::string> argv;  // "VBoxManage", "-q", ...
    std::string out, err;           // what it printed on each stream
    int exit = -1;
    std::string fault;  // the fault rule's action that applied, empty for none
};

namespace detail {

// Reads a JSON string at `p` (which is at the opening quote); advances `p`.
inline bool json_string(const std::string& s, size_t& p, std::string& out) {
    if (p >= s.size() || s[p] != '"') return false;
    ++p;
    out.clear();
    while (p < s.size() && s[p] != '"') {
        char c = s[p++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (p >= s.size()) return false;
        char e = s[p++];
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                if (p + 4 > s.size()) return false;
                unsigned cp = std::stoul(s.substr(p, 4), nullptr, 16);
                p += 4;
                if (cp < 0x80) {
                    out += char(cp);
                } else if (cp < 0x800) {
                    out += char(0xC0 | (cp >> 6));
                    out += char(0x80 | (cp & 0x3F));
                } else {
                    out += char(0xE0 | (cp >> 12));
                    out += char(0x80 | ((cp >> 6) & 0x3F));
                    out += char(0x80 | (cp & 0x3F));
                }
                break;
            }
            default:
                out += e;
                break;
        }
    }
    if (p >= s.size()) return false;
    ++p;
    return true;
}

inline size_t json_key(const std::string& line, const std::string& key) {
    size_t p = line.find("\"" + key + "\":");
    return p == std::string::npos ? p : p + key.size() + 3;
}

inline std::string json_string_field(const std::string& line, const std::string& key) {
    size_t p = json_key(line, key);
    std::string v;
    if (p != std::string::npos) json_string(line, p, v);
    return v;
}

}  // namespace detail

inline VbmCall parse_call_line(const std::string& line) {
    VbmCall c;
    size_t p = detail::json_key(line, "argv");
    if (p != std::string::npos && p < line.size() && line[p] == '[') {
        ++p;
        std::string a;
        while (p < line.size() && line[p] != ']') {
            if (line[p] == ',' || line[p] == ' ') {
                ++p;
                continue;
            }
            if (!detail::json_string(line, p, a)) break;
            c.argv.push_back(a);
        }
    }
    c.out = detail::json_string_field(line, "stdout");
    c.err = detail::json_string_field(line, "stderr");
    c.fault = detail::json_string_field(line, "fault");
    p = detail::json_key(line, "exit");
    if (p != std::string::npos) c.exit = std::atoi(line.c_str() + p);
    return c;
}

// Removes the homes that killed tests left behind: those whose "owner" file
// names a process (id and start tick) that no longer runs. A home still
// being set up has no owner file yet and is left alone.
inline void remove_orphaned_homes() {
    DIR* d = opendir("/tmp");
    if (!d) return;
    std::vector<std::string> orphans;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("gw_vbox_", 0) != 0) continue;
        std::string root = std::string("/tmp/") + e->d_name;
        std::istringstream owner(read_file(root + "/owner"));
        long pid = 0;
        unsigned long long start = 0;
        if (!(owner >> pid >> start) || pid <= 0) continue;
        if (process_start_ticks(pid_t(pid)) != start) orphans.push_back(root);
    }
    closedir(d);
    for (const auto& root : orphans) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
}

class VBoxTestHome {
  public:
    // `conf` is added to the stand-in's configuration (it may override the
    // defaults written here).
    explicit VBoxTestHome(const std::string& conf = "") {
        char tmpl[] = "/tmp/gw_vbox_XXXXXX";
        const char* r = mkdtemp(tmpl);
        root = r ? r : "";
        remove_orphaned_homes();
        write_file(root + "/owner", std::to_string(getpid()) + " " +
                                        std::to_string(process_start_ticks(getpid())) + "\n");
        home = root + "/home";
        slot = root + "/slot";
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(slot + "/shared");
        config(conf);
        const char* path = getenv("PATH");
        env_home_ = std::make_unique<ScopedEnv>("VBOX_USER_HOME", home);
        env_path_ = std::make_unique<ScopedEnv>(
            "PATH", bin_dir() + (path ? ":" + std::string(path) : std::string()));
        cd_ = std::make_unique<ScopedChdir>(slot);
    }
    ~VBoxTestHome() {
        kill_vms();
        cd_.reset();
        env_path_.reset();
        env_home_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    VBoxTestHome(const VBoxTestHome&) = delete;
    VBoxTestHome& operator=(const VBoxTestHome&) = delete;

    // Rewrites vboxsim.conf: the defaults, then `text`.
    void config(const std::string& text) const {
        write_file(home + "/vboxsim.conf",
                   "transition_ms = 20\nowner_pid = " + std::to_string(getpid()) +
                       "\nowner_start = " + std::to_string(process_start_ticks(getpid())) + "\n" +
                       text);
    }

    // Replaces the fault rules ("PATTERN | COUNT | ACTION ..." lines).
    void faults(const std::string& rules) const { write_file(home + "/vboxsim-faults", rules); }

    // Every VBoxManage run since the home was made (or since clear_calls).
    std::vector<VbmCall> calls() const {
        std::vector<VbmCall> out;
        std::istringstream in(read_file(home + "/vboxsim-calls.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) out.push_back(parse_call_line(line));
        }
        return out;
    }
    // Just the argument vectors, without "VBoxManage" and global options.
    std::vector<std::vector<std::string>> call_args() const {
        std::vector<std::vector<std::string>> out;
        for (auto& c : calls()) {
            size_t i = c.argv.empty() ? 0 : 1;
            while (i < c.argv.size() && c.argv[i] == "-q") ++i;
            out.emplace_back(c.argv.begin() + long(i), c.argv.end());
        }
        return out;
    }
    void clear_calls() const { std::filesystem::remove(home + "/vboxsim-calls.jsonl"); }

    // Writes a guest description as a disk image in the slot (see the
    // stand-in's README); returns its path.
    std::string write_image(const std::string& guest, const std::string& name = "vm_image.vdi") {
        write_file(slot + "/" + name, guest);
        return slot + "/" + name;
    }
    // Copies one of the stand-in's ready-made guests into the slot.
    std::string copy_guest(const std::string& guest, const std::string& name = "vm_image.vdi") {
        std::filesystem::copy_file(source_dir() + "/tools/vboxmanage/guests/" + guest,
                                   slot + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
        return slot + "/" + name;
    }

    // Kills every VM process of this home, found by its command line
    // ("VBoxHeadless --vboxsim-vm UUID --home HOME").
    void kill_vms() const {
        DIR* d = opendir("/proc");
        if (!d) return;
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end || pid == getpid()) continue;
            std::string cmd = read_file(std::string("/proc/") + e->d_name + "/cmdline");
            std::vector<std::string> argv;
            size_t s = 0;
            for (size_t i = 0; i < cmd.size(); ++i) {
                if (cmd[i] == '\0') {
                    argv.push_back(cmd.substr(s, i - s));
                    s = i + 1;
                }
            }
            if (argv.size() >= 5 && argv[1] == "--vboxsim-vm" && argv[3] == "--home" &&
                argv[4] == home)
                kill(pid_t(pid), SIGKILL);
        }
        closedir(d);
    }

    std::string root, home, slot;

  private:
    std::unique_ptr<ScopedEnv> env_home_, env_path_;
    std::unique_ptr<ScopedChdir> cd_;
};

}  // namespace vbox_test

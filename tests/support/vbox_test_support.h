// Test support for VM control: the VirtualBox stand-in's test home
// (tests/support/vbox_home.h, TempHome) entered for the life of one test.
//
// VBoxTestHome is a TempHome (a fresh /tmp folder with the home and the slot
// with its shared folder, the stand-in's vboxsim.conf with short transitions
// and this process as the owner of the home's VM processes, so they end if
// the test dies) that also points VBOX_USER_HOME at the home, puts the
// build's bin folder (GW_BIN_DIR, where the stand-in is built as VBoxManage)
// first on PATH and makes the slot the working directory: the code under test
// finds the stand-in as it would find VirtualBox. The destructor restores the
// environment and the working directory; the TempHome then kills the home's
// VM processes and removes everything.
//
// The stand-in's call log (vboxsim-calls.jsonl) is read back as argument
// vectors: what each VBoxManage run really received.
//
// Only for single-threaded tests: it changes process-wide state (working
// directory, environment). Homes of tests that were killed are removed by
// the next home.
//
// Used by the VM-control fixture (vbox_vm_fixture.h) and by the tests that
// need only a home: vbox_discovery_test, job_file_test, host_check_test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json_line.h"
#include "os_util.h"
#include "test_dir.h"
#include "vbox_home.h"

namespace vbox_test {

using vboxsim::simtest::bin_dir;
using vboxsim::simtest::source_dir;

// The file's text ("" when unreadable), and a file replaced by `text`
// (tests/support/test_dir.h).
inline std::string read_file(const std::string& path) {
    return read_text_file(path);
}
inline void write_file(const std::string& path, const std::string& text) {
    write_text_file(path, text);
}

// The shared ones (tests/support/test_dir.h): ScopedChdir restores the
// directory by descriptor, so also when it was renamed meanwhile.
using ::ScopedChdir;

using ::ScopedEnv;

// Start time of a process in clock ticks after boot, 0 when unknown.
inline unsigned long long process_start_ticks(pid_t pid) {
    return static_cast<unsigned long long>(vboxsim::process_start_ticks(pid).value_or(0));
}

// One line of the stand-in's call log.
struct VbmCall {
    std::vector<std::string> argv;  // "VBoxManage", "-q", ...
    std::string out, err;           // what it printed on each stream
    int exit = -1;
    std::string fault;  // the fault rule's action that applied, empty for none
};

// One line of the call log as a VbmCall (tests/support/json_line.h).
inline VbmCall parse_call_line(const std::string& line) {
    VbmCall c;
    c.argv = test_json::json_string_array(line, "argv");
    c.out = test_json::json_string_field(line, "stdout");
    c.err = test_json::json_string_field(line, "stderr");
    c.fault = test_json::json_string_field(line, "fault");
    if (auto exit = test_json::json_field(line, "exit")) c.exit = std::atoi(exit->c_str());
    return c;
}

class VBoxTestHome : public vboxsim::simtest::TempHome {
  public:
    // `conf` is added to the stand-in's configuration (it may override the
    // defaults TempHome writes).
    explicit VBoxTestHome(const std::string& conf = "") {
        if (!conf.empty()) config(conf);
        const char* path = getenv("PATH");
        env_home_ = std::make_unique<ScopedEnv>("VBOX_USER_HOME", home);
        env_path_ = std::make_unique<ScopedEnv>(
            "PATH", bin_dir() + (path ? ":" + std::string(path) : std::string()));
        cd_ = std::make_unique<ScopedChdir>(slot);
    }
    // Leaves the slot and restores the environment before the TempHome ends
    // the VMs and removes the folder.
    ~VBoxTestHome() {
        cd_.reset();
        env_path_.reset();
        env_home_.reset();
    }
    VBoxTestHome(const VBoxTestHome&) = delete;
    VBoxTestHome& operator=(const VBoxTestHome&) = delete;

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

    // Copies one of the stand-in's ready-made guests into the slot.
    std::string copy_guest(const std::string& guest, const std::string& name = "vm_image.vdi") {
        std::filesystem::copy_file(source_dir() + "/tools/vboxmanage/guests/" + guest,
                                   slot + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
        return slot + "/" + name;
    }

  private:
    std::unique_ptr<ScopedEnv> env_home_, env_path_;
    std::unique_ptr<ScopedChdir> cd_;
};

}  // namespace vbox_test

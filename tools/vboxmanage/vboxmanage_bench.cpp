// Cost of one `VBoxManage showvminfo NAME --machinereadable` run of the
// stand-in (process start included), against a home with one configured VM.
// This is the floor that the controller's per-command costs are compared to.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os_util.h"

// Measures complete child processes: run spawns the binary with its output discarded and waits for
// it, and BM_ShowVmInfo times that for one query. The home and the VM are set up before the timed
// loop, so their cost is not counted. The two registrations differ only in whether the call log is
// written.
extern char** environ;

namespace {

std::string g_bin = std::string(GW_BIN_DIR) + "/VBoxManage";

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("VBoxManage"));
    // The pointers refer to the strings in args, which outlive the spawn.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, g_bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, the same as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ShowVmInfo(benchmark::State& state, bool call_log) {
    char tmpl[] = "/tmp/vboxsim-bench-XXXXXX";
    std::string home = mkdtemp(tmpl);
    // Must precede the first run, since children get the home through environ.
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    if (!call_log) vboxsim::write_file_atomic(home + "/vboxsim.conf", "call_log = off\n");
    run({"-q", "createvm", "--name", "bench", "--basefolder", home, "--ostype", "Linux26_64",
         "--register"});
    run({"-q", "storagectl", "bench", "--name", "Hard Disk Controller", "--add", "sata"});
    run({"-q", "sharedfolder", "add", "bench", "--name", "shared", "--hostpath", home});
    for (auto _ : state) {
        // Also catches a failed setup, whose own results are not looked at.
        if (run({"-q", "showvminfo", "bench", "--machinereadable"}) != 0) {
            state.SkipWithError("showvminfo failed");
            break;
        }
    }
    vboxsim::remove_tree(home);
}

BENCHMARK_CAPTURE(BM_ShowVmInfo, with_call_log, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShowVmInfo, without_call_log, false)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

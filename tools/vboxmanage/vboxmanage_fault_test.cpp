// Tests of fault injection and the call log of the built VBoxManage
// stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "faults.h"
#include "os_util.h"
#include "vboxsim_testing.h"

namespace vboxsim {
namespace {

using simtest::has;
using simtest::Result;
using simtest::TempHome;

void faults(const TempHome& h, const std::string& rules) {
    write_file_atomic(h.home + "/vboxsim-faults", rules);
}

// The stand-in started the way a caller's runner starts it: in a process
// group of its own, standard output and error on one pipe. The test then
// watches the pipe, the process and its group by itself.
class Started {
  public:
    Started(const TempHome& h, const std::vector<std::string>& args) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv_s = {"VBoxManage"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_adddup2(&fa, p[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A closed pipe ends the program, whatever this process ignores.
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &def);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        // This test program runs one test at a time: the home is set for
        // this child only.
        {
            ScopedEnv home("VBOX_USER_HOME", h.home);
            std::string exe = simtest::bin_dir() + "/VBoxManage";
            if (posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), environ) != 0) pid = -1;
        }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        fd = p[0];
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() {
        if (pid > 0) {
            kill(-pid, SIGKILL);  // the program and whatever it left behind
            if (!reaped) waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }

    // Reads until `n` bytes have come or the pipe is at end of file.
    std::string read_bytes(size_t n) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    std::string read_to_end() { return read_bytes(SIZE_MAX); }
    // Whether output (or end of file) is there within `seconds`.
    bool readable_within(double seconds) {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(seconds * 1000)) > 0;
    }
    // Waits for the program itself (not its group) to end.
    int wait_status() {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        return status;
    }
    bool still_running() { return waitpid(pid, nullptr, WNOHANG) == 0; }

    pid_t pid = -1;
    int fd = -1;
    bool reaped = false;
};

std::vector<std::string> call_log_lines(const TempHome& h, const std::string& suffix = "") {
    auto lines = split(read_file(h.home + "/vboxsim-calls.jsonl" + suffix).value_or(""), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

TEST(VBoxManageFaults, NextCallsMatchingAPatternFail) {
    TempHome h;
    h.must({"-q", "createvm", "--name", "vm1", "--basefolder", h.slot, "--register"});
    faults(h,
           "# locked twice, then fine\n"
           "showvminfo vm1 * | 2 | fail 0x80bb0007 The machine 'vm1' is already locked for a "
           "session (or being unlocked)\n");
    for (int i = 0; i < 2; ++i) {
        Result r = h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"});
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(
            r.err,
            "VBoxManage: error: The machine 'vm1' is already locked for a session (or being "
            "unlocked)\n"
            "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
            "SessionMachine, interface IMachine, callee nsISupports\n");
    }
    EXPECT_EQ(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).exit, 0);
    // Other commands never matched.
    EXPECT_EQ(h.vbm({"-q", "list", "vms"}).exit, 0);
    EXPECT_TRUE(has(read_file(h.home + "/vboxsim-faults").value_or(""), "| 0 | fail 0x80bb0007"));
}

TEST(VBoxManageFaults, ShapesOfMisbehaviour) {
    TempHome h;
    faults(h,
           "list hostinfo | 1 | silent\n"
           "list extpacks | 1 | exit 3\n"
           "list systemproperties | 1 | rpc\n"
           "--version | 1 | fail 0x80080005\n"
           "list vms | 1 | hang 0.4\n");
    Result silent = h.vbm({"-q", "list", "hostinfo"});
    EXPECT_EQ(silent.exit, 0);
    EXPECT_EQ(silent.all(), "");
    Result ex = h.vbm({"-q", "list", "extpacks"});
    EXPECT_EQ(ex.exit, 3);
    EXPECT_EQ(ex.all(), "");
    Result rpc = h.vbm({"-q", "list", "systemproperties"});
    EXPECT_EQ(rpc.exit, 1);
    EXPECT_TRUE(has(rpc.err, "RPC_S_SERVER_UNAVAILABLE (0x800706ba)")) << rpc.err;
    Result svc = h.vbm({"-q", "--version"});
    EXPECT_EQ(svc.exit, 1);
    EXPECT_TRUE(has(
        svc.err,
        "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed"))
        << svc.err;
    double t0 = mono_now();
    Result slow = h.vbm({"-q", "list", "vms"});
    EXPECT_GE(mono_now() - t0, 0.4);
    EXPECT_EQ(slow.exit, 0);
    // Every rule was used once.
    EXPECT_TRUE(has(h.vbm({"-q", "list", "hostinfo"}).out, "Processor count:"));
    EXPECT_EQ(h.vbm({"-q", "--version"}).out, "7.0.14r161095\n");
}

TEST(VBoxManageFaults, NewActionsParseAndMalformedOnesAreRefused) {
    struct Case {
        const char* rule;
        FaultKind kind;
        long long bytes;
        double seconds;
        int signal;
    };
    const Case good[] = {
        {"x | 1 | partial 20 30", FaultKind::Partial, 20, 30, 0},
        {"x | 1 | partial 0 0.5", FaultKind::Partial, 0, 0.5, 0},
        {"x | 1 | flood 5000000", FaultKind::Flood, 5000000, 0, 0},
        {"x | 1 | grandchild 2.5", FaultKind::Grandchild, 0, 2.5, 0},
        {"x | 1 | signal SEGV", FaultKind::Signal, 0, 0, SIGSEGV},
        {"x | 1 | signal SIGKILL", FaultKind::Signal, 0, 0, SIGKILL},
        {"x | 1 | signal 15", FaultKind::Signal, 0, 0, SIGTERM},
    };
    for (const auto& c : good) {
        auto r = parse_fault_rule(c.rule);
        ASSERT_TRUE(r) << c.rule;
        EXPECT_EQ(r->fault.kind, c.kind) << c.rule;
        EXPECT_EQ(r->fault.bytes, c.bytes) << c.rule;
        EXPECT_DOUBLE_EQ(r->fault.seconds, c.seconds) << c.rule;
        EXPECT_EQ(r->fault.signal, c.signal) << c.rule;
    }
    // Signals that stop, continue or are ignored by default kill nothing.
    for (const char* bad :
         {"x | 1 | partial 20", "x | 1 | partial -1 1", "x | 1 | partial 20 nan",
          "x | 1 | partial 20 4000", "x | 1 | flood", "x | 1 | flood 0", "x | 1 | flood lots",
          "x | 1 | grandchild", "x | 1 | grandchild -1", "x | 1 | signal", "x | 1 | signal STOP",
          "x | 1 | signal CHLD", "x | 1 | signal 0", "x | 1 | signal 99", "x | 1 | signal SEGV 2"})
        EXPECT_FALSE(parse_fault_rule(bad)) << bad;
}

TEST(VBoxManageFaults, OutputThatStopsHalfWay) {
    TempHome h;
    std::string whole = h.vbm({"-q", "list", "hostinfo"}).out;
    ASSERT_GT(whole.size(), 20u);
    faults(h,
           "list hostinfo | 1 | partial 20 60\n"
           "list extpacks | 1 | partial 30 0.2\n");
    {
        Started s(h, {"-q", "list", "hostinfo"});
        ASSERT_GT(s.pid, 0);
        EXPECT_EQ(s.read_bytes(20), whole.substr(0, 20));
        // Then nothing: the program hangs with its output half-written.
        EXPECT_FALSE(s.readable_within(0.3));
        EXPECT_TRUE(s.still_running());
    }
    // A short stall ends in the whole output and the command's own status.
    Result late = h.vbm({"-q", "list", "extpacks"});
    EXPECT_EQ(late.exit, 0);
    EXPECT_EQ(late.out, h.vbm({"-q", "list", "extpacks"}).out);
    EXPECT_TRUE(has(late.out, "Extension Packs: 1\n")) << late.out;
}

TEST(VBoxManageFaults, ToolThatDiesByASignal) {
    TempHome h;
    h.must({"-q", "createvm", "--name", "vm1", "--basefolder", h.slot, "--register"});
    const std::pair<const char*, int> cases[] = {
        {"SEGV", SIGSEGV}, {"ABRT", SIGABRT}, {"KILL", SIGKILL}, {"15", SIGTERM}};
    for (const auto& [name, sig] : cases) {
        faults(h, std::string("showvminfo vm1 | 1 | signal ") + name + "\n");
        Started s(h, {"-q", "showvminfo", "vm1"});
        ASSERT_GT(s.pid, 0);
        EXPECT_EQ(s.read_to_end(), "") << name;
        int status = s.wait_status();
        ASSERT_TRUE(WIFSIGNALED(status)) << name << ": status " << status;
        EXPECT_EQ(WTERMSIG(status), sig) << name;
        // The call log records the death as a negative status.
        auto log = call_log_lines(h);
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(has(log.back(),
                        "\"exit\":" + std::to_string(-sig) + ",\"fault\":\"signal " + name + "\""))
            << log.back();
    }
    // The rule was used up and no core file was left in the working folder.
    EXPECT_EQ(h.vbm({"-q", "showvminfo", "vm1"}).exit, 0);
    EXPECT_FALSE(path_exists(h.slot + "/core"));
}

TEST(VBoxManageFaults, FloodedOutputStillEndsWithTheResult) {
    TempHome h;
    std::string normal = h.vbm({"-q", "list", "extpacks"}).out;
    faults(h, "list extpacks | 1 | flood 3000000\n");
    Result r = h.vbm({"-q", "list", "extpacks"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out.size(), 3000000 + normal.size());
    EXPECT_TRUE(ends_with(r.out, normal));
    EXPECT_TRUE(starts_with(r.out, "VBoxManage: flooding the output"));
    // The call log keeps the command's own output, not the filler.
    auto log = call_log_lines(h);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(has(log.back(), "\"fault\":\"flood 3000000\""));
    EXPECT_LT(log.back().size(), 10000u);
    // A reader that stops reading ends the flood instead of being waited on.
    faults(h, "list extpacks | 1 | flood 1000000000000\n");
    Started s(h, {"-q", "list", "extpacks"});
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(s.read_bytes(100000).size(), 100000u);
    close(s.fd);
    s.fd = -1;
    int status = s.wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

TEST(VBoxManageFaults, GrandchildKeepsThePipeOpenAfterTheToolEnds) {
    TempHome h;
    faults(h, "--version | 1 | grandchild 120\n");
    Started s(h, {"-q", "--version"});
    ASSERT_GT(s.pid, 0);
    int status = s.wait_status();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(s.read_bytes(14), "7.0.14r161095\n");
    // The program has ended, yet its group lives on and holds the pipe: no
    // end of file.
    EXPECT_EQ(kill(-s.pid, 0), 0);
    EXPECT_FALSE(s.readable_within(0.2));
    // Ending the group ends the pipe.
    kill(-s.pid, SIGKILL);
    EXPECT_EQ(s.read_to_end(), "");
    EXPECT_TRUE(has(call_log_lines(h).back(), "\"exit\":0,\"fault\":\"grandchild 120\""));
}

TEST(VBoxManageFaults, ServiceDownForAWhile) {
    TempHome h;
    faults(h, "list hostinfo | 1 | svcdown 1.5\n");
    double t0 = mono_now();
    Result first = h.vbm({"-q", "list", "hostinfo"});
    EXPECT_EQ(first.exit, 1);
    EXPECT_TRUE(has(first.err, "(0x80080005)"));
    Result during = h.vbm({"-q", "list", "vms"});
    ASSERT_LT(mono_now() - t0, 1.5) << "the machine is too slow for this test's window";
    EXPECT_EQ(during.exit, 1);
    EXPECT_TRUE(has(during.err,
                    "Most likely, the VirtualBox COM server is not running or failed to start."));
    EXPECT_TRUE(wait_for([&] { return h.vbm({"-q", "list", "vms"}).exit == 0; }, 5));
    EXPECT_GE(mono_now() - t0, 1.5);
}

TEST(VBoxManageFaults, VmLogGainsLines) {
    TempHome h;
    h.create_vm("vm1", "cpu 0\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    faults(h,
           "showvminfo vm1* | 1 | vmlog Power up failed (vrc=VERR_NO_MEMORY, rc=NS_ERROR_FAILURE "
           "(0X80004005))\n");
    EXPECT_EQ(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).exit, 0);
    EXPECT_TRUE(has(h.vm_log("vm1"),
                    " Power up failed (vrc=VERR_NO_MEMORY, rc=NS_ERROR_FAILURE (0X80004005))\n"));
    h.must({"-q", "controlvm", "vm1", "poweroff"});
    // The line's time stamp has the shape of the version's log.
    h.config("version = 4.1.44r104071\n");
    faults(h, "showvminfo vm1* | 1 | vmlog from the fault\n");
    h.must({"-q", "showvminfo", "vm1", "--machinereadable"});
    std::string log = h.vm_log("vm1");
    size_t p = log.find(" from the fault\n");
    ASSERT_NE(p, std::string::npos) << log;
    EXPECT_EQ(p - (log.rfind('\n', p) + 1), 12u) << log;  // "HH:MM:SS.fff"
}

TEST(VBoxManageFaults, CallLogRecordsEveryInvocation) {
    TempHome h;
    faults(h, "list vms | 1 | exit 4\n");
    h.vbm({"-q", "list", "vms"});
    h.vbm({"-q", "showvminfo", "it's \"odd\""});
    auto log = read_file(h.home + "/vboxsim-calls.jsonl").value_or("");
    auto lines = split(log, '\n');
    ASSERT_EQ(lines.size(), 3u) << log;  // two records and the final line feed
    EXPECT_TRUE(has(lines[0], "\"argv\":[\"VBoxManage\",\"-q\",\"list\",\"vms\"]"));
    EXPECT_TRUE(has(lines[0], "\"exit\":4,\"fault\":\"exit 4\""));
    EXPECT_TRUE(
        has(lines[1], "\"argv\":[\"VBoxManage\",\"-q\",\"showvminfo\",\"it's \\\"odd\\\"\"]"));
    EXPECT_TRUE(
        has(lines[1],
            "\"stderr\":\"VBoxManage: error: Could not find a registered machine named 'it's "
            "\\\"odd\\\"'\\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND"));
    EXPECT_TRUE(has(lines[1], "\"exit\":1,\"fault\":null"));
    h.config("call_log = off\n");
    h.vbm({"-q", "list", "vms"});
    EXPECT_EQ(read_file(h.home + "/vboxsim-calls.jsonl").value_or(""), log);
}

// Every line whole: one JSON object.
void expect_whole_records(const std::vector<std::string>& lines) {
    for (const auto& l : lines) EXPECT_TRUE(starts_with(l, "{\"time\":") && ends_with(l, "}")) << l;
}

TEST(VBoxManageFaults, CallLogRotatesPastItsBound) {
    TempHome h;
    const long long bound = 4000;
    h.config("call_log_max_bytes = " + std::to_string(bound) + "\n");
    for (int i = 0; i < 40; ++i) h.vbm({"-q", "showvminfo", "call-" + std::to_string(i)});
    long long size = file_size(h.home + "/vboxsim-calls.jsonl");
    long long older = file_size(h.home + "/vboxsim-calls.jsonl.1");
    EXPECT_GT(size, 0);
    EXPECT_LE(size, bound);
    EXPECT_GT(older, bound / 2);  // it was moved when the next line did not fit
    EXPECT_LE(older, bound);
    // The two files together end with the latest calls, in order, whole.
    auto lines = call_log_lines(h, ".1");
    auto current = call_log_lines(h);
    lines.insert(lines.end(), current.begin(), current.end());
    expect_whole_records(lines);
    ASSERT_GE(lines.size(), 10u);
    for (size_t k = 0; k < lines.size(); ++k) {
        int call = 40 - static_cast<int>(lines.size() - k);
        EXPECT_TRUE(has(lines[k], "\"call-" + std::to_string(call) + "\"]")) << k << lines[k];
    }
    // A record longer than the bound gets a log of its own.
    std::string big(bound + 100, 'x');
    h.vbm({"-q", "showvminfo", big});
    ASSERT_EQ(call_log_lines(h).size(), 1u);
    EXPECT_TRUE(has(call_log_lines(h)[0], big));
    EXPECT_TRUE(has(call_log_lines(h, ".1").back(), "\"call-39\"]"));
}

TEST(VBoxManageFaults, ConcurrentCallsRotateWithoutTearingLines) {
    TempHome h;
    h.config("call_log_max_bytes = 3000\n");
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&h, t] {
            for (int i = 0; i < 10; ++i)
                h.vbm({"-q", "showvminfo", "t" + std::to_string(t) + "-" + std::to_string(i)});
        });
    for (auto& c : callers) c.join();
    auto lines = call_log_lines(h, ".1");
    auto current = call_log_lines(h);
    lines.insert(lines.end(), current.begin(), current.end());
    expect_whole_records(lines);
    // A caller that checked the size just before another's line went in may
    // add its own line past the bound: at most one line per other caller.
    size_t longest = 0;
    for (const auto& l : lines) longest = std::max(longest, l.size() + 1);
    const long long slack = 2 * static_cast<long long>(longest);
    EXPECT_LE(file_size(h.home + "/vboxsim-calls.jsonl"), 3000 + slack);
    EXPECT_LE(file_size(h.home + "/vboxsim-calls.jsonl.1"), 3000 + slack);
    // One rotation per crossing: a caller that lost the race must not move
    // the fresh log over the full one.
    EXPECT_GT(file_size(h.home + "/vboxsim-calls.jsonl.1"), 1500);
}

}  // namespace
}  // namespace vboxsim

// Tests of running VMs of the built VBoxManage stand-in: the detached VM
// process and its log, run-state control and its errors, the guest's CPU
// time under pause and execution cap, the guest timeline and clock across
// pause, save and snapshot restore, and the guest's failure modes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "os_util.h"
#include "vboxsim_testing.h"

namespace vboxsim {
namespace {

using simtest::has;
using simtest::Result;
using simtest::TempHome;
using namespace std::string_literals;

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

double progress_value(const TempHome& h, const std::string& file) {
    return parse_double(trim(h.shared(file))).value_or(-1);
}

// Nanoseconds a process has run and has waited, runnable, for a CPU (the
// first two fields of /proc/PID/schedstat); {-1, -1} when unknown.
std::pair<double, double> sched_times(int pid) {
    auto f = split_words(
        read_file_prefix("/proc/" + std::to_string(pid) + "/schedstat", 256).value_or(""));
    if (f.size() < 2) return {-1, -1};
    return {parse_double(f[0]).value_or(-1), parse_double(f[1]).value_or(-1)};
}

// Shares of one CPU over a stretch of wall time. `wanted` counts the time
// the process ran or was ready to run: a busy loop wants the whole CPU and a
// throttled one its duty cycle, however loaded the machine is. `used` is the
// CPU time it got, which load can only lower.
struct CpuShare {
    double wanted = -1, used = -1;
};

CpuShare cpu_over(int pid, double seconds) {
    auto s0 = sched_times(pid);
    double c0 = process_cpu_seconds(pid), t0 = mono_now();
    // A polling wait: it ends when the time is up.
    wait_for([&] { return mono_now() - t0 >= seconds; }, seconds + 1);
    auto s1 = sched_times(pid);
    double wall = mono_now() - t0;
    CpuShare share;
    share.used = (process_cpu_seconds(pid) - c0) / wall;
    if (s0.first >= 0 && s1.first >= 0)
        share.wanted = (s1.first - s0.first + s1.second - s0.second) / 1e9 / wall;
    return share;
}

// The first value of the statistics counter `pattern` names, -1 if none.
double stat_counter(const TempHome& h, const std::string& vm, const std::string& pattern) {
    Result r = h.vbm({"-q", "debugvm", vm, "statistics", "--pattern", pattern});
    size_t p = r.out.find("c=\"");
    return p == std::string::npos
               ? -1.0
               : parse_double(r.out.substr(p + 3, r.out.find('"', p + 3) - p - 3)).value_or(-1);
}

// Bytes sent and received by NIC 1 so far, from one statistics call (so
// both count the same stretch of guest time).
struct Traffic {
    double tx = -1, rx = -1;
};
Traffic traffic(const TempHome& h, const std::string& vm) {
    Result r = h.vbm({"-q", "debugvm", vm, "statistics", "--pattern",
                      "/Devices/e1000#0/TransmitBytes|/Devices/e1000#0/ReceiveBytes"});
    auto value = [&](const std::string& name) {
        size_t e = r.out.find("\" unit=\"bytes\" name=\"" + name + "\"");
        size_t b = e == std::string::npos ? e : r.out.rfind("c=\"", e);
        return b == std::string::npos ? -1.0
                                      : parse_double(r.out.substr(b + 3, e - b - 3)).value_or(-1);
    };
    return {value("/Devices/e1000#0/TransmitBytes"), value("/Devices/e1000#0/ReceiveBytes")};
}

TEST(VBoxManageVm, StartControlAndStateErrors) {
    TempHome h;
    h.create_vm("vm1", "cpu 0\nat 0 log hello from the guest\n");
    Result start = h.vbm({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_EQ(start.exit, 0) << start.err;
    EXPECT_EQ(start.out,
              "Waiting for VM \"vm1\" to power on...\nVM \"vm1\" has been successfully started.\n");
    EXPECT_EQ(h.state("vm1"), "running");
    int pid = h.vm_pid("vm1");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_alive(pid, 0));
    // A detached process of its own session, not our child.
    EXPECT_NE(getsid(pid), getsid(0));
    EXPECT_EQ(getpgid(pid), getsid(pid));
    EXPECT_TRUE(wait_for(
        [&] { return has(h.vm_log("vm1"), " VMMDev: Guest Log: hello from the guest\n"); }, 5));
    std::string log = h.vm_log("vm1");
    EXPECT_TRUE(has(log, "Process ID: " + std::to_string(pid) + "\n"));
    EXPECT_EQ(log.substr(15, 1), " ");  // "HH:MM:SS.ffffff " prefix
    EXPECT_TRUE(has(log, "Changing the VM state from 'POWERING_ON' to 'RUNNING'"));
    // The VM process holds none of the caller's pipes: its standard streams
    // are /dev/null, and the rest is its log and its control socket.
    for (const auto& fd : list_dir("/proc/" + std::to_string(pid) + "/fd")) {
        char target[512] = {0};
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/" + fd).c_str(), target,
                             sizeof target - 1);
        ASSERT_GT(n, 0);
        std::string t(target, static_cast<size_t>(n));
        EXPECT_TRUE(t == "/dev/null" || ends_with(t, "/Logs/VBox.log") || starts_with(t, "socket:"))
            << fd << " -> " << t;
    }

    EXPECT_EQ(h.vbm({"-q", "controlvm", "vm1", "pause"}).exit, 0);
    EXPECT_EQ(h.state("vm1"), "paused");
    Result again = h.vbm({"-q", "controlvm", "vm1", "pause"});
    EXPECT_EQ(again.exit, 1);
    EXPECT_TRUE(has(again.err, "VBoxManage: error: Already paused\n")) << again.err;
    EXPECT_TRUE(has(again.err, "VBOX_E_INVALID_VM_STATE (0x80bb0002)")) << again.err;
    Result button = h.vbm({"-q", "controlvm", "vm1", "acpipowerbutton"});
    EXPECT_EQ(button.exit, 1);
    EXPECT_EQ(button.err.rfind("VBoxManage: error: Invalid machine state: Paused", 0), 0u)
        << button.err;
    EXPECT_TRUE(has(button.err, "VBOX_E_INVALID_VM_STATE (0x80bb0002)")) << button.err;
    // A paused machine is as locked as a running one (below).
    struct Locked {
        std::vector<std::string> args;
        const char* text;
    };
    const std::string lock_error =
        "VBoxManage: error: The machine 'vm1' is already locked for a session (or being "
        "unlocked)\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), "
        "component MachineWrap, interface IMachine, callee nsISupports\n";
    const Locked locked[] = {
        {{"-q", "startvm", "vm1"}, "is already locked by a session"},
        {{"-q", "unregistervm", "vm1", "--delete"},
         "Cannot unregister the machine 'vm1' while it is locked"},
        {{"-q", "modifyvm", "vm1", "--memory", "256"}, lock_error.c_str()},
        // Not even the cable or the speed: a running VM changes them through
        // controlvm.
        {{"-q", "modifyvm", "vm1", "--cableconnected1", "on"}, lock_error.c_str()},
        {{"-q", "modifyvm", "vm1", "--nicspeed1", "1000"}, lock_error.c_str()},
        {{"-q", "storagectl", "vm1", "--name", "Hard Disk Controller", "--remove"},
         "is already locked"},
        {{"-q", "storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1",
          "--device", "0", "--type", "dvddrive", "--medium", "emptydrive"},
         "is already locked"},
        {{"-q", "sharedfolder", "add", "vm1", "--name", "more", "--hostpath", "/tmp"},
         "is already locked"},
        {{"-q", "bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1G"},
         "is already locked"},
        {{"-q", "snapshot", "vm1", "restorecurrent"}, ""},
    };
    auto refused_while = [&](const std::string& state) {
        for (const auto& l : locked) {
            Result r = h.vbm(l.args);
            EXPECT_EQ(r.exit, 1) << state << ": " << l.args[1];
            if (*l.text) {
                EXPECT_TRUE(has(r.err, l.text)) << state << ": " << r.err;
                EXPECT_TRUE(has(r.err, "(0x80bb0007)")) << r.err;
            }
        }
        EXPECT_EQ(h.state("vm1"), state);
        EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).out,
                        "\ncableconnected1=\"off\"\n"));
    };
    refused_while("paused");
    EXPECT_EQ(h.vbm({"-q", "controlvm", "vm1", "resume"}).exit, 0);
    EXPECT_EQ(h.state("vm1"), "running");
    Result resume = h.vbm({"-q", "controlvm", "vm1", "resume"});
    EXPECT_EQ(resume.exit, 1);
    EXPECT_TRUE(
        has(resume.err, "Cannot resume the machine as it is not paused (machine state: Running)"));
    refused_while("running");

    Result off = h.vbm({"-q", "controlvm", "vm1", "poweroff"});
    EXPECT_EQ(off.exit, 0) << off.err;
    EXPECT_EQ(off.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
    EXPECT_EQ(h.state("vm1"), "poweroff");
    EXPECT_FALSE(process_alive(pid, 0));
    Result twice = h.vbm({"-q", "controlvm", "vm1", "poweroff"});
    EXPECT_EQ(twice.exit, 1);
    EXPECT_TRUE(has(twice.err, "VBoxManage: error: Machine 'vm1' is not currently running."));
    EXPECT_TRUE(has(twice.err, "(0x80bb0002)"));
}

TEST(VBoxManageVm, LogLinesOfOlderVersions) {
    TempHome h;
    struct Case {
        const char* version;
        const char* first_line;  // what the log starts with
        const char* guest_line;  // after the time stamp
        const char* state_line;
        size_t stamp_length;  // of "HH:MM:SS.fff..."
    };
    const Case cases[] = {
        {"4.1.44r104071", "VirtualBox VM 4.1.44 r104071 ", " Guest Log: hi\n",
         " Changing the VM state from 'POWERING_ON' to 'RUNNING'.\n", 12},
        {"4.3.40r117173", "VirtualBox VM 4.3.40 r117173 ", " Guest Log: hi\n",
         " Changing the VM state from 'POWERING_ON' to 'RUNNING'.\n", 15},
        {"5.2.44r139111", "VirtualBox VM 5.2.44 r139111 ", " VMMDev: Guest Log: hi\n",
         " Changing the VM state from 'POWERING_ON' to 'RUNNING'\n", 15},
        {"6.1.38r153438", "00:00:00.", " VMMDev: Guest Log: hi\n",
         " Changing the VM state from 'POWERING_ON' to 'RUNNING'\n", 15},
    };
    h.create_vm("vm1", "cpu 0\nat 0 log hi\n");
    for (const auto& c : cases) {
        h.config(std::string("version = ") + c.version + "\n");
        h.must({"-q", "startvm", "vm1", "--type", "headless"});
        ASSERT_TRUE(wait_for([&] { return has(h.vm_log("vm1"), "Guest Log: hi\n"); }, 5))
            << c.version;
        h.must({"-q", "controlvm", "vm1", "poweroff"});
        std::string log = h.vm_log("vm1");
        EXPECT_EQ(log.rfind(c.first_line, 0), 0u) << log;
        size_t g = log.find(c.guest_line);
        ASSERT_NE(g, std::string::npos) << c.version << "\n" << log;
        size_t line_start = log.rfind('\n', g) + 1;
        EXPECT_EQ(g - line_start, c.stamp_length) << log.substr(line_start, g - line_start);
        EXPECT_TRUE(has(log, c.state_line)) << log;
        EXPECT_TRUE(has(log, " Process ID: ")) << log;
    }
}

TEST(VBoxManageVm, VmProcessThatDoesNotAnswer) {
    TempHome h;
    h.config("request_timeout_ms = 500\n");
    h.create_vm("vm1", "cpu 0\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    int pid = h.vm_pid("vm1");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    Result off = h.vbm({"-q", "controlvm", "vm1", "poweroff"});
    h.config("request_timeout_ms = 500\nversion = 6.1.38r153438\n");
    Result save = h.vbm({"-q", "controlvm", "vm1", "savestate"});
    kill(pid, SIGCONT);
    EXPECT_EQ(off.exit, 1);
    EXPECT_EQ(off.err,
              "0%...NS_ERROR_CALL_FAILED\n"
              "VBoxManage: error: Failed to power off machine.\n"
              "VBoxManage: error: Details: code NS_ERROR_CALL_FAILED (0x800706be), component "
              "ConsoleWrap, interface IConsole\n");
    EXPECT_EQ(save.exit, 1);
    EXPECT_EQ(save.err,
              "0%...\nProgress state: NS_ERROR_CALL_FAILED\n"
              "VBoxManage: error: Failed to save machine state.\n"
              "VBoxManage: error: Details: code NS_ERROR_CALL_FAILED (0x800706be), component "
              "ConsoleWrap, interface IConsole\n");
    // The request it took meanwhile is carried out once it runs again.
    EXPECT_TRUE(wait_for([&] { return !process_alive(pid, 0); }, 5));
}

TEST(VBoxManageVm, IntermediateStatesShowForAMoment) {
    TempHome h;
    h.config("transition_ms = 400\n");
    h.create_vm("vm1", "cpu 0\n");
    auto seen_during = [&](const std::vector<std::string>& args, const std::string& word) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            h.vbm(args);
            done = true;
        });
        bool seen = wait_for([&] { return h.state("vm1") == word; }, 5);
        t.join();
        return seen;
    };
    EXPECT_TRUE(seen_during({"-q", "startvm", "vm1", "--type", "headless"}, "starting"));
    EXPECT_EQ(h.state("vm1"), "running");
    // Without --live the VM stands still for the snapshot, and a snapshot
    // of a paused VM is never live.
    EXPECT_TRUE(seen_during({"-q", "snapshot", "vm1", "take", "s1"}, "onlinesnapshotting"));
    EXPECT_EQ(h.state("vm1"), "running");
    EXPECT_TRUE(seen_during({"-q", "snapshot", "vm1", "take", "s2", "--live"}, "livesnapshotting"));
    EXPECT_EQ(h.state("vm1"), "running");
    h.must({"-q", "controlvm", "vm1", "pause"});
    EXPECT_TRUE(
        seen_during({"-q", "snapshot", "vm1", "take", "s3", "--live"}, "onlinesnapshotting"));
    EXPECT_EQ(h.state("vm1"), "paused");
    h.must({"-q", "controlvm", "vm1", "resume"});
    EXPECT_TRUE(seen_during({"-q", "controlvm", "vm1", "savestate"}, "saving"));
    EXPECT_EQ(h.state("vm1"), "saved");
    EXPECT_TRUE(seen_during({"-q", "startvm", "vm1", "--type", "headless"}, "restoring"));
    EXPECT_TRUE(seen_during({"-q", "controlvm", "vm1", "poweroff"}, "stopping"));
    EXPECT_EQ(h.state("vm1"), "poweroff");
}

// Every state change of the VM, whichever process asked for it, is in
// VBox.log by the time the command that made it returns, before anyone
// can read the new state: a reader that watches the log sees each change.
TEST(VBoxManageVm, EveryStateChangeIsLoggedAtOnce) {
    using simtest::console_state;
    using simtest::vmm_change;
    struct STEP {
        std::vector<std::string> args;   // the command, run as another process
        std::string state;               // the state showvminfo gives after it
        std::vector<std::string> lines;  // what the log gained, in this order
    };
    const std::vector<STEP> steps = {
        {{"startvm", "vm1", "--type", "headless"},
         "running",
         {vmm_change("CREATED", "POWERING_ON"), vmm_change("POWERING_ON", "RUNNING"),
          console_state("Running")}},
        {{"controlvm", "vm1", "pause"},
         "paused",
         {vmm_change("RUNNING", "SUSPENDED"), console_state("Paused")}},
        {{"snapshot", "vm1", "take", "s1"},
         "paused",
         {console_state("OnlineSnapshotting"), console_state("Paused")}},
        {{"controlvm", "vm1", "resume"},
         "running",
         {vmm_change("SUSPENDED", "RESUMING"), vmm_change("RESUMING", "RUNNING"),
          console_state("Running")}},
        {{"snapshot", "vm1", "take", "s2", "--live"},
         "running",
         {vmm_change("RUNNING", "RUNNING_LS"), console_state("LiveSnapshotting"),
          vmm_change("RUNNING_LS", "RUNNING"), console_state("Running")}},
        {{"snapshot", "vm1", "take", "s3"},
         "running",
         {vmm_change("RUNNING", "SUSPENDED"), console_state("OnlineSnapshotting"),
          vmm_change("SUSPENDED", "RUNNING"), console_state("Running")}},
        {{"snapshot", "vm1", "delete", "s1"},
         "running",
         {console_state("DeletingSnapshotOnline"), console_state("Running")}},
        {{"controlvm", "vm1", "savestate"},
         "saved",
         {vmm_change("RUNNING", "SUSPENDED"), vmm_change("SUSPENDED", "SAVING"),
          console_state("Saving"), vmm_change("SAVING", "OFF"), console_state("Saved")}},
        // A new VM process starts a new log (the old one rotated).
        {{"startvm", "vm1", "--type", "headless"},
         "running",
         {vmm_change("CREATED", "LOADING"), console_state("Restoring"),
          vmm_change("LOADING", "RUNNING"), console_state("Running")}},
        {{"controlvm", "vm1", "poweroff"},
         "poweroff",
         {vmm_change("RUNNING", "POWERING_OFF"), console_state("Stopping"),
          vmm_change("POWERING_OFF", "OFF"), console_state("PoweredOff")}},
    };
    TempHome h;
    h.create_vm("vm1", "cpu 0\n");
    for (const STEP& step : steps) {
        SCOPED_TRACE(step.args[0] + " " + step.args.back());
        std::string before = h.vm_log("vm1");
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        h.must(args);
        std::string after = h.vm_log("vm1");
        // The same log grew; a restarted VM process wrote a new one.
        size_t from = after.compare(0, before.size(), before) == 0 ? before.size() : 0;
        std::string missing;
        EXPECT_TRUE(simtest::has_in_order(after, from, step.lines, missing))
            << "missing: " << missing << "\n"
            << after.substr(from);
        EXPECT_EQ(h.state("vm1"), step.state);
    }
}

// The guest's own changes: a guru meditation and a power-off by the guest
// are logged as they happen.
TEST(VBoxManageVm, StateChangesOfTheGuestAreLogged) {
    using simtest::console_state;
    using simtest::vmm_change;
    struct CASE {
        const char* guest;
        const char* state;  // the state it ends in
        std::vector<std::string> lines;
    };
    const std::vector<CASE> cases = {
        {"cpu 0\nat 0.2 guru\n",
         "gurumeditation",
         {vmm_change("RUNNING", "GURU_MEDITATION"), console_state("Stuck")}},
        {"cpu 0\nat 0.2 poweroff\n",
         "poweroff",
         {vmm_change("RUNNING", "POWERING_OFF"), console_state("Stopping"),
          vmm_change("POWERING_OFF", "OFF"), console_state("PoweredOff")}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.guest);
        TempHome h;
        h.create_vm("vm1", c.guest);
        h.must({"-q", "startvm", "vm1", "--type", "headless"});
        ASSERT_TRUE(wait_for([&] { return h.state("vm1") == c.state; }, 10));
        // The state is recorded after its lines are written.
        std::string missing;
        EXPECT_TRUE(simtest::has_in_order(h.vm_log("vm1"), 0, c.lines, missing))
            << "missing: " << missing << "\n"
            << h.vm_log("vm1");
        h.vbm({"-q", "controlvm", "vm1", "poweroff"});
    }
}

TEST(VBoxManageVm, LogsRotateOnEveryStart) {
    TempHome h;
    h.create_vm("vm1", "cpu 0\n");
    std::vector<int> pids;
    for (int i = 0; i < 3; ++i) {
        h.must({"-q", "startvm", "vm1", "--type", "headless"});
        pids.push_back(h.vm_pid("vm1"));
        h.must({"-q", "controlvm", "vm1", "poweroff"});
    }
    std::string logs = h.slot + "/vm1/Logs/VBox.log";
    EXPECT_TRUE(has(read_file(logs).value_or(""), "Process ID: " + std::to_string(pids[2]) + "\n"));
    EXPECT_TRUE(
        has(read_file(logs + ".1").value_or(""), "Process ID: " + std::to_string(pids[1]) + "\n"));
    EXPECT_TRUE(
        has(read_file(logs + ".2").value_or(""), "Process ID: " + std::to_string(pids[0]) + "\n"));
}

TEST(VBoxManageVm, CpuTimeStopsWhilePausedAndFollowsTheCap) {
    TempHome h;
    h.create_vm("vm1", "cpu 1\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    int pid = h.vm_pid("vm1");
    ASSERT_GT(pid, 0);
    if (sched_times(pid).first < 0) GTEST_SKIP() << "this kernel keeps no scheduler statistics";
    // Shares are measured as CPU wanted, so that other programs on the
    // machine cannot make a correct duty cycle look wrong.
    CpuShare full = cpu_over(pid, 1.0);
    EXPECT_GT(full.wanted, 0.8) << "an unthrottled guest keeps one CPU busy";
    EXPECT_GT(full.used, 0.0);
    h.must({"-q", "controlvm", "vm1", "pause"});
    CpuShare paused = cpu_over(pid, 0.8);
    EXPECT_LT(paused.wanted, 0.05) << "a paused guest sleeps";
    h.must({"-q", "controlvm", "vm1", "resume"});
    h.must({"-q", "controlvm", "vm1", "cpuexecutioncap", "25"});
    CpuShare capped = cpu_over(pid, 1.5);
    // A quarter of each slice busy; a wait for the CPU at the start of a
    // slice adds to what it wants, never to what it gets.
    EXPECT_GT(capped.wanted, 0.10);
    EXPECT_LT(capped.wanted, 0.6);
    EXPECT_LT(capped.used, 0.35);
    EXPECT_TRUE(
        has(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).out, "\ncpuexecutioncap=25\n"));
    Result bad = h.vbm({"-q", "controlvm", "vm1", "cpuexecutioncap", "0"});
    EXPECT_EQ(bad.exit, 1);
    EXPECT_TRUE(has(bad.err, "(0x80070057)"));
    h.must({"-q", "controlvm", "vm1", "poweroff"});
}

TEST(VBoxManageVm, GuestTimelineFollowsTheGuestClock) {
    TempHome h;
    h.create_vm("vm1",
                "progress fraction.txt 4 0.2\n"
                "at 0.3 write trickle_a.xml <variety>a</variety>\\n\n"
                "at 0.4 oom\n"
                "at 3 poweroff\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    EXPECT_TRUE(wait_for([&] { return h.shared("trickle_a.xml") == "<variety>a</variety>\n"; }, 5));
    EXPECT_TRUE(wait_for([&] { return has(h.vm_log("vm1"), "Guest Log: EXIT_OUT_OF_MEMORY"); }, 5));
    EXPECT_TRUE(wait_for([&] { return progress_value(h, "fraction.txt") >= 0.2; }, 5));
    h.must({"-q", "controlvm", "vm1", "pause"});
    double at_pause = progress_value(h, "fraction.txt");
    // While paused the guest clock stands: no progress within a second.
    EXPECT_FALSE(wait_for([&] { return progress_value(h, "fraction.txt") != at_pause; }, 1.0));
    EXPECT_EQ(h.state("vm1"), "paused");
    h.must({"-q", "controlvm", "vm1", "resume"});
    // The guest powers itself off at 3 s of its own time.
    EXPECT_TRUE(wait_for([&] { return h.state("vm1") == "poweroff"; }, 10));
    EXPECT_NEAR(progress_value(h, "fraction.txt"), 0.75, 0.06);
    EXPECT_TRUE(has(h.vm_log("vm1"), "Console: Machine state changed to 'PoweredOff'"));
}

// A chatty guest's console lines come at its pace, numbered; an unlogged
// pause changes the state and writes nothing to VBox.log, and a resume
// undoes it as usual.
TEST(VBoxManageVm, ChatterAndAnUnloggedPause) {
    TempHome h;
    h.create_vm("vm1", "chatter 0.2 tty\nat 1.5 unlogged-pause\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_TRUE(wait_for([&] { return h.state("vm1") == "paused"; }, 10)) << h.vm_log("vm1");
    std::string log = h.vm_log("vm1");
    EXPECT_TRUE(has(log, " VMMDev: Guest Log: tty 1\n"));
    // 0.2 s apart over 1.5 s of guest time: 8 lines (0 to 1.4), give or take
    // the slices the line at 1.5 s shares with the pause.
    EXPECT_TRUE(has(log, " VMMDev: Guest Log: tty 7\n")) << log;
    EXPECT_FALSE(has(log, " VMMDev: Guest Log: tty 10\n")) << log;
    // Paused without a word: nothing after the last line before the pause,
    // and no more chatter while paused.
    EXPECT_FALSE(has(log, "'SUSPENDED'")) << log;
    EXPECT_FALSE(has(log, "'Paused'")) << log;
    EXPECT_FALSE(wait_for([&] { return h.vm_log("vm1") != log; }, 1.0));
    h.must({"-q", "controlvm", "vm1", "resume"});
    EXPECT_EQ(h.state("vm1"), "running");
    EXPECT_TRUE(wait_for([&] { return h.vm_log("vm1").size() > log.size(); }, 5));
    h.must({"-q", "controlvm", "vm1", "poweroff"});
}

TEST(VBoxManageVm, SaveStateAndSnapshotRestoreContinueGuestTime) {
    TempHome h;
    h.create_vm("vm1", "progress p.txt 100 0.05\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_TRUE(wait_for([&] { return progress_value(h, "p.txt") >= 0.006; }, 5));
    Result take = h.vbm({"-q", "snapshot", "vm1", "take", "kelvo_1"});
    ASSERT_EQ(take.exit, 0) << take.err;
    EXPECT_EQ(h.state("vm1"), "running");
    double at_snapshot = progress_value(h, "p.txt");
    ASSERT_TRUE(wait_for([&] { return progress_value(h, "p.txt") >= at_snapshot + 0.006; }, 5));
    Result save = h.vbm({"-q", "controlvm", "vm1", "savestate"});
    EXPECT_EQ(save.exit, 0) << save.err;
    EXPECT_TRUE(has(save.err, "100%"));
    EXPECT_EQ(h.state("vm1"), "saved");
    double at_save = progress_value(h, "p.txt");
    // A saved machine has no session to lock it, but its configuration is
    // frozen with its state.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"modifyvm", "vm1", "--memory", "256"},
             {"modifyvm", "vm1", "--cableconnected1", "on"},
             {"storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"},
             {"storageattach", "vm1", "--storagectl", "Hard Disk Controller", "--port", "1",
              "--device", "0", "--type", "dvddrive", "--medium", "emptydrive"},
             {"sharedfolder", "add", "vm1", "--name", "more", "--hostpath", "/tmp"},
             {"bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit", "1G"}}) {
        std::vector<std::string> q = {"-q"};
        q.insert(q.end(), args.begin(), args.end());
        Result r = h.vbm(q);
        EXPECT_EQ(r.exit, 1) << args[0];
        EXPECT_EQ(r.err.rfind("VBoxManage: error: The machine is not mutable (state is Saved)\n"
                              "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE "
                              "(0x80bb0002), component SessionMachine, interface IMachine",
                              0),
                  0u)
            << args[0] << ": " << r.err;
    }
    Result info = h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"});
    EXPECT_TRUE(has(info.out, "\nmemory=128\n")) << info.out;
    EXPECT_TRUE(has(info.out, "\ncableconnected1=\"off\"\n"));
    EXPECT_FALSE(has(info.out, "Floppy Controller"));
    EXPECT_EQ(h.state("vm1"), "saved");
    // A saved VM starts where it stopped.
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_TRUE(wait_for([&] { return progress_value(h, "p.txt") > at_save; }, 5));
    EXPECT_GE(progress_value(h, "p.txt"), at_save);
    h.must({"-q", "controlvm", "vm1", "poweroff"});
    // Restoring the snapshot rolls the guest clock back to it.
    Result restore = h.vbm({"-q", "snapshot", "vm1", "restorecurrent"});
    ASSERT_EQ(restore.exit, 0) << restore.err;
    EXPECT_EQ(h.state("vm1"), "saved");
    write_file_atomic(h.slot + "/shared/p.txt", "");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_TRUE(wait_for([&] { return progress_value(h, "p.txt") >= 0; }, 5));
    EXPECT_NEAR(progress_value(h, "p.txt"), at_snapshot, 0.004);
    EXPECT_LT(progress_value(h, "p.txt"), at_save);
    h.must({"-q", "controlvm", "vm1", "poweroff"});
}

TEST(VBoxManageVm, GuestFailuresShowAsStates) {
    TempHome h;
    h.create_vm("guru", "cpu 0\nat 0.2 guru\n");
    // It aborts when the test says so (the file dies.go), not at a time the
    // test would have to beat.
    h.create_vm("dies", "cpu 0\nat 0 wait-for dies.go\nat 0 abort\n");
    h.create_vm("killed", "cpu 0\n");
    h.create_vm("nostart", "start-error VERR_VMX_NO_VMX\n");
    h.must({"-q", "startvm", "guru", "--type", "headless"});
    h.must({"-q", "startvm", "dies", "--type", "headless"});
    h.must({"-q", "startvm", "killed", "--type", "headless"});
    EXPECT_TRUE(wait_for([&] { return h.state("guru") == "gurumeditation"; }, 5));
    EXPECT_TRUE(has(h.vm_log("guru"), "Guru Meditation"));
    // A stuck VM is not among the running ones; a paused one is.
    h.must({"-q", "controlvm", "killed", "pause"});
    Result running = h.vbm({"-q", "list", "runningvms"});
    EXPECT_EQ(running.exit, 0);
    EXPECT_FALSE(has(running.out, "\"guru\" {")) << running.out;
    EXPECT_TRUE(has(running.out, "\"killed\" {")) << running.out;
    h.must({"-q", "controlvm", "killed", "resume"});
    EXPECT_EQ(h.state("dies"), "running");
    write_file_atomic(h.slot + "/shared/dies.go", "");
    EXPECT_TRUE(wait_for([&] { return h.state("dies") == "aborted"; }, 5));
    remove_path(h.slot + "/shared/dies.go");
    int pid = h.vm_pid("killed");
    ASSERT_GT(pid, 0);
    auto change_time = [&](const std::string& vm) {
        std::string out = h.vbm({"-q", "showvminfo", vm, "--machinereadable"}).out;
        size_t p = out.find("\nVMStateChangeTime=\"");
        return p == std::string::npos ? std::string() : out.substr(p + 20, 29);
    };
    std::string running_since = change_time("killed");
    kill(pid, SIGKILL);
    EXPECT_TRUE(wait_for([&] { return h.state("killed") == "aborted"; }, 5));
    // The abort is a state change of its own, recorded once.
    std::string aborted_since = change_time("killed");
    EXPECT_GT(aborted_since, running_since);
    EXPECT_EQ(change_time("killed"), aborted_since);
    EXPECT_EQ(h.vbm({"-q", "controlvm", "guru", "poweroff"}).exit, 0);
    EXPECT_EQ(h.state("guru"), "poweroff");

    Result r = h.vbm({"-q", "startvm", "nostart", "--type", "headless"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(has(r.err, "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"))
        << r.err;
    EXPECT_TRUE(has(r.err,
                    "Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface "
                    "IConsole\n"));
    EXPECT_TRUE(has(h.vm_log("nostart"),
                    "Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))"));
    EXPECT_EQ(h.state("nostart"), "poweroff");
    // An aborted VM starts again (and waits for the word to abort).
    h.must({"-q", "startvm", "dies", "--type", "headless"});
    EXPECT_EQ(h.state("dies"), "running");
    h.must({"-q", "controlvm", "dies", "poweroff"});
}

// What keeps a test from leaving VM processes behind.
TEST(VBoxManageVm, NoVmOutlivesItsHome) {
    TempHome h;
    h.create_vm("a", "cpu 0\n");
    h.create_vm("b", "cpu 0\n");
    h.must({"-q", "startvm", "a", "--type", "headless"});
    h.must({"-q", "startvm", "b", "--type", "headless"});
    int a = h.vm_pid("a"), b = h.vm_pid("b");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // A VM the registry no longer names is still found by the test home.
    remove_path(h.home + "/vboxsim-registry");
    h.kill_vms();
    EXPECT_TRUE(wait_for([&] { return !process_alive(a, 0) && !process_alive(b, 0); }, 5));
    // A VM whose owner (a test that was killed, say) has gone ends by itself.
    pid_t owner = fork();
    if (owner == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(owner, 0);
    h.config("owner_pid = " + std::to_string(owner) + "\nowner_start = 0\n");
    h.create_vm("d", "cpu 0\n");
    Result started = h.vbm({"-q", "startvm", "d", "--type", "headless"});
    int d = h.vm_pid("d");
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    ASSERT_EQ(started.exit, 0) << started.err;
    ASSERT_GT(d, 0);
    EXPECT_TRUE(wait_for([&] { return !process_alive(d, 0); }, 5));
    EXPECT_TRUE(has(h.vm_log("d"),
                    "Owner process " + std::to_string(owner) + " has gone; the VM process ends\n"));
    EXPECT_EQ(h.state("d"), "aborted");
    h.config("");
    // The next test home clears away the folder of a test that has gone.
    {
        TempHome orphan;
        write_file_atomic(orphan.root + "/owner", std::to_string(owner) + " 0\n");
        std::string root = orphan.root;
        orphan.root = "/nonexistent/vboxsim";  // keep it from removing itself
        TempHome next;
        EXPECT_FALSE(path_exists(root));
        EXPECT_TRUE(path_exists(next.root));
        EXPECT_TRUE(path_exists(h.root));  // its owner lives
        remove_tree(root);
    }
    // A VM whose home is removed ends by itself.
    write_file_atomic(h.home + "/vboxsim-registry", "");
    h.create_vm("c", "cpu 0\n");
    h.must({"-q", "startvm", "c", "--type", "headless"});
    int c = h.vm_pid("c");
    ASSERT_GT(c, 0);
    ASSERT_TRUE(remove_tree(h.home));
    EXPECT_TRUE(wait_for([&] { return !process_alive(c, 0); }, 5));
    EXPECT_TRUE(has(h.vm_log("c"), " has gone; the VM process ends\n"));
}

TEST(VBoxManageVm, StartFailuresCarryVirtualBoxTexts) {
    TempHome h;
    struct Case {
        const char* status;
        const char* err;  // what startvm prints on standard error
        const char* detail;
    };
    const Case cases[] = {
        {"VERR_VMX_IN_VMX_ROOT_MODE",
         "VBoxManage: error: VT-x is being used by another hypervisor "
         "(VERR_VMX_IN_VMX_ROOT_MODE).\n"
         "VBoxManage: error: VirtualBox can't operate in VMX root mode. Please disable the KVM "
         "kernel extension, recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
         "interface IConsole\n",
         "aResultDetail=-4011\n"},
        {"VERR_SVM_IN_USE",
         "VBoxManage: error: AMD-V is being used by another hypervisor (VERR_SVM_IN_USE).\n"
         "VBoxManage: error: VirtualBox can't enable the AMD-V extension. Please disable the KVM "
         "kernel extension, recompile your kernel and reboot (VERR_SVM_IN_USE)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
         "interface IConsole\n",
         "aResultDetail=-4054\n"},
        {"VERR_SVM_DISABLED",
         "VBoxManage: error: AMD-V is disabled in the BIOS (or by the host OS) "
         "(VERR_SVM_DISABLED)\n"
         "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
         "interface IConsole\n",
         "aResultDetail=-4053\n"},
        {"VERR_EM_NO_MEMORY", nullptr, "aResultDetail=-1114\n"},
    };
    for (const auto& c : cases) {
        std::string vm = std::string("vm_") + c.status;
        h.create_vm(vm, std::string("start-error ") + c.status + "\n");
        Result r = h.vbm({"-q", "startvm", vm, "--type", "headless"});
        EXPECT_EQ(r.exit, 1) << c.status;
        EXPECT_EQ(r.out, "Waiting for VM \"" + vm + "\" to power on...\n");
        if (c.err) {
            EXPECT_EQ(r.err, c.err);
        }
        std::string log = h.vm_log(vm);
        EXPECT_TRUE(has(log, std::string(" Power up failed (vrc=") + c.status +
                                 ", rc=NS_ERROR_FAILURE (0X80004005))\n"))
            << log;
        EXPECT_TRUE(has(log, c.detail)) << log;
        EXPECT_EQ(h.state(vm), "poweroff");
    }
}

TEST(VBoxManageVm, BadOrMissingImages) {
    TempHome h;
    h.create_vm("garbled", "cpu 2\n");
    h.create_vm("gone", "cpu 0\n");
    // An image that is no guest description boots into an idle guest.
    Result r = h.vbm({"-q", "startvm", "garbled", "--type", "headless"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(has(h.vm_log("garbled"), "unusable: line 1: expected cpu <share from 0 to 1>"));
    EXPECT_EQ(h.state("garbled"), "running");
    h.must({"-q", "controlvm", "garbled", "poweroff"});
    // A disk that vanished after it was attached stops the start.
    remove_path(h.slot + "/gone.vdi");
    Result gone = h.vbm({"-q", "startvm", "gone", "--type", "headless"});
    EXPECT_EQ(gone.exit, 1);
    EXPECT_TRUE(has(gone.err, "VERR_FILE_NOT_FOUND")) << gone.err;
    EXPECT_TRUE(has(gone.err, "(0x80bb0004)"));
    EXPECT_EQ(h.state("gone"), "poweroff");
}

// What a guest can leave in the shared folder for the controller to cope
// with, and a file the controller may find half-written.
TEST(VBoxManageVm, GuestPlantsLinksFifosDirectoriesAndHalfFiles) {
    TempHome h;
    std::string secret = h.root + "/secret";
    write_file_atomic(secret, "private key\n");
    h.create_vm("vm1",
                "cpu 0\n"
                "at 0 symlink trickle_up.xml " +
                    secret +
                    "\n"
                    "at 0 fifo completion.txt\n"
                    "at 0 mkdir progress.txt\n"
                    "at 0 bigfile trickle_up_2.xml 10737418240\n"
                    "at 0 write-part trickle_up_3.xml <variety>ha\n"
                    "at 0.1 append trickle_up.xml written through the link\n"
                    "at 0.1 wait-for second-half.go\n"
                    "at 0.1 append trickle_up_3.xml lf</variety>\\n\n"
                    "at 0.1 log second half written\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_TRUE(
        wait_for([&] { return has(h.vm_log("vm1"), "Guest Log: cannot make trickle_up.xml"); }, 10))
        << h.vm_log("vm1");
    std::string shared = h.slot + "/shared/";
    struct stat st;
    ASSERT_EQ(lstat((shared + "trickle_up.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(secret).value_or(""), "private key\n") << "written through the link";
    ASSERT_EQ(lstat((shared + "completion.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(is_directory(shared + "progress.txt"));
    EXPECT_EQ(file_size(shared + "trickle_up_2.xml"), 10737418240ll);
    // The first half stays alone until the test lets the guest go on; the
    // guest keeps running meanwhile.
    EXPECT_EQ(h.shared("trickle_up_3.xml"), "<variety>ha");
    EXPECT_EQ(h.state("vm1"), "running");
    EXPECT_FALSE(has(h.vm_log("vm1"), "second half written"));
    write_file_atomic(shared + "second-half.go", "");
    EXPECT_TRUE(wait_for([&] { return has(h.vm_log("vm1"), "second half written"); }, 10));
    EXPECT_EQ(h.shared("trickle_up_3.xml"), "<variety>half</variety>\n");
    h.must({"-q", "controlvm", "vm1", "poweroff"});
}

TEST(VBoxManageVm, FloppyExchangeAndNetworkTraffic) {
    TempHome h;
    h.create_vm(
        "vm1",
        "cpu 0\nnet 4000 1000\nat 0.1 floppy-read echo.txt\nat 0.2 floppy-write from the guest\n");
    std::string floppy(28672, '\0');
    std::string text = "KELVO_USERNAME=alice\nKELVO_USERID=7\n";
    floppy.replace(0, text.size(), text);
    floppy[28670] = 1;
    std::string img = h.write_image(floppy, "floppy.img");
    h.must({"-q", "storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"});
    h.must({"-q", "storageattach", "vm1", "--storagectl", "Floppy Controller", "--port", "0",
            "--device", "0", "--medium", img});
    Result stopped =
        h.vbm({"-q", "debugvm", "vm1", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_EQ(stopped.exit, 1);
    EXPECT_TRUE(has(stopped.err, "is not currently running"));
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    EXPECT_TRUE(wait_for([&] { return h.shared("echo.txt") == text; }, 5));
    EXPECT_TRUE(has(h.vm_log("vm1"), "Guest Log: floppy: KELVO_USERNAME=alice\n"));
    EXPECT_TRUE(wait_for(
        [&] { return read_file(img).value_or("").substr(14335, 15) == "from the guest\0"s; }, 5));
    std::string after = read_file(img).value_or("");
    ASSERT_EQ(after.size(), 28672u);
    EXPECT_EQ(after[28670], 0);
    EXPECT_EQ(after[28671], 1);

    // No traffic while the cable is out (it starts disconnected).
    Result tx0 =
        h.vbm({"-q", "debugvm", "vm1", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_EQ(tx0.exit, 0) << tx0.err;
    EXPECT_TRUE(
        has(tx0.out, "<Counter c=\"0\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>\n"))
        << tx0.out;
    EXPECT_FALSE(has(tx0.out, "ReceiveBytes"));
    h.must({"-q", "controlvm", "vm1", "setlinkstate1", "on"});
    auto counter = [&](const char* pattern) { return stat_counter(h, "vm1", pattern); };
    EXPECT_TRUE(wait_for([&] { return counter("/Devices/*/TransmitBytes") >= 400; }, 5));
    EXPECT_GT(counter("/Devices/*/ReceiveBytes"), 0);
    EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).out,
                    "\ncableconnected1=\"on\"\n"));
    // --reset zeroes only the matching counters and prints nothing.
    h.must({"-q", "controlvm", "vm1", "setlinkstate1", "off"});
    double rx = counter("/Devices/*/ReceiveBytes");
    Result reset = h.vbm(
        {"-q", "debugvm", "vm1", "statistics", "--reset", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_EQ(reset.exit, 0) << reset.err;
    EXPECT_EQ(reset.all(), "");
    EXPECT_EQ(counter("/Devices/*/TransmitBytes"), 0);
    EXPECT_EQ(counter("/Devices/*/ReceiveBytes"), rx);
    h.must({"-q", "controlvm", "vm1", "poweroff"});
}

// The cable of a running VM is switched with controlvm, and a bandwidth
// group caps what the NICs in it send. Rates are compared with the received
// bytes of the same stretch of guest time, which the cap does not touch, so
// the checks hold however slowly the VM runs.
TEST(VBoxManageVm, LinkStateAndBandwidthGroupShapeTheTraffic) {
    TempHome h;
    const std::string guest = "cpu 0\nnet 100000 50000\nprogress p.txt 1000 0.05\n";
    h.create_vm("vm1", guest);
    h.create_vm("free", guest);
    for (const char* vm : {"vm1", "free"})
        h.must({"-q", "bandwidthctl", vm, "add", std::string(vm) + "_net", "--type", "network",
                "--limit", "1024G"});
    // Only vm1's NIC joins its group; a group without a NIC limits nothing.
    Result unknown = h.vbm({"-q", "modifyvm", "vm1", "--nicbandwidthgroup1", "nosuch"});
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_TRUE(
        has(unknown.err, "VBoxManage: error: The bandwidth group 'nosuch' does not exist\n"))
        << unknown.err;
    EXPECT_TRUE(has(unknown.err, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"));
    h.must({"-q", "modifyvm", "vm1", "--nicbandwidthgroup1", "vm1_net"});
    EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "vm1"}).out, ", Bandwidth group: vm1_net\n"));
    EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "free"}).out, ", Bandwidth group: none\n"));
    // Switching the cable needs a running VM.
    Result off = h.vbm({"-q", "controlvm", "vm1", "setlinkstate1", "on"});
    EXPECT_EQ(off.exit, 1);
    EXPECT_TRUE(has(off.err, "is not currently running"));
    for (const char* vm : {"vm1", "free"}) {
        h.must({"-q", "startvm", vm, "--type", "headless"});
        Result on = h.vbm({"-q", "controlvm", vm, "setlinkstate1", "on"});
        EXPECT_EQ(on.exit, 0) << on.err;
        EXPECT_EQ(on.all(), "");
        EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", vm, "--machinereadable"}).out,
                        "\ncableconnected1=\"on\"\n"));
    }
    // Sent bytes over received bytes in one guest second or more.
    auto send_ratio = [&](const std::string& vm) {
        h.must({"-q", "debugvm", vm, "statistics", "--reset"});
        Traffic t;
        EXPECT_TRUE(wait_for(
            [&] {
                t = traffic(h, vm);
                return t.rx >= 50000;
            },
            20))
            << vm;
        return t.rx > 0 ? t.tx / t.rx : -1;
    };
    EXPECT_NEAR(send_ratio("vm1"), 2.0, 0.01);  // 1024G: in effect no limit
    // Limits change while the VM runs: 10 KiB/s, 10240 of the 100000 bytes a
    // second the guest would send; what it receives is not shaped.
    for (const char* vm : {"vm1", "free"})
        h.must({"-q", "bandwidthctl", vm, "set", std::string(vm) + "_net", "--limit", "10K"});
    EXPECT_NEAR(send_ratio("vm1"), 10240.0 / 50000, 0.01);
    EXPECT_NEAR(send_ratio("free"), 2.0, 0.01);
    h.must({"-q", "bandwidthctl", "vm1", "set", "vm1_net", "--limit", "1024G"});
    EXPECT_NEAR(send_ratio("vm1"), 2.0, 0.01);

    // With the cable out nothing flows: a guest second later (by its
    // progress file) the counters are still zero.
    h.must({"-q", "controlvm", "vm1", "setlinkstate1", "off"});
    EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "vm1", "--machinereadable"}).out,
                    "\ncableconnected1=\"off\"\n"));
    h.must({"-q", "debugvm", "vm1", "statistics", "--reset"});
    double since = progress_value(h, "p.txt");
    ASSERT_GE(since, 0);
    EXPECT_TRUE(wait_for([&] { return progress_value(h, "p.txt") >= since + 0.001; }, 20));
    Traffic none = traffic(h, "vm1");
    EXPECT_EQ(none.tx, 0);
    EXPECT_EQ(none.rx, 0);
    Result bad = h.vbm({"-q", "controlvm", "vm1", "setlinkstate1", "maybe"});
    EXPECT_EQ(bad.exit, 2);
    for (const char* vm : {"vm1", "free"}) h.must({"-q", "controlvm", vm, "poweroff"});
    // A group that a NIC is in stays until the NIC leaves it.
    Result busy = h.vbm({"-q", "bandwidthctl", "vm1", "remove", "vm1_net"});
    EXPECT_EQ(busy.exit, 1);
    EXPECT_TRUE(has(busy.err, "The bandwidth group 'vm1_net' is still in use")) << busy.err;
    h.must({"-q", "modifyvm", "vm1", "--nicbandwidthgroup1", "none"});
    h.must({"-q", "bandwidthctl", "vm1", "remove", "vm1_net"});
    EXPECT_TRUE(has(h.vbm({"-q", "showvminfo", "vm1"}).out, ", Bandwidth group: none\n"));
}

}  // namespace
}  // namespace vboxsim

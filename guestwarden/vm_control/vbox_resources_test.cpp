// Resource controls and meters against the VBoxManage stand-in: the exact
// argument vector, item label and runner settings of every command, the
// network throttle chosen by version, the cable of a running VM switched
// without modifyvm (which VirtualBox refuses while the VM runs), the CPU cap
// as showvminfo reports it, traffic counters, CPU time that never drops and
// priority changes that reach only a known VM process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "capture_stderr.h"
#include "error.h"
#include "proc_control.h"
#include "procinfo.h"
#include "test_dir.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

// A name that a shell or a careless split would break up.
const std::string NAME = "kelvo res \"q\" $(x) `y`;z";
// VirtualBox files a VM under a purged form of its name (quotes, '$', '`' and
// ';' become '_'), and the VM log is read from the folder of the raw name:
// VMs that are started keep to characters VirtualBox leaves as they are.
const std::string RUN_NAME = "kelvo res (q) x-y z";

// A VM as creation leaves it: NIC 1 (NAT) in the bandwidth group NAME_net.
bool make_networked_vm(VmUnderTest& t, const std::string& guest) {
    const std::string& n = t.vm.vm_name;
    return t.make_vm(guest) &&
           t.vboxmanage({"bandwidthctl", n, "add", n + "_net", "--type", "network", "--limit",
                         "1024G"}) == 0 &&
           t.vboxmanage({"modifyvm", n, "--nicbandwidthgroup1", n + "_net"}) == 0;
}

// Starts the VM through the code under test (so `vm_pid` is known) and polls
// until it is on line.
bool start_vm(VmUnderTest& t) {
    bool ok = false;
    stderr_of([&] {
        ok = t.vm.start() == 0 && wait_for([&] {
                 t.vm.poll(false);
                 return t.vm.online;
             });
    });
    return ok;
}

std::string machine_readable(const VmUnderTest& t) {
    std::string out;
    t.vboxmanage({"showvminfo", t.vm.vm_name, "--machinereadable"}, &out);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Every command: argument vector, item label, logging, retries and tracing

// Each operation on a VM that VirtualBox does not know: the command fails,
// is logged under its item label, retried five times at 1-second intervals
// and traced at every attempt, and each attempt got exactly the arguments.
TEST(ResourceCommands, ArgvItemLabelsRetriesAndTrace) {
    struct Case {
        const char* item;
        std::function<int(VBOX_VM&)> op;
        Argv argv;
    };
    const std::string& n = NAME;
    const std::vector<Case> cases = {
        {"enable network",
         [](VBOX_VM& vm) { return vm.set_network_access(true); },
         {"modifyvm", n, "--cableconnected1", "on"}},
        {"disable network",
         [](VBOX_VM& vm) { return vm.set_network_access(false); },
         {"modifyvm", n, "--cableconnected1", "off"}},
        {"enable network",
         [](VBOX_VM& vm) {
             vm.online = true;
             return vm.set_network_access(true);
         },
         {"controlvm", n, "setlinkstate1", "on"}},
        {"disable network",
         [](VBOX_VM& vm) {
             vm.online = true;
             return vm.set_network_access(false);
         },
         {"controlvm", n, "setlinkstate1", "off"}},
        {"CPU throttle",
         [](VBOX_VM& vm) { return vm.set_cpu_usage(37); },
         {"controlvm", n, "cpuexecutioncap", "37"}},
        {"network throttle (set)",
         [](VBOX_VM& vm) { return vm.set_network_usage(640); },
         {"bandwidthctl", n, "set", n + "_net", "--limit", "640K"}},
        {"network throttle (set default value)",
         [](VBOX_VM& vm) { return vm.set_network_usage(0); },
         {"bandwidthctl", n, "set", n + "_net", "--limit", "1024G"}},
        {"network throttle",
         [](VBOX_VM& vm) {
             vm.virtualbox_version = "4.1.18";
             return vm.set_network_usage(640);
         },
         {"modifyvm", n, "--nicspeed1", "640"}},
        {"get bytes sent",
         [](VBOX_VM& vm) {
             double bytes = 17;
             int rc = vm.get_vm_network_bytes_sent(bytes);
             EXPECT_EQ(bytes, 17);  // a failure leaves the count alone
             return rc;
         },
         {"debugvm", n, "statistics", "--pattern", "/Devices/*/TransmitBytes"}},
        {"get bytes received",
         [](VBOX_VM& vm) {
             double bytes = 17;
             int rc = vm.get_vm_network_bytes_received(bytes);
             EXPECT_EQ(bytes, 17);
             return rc;
         },
         {"debugvm", n, "statistics", "--pattern", "/Devices/*/ReceiveBytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        VmUnderTest t(NAME);
        int rc = 0;
        std::string err = stderr_of([&] { rc = c.op(t.vm); });
        EXPECT_EQ(rc, int(0x80BB0001u));  // VBOX_E_OBJECT_NOT_FOUND
        EXPECT_NE(err.find(std::string("Error in ") + c.item + " for VM: " + std::to_string(rc)),
                  std::string::npos)
            << err;
        auto calls = t.home.call_args();
        ASSERT_EQ(calls.size(), 6u);
        for (const Argv& a : calls) EXPECT_EQ(a, c.argv);
        EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 1, 1, 1, 1}));
        std::string trace = read_file(t.home.slot + "/vbox_trace.txt");
        size_t records = 0;
        for (size_t p = trace.find("\nCommand: "); p != std::string::npos;
             p = trace.find("\nCommand: ", p + 1))
            ++records;
        EXPECT_EQ(records, 6u);
    }
}

// ---------------------------------------------------------------------------
// Network throttle by version

TEST(NetworkThrottle, CommandAndMessageByVersion) {
    struct Case {
        const char* version;
        int kilobytes;
        Argv argv;
        const char* message;
        const char* shows;  // the machine-readable line the throttle leaves
    };
    const std::string& n = NAME;
    std::string escaped;  // as machine-readable output quotes a value
    for (char ch : n + "_net")
        escaped += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    const std::string group = "BandwidthGroup0=\"" + escaped + "\",Network,";
    const std::vector<Case> cases = {
        {"4.1.18", 512, {"modifyvm", n, "--nicspeed1", "512"}, "(512KB)", "nicspeed1=\"512\""},
        {"4.1.18", 0, {"modifyvm", n, "--nicspeed1", "0"}, "(1024GB)", "nicspeed1=\"0\""},
        {"4.1.99", 300, {"modifyvm", n, "--nicspeed1", "300"}, "(300KB)", "nicspeed1=\"300\""},
        {"4.2", 512, {"modifyvm", n, "--nicspeed1", "512"}, "(512KB)", "nicspeed1=\"512\""},
        {"unknown", 512, {"modifyvm", n, "--nicspeed1", "512"}, "(512KB)", "nicspeed1=\"512\""},
        {"4.2.1",
         512,
         {"bandwidthctl", n, "set", n + "_net", "--limit", "512K"},
         "(512KB)",
         "Network,524288\n"},
        {"5.0.0",
         0,
         {"bandwidthctl", n, "set", n + "_net", "--limit", "1024G"},
         "(1024GB)",
         "Network,1099511627776\n"},
        {"7.0.14r161095",
         2048,
         {"bandwidthctl", n, "set", n + "_net", "--limit", "2048K"},
         "(2048KB)",
         "Network,2097152\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.kilobytes));
        VmUnderTest t(NAME);
        ASSERT_TRUE(make_networked_vm(t, IDLE_GUEST));
        t.vm.virtualbox_version = c.version;
        t.home.clear_calls();
        int rc = 0;
        std::string err = stderr_of([&] { rc = t.vm.set_network_usage(c.kilobytes); });
        EXPECT_EQ(rc, 0) << err;
        EXPECT_NE(err.find(std::string("Setting network throttle for VM. ") + c.message + "\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(t.home.call_args(), std::vector<Argv>{c.argv});
        std::string info = machine_readable(t);
        std::string shows = c.shows;
        if (shows.rfind("Network,", 0) == 0) shows = group + shows.substr(8);
        EXPECT_NE(info.find(shows), std::string::npos) << info;
    }
}

// The group limit reaches the running VM's adapter: what the guest sends
// drops from 200,000 bytes a second to the 2 KB allowed.
TEST(NetworkThrottle, LimitsTheRunningVmsTraffic) {
    VmUnderTest t(RUN_NAME);
    ASSERT_TRUE(make_networked_vm(t, "cpu 0.01\nnet 200000 0\n"));
    ASSERT_TRUE(start_vm(t));
    stderr_of([&] { EXPECT_EQ(t.vm.set_network_usage(2), 0); });
    double before = 0, after = 0;
    ASSERT_EQ(t.vm.get_vm_network_bytes_sent(before), 0);
    double start = dtime();
    usleep(1500 * 1000);
    ASSERT_EQ(t.vm.get_vm_network_bytes_sent(after), 0);
    double elapsed = dtime() - start;
    // Twice the allowance and one burst of slack; unthrottled it would be
    // 100 times as much.
    EXPECT_LE(after - before, 2 * 2048 * elapsed + 4096) << elapsed;
}

// ---------------------------------------------------------------------------
// Network access

// VirtualBox locks a running VM's settings: the cable is switched through
// the console, the guest's traffic stops and starts again.
TEST(NetworkAccess, RunningVmSwitchesItsLinkAndTrafficFollows) {
    VmUnderTest t(RUN_NAME);
    ASSERT_TRUE(make_networked_vm(t, "cpu 0.01\nnet 100000 50000\n"));
    ASSERT_TRUE(start_vm(t));
    double sent = 0;
    ASSERT_TRUE(wait_for([&] { return t.vm.get_vm_network_bytes_sent(sent) == 0 && sent > 0; }));

    t.home.clear_calls();
    std::string err = stderr_of([&] { EXPECT_EQ(t.vm.set_network_access(false), 0); });
    EXPECT_NE(err.find("Disabling network access for VM.\n"), std::string::npos) << err;
    EXPECT_EQ(t.home.call_args(),
              (std::vector<Argv>{{"controlvm", RUN_NAME, "setlinkstate1", "off"}}));
    EXPECT_TRUE(t.vm.network_suspended);
    EXPECT_NE(machine_readable(t).find("cableconnected1=\"off\""), std::string::npos);

    double stopped = -1, later = -2, received_before = -1, received_later = -2;
    ASSERT_EQ(t.vm.get_vm_network_bytes_sent(stopped), 0);
    ASSERT_EQ(t.vm.get_vm_network_bytes_received(received_before), 0);
    usleep(1500 * 1000);  // the guest would move 150,000 bytes meanwhile
    ASSERT_EQ(t.vm.get_vm_network_bytes_sent(later), 0);
    ASSERT_EQ(t.vm.get_vm_network_bytes_received(received_later), 0);
    EXPECT_EQ(later, stopped);
    EXPECT_EQ(received_later, received_before);

    err = stderr_of([&] { EXPECT_EQ(t.vm.set_network_access(true), 0); });
    EXPECT_NE(err.find("Enabling network access for VM.\n"), std::string::npos) << err;
    EXPECT_FALSE(t.vm.network_suspended);
    EXPECT_NE(machine_readable(t).find("cableconnected1=\"on\""), std::string::npos);
    EXPECT_TRUE(
        wait_for([&] { return t.vm.get_vm_network_bytes_sent(later) == 0 && later > stopped; }));
}

// A VM that is off (as during creation) takes the setting into its
// configuration; the console could not reach it.
TEST(NetworkAccess, VmThatIsOffChangesItsConfiguration) {
    VmUnderTest t(NAME);
    ASSERT_TRUE(make_networked_vm(t, IDLE_GUEST));
    for (bool enabled : {false, true}) {
        t.home.clear_calls();
        stderr_of([&] { EXPECT_EQ(t.vm.set_network_access(enabled), 0); });
        const char* word = enabled ? "on" : "off";
        EXPECT_EQ(t.home.call_args(),
                  (std::vector<Argv>{{"modifyvm", NAME, "--cableconnected1", word}}));
        EXPECT_NE(machine_readable(t).find(std::string("cableconnected1=\"") + word + "\""),
                  std::string::npos);
    }
}

TEST(NetworkAccess, RequestedStateIsRecordedEvenWhenTheCommandFails) {
    VmUnderTest t(NAME);  // never created: every command fails
    stderr_of([&] {
        EXPECT_NE(t.vm.set_network_access(false), 0);
        EXPECT_TRUE(t.vm.network_suspended);
        EXPECT_NE(t.vm.set_network_access(true), 0);
        EXPECT_FALSE(t.vm.network_suspended);
    });
}

// ---------------------------------------------------------------------------
// CPU cap and CPU time

TEST(CpuThrottle, CapOfTheRunningVmShowsInShowvminfo) {
    VmUnderTest t(RUN_NAME);
    ASSERT_TRUE(make_networked_vm(t, "cpu 0.2\n"));
    ASSERT_TRUE(start_vm(t));
    t.home.clear_calls();
    std::string err = stderr_of([&] { EXPECT_EQ(t.vm.set_cpu_usage(50), 0); });
    EXPECT_NE(err.find("Setting CPU throttle for VM. (50%)\n"), std::string::npos) << err;
    EXPECT_EQ(t.home.call_args(),
              (std::vector<Argv>{{"controlvm", RUN_NAME, "cpuexecutioncap", "50"}}));
    EXPECT_NE(machine_readable(t).find("\ncpuexecutioncap=50\n"), std::string::npos);
}

namespace {

std::vector<double> fed_measurements;
std::vector<int> measured_pids;
double fed_measurement(int pid) {
    measured_pids.push_back(pid);
    double m = fed_measurements.front();
    fed_measurements.erase(fed_measurements.begin());
    return m;
}

}  // namespace

TEST(CpuTime, NeverDecreases) {
    VBOX_VM vm;
    vm.vm_pid = 4242;
    vm.measure_cpu_time = fed_measurement;
    fed_measurements = {10, 25, 20, 0, 25.5};
    measured_pids.clear();
    std::vector<double> reported;
    for (int i = 0; i < 5; ++i) reported.push_back(vm.get_vm_cpu_time());
    EXPECT_EQ(reported, (std::vector<double>{10, 25, 25, 25, 25.5}));
    EXPECT_EQ(vm.current_cpu_time, 25.5);
    EXPECT_EQ(measured_pids, (std::vector<int>{4242, 4242, 4242, 4242, 4242}));
}

// The real measurement of the VM's process tree grows while the guest
// computes and keeps its maximum once the VM process is gone.
TEST(CpuTime, MeasuresTheVmProcessTree) {
    VmUnderTest t(RUN_NAME);
    ASSERT_TRUE(make_networked_vm(t, "cpu 0.5\n"));
    ASSERT_TRUE(start_vm(t));
    ASSERT_GT(t.vm.vm_pid, 0);
    double last = 0;
    ASSERT_TRUE(wait_for([&] {
        double now = t.vm.get_vm_cpu_time();
        EXPECT_GE(now, last);
        last = now;
        return now >= 0.2;
    }));
    ASSERT_EQ(t.vboxmanage({"controlvm", RUN_NAME, "poweroff"}), 0);
    ASSERT_TRUE(wait_for([&] { return !process_exists(t.vm.vm_pid); }));
    EXPECT_GE(t.vm.get_vm_cpu_time(), last);
    EXPECT_EQ(process_tree_cpu_time(t.vm.vm_pid), 0);
}

// ---------------------------------------------------------------------------
// Priority

TEST(Priority, UnknownProcessIdChangesNothingAndLogsNothing) {
    VBOX_VM vm;  // vm_pid 0: setpriority would address this very process
    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(stderr_of([&] {
                  vm.lower_vm_process_priority();
                  vm.reset_vm_process_priority();
              }),
              "");
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
}

TEST(Priority, KnownProcessIsLoweredAndRestored) {
    SleepingChild child;
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(wait_for([&] { return process_start_ticks(child.pid) != 0; }, 10));
    VBOX_VM vm;
    // As start() notes them for the VM process it found.
    vm.vm_pid = child.pid;
    vm.vm_start_time = boot_clock_time() - 10;
    vm.vm_pid_start_ticks = process_start_ticks(child.pid);
    int own = getpriority(PRIO_PROCESS, 0);
    std::string err = stderr_of([&] { vm.lower_vm_process_priority(); });
    EXPECT_NE(err.find("Lowering VM Process priority.\n"), std::string::npos) << err;
    EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(child.pid)), 10);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);

    err = stderr_of([&] { vm.reset_vm_process_priority(); });
    EXPECT_NE(err.find("Restoring VM Process priority.\n"), std::string::npos) << err;
    // Raising a priority again needs the privilege to do so.
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(child.pid)), 0);
    }
}

// A priority change reaches only the VM process this run started: not a
// process that got its id after it ended (another start tick, or started
// before the VM's start command), and nothing is logged then.
TEST(Priority, OnlyTheProcessThisRunStarted) {
    struct Case {
        const char* name;
        double start_offset;          // vm_start_time relative to now
        long long start_tick_offset;  // noted start tick relative to the child's
        bool changed;
    } cases[] = {
        {"the VM process", -10, 0, true},
        {"another start tick (recycled id)", -10, 1, false},
        {"started before the VM (recycled id)", +30, 0, false},
    };
    // Children start at this process's priority, which `nice -n 10 ctest`
    // changes; an unchanged child keeps it. Where it is 10 already, the
    // log line alone tells a change.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    if (own > 10 && geteuid() != 0) GTEST_SKIP() << "priority 10 is above this process's own";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SleepingChild child;
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_for([&] { return process_start_ticks(child.pid) != 0; }, 10));
        VBOX_VM vm;
        vm.vm_pid = child.pid;
        vm.vm_start_time = boot_clock_time() + c.start_offset;
        vm.vm_pid_start_ticks = process_start_ticks(child.pid) + c.start_tick_offset;
        std::string err = stderr_of([&] { vm.lower_vm_process_priority(); });
        EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(child.pid)), c.changed ? 10 : own);
        EXPECT_EQ(err.find("Lowering VM Process priority.\n") != std::string::npos, c.changed)
            << err;
    }
    // The VM process has ended: nothing to change, nothing logged.
    VBOX_VM vm;
    {
        SleepingChild child;
        ASSERT_TRUE(wait_for([&] { return process_start_ticks(child.pid) != 0; }, 10));
        vm.vm_pid = child.pid;
        vm.vm_start_time = boot_clock_time() - 10;
        vm.vm_pid_start_ticks = process_start_ticks(child.pid);
    }
    ASSERT_TRUE(wait_for([&] { return !process_exists(vm.vm_pid); }, 10));
    EXPECT_EQ(stderr_of([&] { vm.reset_vm_process_priority(); }), "");
}

// ---------------------------------------------------------------------------
// Traffic counters

TEST(TrafficCounters, SumOfTheRunningVmsCounters) {
    VmUnderTest t(RUN_NAME);
    ASSERT_TRUE(make_networked_vm(t, "cpu 0.01\nnet 4000 9000\n"));
    ASSERT_TRUE(start_vm(t));
    double sent = 0, received = 0;
    ASSERT_TRUE(wait_for([&] {
        return t.vm.get_vm_network_bytes_sent(sent) == 0 &&
               t.vm.get_vm_network_bytes_received(received) == 0 && sent >= 4000 &&
               received >= 9000;
    }));
    // The guest receives more than twice what it sends, so the counters
    // cannot have been swapped once both have run a while.
    ASSERT_TRUE(wait_for([&] {
        return t.vm.get_vm_network_bytes_sent(sent) == 0 &&
               t.vm.get_vm_network_bytes_received(received) == 0 && received > 2 * sent;
    }));
}

TEST(TrafficCounters, OutputWithoutCountersCountsZero) {
    VmUnderTest t(NAME);
    ASSERT_TRUE(make_networked_vm(t, IDLE_GUEST));
    t.home.faults("debugvm * | * | silent\n");
    double bytes = 17;
    EXPECT_EQ(t.vm.get_vm_network_bytes_sent(bytes), 0);
    EXPECT_EQ(bytes, 0);
    bytes = 17;
    EXPECT_EQ(t.vm.get_vm_network_bytes_received(bytes), 0);
    EXPECT_EQ(bytes, 0);
}

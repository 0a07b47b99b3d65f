// Run-state control against the VBoxManage stand-in: run on a fresh slot, with
// leftovers and register-only; start failures; the state flags of every
// state word; pause and resume; stop and power-off with their waits; the
// last-resort kill that must reach only the VM this run started; the exact
// argument vectors of every command.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "error.h"
#include "test_dir.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

std::vector<std::string> subcommands(const VBoxTestHome& env) {
    std::vector<std::string> out;
    for (auto& a : env.call_args()) {
        std::string s = a.empty() ? "" : a[0];
        if (s == "controlvm" || s == "snapshot") s += " " + (a.size() > 2 ? a[2] : "");
        out.push_back(s);
    }
    return out;
}

// Replaces the value of field `key` of the (only) machine in the stand-in's
// registry, as if VirtualBox had moved the VM there: the stand-in then
// reports it as it is.
void set_registry_field(const VBoxTestHome& env, const std::string& key, const std::string& value) {
    std::string path = env.home + "/vboxsim-registry";
    std::string text = read_file(path), out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.rfind("f\t" + key + "\t", 0) == 0) line = "f\t" + key + "\t" + value;
        out += line + "\n";
        pos = end + 1;
    }
    write_file(path + ".tmp", out);
    rename((path + ".tmp").c_str(), path.c_str());
}

// Puts the machine into state `word`, owned by this (live) test process so
// that the stand-in does not see a dead VM process behind an online state.
void force_state(const VBoxTestHome& env, const std::string& word) {
    set_registry_field(env, "state", word);
    set_registry_field(env, "pid", std::to_string(getpid()));
    set_registry_field(env, "pid_start", std::to_string(process_start_ticks(getpid())));
}

void write_vm_log(VmUnderTest& t, const std::string& text) {
    std::filesystem::create_directories(t.home.slot + "/" + t.vm.vm_master_name + "/Logs");
    write_file(t.vm_log_path(), text);
}

}  // namespace

// ---------------------------------------------------------------------------
// poll

TEST(Poll, SetsTheFlagsOfEveryStateWord) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    struct Case {
        const char* word;
        bool online, suspended, saving, restoring, crashed;
    } cases[] = {
        {"running", true, false, false, false, false},
        {"paused", true, true, false, false, false},
        {"starting", true, false, false, false, false},
        {"stopping", true, false, false, false, false},
        {"saving", true, false, true, false, false},
        {"restoring", true, false, false, true, false},
        {"livesnapshotting", true, false, false, false, false},
        {"onlinesnapshotting", true, false, false, false, false},
        {"deletingsnapshotlive", true, false, false, false, false},
        {"deletingsnapshotlivepaused", true, false, false, false, false},
        {"aborted", false, false, false, false, true},
        {"aborted-saved", false, false, false, false, true},
        {"gurumeditation", false, false, false, false, true},
        {"poweroff", false, false, false, false, false},
        {"saved", false, false, false, false, false},
        {"teleported", false, false, false, false, false},
        {"teleporting", false, false, false, false, false},
        {"restoringsnapshot", false, false, false, false, false},
        {"deletingsnapshot", false, false, false, false, false},
        {"settingup", false, false, false, false, false},
        {"snapshotting", false, false, false, false, false},
        {"unknown", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        force_state(t.home, c.word);
        ASSERT_EQ(t.state(), c.word);
        // Start from the opposite of what is expected, so every flag is written.
        t.vm.online = !c.online;
        t.vm.suspended = !c.suspended;
        t.vm.saving = !c.saving;
        t.vm.restoring = !c.restoring;
        t.vm.crashed = !c.crashed;
        EXPECT_TRUE(t.vm.poll(false)) << c.word;
        EXPECT_EQ(t.vm.online, c.online) << c.word;
        EXPECT_EQ(t.vm.suspended, c.suspended) << c.word;
        EXPECT_EQ(t.vm.saving, c.saving) << c.word;
        EXPECT_EQ(t.vm.restoring, c.restoring) << c.word;
        EXPECT_EQ(t.vm.crashed, c.crashed) << c.word;
    }
}

TEST(Poll, UnreadableStateLeavesTheFlagsButRefreshesTheLog) {
    struct Case {
        const char* fault;
    } cases[] = {
        {"showvminfo * | * | fail 0x80004005 Something went wrong"},
        {"showvminfo * | * | silent"},
        {"showvminfo * | * | rpc"},
    };
    for (const auto& c : cases) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        write_vm_log(t, "00:00:00.000100 Log opened\n00:00:00.000200 Process ID: 4242\n");
        t.home.faults(std::string(c.fault) + "\n");
        t.vm.online = t.vm.suspended = true;
        t.vm.saving = t.vm.restoring = t.vm.crashed = false;
        EXPECT_FALSE(t.vm.poll(true)) << c.fault;  // no state read
        EXPECT_TRUE(t.vm.online) << c.fault;
        EXPECT_TRUE(t.vm.suspended) << c.fault;
        EXPECT_FALSE(t.vm.crashed) << c.fault;
        EXPECT_TRUE(has(t.vm.vm_log, "Process ID: 4242")) << c.fault;
    }
}

TEST(Poll, ReportsEachStateChangeOnceAndOnlyWhenAsked) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_TRUE(t.start_directly());
    t.vm.poll(true);  // whatever was reported before, the last reported state is now running
    ASSERT_TRUE(t.vm.online);

    ASSERT_EQ(t.vm.pause(), 0);
    testing::internal::CaptureStderr();
    t.vm.poll(true);
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(first, "VM state change detected. (old = 'running', new = 'paused')\n"))
        << first;
    EXPECT_FALSE(has(first, "no longer is a running state")) << first;

    testing::internal::CaptureStderr();
    t.vm.poll(true);
    std::string second = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(second, "state change")) << second;

    // A poll that does not report neither logs nor moves the reported state.
    ASSERT_EQ(t.vm.resume(), 0);
    testing::internal::CaptureStderr();
    t.vm.poll(false);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(quiet, "state change")) << quiet;
    testing::internal::CaptureStderr();
    t.vm.poll(true);
    std::string back = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(back, "(old = 'paused', new = 'running')")) << back;
}

// The last reported state is one text for the whole process, starting as
// "poweroff": checked in a fresh process (the test binary run again), since
// earlier tests of this process have moved it.
TEST(Poll, FirstReportOfAProcessComparesWithPoweroff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                VmUnderTest t;
                if (t.make_vm(IDLE_GUEST) && t.start_directly()) {
                    testing::internal::CaptureStderr();
                    t.vm.poll(true);
                    std::string first = testing::internal::GetCapturedStderr();
                    testing::internal::CaptureStderr();
                    t.vm.poll(true);
                    std::string second = testing::internal::GetCapturedStderr();
                    ok = has(first,
                             "VM state change detected. (old = 'poweroff', new = 'running')\n") &&
                         !has(second, "state change");
                }
            }
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Poll, SavedStateIsReportedAsNotRunningThenAsAChange) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_TRUE(t.start_directly());
    t.vm.poll(true);
    ASSERT_EQ(t.vboxmanage({"controlvm", t.vm.vm_name, "savestate"}), 0);
    testing::internal::CaptureStderr();
    t.vm.poll(true);
    std::string log = testing::internal::GetCapturedStderr();
    size_t not_running = log.find("VM is no longer is a running state. It is in 'saved'.\n");
    size_t change = log.find("VM state change detected. (old = 'running', new = 'saved')\n");
    ASSERT_NE(not_running, std::string::npos) << log;
    ASSERT_NE(change, std::string::npos) << log;
    EXPECT_LT(not_running, change);
    EXPECT_FALSE(t.vm.online || t.vm.suspended || t.vm.saving || t.vm.restoring || t.vm.crashed);
}

TEST(Poll, CrashedStatesAreNotReportedAsStopped) {
    for (const char* word : {"aborted", "aborted-saved", "gurumeditation"}) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        force_state(t.home, word);
        testing::internal::CaptureStderr();
        t.vm.poll(true);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(t.vm.crashed) << word;
        EXPECT_FALSE(t.vm.online) << word;
        EXPECT_FALSE(has(log, "no longer is a running state")) << log;
    }
}

TEST(Poll, NotesAVmProcessThatHasGoneOnEveryPoll) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    pid_t gone = 0;
    {
        SleepingChild child;
        gone = child.pid;
    }  // killed and reaped
    t.vm.vm_pid = gone;
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        t.vm.poll(false);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(log, "Status Report: virtualbox/vboxheadless is no longer running.\n"))
            << log;
    }
    EXPECT_EQ(t.vm.vm_pid, gone);  // never cleared
}

// ---------------------------------------------------------------------------
// what the monitoring loop's state reads rest on

TEST(StateReads, CheckVmProcessTellsWhetherTheStartedProcessStillRuns) {
    enum class Who { none, live, zombie, gone };
    struct Case {
        const char* what;
        Who who;
        long long tick_offset;  // noted start tick relative to the process's; -1: none noted
        bool running;
        bool logged;  // "no longer running"
    } cases[] = {
        {"no process id yet", Who::none, -1, false, false},
        {"the process whose id was read", Who::live, 0, true, false},
        {"a live process, no start tick noted", Who::live, -1, true, false},
        {"another process with that id", Who::live, 1, false, false},
        {"ended, not yet reaped", Who::zombie, 0, false, false},
        {"gone", Who::gone, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VmUnderTest t("kelvo_not_registered");
        SleepingChild child;
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_for([&] { return process_start_ticks(child.pid) != 0; }, 10));
        long long ticks = process_start_ticks(child.pid);
        if (c.who != Who::none) t.vm.vm_pid = child.pid;
        if (c.tick_offset >= 0) t.vm.vm_pid_start_ticks = ticks + c.tick_offset;
        if (c.who == Who::zombie || c.who == Who::gone) {
            kill(child.pid, SIGKILL);
            // A zombie until it is reaped.
            ASSERT_TRUE(wait_for(
                [&] {
                    std::string st = read_file("/proc/" + std::to_string(child.pid) + "/stat");
                    size_t p = st.rfind(')');
                    return p != std::string::npos && p + 2 < st.size() && st[p + 2] == 'Z';
                },
                10));
            if (c.who == Who::gone) {
                ASSERT_TRUE(wait_for([&] { return !child.running(); }, 10));
            }
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.vm.check_vm_process(), c.running);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(has(log, "Status Report: virtualbox/vboxheadless is no longer running.\n"),
                  c.logged)
            << log;
    }
}

// Every state read notes when it began, whether it read a steady state, and
// clears what changed before it; the VM log's refresh and the program's own
// VM commands mark what changed since.
TEST(StateReads, EveryReadNotesItselfAndWhatChangedSince) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);
    EXPECT_TRUE(t.vm.state_reads.commanded);  // startvm
    const VBOX_VM::STATE_READS& r = t.vm.state_reads;
    auto read = [&] {
        double before = monotonic_time();
        bool ok = t.vm.read_state(false);
        EXPECT_GE(r.last_start, before);
        EXPECT_FALSE(r.commanded);
        EXPECT_FALSE(r.log_changed);
        return ok;
    };
    EXPECT_TRUE(r.log_changed);  // start read the process id from the first copy of the log
    ASSERT_TRUE(read());
    EXPECT_TRUE(r.last_ok);
    EXPECT_TRUE(r.last_steady);  // running

    // A quiet VM: its log does not change, nothing was commanded.
    t.vm.refresh_vm_log();
    EXPECT_FALSE(r.log_changed);

    // A pause: the program's own command, and the VM's log line of it.
    ASSERT_EQ(t.vm.pause(), 0);
    EXPECT_TRUE(r.commanded);
    t.vm.refresh_vm_log();
    EXPECT_TRUE(r.log_changed);
    ASSERT_TRUE(read());
    EXPECT_TRUE(r.last_steady);  // paused

    // Lines that cannot mean a change: the guest's (even repeating
    // VirtualBox's words) and VirtualBox's other lines.
    auto append = [&](const std::string& text) {
        std::ofstream(t.vm_log_path(), std::ios::app) << text;
        t.vm.refresh_vm_log();
    };
    append("00:00:09.000000 VMMDev: Guest Log: tick 1\n");
    append("00:00:09.500000 VMMDev: Guest Log: Changing the VM state from 'RUNNING' to 'OFF'\n");
    append("00:00:09.600000 NAT: Link up\r\n");
    EXPECT_FALSE(r.log_changed);
    // A state line written in two pieces counts when its end is in.
    append("00:00:10.000000 Changing the VM state from 'SUSPENDED' ");
    EXPECT_FALSE(r.log_changed);
    append("to 'RESUMING'.\r\n");
    EXPECT_TRUE(r.log_changed);

    // A state that is no steady one, and a read that finds none.
    force_state(t.home, "saving");
    ASSERT_TRUE(read());
    EXPECT_TRUE(r.last_ok);
    EXPECT_FALSE(r.last_steady);
    std::string name = t.vm.vm_name;
    t.vm.vm_name = "kelvo_no_such_vm";
    EXPECT_FALSE(read());
    EXPECT_FALSE(r.last_ok);
    EXPECT_FALSE(r.last_steady);
    t.vm.vm_name = name;
    force_state(t.home, "paused");

    // The VM log gone: its stale copy says nothing of the state.
    std::filesystem::rename(t.vm_log_path(), t.vm_log_path() + ".moved");
    testing::internal::CaptureStderr();
    t.vm.refresh_vm_log();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.log_changed);
}

// ---------------------------------------------------------------------------
// start

TEST(Start, FindsTheVmProcessAfterOneWait) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    testing::internal::CaptureStderr();
    ASSERT_EQ(t.vm.start(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    int pid = t.vm.vm_pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(t.state(), "running");
    EXPECT_EQ(t.pid_in_vm_log(), pid);
    EXPECT_TRUE(has(log, "Successfully started VM. (PID = '" + std::to_string(pid) + "')\n"))
        << log;
    EXPECT_EQ(recorded_waits(), std::vector<double>{1});
    EXPECT_EQ(t.vm.vm_pid_start_ticks, process_start_ticks(pid));
    EXPECT_GT(t.vm.vm_start_time, 0);
}

TEST(Start, FailuresOfTheStartCommandArePassedOn) {
    auto ready_made = [](const char* file) {
        return read_file(source_dir() + "/tools/vboxmanage/guests/" + file);
    };
    struct Case {
        std::string guest;
    } cases[] = {
        {ready_made("start_fails_vtx.vdi")},
        {ready_made("start_fails_vtx_in_use.vdi")},
        {"start-error VERR_EM_NO_MEMORY\n"},
        {"start-error VERR_SVM_DISABLED\n"},
    };
    for (const auto& c : cases) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(c.guest));
        testing::internal::CaptureStderr();
        int rc = t.vm.start();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, int(0x80004005u)) << c.guest << "\n" << log;
        EXPECT_TRUE(has(log, "Error in start VM for VM: ")) << log;
        EXPECT_TRUE(has(log, "VM failed to start.\n")) << log;
        EXPECT_EQ(t.vm.vm_pid, 0) << c.guest;
        EXPECT_TRUE(recorded_waits().empty()) << c.guest;  // no retry, no search for the pid
        EXPECT_EQ(calls_of(t.home, "startvm").size(), 1u) << c.guest;
    }
}

TEST(Start, WithoutAPositiveProcessIdTimesOutAfter46Waits) {
    struct Case {
        const char* name;
        const char* log;  // nullptr: no VM log at all
    } cases[] = {
        {"no log", nullptr},
        {"no marker", "00:00:00.000100 Log opened\n"},
        {"blank value", "00:00:00.000100 Process ID:    \n"},
        {"not a number", "00:00:00.000100 Process ID: abc\n"},
        {"zero", "00:00:00.000100 Process ID: 0\n"},
        {"negative", "00:00:00.000100 Process ID: -42\n"},
        {"too large", "00:00:00.000100 Process ID: 99999999999\n"},
    };
    for (const auto& c : cases) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        if (c.log) write_vm_log(t, c.log);
        t.home.faults("startvm * | * | silent\n");
        testing::internal::CaptureStderr();
        int rc = t.vm.start();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, ERR_TIMEOUT) << c.name;
        EXPECT_EQ(t.vm.vm_pid, 0) << c.name;
        EXPECT_EQ(recorded_waits(), std::vector<double>(46, 1.0)) << c.name;
        EXPECT_TRUE(has(log, "VM failed to start.\n")) << c.name;
        EXPECT_FALSE(has(log, "Successfully started")) << c.name;
    }
}

TEST(GetVmProcessId, ReadsTheFirstMarker) {
    VmUnderTest t;
    write_vm_log(t,
                 "00:00:00.000100 Log opened\n00:00:00.000200 Process ID:  4321 \n"
                 "00:00:00.000300 Process ID: 5555\n");
    EXPECT_EQ(t.vm.get_vm_process_id(), 0);
    EXPECT_EQ(t.vm.vm_pid, 4321);
    write_vm_log(t, "00:00:00.000200 Process ID: x\n");
    EXPECT_EQ(t.vm.get_vm_process_id(), ERR_NOT_FOUND);
    EXPECT_EQ(t.vm.vm_pid, 4321);  // not cleared
}

// ---------------------------------------------------------------------------
// run

TEST(Run, OnAFreshSlotCreatesAndStartsTheVm) {
    VmUnderTest t;
    t.home.write_image(IDLE_GUEST, t.vm.image_filename);
    t.vm.vm_name.clear();
    testing::internal::CaptureStderr();
    int rc = t.vm.run(false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log;
    auto subs = subcommands(t.home);
    EXPECT_EQ(t.vm.vm_name, t.vm.vm_master_name);
    EXPECT_EQ(t.state(), "running");
    EXPECT_GT(t.vm.vm_pid, 0);
    ASSERT_FALSE(subs.empty());
    EXPECT_EQ(subs.front(), "showvminfo");  // the registration check
    EXPECT_EQ(calls_of(t.home, "createvm").size(), 1u);
    EXPECT_EQ(calls_of(t.home, "startvm").size(), 1u);
    EXPECT_EQ(subs.back(), "startvm") << testing::PrintToString(subs);
}

TEST(Run, RegistersALeftoverSettingsFileInsteadOfCreating) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vboxmanage({"unregistervm", t.vm.vm_master_name}), 0);  // settings file stays
    t.home.clear_calls();
    ASSERT_EQ(t.vm.run(false), 0);
    EXPECT_TRUE(calls_of(t.home, "createvm").empty());
    auto reg = calls_of(t.home, "registervm");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0][1],
              t.home.slot + "/" + t.vm.vm_master_name + "/" + t.vm.vm_master_name + ".vbox");
    EXPECT_EQ(t.state(), "running");
}

TEST(Run, RegisterOnlyStopsAfterRegistration) {
    struct Case {
        const char* name;
        bool leftover_settings;
        const char* first_change;
    } cases[] = {
        {"fresh slot", false, "createvm"},
        {"leftover settings", true, "registervm"},
    };
    for (const auto& c : cases) {
        VmUnderTest t;
        if (c.leftover_settings) {
            ASSERT_TRUE(t.make_vm(IDLE_GUEST));
            ASSERT_EQ(t.vboxmanage({"unregistervm", t.vm.vm_master_name}), 0);
        } else {
            t.home.write_image(IDLE_GUEST, t.vm.image_filename);
        }
        t.home.clear_calls();
        t.vm.register_only = true;
        EXPECT_EQ(t.vm.run(false), ERR_FOPEN) << c.name;
        EXPECT_EQ(calls_of(t.home, c.first_change).size(), 1u) << c.name;
        EXPECT_TRUE(calls_of(t.home, "startvm").empty()) << c.name;
        // Only the registration check looked at the VM: no poll after it.
        EXPECT_EQ(calls_of(t.home, "showvminfo").size(), 1u) << c.name;
        EXPECT_EQ(t.state(), "poweroff") << c.name;
    }
}

TEST(Run, PowersOffAnInstanceThatIsStillRunningBeforeStarting) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_TRUE(t.start_directly());
    int earlier_pid = t.pid_in_vm_log();
    ASSERT_GT(earlier_pid, 0);
    t.home.clear_calls();
    ASSERT_EQ(t.vm.run(false), 0);
    auto subs = subcommands(t.home);
    std::vector<std::string> expected = {"showvminfo", "showvminfo", "controlvm poweroff",
                                         "showvminfo", "startvm"};
    EXPECT_EQ(subs, expected);
    EXPECT_EQ(t.state(), "running");
    EXPECT_NE(t.vm.vm_pid, earlier_pid);
}

TEST(Run, AnInstanceThatWillNotPowerOffIsNotKilledAndStopsTheRun) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_TRUE(t.start_directly());
    int earlier_pid = t.pid_in_vm_log();
    t.home.clear_calls();
    t.home.faults("controlvm * poweroff | * | fail 0x80004005 The virtual machine is stuck\n");
    testing::internal::CaptureStderr();
    int rc = t.vm.run(false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, ERR_NOT_EXITED);
    EXPECT_TRUE(calls_of(t.home, "startvm").empty());
    // Its process id was never read, so no kill was sent anywhere.
    EXPECT_EQ(t.vm.vm_pid, 0);
    EXPECT_TRUE(has(log, "VM did not power off when requested.\n")) << log;
    EXPECT_TRUE(has(log, "VM was NOT successfully terminated.\n")) << log;
    EXPECT_EQ(t.state(), "running");
    EXPECT_EQ(kill(earlier_pid, 0), 0);
}

TEST(Run, RestoresTheSnapshotBeforeStarting) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vboxmanage({"snapshot", t.vm.vm_master_name, "take", "kelvo_10"}), 0);
    t.home.clear_calls();
    ASSERT_EQ(t.vm.run(true), 0);
    auto subs = subcommands(t.home);
    std::vector<std::string> expected = {"showvminfo", "showvminfo", "snapshot restorecurrent",
                                         "startvm"};
    EXPECT_EQ(subs, expected);
}

TEST(Run, ARestoreThatDidNotHappenStopsTheRun) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));  // no snapshot
    testing::internal::CaptureStderr();
    int rc = t.vm.run(true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, ERR_NOT_FOUND);
    EXPECT_FALSE(has(log, "Restore completed.")) << log;
    EXPECT_TRUE(calls_of(t.home, "startvm").empty());
}

// ---------------------------------------------------------------------------
// pause, resume

TEST(PauseResume, SwitchTheVmAndTheFlagAtOnce) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);
    ASSERT_EQ(t.vm.pause(), 0);
    EXPECT_TRUE(t.vm.suspended);
    EXPECT_EQ(t.state(), "paused");
    ASSERT_EQ(t.vm.resume(), 0);
    EXPECT_FALSE(t.vm.suspended);
    EXPECT_EQ(t.state(), "running");
}

TEST(PauseResume, FailuresAreRetriedAndLeaveTheFlag) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));  // powered off: nothing to pause or resume
    t.vm.suspended = false;
    int rc = t.vm.pause();
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(t.vm.suspended);
    EXPECT_EQ(calls_of(t.home, "controlvm").size(), 6u);
    EXPECT_EQ(recorded_waits(), std::vector<double>(5, 1.0));

    recorded_waits().clear();
    t.vm.suspended = true;
    EXPECT_NE(t.vm.resume(), 0);
    EXPECT_TRUE(t.vm.suspended);
    EXPECT_EQ(recorded_waits(), std::vector<double>(5, 1.0));
}

// ---------------------------------------------------------------------------
// stop, poweroff

TEST(Poweroff, OfAVmThatIsNotOnlineRunsNothing) {
    for (bool use_stop : {false, true}) {
        VmUnderTest t;
        t.vm.online = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(use_stop ? t.vm.stop() : t.vm.poweroff(), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(t.home.calls().empty());
        EXPECT_TRUE(has(log, use_stop ? "Stopping VM.\n" : "Powering off VM.\n")) << log;
        EXPECT_FALSE(has(log, "Successfully")) << log;
    }
}

TEST(Poweroff, PowersOffAndStopSavesTheState) {
    struct Case {
        bool use_stop;
        const char* final_state;
        const char* success;
    } cases[] = {
        {false, "poweroff", "Successfully powered off VM.\n"},
        {true, "saved", "Successfully stopped VM.\n"},
    };
    for (const auto& c : cases) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        ASSERT_EQ(t.vm.start(), 0);
        t.vm.poll(false);
        ASSERT_TRUE(t.vm.online);
        recorded_waits().clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.use_stop ? t.vm.stop() : t.vm.poweroff(), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(log, c.success)) << log;
        EXPECT_EQ(t.state(), c.final_state);
        EXPECT_FALSE(t.vm.online);
        EXPECT_TRUE(recorded_waits().empty());  // the command returns once the VM is off
    }
}

TEST(Poweroff, KeepsWaitingWhileTheVmIsSaving) {
    // Long transitions, so that the saving state lasts across a poll.
    VmUnderTest t("kelvo_0123456789abcdef", "transition_ms = 4000\n");
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);
    t.vm.poll(false);
    ASSERT_TRUE(t.vm.online);
    // The power-off request gets lost; meanwhile the VM saves its state.
    t.home.faults("controlvm * poweroff | 1 | silent\n");
    recorded_waits().clear();
    pid_t saver = -1;
    std::vector<bool> saving_seen;
    at_each_wait() = [&](double) {
        saving_seen.push_back(t.vm.saving);
        if (saver < 0) {
            std::string vbm = bin_dir() + "/VBoxManage";
            char* argv[] = {
                vbm.data(),          const_cast<char*>("-q"),        const_cast<char*>("controlvm"),
                t.vm.vm_name.data(), const_cast<char*>("savestate"), nullptr};
            ASSERT_EQ(posix_spawn(&saver, vbm.c_str(), nullptr, nullptr, argv, environ), 0);
            ASSERT_TRUE(wait_for([&] { return t.state() == "saving"; }, 30));
        } else if (saver > 0) {
            waitpid(saver, nullptr, 0);
            saver = 0;
        }
    };
    testing::internal::CaptureStderr();
    int rc = t.vm.poweroff();
    std::string log = testing::internal::GetCapturedStderr();
    at_each_wait() = nullptr;
    EXPECT_EQ(rc, 0);
    // Wait 1: still running. Wait 2: saving (online too). Then saved: off line.
    EXPECT_EQ(saving_seen, (std::vector<bool>{false, true}));
    EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 1}));
    EXPECT_TRUE(has(log, "Successfully powered off VM.\n")) << log;
    EXPECT_EQ(t.state(), "saved");
}

TEST(Poweroff, GivesUpAfter300SecondsAndKillsTheVmItStarted) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);
    t.vm.poll(false);
    int pid = t.vm.vm_pid;
    t.home.faults("controlvm * poweroff | * | silent\n");
    recorded_waits().clear();
    testing::internal::CaptureStderr();
    int rc = t.vm.poweroff();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(recorded_waits(), std::vector<double>(301, 1.0));
    EXPECT_TRUE(has(log, "VM did not power off when requested.\n")) << log;
    EXPECT_TRUE(has(log, "VM was successfully terminated.\n")) << log;
    EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }, 20));
    EXPECT_EQ(t.state(), "aborted");
}

TEST(Poweroff, KillsOnlyTheProcessThisRunStarted) {
    // The power-off fails at once (no such VM), so the kill step decides.
    struct Case {
        const char* name;
        bool use_child;
        double start_offset;          // vm_start_time relative to the child's start
        long long start_tick_offset;  // noted start tick relative to the child's; 0: exact
        bool note_ticks;
        bool killed;
    } cases[] = {
        {"the VM process", true, -10, 0, true, true},
        {"no tick noted, started after the VM", true, -10, 0, false, true},
        {"started before the VM (recycled id)", true, +30, 0, false, false},
        {"another start tick (recycled id)", true, -10, 1, true, false},
        {"pid 0", false, -10, 0, false, false},
    };
    for (const auto& c : cases) {
        VmUnderTest t("kelvo_not_registered");
        SleepingChild child;
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(wait_for([&] { return process_start_ticks(child.pid) != 0; }, 10));
        t.vm.online = true;
        t.vm.vm_start_time = boot_clock_time() + c.start_offset;
        if (c.use_child) t.vm.vm_pid = child.pid;
        if (c.note_ticks)
            t.vm.vm_pid_start_ticks = process_start_ticks(child.pid) + c.start_tick_offset;
        testing::internal::CaptureStderr();
        int rc = t.vm.poweroff();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(has(log, "VM did not power off when requested.\n")) << c.name << log;
        if (c.killed) {
            EXPECT_EQ(rc, 0) << c.name;
            EXPECT_TRUE(has(log, "VM was successfully terminated.\n")) << c.name << log;
            ASSERT_TRUE(wait_for([&] { return !child.running(); }, 10)) << c.name;
            EXPECT_TRUE(WIFSIGNALED(child.last_status) && WTERMSIG(child.last_status) == SIGKILL);
        } else {
            EXPECT_EQ(rc, ERR_KILL) << c.name;
            EXPECT_TRUE(has(log, "VM was NOT successfully terminated.\n")) << c.name << log;
            EXPECT_TRUE(child.running()) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// clock steps: a step of the wall clock (NTP's first one at boot, when the
// client starts its jobs; an administrator's change) changes no wait and no
// identity.

// The wall clock as the program reads it, stepped for one test.
struct SteppedWallClock {
    ~SteppedWallClock() { shift_wall_clock_for_testing(0); }
    void off_by(double seconds) { shift_wall_clock_for_testing(seconds); }
};

// The clock is wrong by some amount when the VM starts and put right later:
// the process is still the VM this run started, and the last-resort kill
// still reaches it.
TEST(ClockStep, TheVmStartedIsStillOursAfterAStep) {
    for (double wrong_by : {3600.0, -3600.0}) {
        SCOPED_TRACE(wrong_by);
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        SteppedWallClock clock;
        clock.off_by(wrong_by);
        ASSERT_EQ(t.vm.start(), 0);
        clock.off_by(0);
        EXPECT_TRUE(t.vm.is_vm_process_ours());
        int pid = t.vm.vm_pid;
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.vm.kill_vm_process(), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(wait_for([&] { return kill(pid, 0) != 0; }, 20));
    }
}

// The online wait is not ended by a step forward: the VM that comes up in
// it (here: done restoring its snapshot) is taken, not powered off as one
// that failed to come online. Without a VM coming up it ends after its limit
// of waits.
TEST(ClockStep, TheOnlineWaitIsNotCutShortByAStep) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    force_state(t.home, "restoring");
    SteppedWallClock clock;
    at_each_wait() = [&](double) {
        clock.off_by(400 * double(recorded_waits().size()));
        if (recorded_waits().size() == 3) force_state(t.home, "running");
    };
    EXPECT_TRUE(t.vm.wait_until_online(300));
    at_each_wait() = nullptr;
    EXPECT_TRUE(t.vm.online);
    EXPECT_FALSE(t.vm.restoring);
    EXPECT_EQ(recorded_waits(), std::vector<double>(3, 1.0));

    VmUnderTest off;
    ASSERT_TRUE(off.make_vm(IDLE_GUEST));
    EXPECT_FALSE(off.vm.wait_until_online(5));
    EXPECT_EQ(recorded_waits(), std::vector<double>(5, 1.0));
}

// The power-off wait is not ended by a step forward: a VM that goes off
// line after it is not killed as one that did not power off.
TEST(ClockStep, ThePowerOffWaitIsNotCutShortByAStep) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);
    t.vm.poll(false);
    ASSERT_TRUE(t.vm.online);
    // The first request is lost; the second comes after the step.
    t.home.faults("controlvm * poweroff | 1 | silent\n");
    SteppedWallClock clock;
    recorded_waits().clear();
    at_each_wait() = [&](double) {
        if (recorded_waits().size() == 1) clock.off_by(400);
        if (recorded_waits().size() == 2) t.vboxmanage({"controlvm", t.vm.vm_name, "poweroff"});
    };
    testing::internal::CaptureStderr();
    int rc = t.vm.poweroff();
    std::string log = testing::internal::GetCapturedStderr();
    at_each_wait() = nullptr;
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(has(log, "Successfully powered off VM.\n")) << log;
    EXPECT_FALSE(has(log, "VM did not power off when requested.\n")) << log;
    EXPECT_EQ(t.state(), "poweroff");
}

// ---------------------------------------------------------------------------
// exit code, the VM program

TEST(ExitCode, OnlyOfAChildThatHasEnded) {
    VmUnderTest t;
    unsigned long code = 99;
    t.vm.vm_pid = 0;
    EXPECT_EQ(t.vm.get_vm_exit_code(code), 0);
    EXPECT_EQ(code, 0u);

    code = 99;
    t.vm.vm_pid = 1;  // not a child
    EXPECT_EQ(t.vm.get_vm_exit_code(code), 0);
    EXPECT_EQ(code, 0u);

    pid_t child = fork();
    if (child == 0) _exit(3);
    ASSERT_GT(child, 0);
    t.vm.vm_pid = child;
    ASSERT_TRUE(wait_for([&] {
        code = 0;
        t.vm.get_vm_exit_code(code);
        return code != 0;
    }));
    EXPECT_TRUE(WIFEXITED(int(code)));
    EXPECT_EQ(WEXITSTATUS(int(code)), 3);
}

TEST(VmProgram, ServiceLaunchHasNothingToDo) {
    EXPECT_EQ(VBOX_VM::launch_vboxsvc(), ERR_EXEC);
}

TEST(VmProgram, DirectLaunchTracesItsCommandLine) {
    struct Case {
        bool headless;
        const char* line;
    } cases[] = {
        {true, "VboxHeadless.exe --startvm kelvo_x --vrde config"},
        {false, "VirtualBox.exe --startvm kelvo_x --no-startvm-errormsgbox"},
    };
    for (const auto& c : cases) {
        VmUnderTest t("kelvo_x");
        t.vm.headless = c.headless;
        EXPECT_EQ(t.vm.launch_vboxvm(), 0);
        ASSERT_GT(t.vm.vm_pid, 0);
        // The programs do not exist here: the child exits with the exec error.
        int status = 0;
        ASSERT_EQ(waitpid(t.vm.vm_pid, &status, 0), t.vm.vm_pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), ENOENT);
        EXPECT_EQ(read_file(t.home.slot + "/vbox_replay.txt"), std::string(c.line) + "\n");
        EXPECT_TRUE(has(read_file(t.home.slot + "/vbox_trace.txt"), "Exit Code: 0\n"));
    }
}

// ---------------------------------------------------------------------------
// The exact argument vectors

TEST(Commands, EveryValueIsOneArgument) {
    const std::string name = "kelvo a \"b\" $(x) `y`; z\\\nq";
    VmUnderTest t(name);
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    // The VM stays off; commands that need it running succeed without effect.
    t.home.faults("controlvm * | * | silent\nstartvm * | * | silent\n");
    // The log names a harmless process, whose priority pause and resume change.
    SleepingChild stand_in_vm;
    write_vm_log(t, "00:00:00.000200 Process ID: " + std::to_string(stand_in_vm.pid) + "\n");
    const Argv poll = {"showvminfo", name, "--machinereadable"};
    struct Case {
        const char* what;
        std::function<void(VBOX_VM&)> op;
        std::vector<Argv> argv;
    } cases[] = {
        {"poll", [](VBOX_VM& vm) { vm.poll(true); }, {poll}},
        {"start headless",
         [](VBOX_VM& vm) { vm.start(); },
         {{"startvm", name, "--type", "headless"}}},
        {"start with a window",
         [](VBOX_VM& vm) {
             vm.headless = false;
             vm.start();
             vm.headless = true;
         },
         {{"startvm", name}}},
        {"pause", [](VBOX_VM& vm) { vm.pause(); }, {{"controlvm", name, "pause"}}},
        {"resume", [](VBOX_VM& vm) { vm.resume(); }, {{"controlvm", name, "resume"}}},
        {"stop",
         [](VBOX_VM& vm) {
             vm.online = true;
             vm.stop();
         },
         {{"controlvm", name, "savestate"}, poll}},
        {"poweroff",
         [](VBOX_VM& vm) {
             vm.online = true;
             vm.poweroff();
         },
         {{"controlvm", name, "poweroff"}, poll}},
        {"run of the registered VM",
         [](VBOX_VM& vm) { vm.run(false); },
         {poll, poll, {"startvm", name, "--type", "headless"}}},
    };
    for (const auto& c : cases) {
        t.home.clear_calls();
        c.op(t.vm);
        std::vector<Argv> expected;
        for (auto a : c.argv) {
            a.insert(a.begin(), {"VBoxManage", "-q"});
            expected.push_back(a);
        }
        std::vector<Argv> seen;
        for (auto& call : t.home.calls()) seen.push_back(call.argv);
        EXPECT_EQ(seen, expected) << c.what;
    }
    std::string replay = read_file(t.home.slot + "/vbox_replay.txt");
    // The name's line feed is escaped there (and its backslash before it doubled).
    EXPECT_TRUE(
        has(replay, "VBoxManage -q controlvm \"kelvo a \\\"b\\\" $(x) `y`; z\\\\\\nq\" pause\n"))
        << replay;
    std::istringstream lines(replay);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("VBoxManage -q ", 0), 0u) << line;
    }
}

// Tests of the VBoxManage runner against the stand-in: retries and their
// waits (recorded, not slept), notes, error message, trace and replay files,
// the time-out, argument safety and the tool's environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "error.h"
#include "test_dir.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

namespace {

using vbox_test::read_file;
using vbox_test::record_waits_of;
using vbox_test::recorded_waits;
using vbox_test::VBoxTestHome;
using Args = std::vector<std::string>;

constexpr int LOCKED = -2135228409;       // 0x80bb0007
constexpr int E_FAIL_CODE = -2147467259;  // 0x80004005

const std::string LOCK_NOTES =
    "\nNotes:\n\n"
    "Another VirtualBox management application has locked the session for\n"
    "this VM. KELVO cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";

class Runner : public testing::Test {
  protected:
    void SetUp() override { record_waits_of(vm); }
    // Runs the text form and captures what was logged.
    int run(std::string command, bool log_error, bool retry, bool trace = true,
            unsigned timeout = 45) {
        testing::internal::CaptureStderr();
        cmd = command;
        int r = vm.vbm_popen(cmd, out, "host info", log_error, retry, timeout, trace);
        log = testing::internal::GetCapturedStderr();
        return r;
    }
    size_t attempts() const { return home.calls().size(); }

    VBoxTestHome home;
    VBOX_VM vm;
    std::string cmd, out, log;
};

TEST_F(Runner, SessionLockIsRetriedWithGrowingWaitsAndNotes) {
    home.faults(
        "list hostinfo | * | fail 0x80bb0007 The machine 'x' is already locked for a "
        "session (or being unlocked)\n");
    EXPECT_EQ(run("list hostinfo ", true, false), LOCKED);
    EXPECT_EQ(attempts(), 6u);
    EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 2, 4, 8, 16}));
    ASSERT_GE(out.size(), LOCK_NOTES.size());
    EXPECT_EQ(out.substr(out.size() - LOCK_NOTES.size()), LOCK_NOTES);
    EXPECT_NE(out.find("(0x80bb0007)"), std::string::npos);
    EXPECT_NE(log.find("Error in host info for VM: -2135228409\nCommand:\nVBoxManage -q list "
                       "hostinfo \nOutput:\n"),
              std::string::npos)
        << log;
    // The notes appear once however many attempts gathered them.
    EXPECT_EQ(out.find("Another VirtualBox management"),
              out.rfind("Another VirtualBox management"));
}

TEST_F(Runner, ServiceFailureNotes) {
    home.faults("list hostinfo | * | fail 0x80080005\n");
    EXPECT_EQ(run("list hostinfo", true, false), -2146959355);
    EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 2, 4, 8, 16}));
    EXPECT_NE(out.find("\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may need "
                       "to\nbe reinstalled.\n\n"),
              std::string::npos)
        << out;
}

TEST_F(Runner, OtherFailuresRetryOnlyWhenAsked) {
    home.faults("list hostinfo | * | fail 0x80004005 Something broke\n");
    EXPECT_EQ(run("list hostinfo", true, true), E_FAIL_CODE);
    EXPECT_EQ(attempts(), 6u);
    EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 1, 1, 1, 1}));
    EXPECT_EQ(out.find("Notes:"), std::string::npos);

    recorded_waits().clear();
    home.clear_calls();
    EXPECT_EQ(run("list hostinfo", true, false), E_FAIL_CODE);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_TRUE(recorded_waits().empty());
}

TEST_F(Runner, FailuresUnloggedWithoutLogError) {
    home.faults("list hostinfo | * | fail 0x80004005 Something broke\n");
    EXPECT_EQ(run("list hostinfo", false, false), E_FAIL_CODE);
    EXPECT_EQ(log, "");
}

// The delay is never reset: it grows only on the service failures.
TEST_F(Runner, MixedFailuresGrowTheWaitOnlyOnServiceFailures) {
    home.faults(
        "list hostinfo | 1 | fail 0x80bb0007 locked\n"
        "list hostinfo | 1 | fail 0x80004005 other\n"
        "list hostinfo | 1 | fail 0x80bb0007 locked\n"
        "list hostinfo | 1 | fail 0x80080005\n");
    EXPECT_EQ(run("list hostinfo", true, true), 0);
    EXPECT_EQ(attempts(), 5u);
    EXPECT_EQ(recorded_waits(), (std::vector<double>{1, 1, 2, 4}));
    EXPECT_EQ(log, "");
}

TEST_F(Runner, RpcFailure) {
    home.faults("list hostinfo | * | rpc\n");
    EXPECT_EQ(run("list hostinfo", false, false), -2147023174);
    EXPECT_EQ(attempts(), 1u);
    home.clear_calls();
    EXPECT_EQ(run("list hostinfo", false, true), -2147023174);
    EXPECT_EQ(attempts(), 6u);
}

TEST_F(Runner, FailureThatClearsIsTracedAttemptByAttempt) {
    home.faults("list hostinfo | 2 | fail 0x80004005 not yet\n");
    EXPECT_EQ(run("list hostinfo ", true, true), 0);
    EXPECT_EQ(log, "");
    EXPECT_NE(out.find("Processor count:"), std::string::npos);
    std::string trace = read_file(home.slot + "/vbox_trace.txt");
    size_t n = 0;
    for (size_t p = 0;
         (p = trace.find("\nCommand: VBoxManage -q list hostinfo \n", p)) != std::string::npos; ++p)
        ++n;
    EXPECT_EQ(n, 3u) << trace;
    size_t first = trace.find("Exit Code: -2147467259\n");
    size_t second = trace.find("Exit Code: -2147467259\n", first + 1);
    size_t last = trace.find("Exit Code: 0\nOutput:\nHost Information:");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(last, std::string::npos);
    EXPECT_LT(second, last);
    EXPECT_EQ(read_file(home.slot + "/vbox_replay.txt"),
              "VBoxManage -q list hostinfo \n"
              "VBoxManage -q list hostinfo \n"
              "VBoxManage -q list hostinfo \n");
}

TEST_F(Runner, NoTraceWhenNotAsked) {
    EXPECT_EQ(run("list hostinfo", true, true, false), 0);
    EXPECT_FALSE(std::filesystem::exists(home.slot + "/vbox_trace.txt"));
    EXPECT_FALSE(std::filesystem::exists(home.slot + "/vbox_replay.txt"));
}

// With the trace files off (the host check), a traced call and the direct
// trace and replay calls write nothing.
TEST_F(Runner, NoTraceFilesWhenTheyAreOff) {
    vm.trace_files = false;
    EXPECT_EQ(run("list hostinfo", true, true, true), 0);
    vm.vbm_trace("VBoxManage -q x", "out", 0);
    vm.vbm_replay("VBoxManage -q y");
    EXPECT_FALSE(std::filesystem::exists(home.slot + "/vbox_trace.txt"));
    EXPECT_FALSE(std::filesystem::exists(home.slot + "/vbox_replay.txt"));
    EXPECT_EQ(attempts(), 1u);
}

// A failing exit without a result code counts as success, and the trace
// shows the runner's result, not the tool's exit status.
TEST_F(Runner, AnExitStatusOrASignalWithoutCodeIsAFailure) {
    struct Case {
        const char* fault;
        bool retry;
        int result;
        size_t attempts;
    } cases[] = {
        // VBoxManage's refusals through its message helpers: exit 1, no code.
        {"list hostinfo | * | exit 1\n", false, VBM_E_FAILED, 1},
        {"list hostinfo | * | exit 3\n", false, VBM_E_FAILED, 1},
        {"list hostinfo | * | signal KILL\n", false, VBM_E_FAILED, 1},
        {"list hostinfo | * | signal SEGV\n", false, VBM_E_FAILED, 1},
        // Retried like any failure, and a later success clears it.
        {"list hostinfo | 2 | exit 1\n", true, 0, 3},
        {"list hostinfo | 1 | signal TERM\n", true, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        home.faults(c.fault);
        size_t before = attempts();
        EXPECT_EQ(run("list hostinfo", true, c.retry), c.result);
        EXPECT_EQ(attempts() - before, c.attempts);
        if (c.result) {
            EXPECT_NE(log.find("Error in host info for VM: -2147467259\n"), std::string::npos)
                << log;
        }
    }
    EXPECT_NE(read_file(home.slot + "/vbox_trace.txt").find("Exit Code: -2147467259\nOutput:\n\n"),
              std::string::npos);
}

TEST_F(Runner, SyntaxErrorFailsAsInvalidArgument) {
    // The stand-in's own syntax error: an unknown option, exit status 2.
    EXPECT_EQ(run("list hostinfo --no-such-option", true, false), E_INVALIDARG);
    EXPECT_EQ(home.calls().back().exit, 2);
    EXPECT_NE(log.find("Error in host info for VM: -2147024809\n"), std::string::npos) << log;
    home.faults("list vms | * | exit 2\n");
    EXPECT_EQ(run("list vms", false, false), E_INVALIDARG);
}

TEST_F(Runner, TimeoutEndsTheToolAndGivesTimeoutCode) {
    home.faults("list hostinfo | 1 | hang 120\n");
    double start = dtime();
    EXPECT_EQ(run("list hostinfo", true, false, true, 1), ERR_TIMEOUT);
    // Ended by the deadline (plus the grace before the hard kill), not after
    // the tool's two minutes.
    EXPECT_LT(dtime() - start, 60);
    EXPECT_NE(log.find("Error in host info for VM: -182\n"), std::string::npos) << log;
    EXPECT_NE(read_file(home.slot + "/vbox_trace.txt").find("Exit Code: -182\n"),
              std::string::npos);
    // The next run is not held by the first.
    EXPECT_EQ(run("list hostinfo", true, false, true, 45), 0);
}

// A command that fails again and again is reported in full within the
// bound; the rest are one count, written when it is due.
TEST_F(Runner, RepeatedFailuresAreReportedWithinTheBoundAndCounted) {
    vm.command_report_bound.limit = 3;
    std::string all;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(run("list hostinfo --no-such-option", true, false), E_INVALIDARG);
        all += log;
    }
    size_t reports = 0;
    for (size_t p = all.find("Error in host info"); p != std::string::npos;
         p = all.find("Error in host info", p + 1))
        ++reports;
    EXPECT_EQ(reports, 3u) << all;
    EXPECT_EQ(all.find("more failed"), std::string::npos) << "not a minute yet";
    testing::internal::CaptureStderr();
    vm.log_held_line_counts(true);
    std::string end = testing::internal::GetCapturedStderr();
    EXPECT_NE(end.find("5 more failed VBoxManage commands (not shown)\n"), std::string::npos)
        << end;
}

TEST(RunnerLimits, NoTimeoutMeansThirtyMinutes) {
    EXPECT_EQ(vbm_time_limit(0), 1800);
    EXPECT_EQ(vbm_time_limit(45), 45);
    EXPECT_EQ(vbm_time_limit(1), 1);
}

// ---------------------------------------------------------------------------
// Arguments

const Args HOSTILE = {"two words",
                      "quote\"inside",
                      "back\\slash",
                      "ends with backslash\\",
                      "$(touch /tmp/gw_pwned)",
                      "`touch /tmp/gw_pwned`",
                      "a; rm -rf ~",
                      "line\nbreak",
                      "",
                      "'single'",
                      "*"};

TEST_F(Runner, ArgumentVectorsArriveUnchanged) {
    for (const auto& value : HOSTILE) {
        home.clear_calls();
        VBM_COMMAND c;
        c.word("showvminfo").value(value).word("--machinereadable");
        std::string command;
        vm.vbm_popen(c, command, out, "VM state", false, false, 45, true);
        auto calls = home.call_args();
        ASSERT_EQ(calls.size(), 1u) << value;
        EXPECT_EQ(calls[0], (Args{"showvminfo", value, "--machinereadable"})) << value;
        EXPECT_EQ(command.rfind("VBoxManage -q showvminfo \"", 0), 0u) << command;
        // The rendered line reads back as the same arguments.
        EXPECT_EQ(split_command_line(command),
                  (Args{"VBoxManage", "-q", "showvminfo", value, "--machinereadable"}));
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/gw_pwned"));
}

TEST_F(Runner, TextCommandsSplitAtBlanksOutsideQuotes) {
    struct Case {
        std::string text;
        Args args;
    } cases[] = {
        {"showvminfo \"a b\" --machinereadable ", {"showvminfo", "a b", "--machinereadable"}},
        {"showvminfo \"\" --machinereadable", {"showvminfo", "", "--machinereadable"}},
        {"showvminfo $HOME`id` --machinereadable",
         {"showvminfo", "$HOME`id`", "--machinereadable"}},
        {"showvminfo " + render_command_arg("x\"y\\", true) + " --machinereadable",
         {"showvminfo", "x\"y\\", "--machinereadable"}},
    };
    for (const auto& c : cases) {
        home.clear_calls();
        std::string command = c.text;
        vm.vbm_popen(command, out, "VM state", false, false, 45, false);
        auto calls = home.call_args();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.args) << c.text;
        EXPECT_EQ(command, "VBoxManage -q " + c.text);
    }
}

// ---------------------------------------------------------------------------
// The tool's environment and bounds, seen through a tool of our own on PATH.

class FakeTool : public testing::Test {
  protected:
    void install(const std::string& script) {
        std::string path = bin.file("VBoxManage");
        bin.write("VBoxManage", "#!/bin/sh\n" + script);
        chmod(path.c_str(), 0755);
    }
    TestDir bin;
    vbox_test::ScopedEnv path{"PATH", bin.path + ":/usr/bin:/bin"};
    vbox_test::ScopedEnv language{"LANGUAGE", "de"};
    vbox_test::ScopedEnv lc{"LC_ALL", "de_DE.UTF-8"};
    VBOX_VM vm;
    std::string cmd, out;
};

TEST_F(FakeTool, FixedEnvironmentAndStandardInput) {
    install(
        "echo \"LC_ALL=$LC_ALL\"\n"
        "echo \"LANGUAGE=${LANGUAGE-unset}\"\n"
        "echo \"VBOX_USER_HOME=$VBOX_USER_HOME\"\n"
        "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
        "echo \"args=$#\"\n");
    vm.virtualbox_home_directory = "/tmp/some home";
    cmd = "list hostinfo";
    EXPECT_EQ(vm.vbm_popen(cmd, out, "host info", true, false, 45, false), 0);
    EXPECT_NE(out.find("LC_ALL=C.UTF-8\n"), std::string::npos) << out;
    EXPECT_NE(out.find("LANGUAGE=unset\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VBOX_USER_HOME=/tmp/some home\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stdin=/dev/null\n"), std::string::npos) << out;
    EXPECT_NE(out.find("args=3\n"), std::string::npos) << out;
}

// Only standard input, output and error reach the tool, even from a
// descriptor this process opened without close-on-exec.
TEST_F(FakeTool, OnlyTheStandardDescriptorsReachTheTool) {
    install("exec ls -l /proc/$$/fd\n");
    bin.write("leak-marker", "x");
    int leaked = open(bin.file("leak-marker").c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    cmd = "list hostinfo";
    EXPECT_EQ(vm.vbm_popen(cmd, out, "host info", true, false, 45, false), 0);
    close(leaked);
    std::istringstream lines(out);
    std::string line;
    std::vector<int> fds;
    while (std::getline(lines, line)) {
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        size_t space = line.rfind(' ', arrow - 1);
        fds.push_back(std::atoi(line.c_str() + space + 1));
        EXPECT_EQ(line.find("leak-marker"), std::string::npos) << out;
    }
    // ls lists its own descriptors (the shell became ls): 0, 1, 2 and the
    // one it reads the directory with.
    ASSERT_GE(fds.size(), 3u) << out;
    EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2})) << out;
    EXPECT_LE(fds.size(), 4u) << out;
}

// A tool past its time is ended with its children, and what it printed
// before is kept.
TEST_F(FakeTool, TimeoutKeepsTheOutputSoFar) {
    install("echo 'partial (0x80004005)'\nsleep 120\necho never\n");
    cmd = "list hostinfo";
    testing::internal::CaptureStderr();
    int r = vm.vbm_popen(cmd, out, "host info", false, false, 1, false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, ERR_TIMEOUT);
    EXPECT_EQ(out, "partial (0x80004005)\n");
}

// Past 16 MiB the output keeps its first 16 MiB and its last 64 KiB, and
// the result code is read from both: a failure printed after a flood is
// still a failure, the first code still decides, and a code in the dropped
// middle is not seen.
// A failure's report shows the head and the tail of a long output, not all
// of it; the caller still gets the whole.
TEST_F(FakeTool, AFailureReportShowsTheEndsOfALongOutput) {
    install(
        "echo 'first line'\nhead -c 100000 /dev/zero | tr '\\0' a\necho\n"
        "echo 'VBoxManage: error: failed (0x80004005)'\n");
    cmd = "list hostinfo";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.vbm_popen(cmd, out, "host info", true, false, 45, false), E_FAIL_CODE);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(out.size(), 100000u);
    EXPECT_LT(log.size(), 9000u);
    EXPECT_NE(log.find("Output:\nfirst line\n"), std::string::npos) << log.substr(0, 200);
    EXPECT_NE(log.find("bytes of output not shown ...]\n"), std::string::npos);
    EXPECT_NE(log.find("VBoxManage: error: failed (0x80004005)\n"), std::string::npos);
}

TEST_F(FakeTool, OutputPastTheBoundKeepsItsTailForTheResult) {
    const std::string flood = "head -c 20000000 /dev/zero | tr '\\0' a\n";
    struct Case {
        const char* what;
        std::string script;
        int result;
        const char* ends_with;
    } cases[] = {
        {"code after the flood", flood + "echo 'failed (0x80004005)'\n", E_FAIL_CODE,
         "afailed (0x80004005)\n"},
        {"service gone after the flood", flood + "echo RPC_S_SERVER_UNAVAILABLE\n", -2147023174,
         "RPC_S_SERVER_UNAVAILABLE\n"},
        {"first code before the flood",
         "echo 'bad (0x80070057)'\n" + flood + "echo 'failed (0x80004005)'\n", -2147024809,
         "failed (0x80004005)\n"},
        {"code in the dropped middle",
         flood + "echo '(0x80004005)'\nhead -c 70000 /dev/zero | tr '\\0' b\n", 0, "bbbb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install(c.script);
        cmd = "list hostinfo";
        testing::internal::CaptureStderr();
        int r = vm.vbm_popen(cmd, out, "host info", false, false, 45, false);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        const std::string end = c.ends_with;
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(out.substr(out.size() - end.size()), end);
        const std::string gap = "\n[... ";
        const size_t at = out.find(gap);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(at, size_t(16) << 20);
        EXPECT_EQ(out.size() - out.find('\n', at + 1) - 1, size_t(64) << 10);
        EXPECT_NE(log.find("VBoxManage output exceeded 16777216 bytes; kept its first 16777216 "
                           "and its last 65536 bytes."),
                  std::string::npos)
            << log;
    }
}

TEST(RunnerStart, ToolNotFound) {
    TestDir empty;
    vbox_test::ScopedEnv path("PATH", empty.path);
    VBOX_VM vm;
    record_waits_of(vm);
    std::string cmd = "--version", out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.vbm_popen(cmd, out, "version check", true, true, 45, false), ERR_FOPEN);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("vbm_popen popen failed! errno = 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Error in version check for VM: -108\n"), std::string::npos) << log;
    // A start failure is retried like any other failure.
    EXPECT_EQ(recorded_waits().size(), 5u);
}

}  // namespace

namespace {

// The shared test home cleans up after tests that were killed: a home whose
// owner is gone is removed, a live owner's home and one without owner stay.
TEST(TestHome, RemovesOnlyHomesOfEndedOwners) {
    const std::string dead = "/tmp/vboxsim-test-orphan_dead";
    const std::string live = "/tmp/vboxsim-test-orphan_live";
    const std::string unowned = "/tmp/vboxsim-test-orphan_unowned";
    for (const auto& d : {dead, live, unowned}) std::filesystem::create_directories(d + "/home");
    vbox_test::write_file(dead + "/owner", "999999999 12345\n");
    vbox_test::write_file(live + "/owner",
                          std::to_string(getpid()) + " " +
                              std::to_string(vbox_test::process_start_ticks(getpid())) + "\n");
    { VBoxTestHome home; }
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(unowned));
    std::filesystem::remove_all(live);
    std::filesystem::remove_all(unowned);
}

}  // namespace

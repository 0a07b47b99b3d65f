// Tests of fault injection and the call log of the built VBoxManage
// stand-in.
#include <gtest/gtest.h>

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
    EXPECT_TRUE(simtest::wait_until([&] { return h.vbm({"-q", "list", "vms"}).exit == 0; }, 5));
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

}  // namespace
}  // namespace vboxsim

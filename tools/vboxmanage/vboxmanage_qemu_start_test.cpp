// A QEMU guest that cannot start is a VM start failure with a clear VBox.log
// line. Needs no QEMU: the start fails before or at running it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "os_util.h"
#include "vboxsim_testing.h"

namespace vboxsim {
namespace {

using simtest::has;
using simtest::Result;
using simtest::TempHome;

struct StartCase {
    const char* name;
    bool files_exist;  // kernel and initramfs are there
    const char* qemu;  // VBOXSIM_QEMU
    const char* log_line;
};

class QemuStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(QemuStart, FailsTheStartWithALogLine) {
    const StartCase& c = GetParam();
    TempHome h;
    std::string kernel = h.slot + "/vmlinux", initrd = h.slot + "/initrd.gz";
    if (c.files_exist) {
        write_file_atomic(kernel, "not a kernel");
        write_file_atomic(initrd, "not an initramfs");
    }
    h.create_vm("vm1", "qemu " + kernel + " " + initrd + "\n");
    Result r;
    {
        ScopedEnv qemu("VBOXSIM_QEMU", c.qemu);
        r = h.vbm({"-q", "startvm", "vm1", "--type", "headless"});
    }
    EXPECT_EQ(r.exit, 1) << r.all();
    EXPECT_TRUE(has(r.err, "QEMU failed to start")) << r.err;
    std::string log = h.vm_log("vm1");
    EXPECT_TRUE(has(log, c.log_line)) << log;
    EXPECT_TRUE(has(log, "Power up failed (vrc=VERR_GENERAL_FAILURE")) << log;
    EXPECT_EQ(h.state("vm1"), "poweroff");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuStart,
    ::testing::Values(StartCase{"NoKernel", false, "qemu-system-x86_64",
                                "QEMU: failed to start: the guest's kernel or initramfs"},
                      // Without qemu-img the scratch disk is what fails; with it, the
                      // missing emulator.
                      StartCase{"NoEmulator", true, "/nonexistent/qemu-system-x86_64",
                                "QEMU: failed to start: "},
                      StartCase{"EmulatorRefusesToRun", true, "false", "QEMU: failed to start: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboxsim

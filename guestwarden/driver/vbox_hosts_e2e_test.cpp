// The whole program against the VirtualBox stand-in behaving as the hosts
// volunteers have: a distribution's package (its driver warning, no
// guest-additions image, a version suffix), a host without hardware
// virtualisation (before and from 6.1), VT-x switched off in the firmware
// under the names of 5.0 and later, result codes behind a process's exit
// code, and 7.2 with its own remote-desktop server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;

const char* const IDLE_GUEST = "cpu 0.05\nat 0 log guest booting\n";

// The status a process reports for kelvo_finish(code) of a negative code.
int exit_byte(int code) {
    return code & 0xff;
}

// A job file with `os_name` and `elements`.
void job_file(const E2E_JOB& job, const std::string& os_name, const std::string& elements) {
    job.write("vbox_job.xml", "<vbox_job>\n<os_name>" + os_name +
                                  "</os_name>\n<memory_size_mb>64</memory_size_mb>\n" + elements +
                                  "\n</vbox_job>\n");
}

// The client's description of a processor without VT-x/AMD-V, and of one
// with VT-x.
const std::vector<std::string> NO_VTX = {"--set", "host.p_features=fpu sse2 lm"};
const std::vector<std::string> WITH_VTX = {"--set", "host.p_features=fpu vmx sse2 lm"};

TEST(VboxHostsE2E, DistributionPackageWithoutItsDriverDefersTheJobBeforeAnyVmCommand) {
    // With and without the separately packaged guest-additions image.
    for (bool image : {true, false}) {
        SCOPED_TRACE(image ? "with an image" : "without an image");
        E2E_JOB job;
        std::string conf = "package = distribution\ndriver_missing = 1\nversion = 6.1.26r145957\n";
        if (image) {
            job.write("additions.iso", "image\n");
            conf += "guest_additions = " + job.path("additions.iso") + "\n";
        }
        job.vbox_config(conf);
        job.guest(IDLE_GUEST);
        job.job("<job_duration>3600</job_duration>");
        E2E_RUN r = job.run({});
        std::string log = job.log();
        ASSERT_TRUE(r.temporary_exit) << log;
        EXPECT_FALSE(r.finish_called);
        EXPECT_EQ(r.temporary_exit_reason(), "Please update/recompile VirtualBox kernel drivers.");
        EXPECT_NE(log.find("Detected: VirtualBox 6.1.26_Ubuntur145957"), std::string::npos) << log;
        EXPECT_NE(log.find("VirtualBox says: The character device /dev/vboxdrv does not exist. "
                           "Please install the virtualbox-dkms package"),
                  std::string::npos)
            << log;
        EXPECT_EQ(job.vbox_calls_with("createvm"), 0);
        EXPECT_EQ(job.vbox_calls_with("startvm"), 0);
    }
}

TEST(VboxHostsE2E, NoGuestAdditionsImageOnlyStopsAJobWithAContextIso) {
    {
        // A distribution's package without the image runs an ordinary job.
        E2E_JOB job;
        job.vbox_config("package = distribution\nversion = 6.1.26r145957\n");
        job.guest(IDLE_GUEST);
        job.job("<job_duration>3</job_duration>");
        E2E_RUN r = job.run({});
        EXPECT_EQ(r.exit_status, 0) << job.log();
        EXPECT_TRUE(r.finish_called);
        EXPECT_FALSE(r.temporary_exit);
    }
    {
        // A job with a context ISO needs it: a clear line, nothing created.
        E2E_JOB job;
        job.vbox_config("guest_additions =\n");
        job.guest(IDLE_GUEST);
        job.write("vm_isocontext.iso", "context\n");
        job.job(
            "<job_duration>3600</job_duration>\n"
            "<enable_isocontextualization/>");
        E2E_RUN r = job.run({});
        std::string log = job.log();
        EXPECT_FALSE(r.temporary_exit) << log;
        EXPECT_EQ(r.exit_status, exit_byte(-161)) << log;
        EXPECT_NE(log.find("ERROR: this job attaches VirtualBox's guest additions image "
                           "(enable_isocontextualization), but VirtualBox names none on this "
                           "host."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("virtualbox-guest-additions-iso"), std::string::npos) << log;
        EXPECT_EQ(job.vbox_calls_with("createvm"), 0);
        EXPECT_FALSE(job.vm_listed());
    }
}

struct NoHwCase {
    const char* name;
    const char* version;
    const char* os_name;
    const std::vector<std::string>* sim_args;
};

void PrintTo(const NoHwCase& c, std::ostream* os) {
    *os << c.name;
}

class VboxHostsNoHwVirtualization : public ::testing::TestWithParam<NoHwCase> {};

// A 64-bit guest where no VT-x/AMD-V is available: refused before anything
// is registered, deferred a day, with the real cause as the reason.
TEST_P(VboxHostsNoHwVirtualization, A64BitGuestIsRefusedWithTheRealCause) {
    const NoHwCase& c = GetParam();
    E2E_JOB job;
    job.vbox_config(std::string("hw_virtualization = 0\nversion = ") + c.version + "\n");
    job.guest(IDLE_GUEST);
    job_file(job, c.os_name, "<job_duration>3600</job_duration>");
    E2E_RUN r = job.run(*c.sim_args);
    std::string log = job.log();
    ASSERT_TRUE(r.temporary_exit) << log;
    EXPECT_EQ(r.temporary_exit_text.rfind("86400\n", 0), 0u) << r.temporary_exit_text;
    EXPECT_EQ(r.temporary_exit_reason(),
              "This host cannot run 64-bit VMs: no hardware virtualisation (VT-x/AMD-V) is "
              "available.");
    EXPECT_EQ(log.find("upgrade KELVO"), std::string::npos) << log;
    EXPECT_NE(log.find("NOTE: This job's VM is a 64-bit guest, and 64-bit guests need hardware "
                       "virtualisation"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("enable it in the computer's BIOS or UEFI set-up"), std::string::npos)
        << log;
    EXPECT_EQ(job.vbox_calls_with("createvm"), 0);
    EXPECT_FALSE(job.vm_listed());
}

INSTANTIATE_TEST_SUITE_P(Cases, VboxHostsNoHwVirtualization,
                         ::testing::Values(NoHwCase{"v6_0", "6.0.24r139119", "Linux26_64", &NO_VTX},
                                           NoHwCase{"v7_2", "7.2.6r172322", "Ubuntu_64", &NO_VTX}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VboxHostsE2E, WithoutVtxA32BitGuestRunsBefore61AndNoGuestStartsFrom61) {
    {
        E2E_JOB job;
        job.vbox_config("hw_virtualization = 0\nversion = 6.0.24r139119\n");
        job.guest(IDLE_GUEST);
        job.job("<job_duration>3</job_duration>");
        E2E_RUN r = job.run(NO_VTX);
        EXPECT_EQ(r.exit_status, 0) << job.log();
        EXPECT_TRUE(r.finish_called);
        EXPECT_EQ(job.vbox_calls_with("--hwvirtex off"), 1);
    }
    {
        // From 6.1 VirtualBox starts no guest without VT-x/AMD-V: the
        // ending stays, its note says the real cause.
        E2E_JOB job;
        job.vbox_config("hw_virtualization = 0\nversion = 7.0.14r161095\n");
        job.guest(IDLE_GUEST);
        job.job("<job_duration>3600</job_duration>");
        E2E_RUN r = job.run(NO_VTX);
        std::string log = job.log();
        EXPECT_FALSE(r.temporary_exit) << log;
        EXPECT_EQ(r.exit_status, exit_byte(static_cast<int>(0x80004005u))) << log;
        EXPECT_NE(log.find("NOTE: VirtualBox has reported an improperly configured virtual "
                           "machine."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("VirtualBox 6.1 and later start no VM"), std::string::npos) << log;
        EXPECT_EQ(log.find("report this issue to the project"), std::string::npos) << log;
        EXPECT_FALSE(job.vm_listed());
    }
}

TEST(VboxHostsE2E, A64BitGuestOnAHostWithVtxStarts) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job_file(job, "Linux26_64", "<job_duration>3</job_duration>");
    E2E_RUN r = job.run(WITH_VTX);
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
    EXPECT_EQ(job.vbox_calls_with("--hwvirtex off"), 0);
}

class VboxHostsVtxDisabled : public ::testing::TestWithParam<const char*> {};

// VT-x switched off in the firmware, under each name VirtualBox gives it.
TEST_P(VboxHostsVtxDisabled, EndsWithTheFirmwareAdvice) {
    E2E_JOB job;
    job.guest(std::string("start-error ") + GetParam() + "\n");
    job.job("<job_duration>3600</job_duration>");
    E2E_RUN r = job.run({});
    std::string log = job.log();
    EXPECT_FALSE(r.temporary_exit) << log;
    EXPECT_EQ(r.exit_status, exit_byte(-148)) << log;
    EXPECT_NE(log.find("Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"), std::string::npos) << log;
    EXPECT_FALSE(job.vm_listed());
}

INSTANTIATE_TEST_SUITE_P(Names, VboxHostsVtxDisabled,
                         ::testing::Values("VERR_VMX_MSR_ALL_VMX_DISABLED",
                                           "VERR_VMX_MSR_VMX_DISABLED",
                                           "VERR_VMX_MSR_LOCKING_FAILED", "VERR_SVM_DISABLED",
                                           "VERR_VMX_MSR_LOCKED_OR_DISABLED"));

TEST(VboxHostsE2E, AStartFailureEndsWithTheDetailsCodeNotTheExitCodeBeforeIt) {
    E2E_JOB job;
    job.guest(
        "start-error VERR_GENERAL_FAILURE The virtual machine 'x' has terminated unexpectedly "
        "during startup with exit code 1 (0x1)\n");
    job.job("<job_duration>3600</job_duration>");
    E2E_RUN r = job.run({});
    std::string log = job.log();
    EXPECT_FALSE(r.temporary_exit) << log;
    // NS_ERROR_FAILURE of the Details line, not the process's exit code 1.
    EXPECT_EQ(r.exit_status, exit_byte(static_cast<int>(0x80004005u))) << log;
    EXPECT_NE(log.find("Error in start VM for VM: -2147467259"), std::string::npos) << log;
}

TEST(VboxHostsE2E, RemoteDesktopOf726NeedsNoExtensionPack) {
    for (const char* conf :
         {"version = 7.2.6r172322\nextpack = none\n", "version = 7.2.6r172322\n"}) {
        SCOPED_TRACE(conf);
        E2E_JOB job;
        job.vbox_config(conf);
        job.guest(IDLE_GUEST);
        job.job("<job_duration>3</job_duration>\n<enable_remotedesktop/>");
        E2E_RUN r = job.run({});
        std::string log = job.log();
        EXPECT_EQ(r.exit_status, 0) << log;
        EXPECT_EQ(log.find("Required extension pack not installed"), std::string::npos) << log;
        EXPECT_EQ(job.vbox_calls_with("--vrde on"), 1) << log;
    }
}

}  // namespace

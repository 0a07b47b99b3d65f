// The whole program under the client stand-in and the VirtualBox stand-in:
// how a job starts, runs, is controlled and ends. Cases of up to about 20 s
// each; the longer ones are in driver_e2e_long_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;

// A guest that idles at a small CPU share until it is told otherwise.
const char* const IDLE_GUEST = "cpu 0.05\nat 0 log guest booting\n";

// The status a process reports for kelvo_finish(code) of a negative code.
int exit_byte(int code) {
    return code & 0xff;
}

// Seconds since the program started, of an event line.
double event_time(const std::string& line) {
    auto t = json_field(line, "t");
    return t ? atof(t->c_str()) : -1;
}

// The first "sent" event carrying `text`.
double sent_at(const E2E_RUN& r, const std::string& text) {
    for (const auto& l : r.of("sent", "control_request")) {
        if (json_field(l, "text") == text) return event_time(l);
    }
    return -1;
}

TEST(GuestwardenE2E, HelpPrintsTheUsageAndTouchesNothing) {
    E2E_JOB job;
    auto c = job.command({gw_e2e::bin_dir() + "/guestwarden", "--help"}, job.slot);
    EXPECT_EQ(c.exit, 0);
    EXPECT_NE(c.out.find("Usage: "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("--checkpoint_offset"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("--check-host"), std::string::npos) << c.out;
    EXPECT_FALSE(job.exists("stderr.txt"));
    EXPECT_FALSE(job.exists("kelvo_lockfile"));
    EXPECT_EQ(job.vbox_commands().size(), 0u);
}

TEST(GuestwardenE2E, JobEndsAtItsDurationAndRemovesTheVm) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3</job_duration>");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_FALSE(job.vm_listed());
    EXPECT_FALSE(job.disk_listed());
    EXPECT_FALSE(job.exists("vm_image.vdi"));
    std::string log = job.log();
    EXPECT_NE(log.find("guestwarden (7.5.26104): starting"), std::string::npos) << log;
    EXPECT_NE(log.find("Reporting VM Process ID to KELVO."), std::string::npos) << log;
    EXPECT_NE(log.find("called kelvo_finish(0)"), std::string::npos) << log;
    // Progress is elapsed time over the duration, reported once a pass.
    std::vector<double> f = r.fractions();
    ASSERT_GE(f.size(), 3u);
    for (size_t i = 1; i < f.size(); ++i) EXPECT_GE(f[i], f[i - 1]);
    EXPECT_GE(f.back(), 2.0 / 3 - 1e-9);
    EXPECT_LE(f.back(), 1.0);
}

struct SelfShutdownCase {
    const char* name;
    const char* guest;
    double job_duration;
    int exit_status;
    const char* log_line;
};

void PrintTo(const SelfShutdownCase& c, std::ostream* os) {
    *os << c.name;
}

class GuestwardenSelfShutdown : public ::testing::TestWithParam<SelfShutdownCase> {};

TEST_P(GuestwardenSelfShutdown, EndsByTheJobDurationAndTheVmsState) {
    const SelfShutdownCase& c = GetParam();
    E2E_JOB job;
    job.guest(c.guest);
    job.job("<job_duration>" + std::to_string(c.job_duration) + "</job_duration>");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, c.exit_status) << job.log();
    EXPECT_EQ(r.finish_called, c.exit_status == 0);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_NE(job.log().find(c.log_line), std::string::npos) << job.log();
    EXPECT_FALSE(job.vm_listed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestwardenSelfShutdown,
    ::testing::Values(SelfShutdownCase{"no_duration", "cpu 0.05\nat 2 poweroff\n", 0, 0,
                                       "Virtual machine exited."},
                      SelfShutdownCase{"before_duration", "cpu 0.05\nat 2 poweroff\n", 3600, 194,
                                       "VM Premature Shutdown Detected."},
                      SelfShutdownCase{"crashed_without_duration", "cpu 0.05\nat 2 abort\n", 0, 194,
                                       "VM Premature Shutdown Detected."}),
    [](const auto& info) { return std::string(info.param.name); });

// The job is over: like every ending that finishes it, this one removes the
// VM, its disk and its folder in the slot.
TEST(GuestwardenE2E, GuestOutOfMemoryEndsWith205AndRemovesTheVm) {
    E2E_JOB job;
    job.guest("cpu 0.05\nat 2 oom\n");
    job.job("<job_duration>3600</job_duration>");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 205) << job.log();
    EXPECT_NE(job.log().find("ERROR: VM reports there is not enough memory to finish the task."),
              std::string::npos);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_FALSE(job.vm_listed());
    EXPECT_FALSE(job.disk_listed());
    EXPECT_FALSE(job.exists(E2E_JOB::vm_name())) << "the VM's folder is left in the slot";
    EXPECT_FALSE(job.exists("vm_image.vdi"));
}

TEST(GuestwardenE2E, HostOutOfMemoryAsksForARestart) {
    E2E_JOB job;
    job.guest(gw_e2e::read_text(gw_e2e::source_dir() +
                                "/tools/vboxmanage/guests/host_out_of_memory.vdi"));
    job.job("<job_duration>3600</job_duration>");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_FALSE(r.finish_called);
    ASSERT_TRUE(r.temporary_exit) << job.log();
    EXPECT_EQ(r.temporary_exit_text,
              "86400\nVM Hypervisor was unable to allocate enough memory.\n");
    EXPECT_NE(job.log().find("NOTE: VirtualBox has failed to allocate enough memory to continue."),
              std::string::npos);
}

TEST(GuestwardenE2E, SuspendPausesTheVmAndStopsElapsedTime) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>100</job_duration>");
    job.start({"--at", "4 suspend", "--at", "10 resume", "--at", "14 quit"});
    // Paused well before the resume goes out, and running again after it.
    EXPECT_TRUE(wait_for([&] { return job.ended() || job.vm_state() == "paused"; }, 30));
    EXPECT_FALSE(job.ended());
    EXPECT_TRUE(wait_for([&] { return job.ended() || job.vm_state() == "running"; }, 30));
    EXPECT_FALSE(job.ended());
    E2E_RUN r = job.finish();

    double suspend = sent_at(r, "<suspend/>"), resume = sent_at(r, "<resume/>");
    ASSERT_GT(suspend, 0);
    ASSERT_GT(resume, suspend);
    // A fresh job has done nothing before its first report: on a slow
    // machine the start-up can outlast the 4 s before the suspend.
    double before = 0, after = -1;
    int during = 0;
    for (const auto& l : r.of("message", "status_report")) {
        double t = event_time(l);
        double f = atof(json_field(l, "fraction_done").value_or("-1").c_str());
        if (t < suspend) before = f;
        if (t > suspend + 2.5 && t < resume) ++during;
        if (t > resume && after < 0) after = f;
    }
    EXPECT_EQ(during, 0) << "no status reports while suspended";
    ASSERT_GE(after, 0);
    // Six seconds of suspension add at most the passes around its edges.
    EXPECT_LE((after - before) * 100, 3.5) << before << " " << after;
    // One pause and one resume; the quit powers the VM off and leaves it.
    const std::string vm = E2E_JOB::vm_name();
    EXPECT_EQ(job.vbox_calls_with("controlvm " + vm + " pause"), 1);
    EXPECT_EQ(job.vbox_calls_with("controlvm " + vm + " resume"), 1);
    EXPECT_TRUE(r.temporary_exit);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(job.vm_listed());
    EXPECT_EQ(job.vm_state(), "poweroff");
}

TEST(GuestwardenE2E, AbortRemovesTheVmAndEndsWith194) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3600</job_duration>");
    E2E_RUN r = job.run({"--at", "4 abort"});
    EXPECT_EQ(r.exit_status, 194) << job.log();
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_FALSE(job.vm_listed());
    EXPECT_FALSE(job.disk_listed());
}

// A VM whose process dies before the online wait sees it running does not
// hold the job in that wait for its 300 s: the first pass of the loop ends it
// as a premature shutdown.
TEST(GuestwardenE2E, VmThatCrashesBeforeItIsOnlineEndsTheJobAtOnce) {
    E2E_JOB job;
    job.guest("at 0 abort\n");
    job.job("<job_duration>3600</job_duration>");
    E2E_RUN r = job.run({}, {}, 60);
    EXPECT_EQ(r.exit_status, 194) << job.log();
    std::string log = job.log();
    EXPECT_NE(log.find("VM Premature Shutdown Detected."), std::string::npos) << log;
    EXPECT_EQ(log.find("failed to enter an online state"), std::string::npos) << log;
    EXPECT_FALSE(job.vm_listed());
    EXPECT_FALSE(job.disk_listed());
}

TEST(GuestwardenE2E, LostClientPowersOffAndAsksForARestart) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3600</job_duration>");
    // A client process id that no longer exists: the runtime probes it
    // every 10 s.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    E2E_RUN r = job.run({"--client-pid=" + std::to_string(gone)});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    ASSERT_TRUE(r.temporary_exit) << job.log();
    EXPECT_EQ(r.temporary_exit_text, "86400\n");
    EXPECT_TRUE(job.vm_listed());
    EXPECT_EQ(job.vm_state(), "poweroff");
}

TEST(GuestwardenE2E, ElapsedTimeBeyondTheDurationEndsWith197WithoutTouchingTheVm) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3600</job_duration>");
    job.write("vbox_checkpoint.txt", "3700.000000 10.000000 0 0\n");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 197) << job.log();
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(r.temporary_exit);
    for (const char* verb : {"createvm", "registervm", "startvm", "controlvm", "unregistervm"}) {
        EXPECT_EQ(job.vbox_calls_with(verb), 0) << verb;
    }
    EXPECT_TRUE(job.exists("vm_image.vdi"));
}

TEST(GuestwardenE2E, CommandLineValuesThatAreNotNumbersAreLoggedAndIgnored) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    // A job already past its duration ends right after the start-up log.
    job.job("<job_duration>10</job_duration>");
    job.write("vbox_checkpoint.txt", "20.000000 1.000000 0 0\n");
    E2E_RUN r = job.run({}, {"--nthreads", "lots", "--checkpoint_offset", "42", "--vmimage"});
    EXPECT_EQ(r.exit_status, 197);
    std::string log = job.log();
    EXPECT_NE(log.find("NOTE: Ignoring --nthreads 'lots': not a number"), std::string::npos) << log;
    EXPECT_NE(log.find("NOTE: Ignoring --vmimage: it has no value"), std::string::npos) << log;
    EXPECT_NE(log.find("Feature: Checkpoint interval offset (42 seconds)"), std::string::npos)
        << log;
}

// A QEMU for the start-up's checks, as a script in the fixture's folder: it
// tells its version and, as the accelerator probe, writes what the BIOS
// writes and exits, counting its probes in "probes" beside it. The
// start-up never gets further with it (the job is over or deferred first);
// qemu-img beside it is never run.
const char* const WORKING_QEMU =
    "#!/bin/sh\n"
    "if [ \"$1\" = --version ]; then\n"
    "  echo 'QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u16)'; exit 0\n"
    "fi\n"
    "echo probe >>\"${0%/*}/probes\"\n"
    "printf 'SeaBIOS (version 1.16.2-debian-1.16.2-1)\\nNo bootable device.\\n' "
    ">qemu_probe.log\n";

// Writes `script` as the fixture's qemu-system-x86_64 (and a qemu-img beside
// it); the emulator's path.
std::string install_qemu_script(const E2E_JOB& job, const std::string& script) {
    const std::string dir = job.root + "/qemu";
    std::filesystem::create_directories(dir);
    gw_e2e::write_text(dir + "/qemu-system-x86_64", script);
    gw_e2e::write_text(dir + "/qemu-img", "#!/bin/sh\nexit 0\n");
    for (const char* name : {"/qemu-system-x86_64", "/qemu-img"})
        std::filesystem::permissions(dir + name, std::filesystem::perms::owner_all);
    return dir + "/qemu-system-x86_64";
}

// The job file's <hypervisor> and --hypervisor as start-up applies them,
// before any hypervisor is asked anything: a job already past its duration
// ends right after the chosen hypervisor's checks (197), without a VM
// command; under "auto" on a host with neither hypervisor it is deferred.
TEST(GuestwardenE2E, TheHypervisorIsChosenBeforeAnyHypervisorCommand) {
    struct CASE {
        const char* element;
        std::vector<std::string> args;
        bool no_vboxmanage;  // run on a search path without VBoxManage
        bool qemu;           // GUESTWARDEN_QEMU names a working QEMU (else none)
        bool deferred;
        std::vector<const char*> logged;  // empty: no "Detected:" line of the choice at all
        bool virtualbox_asked;            // VirtualBox's checks ran
    } cases[] = {
        {"", {}, false, true, false, {}, true},
        {"<hypervisor>virtualbox</hypervisor>",
         {},
         false,
         true,
         false,
         {"Detected: VirtualBox (asked for by the job file)"},
         true},
        {"<hypervisor>auto</hypervisor>",
         {},
         false,
         true,
         false,
         {"Detected: VirtualBox (auto: VBoxManage is on PATH)"},
         true},
        {"<hypervisor>qemu</hypervisor>",
         {"--hypervisor", "virtualbox"},
         false,
         true,
         false,
         {"Detected: VirtualBox (asked for by --hypervisor)"},
         true},
        {"<hypervisor>qemu</hypervisor>",
         {},
         false,
         true,
         false,
         {"Detected: QEMU (asked for by the job file)", "Detected: QEMU 7.2.22\n"},
         false},
        {"",
         {"--hypervisor", "qemu"},
         false,
         true,
         false,
         {"Detected: QEMU (asked for by --hypervisor)", "Detected: QEMU 7.2.22\n"},
         false},
        {"<hypervisor>auto</hypervisor>",
         {},
         true,
         true,
         false,
         {"Detected: QEMU 7.2.22 (KVM; auto: no VBoxManage on PATH)", "Detected: QEMU 7.2.22\n"},
         false},
        {"<hypervisor>auto</hypervisor>",
         {},
         true,
         false,
         true,
         {"Detected: neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, no QEMU found)",
          "Could not detect VM Hypervisor."},
         false},
        {"<hypervisor>vmware</hypervisor>",
         {},
         false,
         true,
         false,
         {"NOTE: ignoring the job file's <hypervisor>: not virtualbox, qemu or auto."},
         true},
    };
    for (const CASE& c : cases) {
        E2E_JOB job;
        std::string emulator =
            c.qemu ? install_qemu_script(job, WORKING_QEMU) : "/nonexistent/qemu-system-x86_64";
        job.env_set = {"GUESTWARDEN_QEMU=" + emulator};
        if (c.no_vboxmanage) job.env_set.push_back("PATH=/nonexistent-gw-path");
        job.guest(IDLE_GUEST);
        job.job(std::string("<job_duration>10</job_duration>") + c.element);
        job.write("vbox_checkpoint.txt", "20.000000 1.000000 0 0\n");
        E2E_RUN r = job.run({}, c.args);
        std::string log = job.log();
        if (c.deferred) {
            EXPECT_TRUE(r.temporary_exit) << c.element << log;
            EXPECT_EQ(r.temporary_exit_reason(), "Detection of VM Hypervisor failed.") << log;
        } else {
            EXPECT_EQ(r.exit_status, 197) << c.element << log;
        }
        for (const char* line : c.logged) {
            EXPECT_NE(log.find(line), std::string::npos) << c.element << log;
        }
        if (c.logged.empty()) {
            EXPECT_EQ(log.find("Detected: VirtualBox ("), std::string::npos) << log;
        }
        EXPECT_EQ(job.vbox_calls_with("--version") > 0, c.virtualbox_asked) << c.element << log;
        if (!c.virtualbox_asked) {
            EXPECT_EQ(job.vbox_commands().size(), 0u) << c.element;
        }
        for (const char* verb : {"createvm", "registervm", "startvm"}) {
            EXPECT_EQ(job.vbox_calls_with(verb), 0) << c.element << " " << verb;
        }
        for (const char* made : {"vm_image.qcow2", "qemu_vm.json", "qemu.pid", "qemu_probe.log"})
            EXPECT_FALSE(job.exists(made)) << c.element << made;
        // The BIOS is booted once per start: the backend does not probe
        // again what the choice has just probed.
        if (c.qemu && !c.virtualbox_asked) {
            EXPECT_EQ(gw_e2e::read_text(job.root + "/qemu/probes"), "probe\n") << c.element;
        }
    }
}

// A QEMU that cannot run the job, on a host without VBoxManage: one older
// than 6.0, and one whose accelerator probe fails (the emulators are
// scripts that answer as such a QEMU does), chosen by "auto" or asked for
// by name. The job is deferred before anything is made in the slot, and
// the log (or the client's reason) says why.
TEST(GuestwardenE2E, AQemuThatCannotRunTheJobDefersIt) {
    const std::string old_qemu =
        "#!/bin/sh\necho 'QEMU emulator version 5.2.0 (Debian 1:5.2+dfsg-11+deb11u2)'\n";
    const std::string kvm_missing =
        "#!/bin/sh\n"
        "if [ \"$1\" = --version ]; then\n"
        "  echo 'QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u16)'; exit 0\n"
        "fi\n"
        "echo 'Could not access KVM kernel module: No such file or directory' >&2\n"
        "echo 'qemu-system-x86_64: failed to initialize kvm: No such file or directory' >&2\n"
        "exit 1\n";
    struct CASE {
        const char* request;
        const std::string* emulator;
        const char* reason;
        std::vector<const char*> logged;
    } cases[] = {
        {"auto",
         &old_qemu,
         "Detection of VM Hypervisor failed.",
         {"Detected: neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, QEMU 5.2.0 is "
          "older than 6.0)"}},
        {"auto",
         &kvm_missing,
         "Detection of VM Hypervisor failed.",
         {"did not run the BIOS: Could not access KVM kernel module",
          "Detected: neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, QEMU 7.2.22 found "
          "but KVM did not run the probe)"}},
        // Asked for by name: the backend's own checks say why.
        {"qemu",
         &old_qemu,
         "Detection of VM Hypervisor failed.",
         {"ERROR: QEMU 5.2.0 is too old: guestwarden needs QEMU 6.0 or newer.",
          "Could not detect VM Hypervisor."}},
        {"qemu",
         &kvm_missing,
         "QEMU's kvm probe failed: KVM is not available.",
         {"Could not communicate with VM Hypervisor."}},
    };
    for (const CASE& c : cases) {
        E2E_JOB job;
        const std::string emulator = install_qemu_script(job, *c.emulator);
        job.env_set = {"PATH=/nonexistent-gw-path", "GUESTWARDEN_QEMU=" + emulator};
        job.guest(IDLE_GUEST);
        job.job(std::string("<job_duration>10</job_duration><hypervisor>") + c.request +
                "</hypervisor>");
        E2E_RUN r = job.run({});
        std::string log = job.log();
        EXPECT_TRUE(r.temporary_exit) << c.request << log;
        EXPECT_EQ(r.temporary_exit_reason(), c.reason) << log;
        for (const char* line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(job.vbox_commands().size(), 0u) << log;
        for (const char* made : {"vm_image.qcow2", "qemu_vm.json", "qemu.pid", "qemu_probe.log"})
            EXPECT_FALSE(job.exists(made)) << made;
    }
}

TEST(GuestwardenE2E, CopyToSharedNeverWritesThroughALinkOrOutsideTheSlot) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    // A name no file can have: its copy fails, and says so.
    const std::string too_long(300, 'n');
    job.job(
        "<job_duration>10</job_duration>\n<enable_shared_directory/>\n"
        "<copy_to_shared>input.dat</copy_to_shared>\n"
        "<copy_to_shared>linked.dat</copy_to_shared>\n"
        "<copy_to_shared>kept.dat</copy_to_shared>\n"
        "<copy_to_shared>../escape.dat</copy_to_shared>\n"
        "<copy_to_shared>./shared/planted.dat</copy_to_shared>\n"
        "<copy_to_shared>" +
        too_long + "</copy_to_shared>");
    for (const char* name : {"input.dat", "linked.dat", "kept.dat"}) job.write(name, name);
    gw_e2e::write_text(job.root + "/escape.dat", "outside the slot");
    std::filesystem::create_directory(job.path("shared"));
    // A dangling link the guest left, pointing outside the slot, and a file
    // already there.
    const std::string outside = job.root + "/outside.txt";
    std::filesystem::create_symlink(outside, job.path("shared/linked.dat"));
    job.write("shared/kept.dat", "from the guest");
    // A link to a file of the host under a name the job file gives as a
    // source, and the folder its copy would go to.
    gw_e2e::write_text(job.root + "/secret.txt", "a file of the host");
    std::filesystem::create_symlink(job.root + "/secret.txt", job.path("shared/planted.dat"));
    std::filesystem::create_directory(job.path("shared/shared"));
    // Copying happens before the check of the job duration, which ends this run.
    job.write("vbox_checkpoint.txt", "20.000000 1.000000 0 0\n");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 197);
    EXPECT_EQ(job.read("shared/input.dat"), "input.dat");
    EXPECT_TRUE(std::filesystem::is_symlink(job.path("shared/linked.dat")));
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_EQ(job.read("shared/kept.dat"), "from the guest");
    EXPECT_FALSE(job.exists("escape.dat"));  // "shared/../escape.dat"
    std::string log = job.log();
    EXPECT_NE(log.find("successfully copied 'input.dat' to the shared directory."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("copied 'linked.dat'"), std::string::npos) << log;
    EXPECT_NE(log.find("copy_to_shared '../escape.dat'"), std::string::npos) << log;
    EXPECT_FALSE(job.exists("shared/shared/planted.dat"));
    EXPECT_NE(log.find("failed to copy './shared/planted.dat' to the shared directory."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("failed to copy '" + too_long + "' to the shared directory."),
              std::string::npos)
        << log;
}

TEST(GuestwardenE2E, ThrottlesFollowAPreferenceChange) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3600</job_duration>");
    E2E_RUN r = job.run({"--at", "4 reread pref.cpu_usage_limit=40 pref.max_bytes_sec_down=4096",
                         "--at", "9 quit"});
    EXPECT_TRUE(r.temporary_exit) << job.log();
    std::string vm = E2E_JOB::vm_name();
    // The first pass applies the defaults (no limit: 100), the re-read the new ones.
    EXPECT_EQ(job.vbox_calls_with("controlvm " + vm + " cpuexecutioncap 100"), 1);
    EXPECT_EQ(job.vbox_calls_with("controlvm " + vm + " cpuexecutioncap 40"), 1);
    EXPECT_EQ(job.vbox_calls_with("bandwidthctl " + vm + " set"), 1);
    std::string log = job.log();
    size_t first = log.find("Preference change detected");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Preference change detected", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("Checkpoint Interval is now 60 seconds."), std::string::npos) << log;
}

// ---- start failures ----------------------------------------------------------

struct StartFailureCase {
    const char* name;
    const char* guest;        // the guest description (a start error)
    const char* program_arg;  // one extra argument, or ""
    bool temporary;
    const char* reason;  // temporary: the reason line
    int exit_status;     // fatal: the process status; -1: any non-zero
    const char* log_text;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class GuestwardenStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(GuestwardenStartFailure, EndsAsTheFailureTableSays) {
    const StartFailureCase& c = GetParam();
    E2E_JOB job;
    job.guest(c.guest);
    job.job("<job_duration>3600</job_duration>");
    std::vector<std::string> args;
    if (*c.program_arg) args.push_back(c.program_arg);
    E2E_RUN r = job.run({}, args);
    std::string log = job.log();
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
    EXPECT_FALSE(r.finish_called);
    EXPECT_EQ(r.temporary_exit, c.temporary) << log;
    if (c.temporary) {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.temporary_exit_reason(), c.reason);
        EXPECT_TRUE(job.vm_listed());  // no clean-up: the restart uses it
    } else {
        if (c.exit_status >= 0) {
            EXPECT_EQ(r.exit_status, c.exit_status);
        } else {
            EXPECT_NE(r.exit_status.value_or(0), 0);
        }
        EXPECT_FALSE(job.vm_listed());
        // The fatal path leaves a checkpoint file behind.
        EXPECT_TRUE(job.exists("vbox_checkpoint.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestwardenStartFailure,
    ::testing::Values(
        StartFailureCase{"vtx_disabled", "start-error VERR_VMX_MSR_LOCKED_OR_DISABLED\n", "", false,
                         "", exit_byte(-148), "ERR_CPU_VM_EXTENSIONS_DISABLED"},
        StartFailureCase{"not_supported", "start-error VERR_VMX_NO_VMX\n", "", false, "", -1,
                         "NOTE: VirtualBox has reported an improperly configured virtual machine."},
        StartFailureCase{"in_use", "start-error VERR_VMX_IN_VMX_ROOT_MODE\n", "", true,
                         "Forign VM Hypervisor locked hardware acceleration features.", 0,
                         "another hypervisor has locked the hardware acceleration"},
        StartFailureCase{"host_memory", "start-error VERR_NO_MEMORY\n", "", true,
                         "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
                         "NOTE: VirtualBox has failed to allocate enough memory to start"},
        StartFailureCase{"register_only", "cpu 0.05\n", "--register_only", false, "",
                         exit_byte(-108), "called kelvo_finish(-108)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- leftovers of an earlier run ------------------------------------------------

enum class Leftover {
    nothing,  // the disk image deleted as well
    registered_vm,
    running_vm,
    settings_file_only,
    stale_disk_registration
};

// Leaves in the job's slot and home what an earlier run left.
void leave_behind(E2E_JOB& job, Leftover leftover) {
    const std::string vm = E2E_JOB::vm_name();
    switch (leftover) {
        case Leftover::nothing:
            std::filesystem::remove(job.path("vm_image.vdi"));
            break;
        case Leftover::registered_vm:
            job.register_leftover_vm(vm);
            break;
        case Leftover::running_vm:
            job.register_leftover_vm(vm);
            job.vboxmanage({"startvm", vm, "--type", "headless"});
            ASSERT_TRUE(wait_for([&] { return job.vm_state() == "running"; }, 20));
            break;
        case Leftover::settings_file_only:
            job.register_leftover_vm(vm);
            job.vboxmanage({"unregistervm", vm});
            ASSERT_FALSE(job.vm_listed());
            ASSERT_TRUE(job.exists(vm + "/" + vm + ".vbox"));
            break;
        case Leftover::stale_disk_registration:
            job.register_leftover_vm("stale_vm");
            break;
    }
}

struct LeftoverCase {
    const char* name;
    Leftover leftover;
    const char* expected_call;  // a VBoxManage call the run makes before it starts the VM
    bool creates;               // whether the run creates the VM anew
};

void PrintTo(const LeftoverCase& c, std::ostream* os) {
    *os << c.name;
}

class GuestwardenLeftover : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(GuestwardenLeftover, RecoversAndCompletesTheJob) {
    const LeftoverCase& c = GetParam();
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3</job_duration>");
    leave_behind(job, c.leftover);
    if (HasFatalFailure()) return;
    const size_t setup_calls = job.vbox_commands().size();
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
    std::vector<std::string> calls = job.vbox_commands();
    bool seen = false, created = false, started = false;
    for (size_t i = setup_calls; i < calls.size() && !started; ++i) {
        seen = seen || calls[i].find(c.expected_call) != std::string::npos;
        created = created || calls[i].rfind("createvm", 0) == 0;
        started = calls[i].rfind("startvm", 0) == 0;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(seen) << c.expected_call;
    EXPECT_EQ(created, c.creates);
    EXPECT_FALSE(job.vm_listed());
    EXPECT_FALSE(job.vm_listed("stale_vm"));
    EXPECT_FALSE(job.disk_listed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestwardenLeftover,
    ::testing::Values(LeftoverCase{"running_vm", Leftover::running_vm,
                                   "controlvm kelvo_a42fd5712f0c36a1 poweroff", false},
                      LeftoverCase{"settings_file_only", Leftover::settings_file_only, "registervm",
                                   false},
                      LeftoverCase{"stale_disk_registration", Leftover::stale_disk_registration,
                                   "unregistervm", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run killed in another slot left the job's VM (the same result name,
// so the same VM name) running and registered from that slot. It is
// powered off and let go without a file of the other slot touched, and the
// job runs in a VM of its own slot.
TEST(GuestwardenE2E, AVmOfTheSameNameFromAnotherSlotIsPoweredOffAndLetGo) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3</job_duration>");
    const std::string vm = E2E_JOB::vm_name();
    const std::string other = job.root + "/other_slot";
    std::filesystem::create_directories(other);
    gw_e2e::write_text(other + "/vm_image.vdi", IDLE_GUEST);
    job.vboxmanage(
        {"createvm", "--name", vm, "--basefolder", other, "--ostype", "Linux26_64", "--register"});
    job.vboxmanage({"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide",
                    "--controller", "PIIX4"});
    job.vboxmanage({"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
                    "--device", "0", "--type", "hdd", "--medium", other + "/vm_image.vdi"});
    job.vboxmanage({"startvm", vm, "--type", "headless"});
    ASSERT_TRUE(wait_for([&] { return job.vm_state() == "running"; }, 20));
    ASSERT_EQ(gw_e2e::vm_process_ids(job.home).size(), 1u);

    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
    EXPECT_NE(job.log().find("NOTE: the job's VM is registered from another folder"),
              std::string::npos)
        << job.log();
    EXPECT_FALSE(job.vm_listed());
    EXPECT_TRUE(gw_e2e::vm_process_ids(job.home).empty()) << "a VM is still running";
    EXPECT_TRUE(std::filesystem::exists(other + "/vm_image.vdi"));
    EXPECT_TRUE(std::filesystem::exists(other + "/" + vm + "/" + vm + ".vbox"));
}

// ---- a restart after the ending was decided ------------------------------------

// A run killed in its ending's teardown (or in kelvo_finish's pause) left
// the ended-job marker and, depending on the moment, part of the VM.
struct EndedCase {
    const char* name;
    int status;  // in the marker
    Leftover leftover;
    const char* checkpoint;  // null: none
};

void PrintTo(const EndedCase& c, std::ostream* os) {
    *os << c.name;
}

class GuestwardenEndedBeforeRestart : public ::testing::TestWithParam<EndedCase> {};

TEST_P(GuestwardenEndedBeforeRestart, FinishesWithTheStatusWithoutStartingAVm) {
    const EndedCase& c = GetParam();
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3600</job_duration>");
    leave_behind(job, c.leftover);
    if (HasFatalFailure()) return;
    if (c.checkpoint) job.write("vbox_checkpoint.txt", c.checkpoint);
    job.write("vbox_job_ended.txt", std::to_string(c.status) + "\n");
    const size_t setup_calls = job.vbox_commands().size();

    E2E_RUN r = job.run({}, {}, 60);
    EXPECT_EQ(r.exit_status, exit_byte(c.status)) << job.log();
    EXPECT_EQ(r.finish_called, c.status == 0);
    EXPECT_FALSE(r.temporary_exit);
    std::string log = job.log();
    EXPECT_NE(log.find("NOTE: the job ended with status " + std::to_string(c.status) +
                       " before a restart; finishing it."),
              std::string::npos)
        << log;
    for (const char* verb : {"createvm", "registervm", "startvm"}) {
        EXPECT_EQ(job.vbox_calls_since(setup_calls, verb, verb).first, 0) << verb;
    }
    EXPECT_EQ(job.vbox_calls_since(setup_calls, "", "restorecurrent").second, 0);
    EXPECT_EQ(job.vbox_calls_since(setup_calls, "controlvm", " poweroff").second,
              c.leftover == Leftover::running_vm ? 1 : 0);
    EXPECT_FALSE(job.vm_listed());
    EXPECT_FALSE(job.disk_listed());
    EXPECT_FALSE(job.exists("vm_image.vdi"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestwardenEndedBeforeRestart,
    ::testing::Values(
        // Killed in kelvo_finish's pause: everything is gone already. The
        // marker comes before the duration check (the checkpoint is past it).
        EndedCase{"finished_already", 0, Leftover::nothing, "3700.000000 9.000000 0 0\n"},
        EndedCase{"abort_before_the_removal", 194, Leftover::registered_vm,
                  "2.000000 1.000000 0 0\n"},
        EndedCase{"guest_out_of_memory_before_the_power_off", 205, Leftover::running_vm, nullptr},
        EndedCase{"failed_start", -2147467259, Leftover::registered_vm, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GuestwardenE2E, AMarkerThatHoldsNoStatusIsLoggedAndTheJobRunsNormally) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3</job_duration>");
    job.write("vbox_job_ended.txt", "0 but not quite\n");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
    std::string log = job.log();
    EXPECT_NE(log.find("NOTE: vbox_job_ended.txt does not hold a status; it is ignored."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("before a restart"), std::string::npos) << log;
    EXPECT_EQ(job.vbox_calls_with("startvm"), 1);
    EXPECT_FALSE(job.vm_listed());
    // The ending that came wrote a marker of its own.
    EXPECT_EQ(job.read("vbox_job_ended.txt"), "0\n");
}

// A guest that could still write into "shared" must be gone before the
// copies: a leftover VM of a killed run is powered off first, even when the
// job then ends at once (its checkpoint is beyond the duration).
TEST(GuestwardenE2E, ALeftoverVmIsPoweredOffBeforeTheCopiesToShared) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job(
        "<job_duration>10</job_duration>\n<enable_shared_directory/>\n"
        "<copy_to_shared>input.dat</copy_to_shared>");
    job.write("input.dat", "the job's input");
    leave_behind(job, Leftover::running_vm);
    if (HasFatalFailure()) return;
    job.write("vbox_checkpoint.txt", "20.000000 1.000000 0 0\n");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 197) << job.log();
    EXPECT_EQ(job.vm_state(), "poweroff");
    EXPECT_TRUE(gw_e2e::vm_process_ids(job.home).empty());
    EXPECT_EQ(job.read("shared/input.dat"), "the job's input");
    std::string log = job.log();
    size_t off = log.find("still running from an earlier run; powering it off first.");
    size_t copied = log.find("successfully copied 'input.dat' to the shared directory.");
    ASSERT_NE(off, std::string::npos) << log;
    ASSERT_NE(copied, std::string::npos) << log;
    EXPECT_LT(off, copied) << log;
}

// A SIGTERM ends the job like a quit wherever it comes once the VM may
// exist: the VM is powered off and stays registered for the restart, no VM
// process is left running, the log says why, and the client is asked for a
// restart.
struct TermCase {
    const char* name;
    const char* faults;
    double timeout;  // when the client stand-in sends the SIGTERM
};

void PrintTo(const TermCase& c, std::ostream* os) {
    *os << c.name;
}

class GuestwardenTerm : public ::testing::TestWithParam<TermCase> {};

TEST_P(GuestwardenTerm, PowersOffKeepsTheVmAndAsksForARestart) {
    const TermCase& c = GetParam();
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>3600</job_duration>");
    job.faults(c.faults);
    // A grace long enough that only the program's own handling can end it.
    E2E_RUN r = job.run({"--kill-grace", "60"}, {}, c.timeout);
    EXPECT_EQ(r.sim_status, 124) << job.log();
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_FALSE(r.finish_called);
    ASSERT_TRUE(r.temporary_exit) << job.log();
    EXPECT_EQ(r.temporary_exit_reason(), "Ended by SIGTERM; restarting later.");
    EXPECT_TRUE(job.vm_listed()) << job.log();
    EXPECT_EQ(job.vm_state(), "poweroff");
    EXPECT_TRUE(gw_e2e::vm_process_ids(job.home).empty());
    std::string log = job.log();
    EXPECT_NE(log.find("NOTE: SIGTERM received"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, GuestwardenTerm,
                         ::testing::Values(
                             // In the monitoring loop.
                             TermCase{"while_running", "", 6},
                             // While the start command hangs (or, on a slow machine, still while
                             // the VM is created): the VM comes up after the signal.
                             TermCase{"during_the_start", "startvm * | 1 | hang 5\n", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C of a job run by hand (SIGINT), a closed terminal or SSH session
// (SIGHUP) and SIGQUIT end the job as SIGTERM does, not the process on the
// spot with the VM left running: the VM is powered off and stays
// registered, and the log and the reason name the signal.
TEST(GuestwardenE2E, EveryTerminatingSignalEndsTheJobLikeAQuit) {
    const struct {
        const char* name;
        int sig;
    } cases[] = {{"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2E_JOB job;
        job.guest(IDLE_GUEST);
        job.job("<job_duration>3600</job_duration>");
        job.start({"--kill-grace", "60"});
        ASSERT_TRUE(wait_for(
            [&] {
                return job.ended() ||
                       job.log().find("Preference change detected") != std::string::npos;
            },
            60));
        ASSERT_FALSE(job.ended()) << job.log();
        pid_t pid = job.program_pid();
        ASSERT_GT(pid, 0);
        kill(pid, c.sig);
        E2E_RUN r = job.finish();
        EXPECT_EQ(r.sim_status, 0) << job.log();
        EXPECT_EQ(r.exit_status, 0) << job.log();
        ASSERT_TRUE(r.temporary_exit) << job.log();
        EXPECT_EQ(r.temporary_exit_reason(),
                  std::string("Ended by ") + c.name + "; restarting later.");
        EXPECT_TRUE(job.vm_listed()) << job.log();
        EXPECT_EQ(job.vm_state(), "poweroff");
        EXPECT_TRUE(gw_e2e::vm_process_ids(job.home).empty());
        std::string log = job.log();
        EXPECT_NE(log.find(std::string("NOTE: ") + c.name + " received"), std::string::npos) << log;
    }
}

// A SIGTERM that comes while the job's VM is being removed does not cut the
// teardown short: the job finishes and nothing of its VM is left.
TEST(GuestwardenE2E, ASigtermDuringTheTeardownLetsItFinish) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>2</job_duration>");
    job.faults("unregistervm * | 1 | hang 4\n");
    job.start({"--kill-grace", "60"});
    ASSERT_TRUE(wait_for(
        [&] { return job.ended() || job.log().find("Deregistering VM.") != std::string::npos; },
        60));
    ASSERT_FALSE(job.ended()) << job.log();
    kill(job.sim_pid, SIGTERM);  // forwarded to the program's process group
    E2E_RUN r = job.finish();
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called) << job.log();
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_FALSE(job.vm_listed()) << job.log();
    EXPECT_FALSE(job.disk_listed());
    EXPECT_TRUE(gw_e2e::vm_process_ids(job.home).empty());
}

}  // namespace

namespace {

// A job whose medium cannot be used ends at once, before any VM command,
// with a permanent error, and says in one line what the project must change.
struct BAD_MEDIUM {
    const char* name;
    const char* job;  // elements of vbox_job.xml
    std::function<void(const gw_e2e::E2E_JOB&)> prepare;
    const char* line;  // the log line's part
};

void PrintTo(const BAD_MEDIUM& c, std::ostream* os) {
    *os << c.name;
}

class GuestwardenBadMedium : public testing::TestWithParam<BAD_MEDIUM> {};

TEST_P(GuestwardenBadMedium, EndsAtOnceWithNothingRegistered) {
    const BAD_MEDIUM& c = GetParam();
    E2E_JOB job;
    job.job(c.job);
    c.prepare(job);
    E2E_RUN r = job.run({}, {}, 60);
    EXPECT_EQ(r.exit_status, exit_byte(-163)) << job.log();
    EXPECT_FALSE(r.temporary_exit);
    std::string log = job.log();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    for (const char* verb : {"createvm", "registervm", "storageattach", "startvm"}) {
        EXPECT_EQ(job.vbox_calls_with(verb), 0) << verb;
    }
    EXPECT_FALSE(job.vm_listed());
    EXPECT_TRUE(gw_e2e::vm_process_ids(job.home).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuestwardenBadMedium,
    testing::Values(
        BAD_MEDIUM{"missing_image", "", [](const E2E_JOB&) {},
                   "ERROR: the disk image 'vm_image.vdi' is not in the slot: the job package "
                   "must hold it under this name."},
        BAD_MEDIUM{"link_file", "",
                   [](const E2E_JOB& j) {
                       j.write("vm_image.vdi",
                               "<soft_link>../../projects/example/vm_image.vdi</soft_link>\n");
                   },
                   "ERROR: the disk image 'vm_image.vdi' is a client link file (<soft_link>), "
                   "not the disk image: the disk image has to be copied into the slot, not "
                   "linked."},
        BAD_MEDIUM{"symbolic_link", "",
                   [](const E2E_JOB& j) {
                       j.write("real.vdi", IDLE_GUEST);
                       symlink("real.vdi", j.path("vm_image.vdi").c_str());
                   },
                   "ERROR: the disk image 'vm_image.vdi' is a symbolic link, not a regular "
                   "file"},
        BAD_MEDIUM{"empty_image", "", [](const E2E_JOB& j) { j.write("vm_image.vdi", ""); },
                   "ERROR: the disk image 'vm_image.vdi' is empty (0 bytes)"},
        BAD_MEDIUM{"missing_iso", "<enable_isocontextualization/>",
                   [](const E2E_JOB& j) { j.guest(IDLE_GUEST); },
                   "ERROR: the context ISO image 'vm_isocontext.iso' (asked for by "
                   "<enable_isocontextualization>) is not in the slot"}),
    [](const testing::TestParamInfo<BAD_MEDIUM>& info) { return info.param.name; });

}  // namespace

namespace {

// Runs the program in `dir` with standard error on a terminal (a pseudo
// terminal read here) and standard output to a file; what the terminal got
// and the exit status. The stand-in is first on PATH, its home `home`.
struct TERMINAL_RUN {
    int exit = -1;
    std::string terminal;
};
TERMINAL_RUN run_on_terminal(const std::vector<std::string>& args, const std::string& dir,
                             const std::string& home) {
    TERMINAL_RUN out;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return out;
    std::string slave_name = ptsname(master);
    std::string path = "PATH=" + gw_e2e::bin_dir() + ":/usr/bin:/bin";
    std::string vbox_home = "VBOX_USER_HOME=" + home;
    std::vector<std::string> argv_s = args;
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {path.data(), vbox_home.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        int null = open("/dev/null", O_RDWR);
        if (slave < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(null, 0);
        dup2(null, 1);
        dup2(slave, 2);
        close(master);
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    // Read until the child has ended and the terminal has nothing left.
    int status = 0;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    fcntl(master, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            out.terminal.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (ended) break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            continue;  // one more read for what is left
        }
        usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    if (ended && WIFEXITED(status)) out.exit = WEXITSTATUS(status);
    return out;
}

TEST(GuestwardenE2E, VersionPrintsTheVersionAndTouchesNothing) {
    E2E_JOB job;
    auto c = job.command({gw_e2e::bin_dir() + "/guestwarden", "--version"}, job.slot);
    EXPECT_EQ(c.exit, 0);
    EXPECT_EQ(c.out, "guestwarden 7.5.26104\n");
    EXPECT_FALSE(job.exists("stderr.txt"));
    EXPECT_FALSE(job.exists("kelvo_lockfile"));
    EXPECT_EQ(job.vbox_commands().size(), 0u);
}

// Installed from a release package, "--help" names the references where
// the package put them; from the build tree, as in the source.
TEST(GuestwardenE2E, HelpNamesTheReferencesWhereThePackageHasThem) {
    E2E_JOB job;
    std::string prefix = job.root + "/release";
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directories(prefix + "/share/doc/guestwarden/docs");
    std::filesystem::copy_file(gw_e2e::bin_dir() + "/guestwarden", prefix + "/bin/guestwarden");
    std::filesystem::permissions(prefix + "/bin/guestwarden", std::filesystem::perms::owner_all);
    auto c = job.command({prefix + "/bin/guestwarden", "--help"}, job.slot);
    EXPECT_EQ(c.exit, 0);
    EXPECT_NE(c.out.find("described in docs/job-file.md"), std::string::npos) << c.out;
    gw_e2e::write_text(prefix + "/share/doc/guestwarden/docs/job-file.md", "# the job file\n");
    c = job.command({prefix + "/bin/guestwarden", "--help"}, job.slot);
    EXPECT_EQ(c.exit, 0);
    EXPECT_NE(c.out.find("described in " + prefix + "/share/doc/guestwarden/docs/job-file.md"),
              std::string::npos)
        << c.out;
    EXPECT_NE(c.out.find(prefix + "/share/doc/guestwarden/docs/endings.md"), std::string::npos)
        << c.out;
}

// By hand, on a terminal, in a folder that is no slot: the terminal hears
// what the program is for and, once it has ended for want of a job file,
// how it ended; the log has the rest.
TEST(GuestwardenE2E, ARunByHandOutsideASlotExplainsItselfOnTheTerminal) {
    E2E_JOB job;
    TERMINAL_RUN r = run_on_terminal({gw_e2e::bin_dir() + "/guestwarden"}, job.slot, job.home);
    EXPECT_EQ(r.exit, exit_byte(-108)) << r.terminal;
    for (const char* text :
         {"meant to be started by the kelvo client in a job's slot", "stderr.txt", "--help",
          "--check-job", "ended: no vbox_job.xml here (status -108); see guestwarden --explain"}) {
        EXPECT_NE(r.terminal.find(text), std::string::npos) << text << "\n" << r.terminal;
    }
    EXPECT_NE(job.log().find("can't open job file"), std::string::npos) << job.log();
}

// By hand, an unknown argument is a mistake: refused (status 2) with the
// option meant, before anything is written, on a terminal or not.
TEST(GuestwardenE2E, ByHandAnUnknownOptionIsRefusedAndNothingIsWritten) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>10</job_duration>");
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(job.slot))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> before = entries();
    TERMINAL_RUN r =
        run_on_terminal({gw_e2e::bin_dir() + "/guestwarden", "--check_host"}, job.slot, job.home);
    EXPECT_EQ(r.exit, 2) << r.terminal;
    EXPECT_NE(r.terminal.find("unknown option '--check_host'; did you mean --check-host?"),
              std::string::npos)
        << r.terminal;
    auto c = job.command({gw_e2e::bin_dir() + "/guestwarden", "--jsn", "slot7", "--vmimage=2"},
                         job.slot);
    EXPECT_EQ(c.exit, 2);
    for (const char* text :
         {"unknown option '--jsn'; did you mean --json?", "unknown argument 'slot7'\n",
          "unknown option '--vmimage=2'; did you mean --vmimage?", "see guestwarden --help"}) {
        EXPECT_NE(c.out.find(text), std::string::npos) << text << "\n" << c.out;
    }
    // A side command with a slip is refused too, not run without it.
    c = job.command({gw_e2e::bin_dir() + "/guestwarden", "--check-host", "--jsn"}, job.slot);
    EXPECT_EQ(c.exit, 2) << c.out;
    EXPECT_NE(c.out.find("did you mean --json?"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("VirtualBox version"), std::string::npos) << c.out;
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(job.vbox_commands().size(), 0u);
}

TEST(GuestwardenE2E, UnderTheClientAnUnknownOptionIsLoggedAndTheTerminalNoteIsNotGiven) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.job("<job_duration>10</job_duration>");
    job.write("vbox_checkpoint.txt", "20.000000 1.000000 0 0\n");
    E2E_RUN r = job.run({}, {"--foo"});
    EXPECT_EQ(r.exit_status, 197);
    std::string log = job.log();
    EXPECT_NE(log.find("NOTE: ignoring unknown option '--foo'"), std::string::npos) << log;
    // Standard error, before it goes to the log, is the client's output
    // file here: no terminal, so nothing is said there.
    std::string before_log = gw_e2e::read_text(job.root + "/sim_output.txt");
    EXPECT_EQ(before_log.find("ignoring unknown option"), std::string::npos) << before_log;
    EXPECT_EQ(before_log.find("meant to be started"), std::string::npos) << before_log;
}

// A job file the reader refuses: the log names the line and points to the
// job check.
TEST(GuestwardenE2E, AJobFileParseErrorNamesItsLineAndTheJobCheck) {
    E2E_JOB job;
    job.guest(IDLE_GUEST);
    job.write("vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64\n");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, exit_byte(-112)) << job.log();
    std::string log = job.log();
    EXPECT_NE(log.find("ERROR: vbox_job.xml: line 3, column 19: the file ends before "
                       "</vbox_job>"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Run 'guestwarden --check-job'"), std::string::npos) << log;
    EXPECT_NE(log.find("can't parse job file: -112"), std::string::npos) << log;
    EXPECT_EQ(job.vbox_calls_with("createvm"), 0);
}

}  // namespace

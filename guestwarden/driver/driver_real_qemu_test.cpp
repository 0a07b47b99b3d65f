// One whole job on the QEMU backend with the real QEMU (under TCG: this
// machine's KVM is not usable), as a volunteer's host without VirtualBox runs
// it: the package asks for <hypervisor>auto</hypervisor>, no VBoxManage is on
// the search path, and the program finds QEMU, probes it and runs the
// reference guest's bootable disk (target qemu_guest_disk). Labelled "qemu";
// skipped when QEMU or the disk is missing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "qemu_guest_files.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;

// The search path of this test without any folder that holds VBoxManage (the
// build's bin folder, a real installation), so that "auto" finds none.
std::string path_without_vboxmanage() {
    const char* inherited = getenv("PATH");
    std::string path = inherited ? inherited : "/usr/bin:/bin";
    std::string kept;
    for (size_t b = 0; b <= path.size();) {
        size_t e = path.find(':', b);
        if (e == std::string::npos) e = path.size();
        std::string dir = path.substr(b, e - b);
        b = e + 1;
        if (dir.empty() || access((dir + "/VBoxManage").c_str(), F_OK) == 0) continue;
        kept += (kept.empty() ? "" : ":") + dir;
    }
    return kept;
}

// The processes whose command line or working folder names `slot`: a QEMU
// left running by the job (the program's own processes have ended).
std::vector<pid_t> processes_of(const std::string& slot) {
    std::vector<pid_t> out;
    for (pid_t pid : gw_e2e::process_ids()) {
        if (pid == getpid()) continue;
        bool ours = false;
        for (const std::string& arg : gw_e2e::process_argv(pid))
            ours = ours || arg.find(slot) != std::string::npos;
        std::error_code ec;
        auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        if (!ec && cwd.string() == slot) ours = true;
        if (ours) out.push_back(pid);
    }
    return out;
}

// The slot's files that a QEMU run makes (disk, socket, pid file).
std::vector<std::string> qemu_files_left(const E2E_JOB& job) {
    std::vector<std::string> left;
    for (const char* name : {"vm_image.qcow2", "qemu_qmp.sock", "qemu.pid", "vm_image.vdi"})
        if (job.exists(name)) left.push_back(name);
    return left;
}

bool logged(const E2E_JOB& job, const std::string& text) {
    return job.log().find(text) != std::string::npos;
}

int count_in_log(const E2E_JOB& job, const std::string& text) {
    std::string log = job.log();
    int n = 0;
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) ++n;
    return n;
}

double progress(const E2E_JOB& job) {
    return atof(job.read("shared/fraction_done.txt").c_str());
}

// Kills what a failed run may have left, so that no QEMU outlives the test.
struct KILL_LEFT_OVER {
    std::string slot;
    ~KILL_LEFT_OVER() {
        for (pid_t pid : processes_of(slot)) kill(pid, SIGKILL);
    }
};

// The guest of the disk works for 45 s of guest time, writes its progress
// every second and a trickle every 10 s. The client suspends the job 16 s
// after its start and resumes it 10 s later; checkpoints come every 3 s of
// elapsed time. Once one of them is recorded after the resume, the program
// is killed (SIGKILL, no chance to clean up: its QEMU must not outlive it),
// and the client starts it again, which restores the checkpoint's snapshot
// and runs the guest to its end.
TEST(GuestwardenRealQemu, AutoJobAcrossAKillOnAHostWithoutVirtualBox) {
    gw_qemu::QemuGuestFiles files = gw_qemu::qemu_guest_files(gw_e2e::bin_dir());
    if (!files.disk_missing.empty()) GTEST_SKIP() << files.disk_missing;
    E2E_JOB job;
    KILL_LEFT_OVER guard{job.slot};
    job.env_set = {"PATH=" + path_without_vboxmanage(), "GUESTWARDEN_QEMU_ACCEL=tcg"};
    std::filesystem::copy_file(files.disk, job.path("vm_image.vdi"));
    job.write("vbox_job.xml",
              "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>128</memory_size_mb>\n"
              "<hypervisor>auto</hypervisor>\n<enable_floppyio/>\n<enable_shared_directory/>\n"
              "<fraction_done_filename>shared/fraction_done.txt</fraction_done_filename>\n"
              "<trickle_trigger_file>guest_trickle.xml</trickle_trigger_file>\n"
              "<minimum_checkpoint_interval>3</minimum_checkpoint_interval>\n</vbox_job>\n");
    const std::vector<std::string> program = {"--checkpoint_offset", "0"};
    job.start({"--checkpoint-period", "1", "--at", "16 suspend", "--at", "+10 resume"}, program,
              240);

    // The choice: QEMU, found by "auto" without VBoxManage, under TCG.
    ASSERT_TRUE(wait_for([&] { return job.ended() || logged(job, "Detected: QEMU "); }, 30))
        << job.log();
    EXPECT_TRUE(logged(job, "(TCG; auto: no VBoxManage on PATH)")) << job.log();

    // While suspended the guest stands still: its progress does not change.
    // (On a slow host the suspend may come while the guest still boots: the
    // progress then stays at none.)
    auto sent = [&](const char* what) {
        for (const auto& l : job.events_so_far())
            if (l.find(what) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(wait_for([&] { return job.ended() || sent("\"<suspend/>\""); }, 40)) << job.log();
    ASSERT_TRUE(wait_for([&] { return job.ended() || logged(job, "new = 'paused')"); }, 10))
        << job.log();
    sleep(1);  // a write under way when the pause came has landed
    ASSERT_FALSE(job.ended()) << job.log();
    std::string paused = job.read("shared/fraction_done.txt");
    sleep(1);
    std::string later = job.read("shared/fraction_done.txt");
    // The client's resume comes 10 s after its suspend: on a slow host the
    // pause may come late, but not that late.
    ASSERT_FALSE(sent("\"<resume/>\"")) << "resumed before the stillness was seen" << job.log();
    EXPECT_EQ(later, paused) << "the guest ran while suspended";

    // A checkpoint recorded after the resume, once the guest has done a
    // tenth of its work (TCG on a loaded host is slow), then the kill.
    ASSERT_TRUE(wait_for([&] { return job.ended() || sent("\"<resume/>\""); }, 20)) << job.log();
    // The guest boots and works: its progress shows in the shared folder.
    ASSERT_TRUE(wait_for([&] { return job.ended() || progress(job) > 0.12; }, 90)) << job.log();
    const int before = count_in_log(job, "Checkpoint written: Elapsed Time");
    ASSERT_TRUE(wait_for(
        [&] {
            return job.ended() || count_in_log(job, "Checkpoint written: Elapsed Time") > before;
        },
        60))
        << job.log();
    ASSERT_FALSE(job.ended()) << job.log();
    pid_t program_pid = job.program_pid();
    ASSERT_GT(program_pid, 0);
    kill(program_pid, SIGKILL);
    E2E_RUN first = job.finish();
    EXPECT_FALSE(first.finish_called);
    double elapsed = 0, cpu = 0;
    ASSERT_EQ(sscanf(job.read("vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu), 2);
    ASSERT_GT(cpu, 0) << "a checkpoint with CPU time, which a restart restores";
    const double at_kill = progress(job);
    EXPECT_GT(at_kill, 0.1);
    EXPECT_LT(at_kill, 0.9);
    // The killed program's QEMU went with it.
    ASSERT_TRUE(wait_for([&] { return processes_of(job.slot).empty(); }, 10))
        << "a QEMU outlived the program killed";

    // The restart restores the checkpoint: the guest goes on from there and
    // does not boot again (its progress never falls back to the start).
    E2E_RUN second = job.run({"--checkpoint-period", "1"}, program, 200);
    const std::string log = job.log();
    EXPECT_EQ(second.exit_status, 0) << log;
    EXPECT_TRUE(second.finish_called) << log;
    EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
    EXPECT_EQ(job.read("shared/fraction_done.txt"), "1.000000\n");
    std::vector<double> after = second.fractions();
    ASSERT_FALSE(after.empty());
    // (0 is the report of the start, before the VM runs.)
    for (double f : after) EXPECT_TRUE(f == 0 || f > 0.05) << f << ": the guest started over";

    // The guest's trickles reached the client.
    int trickles = 0;
    for (const E2E_RUN* r : {&first, &second})
        for (const auto& e : r->of("trickle_up_file"))
            trickles += e.find("guest_trickle.xml") != std::string::npos;
    EXPECT_GE(trickles, 2) << log;

    // Nothing is left behind: no process, no disk image, no socket.
    EXPECT_TRUE(processes_of(job.slot).empty());
    EXPECT_EQ(qemu_files_left(job), std::vector<std::string>{});
    // And VirtualBox was never asked anything.
    EXPECT_EQ(job.vbox_commands().size(), 0u);
}

}  // namespace

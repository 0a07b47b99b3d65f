// The whole program under the two stand-ins: the cases that take more than
// about 20 s each (labelled "long"; `ctest -LE long` leaves them out).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;

// The elapsed time recorded in "vbox_checkpoint.txt", -1 without one.
double checkpoint_elapsed(const E2E_JOB& job) {
    double elapsed = -1, cpu = 0;
    int pf = 0, rd = 0;
    if (sscanf(job.read("vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &elapsed, &cpu, &pf,
               &rd) != 4) {
        return -1;
    }
    return elapsed;
}

// Restarts the job in its slot and expects what a restart from the
// checkpoint at `saved` seconds of a `duration`-second job does: it
// completes, restores the snapshot instead of creating the VM again, and
// its progress starts from the checkpoint's elapsed time (after the
// start-up report of 0).
void expect_restart_resumes(E2E_JOB& job, const std::vector<std::string>& program, double saved,
                            double duration) {
    const size_t first_calls = job.vbox_commands().size();
    E2E_RUN second = job.run({"--checkpoint-period", "1"}, program);
    EXPECT_EQ(second.exit_status, 0) << job.log();
    EXPECT_TRUE(second.finish_called);
    auto [creates, restores] = job.vbox_calls_since(first_calls, "createvm", "restorecurrent");
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(creates, 0);
    double lowest = 2;
    for (double f : second.fractions()) {
        if (f > 0 && f < lowest) lowest = f;
    }
    EXPECT_GE(lowest, saved / duration - 1e-9);
    EXPECT_LE(lowest, 1);
}

TEST(GuestwardenE2ELong, QuitKeepsTheVmAndARestartContinuesFromTheCheckpoint) {
    E2E_JOB job;
    job.guest("cpu 0.2\nat 0 log guest booting\n");
    job.job(
        "<job_duration>30</job_duration>\n"
        "<minimum_checkpoint_interval>3</minimum_checkpoint_interval>");
    const std::vector<std::string> program = {"--checkpoint_offset", "0"};
    // The runtime allows a checkpoint every second, the job every 3 s. The
    // snapshot is restored only when the checkpoint holds CPU time, which is
    // measured every 10th pass: the quit comes after a few checkpoints past
    // that.
    E2E_RUN first = job.run({"--checkpoint-period", "1", "--at", "20 quit"}, program);
    EXPECT_EQ(first.exit_status, 0) << job.log();
    ASSERT_TRUE(first.temporary_exit) << job.log();
    EXPECT_EQ(first.temporary_exit_text, "86400\n");
    EXPECT_TRUE(job.vm_listed());
    EXPECT_EQ(job.vm_state(), "poweroff");
    EXPECT_NE(job.log().find("Feature: Checkpoint interval offset (0 seconds)"), std::string::npos);
    double saved = checkpoint_elapsed(job);
    ASSERT_GE(saved, 12) << job.read("vbox_checkpoint.txt");
    const std::string vm = E2E_JOB::vm_name();
    std::string snapshots = job.vboxmanage({"snapshot", vm, "list"}).out;
    EXPECT_NE(snapshots.find("kelvo_"), std::string::npos) << snapshots;

    expect_restart_resumes(job, program, saved, 30);
    EXPECT_FALSE(job.vm_listed());
}

TEST(GuestwardenE2ELong, SessionLockAtStartAsksForARestart) {
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    job.job("<job_duration>3600</job_duration>");
    // Locked for every attempt the runner makes (it waits 1 + 2 + 4 + 8 + 16 s).
    job.faults(
        "startvm * | * | fail 0x80bb0007 The machine 'x' is already locked for a session (or "
        "being unlocked)\n");
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_FALSE(r.finish_called);
    ASSERT_TRUE(r.temporary_exit) << job.log();
    EXPECT_EQ(r.temporary_exit_reason(), "VM environment needed to be cleaned up.");
    EXPECT_NE(job.log().find("NOTE: VM session lock error encountered."), std::string::npos);
}

// The number N of the current snapshot "kelvo_N" ("*" in the list), -1
// when none is marked.
long current_snapshot_seconds(const E2E_JOB& job) {
    std::string list = job.vboxmanage({"snapshot", E2E_JOB::vm_name(), "list"}).out;
    for (const std::string& line : gw_e2e::split_lines(list)) {
        size_t name = line.find("Name: kelvo_");
        if (name == std::string::npos || line.find(" *") == std::string::npos) continue;
        return atol(line.c_str() + name + 12);
    }
    return -1;
}

// A snapshot whose take succeeded is the one the restart restores, even
// when deleting the older one fails and ends the job: its times are in the
// checkpoint file, so the restart counts from them and the job does not run
// longer than its duration.
TEST(GuestwardenE2ELong, TheCheckpointFileFollowsATakenSnapshotWhoseCleanupFailed) {
    E2E_JOB job;
    job.guest("cpu 0.2\n");
    job.job(
        "<job_duration>20</job_duration>\n"
        "<minimum_checkpoint_interval>6</minimum_checkpoint_interval>");
    // The first checkpoint has nothing older to delete; the second one's
    // delete fails. CPU time, measured every 10th pass, is known by then.
    job.faults("snapshot * delete * | * | fail 0x80bb0001 Could not find the snapshot\n");
    const std::vector<std::string> program = {"--checkpoint_offset", "0"};
    E2E_RUN first = job.run({"--checkpoint-period", "1"}, program);
    ASSERT_TRUE(first.temporary_exit) << job.log();
    EXPECT_EQ(first.temporary_exit_reason(), "VM job unmanageable, restarting later.");
    EXPECT_NE(job.log().find("ERROR: Checkpoint maintenance failed"), std::string::npos);
    double saved = checkpoint_elapsed(job);
    ASSERT_GE(saved, 12) << job.read("vbox_checkpoint.txt");
    EXPECT_EQ(current_snapshot_seconds(job), static_cast<long>(saved))
        << job.read("vbox_checkpoint.txt")
        << job.vboxmanage({"snapshot", E2E_JOB::vm_name(), "list"}).out;

    job.faults("");
    expect_restart_resumes(job, program, saved, 20);
}

// A signal that comes while a VBoxManage run hangs is not kept waiting for
// it (a shutdown's SIGKILL would come first): the run is ended as at its
// time-out, not retried, and the job ends as a quit within seconds. A
// snapshot under way may finish for a short while first.
TEST(GuestwardenE2E, ASignalEndsAHangingVBoxManageRun) {
    const struct {
        const char* name;
        const char* job;
        const char* faults;
        std::vector<std::string> sim_args;
        const char* marker;  // the log line after which the command hangs
        double grace;        // seconds the command may still run after the signal
        double bound;        // seconds from the signal to the end
    } cases[] = {
        {"pause",
         "<job_duration>3600</job_duration>",
         "controlvm * pause | * | hang 600\n",
         {"--at", "2 suspend"},
         "Restoring VM Process priority.",
         0,
         25},
        {"snapshot",
         "<job_duration>3600</job_duration>\n<minimum_checkpoint_interval>1</"
         "minimum_checkpoint_interval>",
         "snapshot * take * | * | hang 600\n",
         {"--checkpoint-period", "1"},
         "Creating new snapshot for VM.",
         20,
         45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2E_JOB job;
        job.guest("cpu 0.05\n");
        job.job(c.job);
        job.faults(c.faults);
        std::vector<std::string> sim_args = {"--kill-grace", "120"};
        sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
        job.start(sim_args, {"--checkpoint_offset", "0"}, 300);
        ASSERT_TRUE(wait_for(
            [&] { return job.ended() || job.log().find(c.marker) != std::string::npos; }, 90));
        ASSERT_FALSE(job.ended()) << job.log();
        sleep(2);  // well into the hanging command
        pid_t pid = job.program_pid();
        ASSERT_GT(pid, 0);
        const auto signalled = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        ASSERT_TRUE(wait_for([&] { return job.ended(); }, c.bound)) << job.log();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        E2E_RUN r = job.finish();
        EXPECT_EQ(r.exit_status, 0) << job.log();
        ASSERT_TRUE(r.temporary_exit) << job.log();
        EXPECT_EQ(r.temporary_exit_reason(), "Ended by SIGTERM; restarting later.");
        EXPECT_EQ(job.vm_state(), "poweroff");
        EXPECT_TRUE(gw_e2e::vm_process_ids(job.home).empty());
        std::string log = job.log();
        EXPECT_NE(log.find("VBoxManage was ended early: the job is ending."), std::string::npos)
            << log;
        EXPECT_GE(took, c.grace);
        RecordProperty(std::string(c.name) + "_seconds_to_end", std::to_string(took));
    }
}

}  // namespace

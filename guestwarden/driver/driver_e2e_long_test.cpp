// The whole program under the two stand-ins: the cases that take more than
// about 20 s each (labelled "long"; `ctest -LE long` leaves them out).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

// A take that answers like a success but took nothing (a tool that exits
// without a word) is no checkpoint: the run is given up for now with the
// start-up's checkpoint still in the file, and the restart starts afresh
// instead of restoring a snapshot that is not there (which would end the
// job for good).
TEST(GuestwardenE2ELong, ASnapshotTakeThatTookNothingIsNotRecorded) {
    E2E_JOB job;
    job.guest("cpu 0.2\n");
    job.job(
        "<job_duration>16</job_duration>\n"
        "<minimum_checkpoint_interval>12</minimum_checkpoint_interval>");
    job.faults("snapshot * take * | 1 | silent\n");
    const std::vector<std::string> program = {"--checkpoint_offset", "0"};
    E2E_RUN first = job.run({"--checkpoint-period", "1"}, program);
    ASSERT_TRUE(first.temporary_exit) << job.log();
    EXPECT_EQ(first.temporary_exit_reason(), "VM job unmanageable, restarting later.");
    EXPECT_NE(job.log().find("is not the VM's current snapshot"), std::string::npos) << job.log();
    EXPECT_EQ(checkpoint_elapsed(job), 0) << job.read("vbox_checkpoint.txt");
    EXPECT_EQ(current_snapshot_seconds(job), -1);

    const size_t first_calls = job.vbox_commands().size();
    E2E_RUN second = job.run({"--checkpoint-period", "1"}, program);
    EXPECT_EQ(second.exit_status, 0) << job.log();
    EXPECT_TRUE(second.finish_called);
    auto [creates, restores] = job.vbox_calls_since(first_calls, "createvm", "restorecurrent");
    EXPECT_EQ(restores, 0);
    EXPECT_EQ(creates, 0);
    EXPECT_FALSE(job.vm_listed());
}

// A VM saved from outside (VirtualBox's "Save state", a host saving its VMs
// at shutdown) is not a finished job, even one without a duration: the VM
// and its saved state are kept, and the restart starts the VM from that
// state rather than restoring the older checkpoint snapshot over it.
TEST(GuestwardenE2ELong, AVmSavedFromOutsideIsKeptAndResumedFromItsSavedState) {
    E2E_JOB job;
    job.guest("cpu 0.2\n");
    job.job("<minimum_checkpoint_interval>12</minimum_checkpoint_interval>");
    const std::vector<std::string> program = {"--checkpoint_offset", "0"};
    job.start({"--checkpoint-period", "1"}, program);
    // Saved once a checkpoint with CPU time is recorded (CPU time is
    // measured every 10th pass), so that the restart would restore it, and
    // well before the next one.
    ASSERT_TRUE(wait_for([&] { return job.ended() || checkpoint_elapsed(job) >= 12; }, 90))
        << job.log();
    ASSERT_FALSE(job.ended()) << job.log();
    const std::string vm = E2E_JOB::vm_name();
    EXPECT_EQ(job.vboxmanage({"controlvm", vm, "savestate"}).exit, 0);
    E2E_RUN first = job.finish();
    EXPECT_EQ(first.exit_status, 0) << job.log();
    EXPECT_FALSE(first.finish_called) << job.log();
    ASSERT_TRUE(first.temporary_exit) << job.log();
    EXPECT_EQ(first.temporary_exit_reason(), "VM saved from outside, resuming it later.")
        << job.log();
    EXPECT_NE(job.log().find("NOTE: the VM was saved from outside"), std::string::npos);
    EXPECT_TRUE(job.vm_listed());
    EXPECT_EQ(job.vm_state(), "saved");

    const size_t first_calls = job.vbox_commands().size();
    E2E_RUN second = job.run({"--checkpoint-period", "1", "--at", "4 quit"}, program);
    EXPECT_TRUE(second.temporary_exit) << job.log();
    auto [starts, restores] = job.vbox_calls_since(first_calls, "startvm", "restorecurrent");
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(restores, 0) << "the saved state was thrown away by a restore";
    EXPECT_EQ(job.vbox_calls_since(first_calls, "discardstate", "unregistervm").first, 0);
    EXPECT_NE(job.log().find("it is started from that state instead of the snapshot"),
              std::string::npos);
}

// The host port recorded in the checkpoint (field 3), 0 without one.
int checkpoint_port(const E2E_JOB& job) {
    double elapsed = 0, cpu = 0;
    int pf = 0, rd = 0;
    if (sscanf(job.read("vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &elapsed, &cpu, &pf,
               &rd) != 4) {
        return 0;
    }
    return pf;
}

// Whether another process holds the reservation of `port` in the home (its
// lock file is locked).
bool port_reserved_elsewhere(const E2E_JOB& job, int port) {
    std::string path = job.home + "/guestwarden-port-" + std::to_string(port) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The host port of the checkpoint is reserved again by the restarted run,
// so no other job is handed it; when another process holds it already, the
// restart chooses a new one and moves the VM's rule to it.
TEST(GuestwardenE2ELong, TheCheckpointsHostPortIsReservedAgainOrChosenAnew) {
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    job.job("<enable_network/>\n<pf_guest_port>80</pf_guest_port>");
    E2E_RUN first = job.run({"--at", "4 quit"});
    ASSERT_TRUE(first.temporary_exit) << job.log();
    const int port = checkpoint_port(job);
    ASSERT_GT(port, 0) << job.read("vbox_checkpoint.txt");
    EXPECT_FALSE(port_reserved_elsewhere(job, port));

    // Free: the restart holds it while it runs.
    job.start({"--at", "6 quit"});
    EXPECT_TRUE(wait_for([&] { return job.ended() || port_reserved_elsewhere(job, port); }, 30));
    EXPECT_FALSE(job.ended()) << job.log();
    E2E_RUN second = job.finish();
    ASSERT_TRUE(second.temporary_exit) << job.log();
    EXPECT_EQ(checkpoint_port(job), port);

    // Held by another process: a new port, in the checkpoint and the VM.
    std::string path = job.home + "/guestwarden-port-" + std::to_string(port) + ".lock";
    int held = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    E2E_RUN third = job.run({"--at", "4 quit"});
    close(held);
    ASSERT_TRUE(third.temporary_exit) << job.log();
    EXPECT_NE(job.log().find("NOTE: host port " + std::to_string(port) +
                             " (port forwarding) of the earlier run is held by another process"),
              std::string::npos)
        << job.log();
    const int fresh = checkpoint_port(job);
    EXPECT_GT(fresh, 0);
    EXPECT_NE(fresh, port);
    std::string info = job.vboxmanage({"showvminfo", E2E_JOB::vm_name(), "--machinereadable"}).out;
    EXPECT_NE(info.find("," + std::to_string(fresh) + ",,80\""), std::string::npos) << info;
    EXPECT_EQ(info.find("," + std::to_string(port) + ",,80\""), std::string::npos) << info;
}

// A VM that refuses every pause keeps computing while the volunteer has the
// job suspended: after a bound of failed passes it is powered off and the
// job given up for now, as for a VM that will not resume.
TEST(GuestwardenE2ELong, AVmThatWillNotPauseIsPoweredOffAfterABound) {
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    job.job("<job_duration>3600</job_duration>");
    job.faults("controlvm * pause | * | fail 0x80bb0003 The machine is busy\n");
    E2E_RUN r = job.run({"--at", "3 suspend"});
    ASSERT_TRUE(r.temporary_exit) << job.log();
    EXPECT_EQ(r.temporary_exit_reason(), "VM job unmanageable, restarting later.");
    EXPECT_NE(job.log().find("ERROR: VM task failed to pause 10 times in a row while the job is "
                             "suspended"),
              std::string::npos)
        << job.log();
    EXPECT_TRUE(job.vm_listed());
    EXPECT_EQ(job.vm_state(), "poweroff");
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

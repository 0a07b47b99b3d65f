// The monitoring loop's state reads, with the whole program under the client
// stand-in and the VirtualBox stand-in: a quiet VM's state is read at most
// every 60 s, whatever its guest logs; a change made from outside (which
// VirtualBox logs) is read at the next pass, one that VirtualBox does not
// log within the minute, and <poll_every_second/> reads it in every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;

const char* const QUIET_GUEST = "cpu 0.02\n";
// A guest that relays its console: a line in VBox.log twice a second.
const char* const CHATTY_GUEST = "cpu 0.02\nchatter 0.5 console\n";

using CALL = E2E_JOB::VBOX_CALL;

bool starts(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Start times of the program's state reads from `from` on, up to (not
// including) its power-off.
std::vector<double> state_reads(const std::vector<CALL>& all, double from) {
    std::vector<double> t;
    for (const CALL& c : all) {
        if (starts(c.command, "controlvm") && c.command.find(" poweroff") != std::string::npos)
            break;
        if (starts(c.command, "showvminfo") && c.t >= from) t.push_back(c.t);
    }
    return t;
}

// Seconds since the epoch, as the call log's times.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// wait_for with a step of `step` seconds between looks, for looks that run
// a program.
bool wait_every(const std::function<bool()>& cond, double seconds, double step) {
    double end = wall_seconds() + seconds;
    while (wall_seconds() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(step));
    }
    return cond();
}

double time_of_first(const std::vector<CALL>& all, const std::string& prefix) {
    for (const CALL& c : all)
        if (starts(c.command, prefix)) return c.t;
    return -1;
}

// About 80 s of the loop, three jobs at once: without the switch the reads
// are spaced out to a minute apart, for a quiet guest and for one that
// logs twice a second alike (its lines are echoed, yet read no state);
// with it there is one in every pass.
TEST(MonitorE2E, StateReadsOfAQuietAndAChattyVm) {
    struct Case {
        const char* what;
        const char* guest;
        const char* element;
        const char* detected;
        bool skips;  // the reads are spaced out
    } cases[] = {
        {"quiet", QUIET_GUEST, "", "Detected: VM state read on change (at most 60 s apart)\n",
         true},
        {"chatty", CHATTY_GUEST, "", "Detected: VM state read on change (at most 60 s apart)\n",
         true},
        {"every second", QUIET_GUEST, "<poll_every_second/>",
         "Detected: VM state read every second\n", false},
    };
    std::vector<std::unique_ptr<E2E_JOB>> jobs;
    for (const Case& c : cases) {
        jobs.push_back(std::make_unique<E2E_JOB>());
        jobs.back()->guest(c.guest);
        jobs.back()->job(c.element);
        jobs.back()->start({"--at", "80 quit"});
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Case& c = cases[i];
        E2E_JOB& job = *jobs[i];
        SCOPED_TRACE(c.what);
        E2E_RUN r = job.finish();
        EXPECT_EQ(r.exit_status, 0);
        ASSERT_TRUE(r.temporary_exit);
        EXPECT_NE(job.log().find(c.detected), std::string::npos) << job.log();
        if (c.guest == CHATTY_GUEST) {
            // The guest did talk, and its lines reached the program's log.
            EXPECT_NE(job.log().find("Guest Log: console 100\n"), std::string::npos) << job.log();
        }

        std::vector<CALL> all = job.vbox_calls();
        double started = time_of_first(all, "startvm");
        ASSERT_GT(started, 0);
        std::vector<double> reads = state_reads(all, started);
        ASSERT_GE(reads.size(), 2u);
        double max_gap = 0;
        for (size_t k = 1; k < reads.size(); ++k)
            max_gap = std::max(max_gap, reads[k] - reads[k - 1]);
        double poweroff = -1;
        for (const CALL& call : all)
            if (starts(call.command, "controlvm") &&
                call.command.find(" poweroff") != std::string::npos)
                poweroff = call.t;
        // The start-up's own reads and the first passes' throttling are over
        // a few seconds after the start; the stretch up to the power-off is
        // shorter on a slow host, where the start takes longer.
        double span = poweroff - (started + 5);
        ASSERT_GT(span, 50);
        size_t in_loop = state_reads(all, started + 5).size();
        if (c.skips) {
            // No read for most of a minute, and none more than a minute
            // apart (slack for a loaded host).
            EXPECT_GT(max_gap, 40);
            EXPECT_LE(max_gap, 64);
            EXPECT_LE(in_loop, size_t(span / 60) + 3) << span;
        } else {
            EXPECT_LE(max_gap, 3.5);
            EXPECT_GE(in_loop, size_t(span / 2)) << span;
        }
    }
}

// A pause made by another VBoxManage process while the loop reads no state
// is logged by VirtualBox, so the next pass reads the state and sees it,
// long before the minute is up; the loop then resumes the VM the client
// wants running.
TEST(MonitorE2E, APauseFromOutsideIsReadAtTheNextPass) {
    E2E_JOB job;
    job.guest(QUIET_GUEST);
    job.job("");
    job.start({"--at", "40 quit"});
    const std::string vm = E2E_JOB::vm_name();
    // The loop is past its first passes when no read has come for 4 s:
    // the next one by the clock alone is most of a minute away.
    ASSERT_TRUE(wait_for(
        [&] {
            std::vector<CALL> all = job.vbox_calls();
            double started = time_of_first(all, "startvm");
            std::vector<double> reads = state_reads(all, started);
            return job.ended() ||
                   (started > 0 && !reads.empty() && wall_seconds() - reads.back() > 4 &&
                    wall_seconds() - started > 8);
        },
        30));
    ASSERT_FALSE(job.ended());
    gw_e2e::E2E_COMMAND pause = job.vboxmanage({"controlvm", vm, "pause"});
    ASSERT_EQ(pause.exit, 0) << pause.out;
    double paused_at = 0;
    {
        std::vector<CALL> all = job.vbox_calls();
        for (const CALL& c : all)
            if (c.command == "controlvm " + vm + " pause") paused_at = c.t;
    }
    ASSERT_GT(paused_at, 0);
    // Seen and undone by the program.
    EXPECT_TRUE(wait_for(
        [&] {
            return job.ended() ||
                   job.log().find("VM state change detected. (old = 'running', new = 'paused')") !=
                       std::string::npos;
        },
        20));
    EXPECT_TRUE(wait_for([&] { return job.ended() || job.vm_state() == "running"; }, 20));
    E2E_RUN r = job.finish();
    EXPECT_EQ(r.exit_status, 0);

    std::vector<CALL> all = job.vbox_calls();
    double first_read = -1;
    for (const CALL& c : all) {
        if (c.t > paused_at && starts(c.command, "showvminfo")) {
            first_read = c.t;
            break;
        }
    }
    ASSERT_GT(first_read, 0);
    // The next pass, not the minute's ceiling (slack for a loaded host).
    EXPECT_LT(first_read - paused_at, 6) << first_read - paused_at;
}

// A pause that VirtualBox does not log (the stand-in's unlogged-pause) is
// seen by the read that comes at the latest a minute after the last one,
// and undone.
TEST(MonitorE2E, AnUnloggedPauseIsSeenWithinTheMinute) {
    E2E_JOB job;
    job.guest("cpu 0.02\nat 8 unlogged-pause\n");
    job.job("");
    job.start({"--at", "110 quit"});
    double paused_at = 0;
    ASSERT_TRUE(wait_every(
        [&] {
            if (job.vm_state() == "paused") paused_at = wall_seconds();
            return job.ended() || paused_at > 0;
        },
        60, 0.2));
    ASSERT_FALSE(job.ended());
    const std::string seen = "VM state change detected. (old = 'running', new = 'paused')";
    double seen_at = 0;
    EXPECT_TRUE(wait_every(
        [&] {
            if (job.log().find(seen) != std::string::npos) seen_at = wall_seconds();
            return job.ended() || seen_at > 0;
        },
        75, 0.1));
    ASSERT_GT(seen_at, 0) << job.log();
    // A minute at most after the pause (slack for a loaded host and the
    // 0.2 s steps of this test's own look).
    EXPECT_LE(seen_at - paused_at, 64) << seen_at - paused_at;
    EXPECT_TRUE(wait_every([&] { return job.ended() || job.vm_state() == "running"; }, 20, 0.2));
    E2E_RUN r = job.finish();
    EXPECT_EQ(r.exit_status, 0);
}

}  // namespace

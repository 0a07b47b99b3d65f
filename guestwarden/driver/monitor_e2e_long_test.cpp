// The monitoring loop's state reads, with the whole program under the client
// stand-in and the VirtualBox stand-in: a quiet VM's state is read at most
// every 10 s, a change made from outside (which VirtualBox logs) is read at
// the next pass, and <poll_every_second/> reads it in every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;

const char* const QUIET_GUEST = "cpu 0.02\n";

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

double time_of_first(const std::vector<CALL>& all, const std::string& prefix) {
    for (const CALL& c : all)
        if (starts(c.command, prefix)) return c.t;
    return -1;
}

// A quiet VM for about 30 s of the loop: without the switch the reads are
// spaced out to at most 10 s apart; with it there is one in every pass.
TEST(MonitorE2E, StateReadsOfAQuietVm) {
    struct Case {
        const char* element;
        const char* detected;
        double max_gap;  // no two reads further apart (s), with slack for a loaded host
        bool skips;      // some reads are more than 3 s apart
    } cases[] = {
        {"", "Detected: VM state read on change (at most 10 s apart)\n", 12.5, true},
        {"<poll_every_second/>", "Detected: VM state read every second\n", 3.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        E2E_JOB job;
        job.guest(QUIET_GUEST);
        job.job(c.element);
        E2E_RUN r = job.run({"--at", "36 quit"});
        EXPECT_EQ(r.exit_status, 0);
        ASSERT_TRUE(r.temporary_exit);
        EXPECT_NE(job.log().find(c.detected), std::string::npos) << job.log();

        std::vector<CALL> all = job.vbox_calls();
        double started = time_of_first(all, "startvm");
        ASSERT_GT(started, 0);
        // The start-up's own reads and the first passes' throttling are over
        // a few seconds after the start.
        std::vector<double> reads = state_reads(all, started + 5);
        ASSERT_GE(reads.size(), 2u);
        double max_gap = 0;
        for (size_t i = 1; i < reads.size(); ++i)
            max_gap = std::max(max_gap, reads[i] - reads[i - 1]);
        EXPECT_LE(max_gap, c.max_gap);
        EXPECT_EQ(max_gap > 3, c.skips) << max_gap;
        // The stretch up to the power-off (shorter on a slow host, where the
        // start takes longer) tells the two apart by count too.
        double poweroff = -1;
        for (const CALL& call : all)
            if (starts(call.command, "controlvm") &&
                call.command.find(" poweroff") != std::string::npos)
                poweroff = call.t;
        double span = poweroff - (started + 5);
        ASSERT_GT(span, 15);
        if (c.skips) {
            EXPECT_LE(reads.size(), size_t(span / 10) + 3) << span;
        } else {
            EXPECT_GE(reads.size(), size_t(span / 2)) << span;
        }
    }
}

// A pause made by another VBoxManage process right after a state read is
// logged by VirtualBox, so the next pass reads the state and sees it, long
// before the 10 s are up; the loop then resumes the VM the client wants
// running.
TEST(MonitorE2E, APauseFromOutsideIsReadAtTheNextPass) {
    E2E_JOB job;
    job.guest(QUIET_GUEST);
    job.job("");
    job.start({"--at", "40 quit"});
    const std::string vm = E2E_JOB::vm_name();
    // The loop is past its first passes when the reads are spaced out.
    ASSERT_TRUE(wait_for(
        [&] {
            std::vector<CALL> all = job.vbox_calls();
            std::vector<double> reads = state_reads(all, time_of_first(all, "startvm") + 5);
            return job.ended() || (reads.size() >= 2 && reads.back() - reads[reads.size() - 2] > 3);
        },
        30));
    ASSERT_FALSE(job.ended());
    // Just after a read: the next one by the clock alone is 10 s away.
    size_t before = job.vbox_calls().size();
    ASSERT_TRUE(wait_for(
        [&] {
            std::vector<CALL> all = job.vbox_calls();
            for (size_t i = before; i < all.size(); ++i)
                if (starts(all[i].command, "showvminfo")) return true;
            return job.ended();
        },
        15));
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
    // The next pass, not the 10 s ceiling (slack for a loaded host).
    EXPECT_LT(first_read - paused_at, 6) << first_read - paused_at;
}

}  // namespace

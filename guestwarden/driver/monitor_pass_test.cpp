/*
 * Checks the decision functions that a VM monitoring loop calls in each pass: when to end the job,
 * how long to sleep, what counts as elapsed time, and when to snapshot, report, poll or give up.
 * The functions take clock readings and status values as arguments, so the tests need no VM, no
 * real clock and no waiting. Most tests are tables run in a loop, with the row's label or input
 * printed on failure. What has to last from one pass to the next sits in MONITOR_STATE, or in
 * TRICKLE_WATCH for trickle files. Tests that pass such a state through several calls therefore
 * depend on the order of those calls.
 */
#include "monitor_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN compares false with every number, so it slips past a range check written the wrong way
// round; the tables below use it to pin the result for such input.
const double kNaN = std::nan("");

// ---- exit order -------------------------------------------------------------

struct ExitCase {
    // Printed when the row fails, since the loop reports the same source line for each row.
    const char* what;
    PASS_CLIENT client;
    PASS_VM vm;
    double elapsed;
    // Seconds; 0 means that the job has no set duration, which changes how an offline VM is
    // judged.
    double job_duration;
    PASS_EXIT expected;
};

// Several rows set two conditions at once, and the expected value is the one that must win. A lost
// or quitting client comes first, then an abort, then the states of an offline VM; the guest's
// memory flag counts only while the VM is online.
TEST(MonitorPassExit, FirstApplicableExitInTheLoopsOrder) {
    // PASS_CLIENT{lost, quit, abort, suspended}; PASS_VM{online, crashed, host_oom, guest_oom}
    const PASS_VM running{true, false, false, false};
    // Offline without a crash or a memory problem, so the duration alone decides between a
    // premature shutdown and a normal exit.
    const PASS_VM off{false, false, false, false};
    // For an offline VM the duration is a lower bound that includes its end: 10 of 3600 seconds is
    // premature, 3600 of 3600 is a normal exit. A crash overrides this, so 4000 of 3600 seconds is
    // still premature. With duration 0 nothing can be too early, and only a crash makes the
    // shutdown premature.
    const ExitCase cases[] = {
        {"nothing to end", {}, running, 10, 3600, PASS_EXIT::none},
        {"client lost", {true, false, false, false}, running, 10, 0, PASS_EXIT::client_gone},
        {"quit", {false, true, false, false}, running, 10, 0, PASS_EXIT::client_gone},
        {"quit wins over abort",
         {false, true, true, false},
         running,
         10,
         0,
         PASS_EXIT::client_gone},
        {"abort", {false, false, true, false}, running, 10, 0, PASS_EXIT::abort},
        {"abort wins over a VM that went off",
         {false, false, true, false},
         off,
         10,
         3600,
         PASS_EXIT::abort},
        {"lost client wins over guest out of memory",
         {true, false, false, false},
         {true, false, false, true},
         10,
         0,
         PASS_EXIT::client_gone},
        {"offline, host out of memory",
         {},
         {false, true, true, false},
         10,
         3600,
         PASS_EXIT::host_out_of_memory},
        {"offline before the duration", {}, off, 10, 3600, PASS_EXIT::premature_shutdown},
        {"offline and crashed after the duration",
         {},
         {false, true, false, false},
         4000,
         3600,
         PASS_EXIT::premature_shutdown},
        {"offline and crashed without a duration",
         {},
         {false, true, false, false},
         10,
         0,
         PASS_EXIT::premature_shutdown},
        {"offline without a duration", {}, off, 10, 0, PASS_EXIT::vm_exited},
        {"offline exactly at the duration", {}, off, 3600, 3600, PASS_EXIT::vm_exited},
        {"offline after the duration", {}, off, 3601, 3600, PASS_EXIT::vm_exited},
        {"offline: guest out of memory is not looked at",
         {},
         {false, false, false, true},
         10,
         0,
         PASS_EXIT::vm_exited},
        {"online, guest job out of memory",
         {},
         {true, false, false, true},
         10,
         0,
         PASS_EXIT::guest_out_of_memory},
        {"online: host out of memory is not looked at",
         {},
         {true, false, true, false},
         10,
         0,
         PASS_EXIT::none},
        {"client suspension ends nothing",
         {false, false, false, true},
         running,
         10,
         3600,
         PASS_EXIT::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pass_exit(c.client, c.vm, c.elapsed, c.job_duration), c.expected) << c.what;
    }
}

// The exit code passes through when it is above zero and fits in an int. Zero would read as
// success, and 2147483648 is one more than an int can hold, so both become 194. The row with ~0UL
// covers the largest code whether unsigned long has 32 or 64 bits.
TEST(MonitorPassExit, PrematureShutdownStatusIsTheExitCodeOr194) {
    const struct {
        unsigned long code;
        int status;
    } cases[] = {
        {0, 194},   {1, 1}, {3, 3}, {255, 255}, {2147483647UL, 2147483647}, {2147483648UL, 194},
        {~0UL, 194}};
    for (const auto& c : cases) {
        EXPECT_EQ(premature_shutdown_status(c.code), c.status) << c.code;
    }
}

// ---- pacing and elapsed time ------------------------------------------------

TEST(MonitorPassPacing, SleepAndElapsedIncrementFollowTheTimeThePassTook) {
    // The pass length d feeds two results: the sleep fills the pass up to one second, and the time
    // added is d but at least 1. A pass of 0.3 s sleeps 0.7 s and adds 1; a pass of 4 s does not
    // sleep and adds 4. A pass of 60 s is still believed, while one of 75 s is treated as length
    // 0.
    const struct {
        // Second clock reading minus the first; negative when the clock was set back during the
        // pass.
        double took;
        double d;
        double sleep;
        double added;
    } cases[] = {
        {0.3, 0.3, 0.7, 1},  // sleeps the rest of the second, counts a second
        {0, 0, 1, 1},
        {1, 1, 0, 1},  // exactly a second: no sleep, d counts
        {4, 4, 0, 4},  // a long pass counts what it took
        {60, 60, 0, 60},
        {75, 0, 1, 1},  // across a host sleep: counts as 0, a full second's sleep
        {-2, 0, 1, 1},  // the clock went back
    };
    for (const auto& c : cases) {
        // Clock readings of today's size: microseconds survive the subtraction.
        const double t0 = 1.7e9;
        PASS_PACING p = pass_pacing(t0, t0 + c.took);
        // Doubles near 1.7e9 lie about 2.4e-7 apart, so adding 0.3 and subtracting again is off by
        // up to about 1.2e-7. The tolerance has to be wider than that.
        EXPECT_NEAR(p.d, c.d, 1e-6) << c.took;
        EXPECT_NEAR(p.sleep, c.sleep, 1e-6) << c.took;
        // Holds without the wider tolerance because the result is either exactly 1 or a whole
        // number of seconds, which survives the subtraction unchanged.
        EXPECT_DOUBLE_EQ(elapsed_increment(p, false, false), c.added) << c.took;
    }
}

TEST(MonitorPassPacing, NonFiniteClockReadingsCountAsAZeroLengthPass) {
    // One such value let through would spoil the elapsed time for good, because adding to NaN or
    // infinity never gives a finite sum again.
    for (double t1 : {kNaN, kInf, -kInf}) {
        PASS_PACING p = pass_pacing(1000, t1);
        EXPECT_EQ(p.d, 0) << t1;
        EXPECT_EQ(p.sleep, 1) << t1;
    }
}

TEST(MonitorPassPacing, ElapsedTimeStopsWhileTheClientOrTheVmIsSuspended) {
    // One length below a second and one above, because they would otherwise add time in different
    // ways: 1 for the short pass and 4 for the long one.
    for (double took : {0.3, 4.0}) {
        PASS_PACING p = pass_pacing(0, took);
        EXPECT_EQ(elapsed_increment(p, true, false), 0) << took;
        EXPECT_EQ(elapsed_increment(p, false, true), 0) << took;
        EXPECT_EQ(elapsed_increment(p, true, true), 0) << took;
    }
}

// ---- fraction done ----------------------------------------------------------

TEST(MonitorPassFraction, DurationThenProgressFileThenThePreviousValue) {
    // The sources have a fixed rank: a duration above 0 gives elapsed / duration, so 900 of 3600
    // is 0.25 even when a file says 0.9. Without a duration a file that was read decides, and
    // failing both the previous value stays. Results above 1 are cut to 1, as with 4000 of 3600 or
    // a file value of 1.2.
    const struct {
        const char* what;
        double previous, elapsed, duration;
        // These are separate because a file can be configured and yet fail to read. The unreadable
        // row carries 0.9 as its value to show that it is ignored then.
        bool has_file, file_read;
        double file_value;
        double expected;
    } cases[] = {
        {"by duration", 0.1, 900, 3600, false, false, 0, 0.25},
        {"one second of 3600", 0, 1, 3600, false, false, 0, 1.0 / 3600},
        {"duration wins over a file", 0.1, 900, 3600, true, true, 0.9, 0.25},
        {"beyond the duration", 0.5, 4000, 3600, false, false, 0, 1},
        {"progress file", 0.1, 900, 0, true, true, 0.42, 0.42},
        {"progress file above 1", 0.1, 900, 0, true, true, 1.2, 1},
        {"unreadable progress file keeps the value", 0.3, 900, 0, true, false, 0.9, 0.3},
        {"neither keeps the value", 0.3, 900, 0, false, false, 0, 0.3},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(pass_fraction_done(c.previous, c.elapsed, c.duration, c.has_file,
                                            c.file_read, c.file_value),
                         c.expected)
            << c.what;
    }
}

// ---- schedule of passes -----------------------------------------------------

TEST(MonitorPassSchedule, EveryTenthPassAndEvery6000SecondsOfElapsedTime) {
    std::vector<int> tenth;
    // Passes are numbered from 1, so the first hit is pass 10 and not the very first pass.
    for (int pass = 1; pass <= 31; ++pass) {
        if (is_tenth_pass(pass)) tenth.push_back(pass);
    }
    EXPECT_EQ(tenth, (std::vector<int>{10, 20, 30}));

    MONITOR_STATE st;
    EXPECT_FALSE(status_report_due(st, 5999));
    EXPECT_TRUE(status_report_due(st, 6000));
    // The next report is timed from the last one made, not from multiples of 6000: after a report
    // at 6000.5, 12000 is half a second early.
    st.last_status_report = 6000.5;
    EXPECT_FALSE(status_report_due(st, 12000));
    EXPECT_TRUE(status_report_due(st, 12000.5));
}

TEST(MonitorPassSchedule, TrickleTriggersEveryTenthPassAndEveryPassWhileTheRelayIsBusy) {
    std::vector<int> idle, busy;
    for (int pass = 1; pass <= 21; ++pass) {
        if (trickle_check_due(pass, false)) idle.push_back(pass);
        // The relay is busy in passes 12 to 14 only. Those are added to the regular passes 10 and
        // 20, and pass 15 shows that the extra checks stop as soon as the relay is idle.
        if (trickle_check_due(pass, pass >= 12 && pass <= 14)) busy.push_back(pass);
    }
    EXPECT_EQ(idle, (std::vector<int>{10, 20}));
    EXPECT_EQ(busy, (std::vector<int>{10, 12, 13, 14, 20}));
}

// ---- trickle readiness ------------------------------------------------------

// A sequence of checks of one trigger name: the reading at clock time `now`
// and whether the file is taken then.
struct TrickleCheck {
    double now;
    bool present;
    long long size;
    // Compared along with the size, since a rewrite can leave the size as it was.
    long long mtime_ns;
    bool stopped;  // the VM is no longer running
    bool taken;
};

// The wait starts when a reading is first seen and starts again when size or time changes. In the
// 0.4 s case the final 13 bytes appear at 10.8, so the check at 11.7 is 0.1 s early and the one at
// 11.8 takes the file. A stopped VM skips the wait, but only for a file that is present.
TEST(TrickleReady, TakenOnlyOnceTheSameReadingHasLastedASecond) {
    const struct {
        const char* what;
        std::vector<TrickleCheck> checks;
    } cases[] = {
        {"steady file: taken one second after it was first seen",
         {{10.0, true, 5, 100, false, false},
          {10.5, true, 5, 100, false, false},
          {11.0, true, 5, 100, false, true}}},
        {"a guest writing a line every 0.4 s: taken one second after its last line",
         {{10.0, true, 5, 100, false, false},
          {10.4, true, 9, 100, false, false},
          {10.8, true, 13, 200, false, false},
          {11.2, true, 13, 200, false, false},
          {11.7, true, 13, 200, false, false},
          {11.8, true, 13, 200, false, true}}},
        {"rewritten with the same size: the time alone restarts the wait",
         {{10.0, true, 5, 100, false, false},
          {10.9, true, 5, 150, false, false},
          {11.5, true, 5, 150, false, false},
          {11.9, true, 5, 150, false, true}}},
        {"the VM has stopped: taken at once, the guest cannot write any more",
         {{10.0, true, 5, 100, true, true}}},
        {"the VM stops while the wait runs",
         {{10.0, true, 5, 100, false, false}, {10.2, true, 7, 100, true, true}}},
        {"a file that goes away is forgotten; its return waits again",
         {{10.0, true, 5, 100, false, false},
          {10.5, false, 0, 0, false, false},
          {11.5, true, 5, 100, false, false},
          {12.4, true, 5, 100, false, false},
          {12.5, true, 5, 100, false, true}}},
        {"a clock that goes back restarts the wait from then",
         {{100.0, true, 5, 100, false, false},
          {50.0, true, 5, 100, false, false},
          {50.9, true, 5, 100, false, false},
          {51.0, true, 5, 100, false, true}}},
        {"nothing there: never taken",
         {{10.0, false, 0, 0, false, false}, {20.0, false, 0, 0, true, false}}},
    };
    for (const auto& c : cases) {
        // The watch remembers the last reading and when it began. A new one for each case keeps a
        // file from an earlier case from counting as already seen.
        TRICKLE_WATCH watch;
        for (const TrickleCheck& k : c.checks) {
            TRICKLE_READING reading;
            reading.present = k.present;
            reading.size = k.size;
            reading.mtime_ns = k.mtime_ns;
            EXPECT_EQ(trickle_ready(watch, reading, k.now, k.stopped), k.taken)
                << c.what << " at " << k.now;
        }
    }
}

// The comparison is strict, unlike the one for an offline VM in pass_exit: at exactly 3600 of 3600
// seconds the duration is not yet reached here, while a VM found offline at that moment counts as
// a normal exit.
TEST(MonitorPassSchedule, JobDurationIsReachedOnlyWhenExceeded) {
    EXPECT_FALSE(job_duration_reached(3600, 3600));
    EXPECT_TRUE(job_duration_reached(3600.5, 3600));
    EXPECT_FALSE(job_duration_reached(1e9, 0));  // no duration: the VM decides
}

// ---- checkpoints -----------------------------------------------------------

// Runs the elapsed-time condition and the runtime's answer pass by pass, one
// second each, and returns the elapsed times of the snapshots taken.
std::vector<double> snapshots_taken(MONITOR_STATE st, double start, double end, double interval,
                                    bool (*runtime_due)(double elapsed),
                                    int* runtime_questions = nullptr) {
    // The state was passed by value, so the schedule runs on a copy and the caller's state stays
    // as it was.
    std::vector<double> taken;
    for (double elapsed = start; elapsed <= end; elapsed += 1) {
        // The elapsed-time check must come before the question to the runtime, because the tests
        // count the questions to show that passes which are not due ask none.
        if (!checkpoint_elapsed_due(st, elapsed, interval)) continue;
        if (runtime_questions) ++*runtime_questions;
        if (!runtime_due(elapsed)) continue;
        // Moves the base of the schedule to this pass. Without it the condition would stay true
        // and each later second would take another snapshot.
        checkpoint_attempted(st, true, elapsed);
        taken.push_back(elapsed);
    }
    return taken;
}

// The first snapshot is due at offset plus interval, 120 + 600 = 720. The offset is then spent, so
// the next ones follow 600 s apart at 1320 and 1920.
TEST(MonitorPassCheckpoint, OffsetDelaysOnlyTheFirstSnapshot) {
    MONITOR_STATE st = initial_monitor_state(0, 0, 120);
    int questions = 0;
    auto taken = snapshots_taken(
        st, 0, 2000, 600, [](double) { return true; }, &questions);
    EXPECT_EQ(taken, (std::vector<double>{720, 1320, 1920}));
    // The runtime is asked only in passes where the driver's condition holds.
    EXPECT_EQ(questions, 3);
}

// A pass in which the runtime says no leaves the schedule alone, so the question comes up again a
// second later. The next interval runs from the snapshot at 650, not from 600 when it first became
// due, which gives 1250.
TEST(MonitorPassCheckpoint, WaitsForTheRuntimeAndAsksOnlyOnceDue) {
    MONITOR_STATE st = initial_monitor_state(0, 0, 0);
    int questions = 0;
    auto taken = snapshots_taken(
        st, 0, 1300, 600, [](double elapsed) { return elapsed >= 650; }, &questions);
    EXPECT_EQ(taken, (std::vector<double>{650, 1250}));
    EXPECT_EQ(questions, 51 + 1);  // 600..650 asked, then 1250 at once
}

// The first due time is the checkpoint's CPU time plus offset plus interval: 3000 + 120 + 600 =
// 3720. As the elapsed time in the file is already 5000, the first pass after such a restart is
// due at once.
TEST(MonitorPassCheckpoint, RestartScheduleStartsFromTheCheckpointCpuTime) {
    // Checkpoint file: elapsed 5000, CPU time 3000; offset 120.
    MONITOR_STATE st = initial_monitor_state(3000, 0, 120);
    EXPECT_EQ(st.current_cpu_time, 3000);
    EXPECT_TRUE(checkpoint_elapsed_due(st, 5000, 600));  // 3720 is long past
    st = initial_monitor_state(3000, 0, 120);
    EXPECT_FALSE(checkpoint_elapsed_due(st, 3719, 600));
    EXPECT_TRUE(checkpoint_elapsed_due(st, 3720, 600));
}

// Base and offset are updated apart from each other: a failed attempt at 900 clears the offset of
// 300 but leaves the base at 0, and only the success at 950 moves the base.
TEST(MonitorPassCheckpoint, FailedAttemptSpendsTheOffsetButKeepsTheBase) {
    MONITOR_STATE st = initial_monitor_state(0, 0, 300);
    checkpoint_attempted(st, false, 900);
    EXPECT_EQ(st.checkpoint_offset, 0);
    EXPECT_EQ(st.last_checkpoint_time, 0);
    checkpoint_attempted(st, true, 950);
    EXPECT_EQ(st.last_checkpoint_time, 950);
}

// Here a snapshot exists but could not be recorded, so the retry time and the reported checkpoint
// time must differ. Were the retry timed from the reported 100, it would have been due since 700
// and a snapshot would be tried in each pass.
TEST(MonitorPassCheckpoint, UnrecordedSnapshotWaitsAnIntervalButKeepsTheRecordedTime) {
    MONITOR_STATE st = initial_monitor_state(100, 0, 300);
    // 1000 is exactly 100 + 300 + 600, the first second at which this state is due.
    ASSERT_TRUE(checkpoint_elapsed_due(st, 1000, 600));
    checkpoint_unrecorded(st, 1000);
    EXPECT_EQ(st.checkpoint_offset, 0);
    // Reported as before: the file still holds the older checkpoint.
    EXPECT_EQ(st.last_checkpoint_time, 100);
    // The next try is one interval later, not in the next pass.
    EXPECT_FALSE(checkpoint_elapsed_due(st, 1001, 600));
    EXPECT_FALSE(checkpoint_elapsed_due(st, 1599, 600));
    EXPECT_TRUE(checkpoint_elapsed_due(st, 1600, 600));
    // A recorded snapshot brings the two times together again: both the report and the next
    // interval now start from 1600, so 2199 is one second early.
    checkpoint_attempted(st, true, 1600);
    EXPECT_EQ(st.last_checkpoint_time, 1600);
    EXPECT_FALSE(checkpoint_elapsed_due(st, 2199, 600));
}

// ---- a VM that will not resume ------------------------------------------------

TEST(MonitorPassResume, GivenUpAfterARunOfFailedResumesOnly) {
    // The count covers failures in a row, not failures in total. Both runs stop one short of
    // MAX_FAILED_RESUMES and together exceed what one run may hold, so a missing reset would show
    // up in the second loop.
    MONITOR_STATE st = initial_monitor_state(0, 0, 0);
    EXPECT_EQ(st.failed_resumes, 0);
    for (int i = 1; i < MAX_FAILED_RESUMES; ++i) EXPECT_FALSE(resume_given_up(st, -108)) << i;
    // A success ends the run: the count starts again.
    EXPECT_FALSE(resume_given_up(st, 0));
    EXPECT_EQ(st.failed_resumes, 0);
    // A different error code from the first run: which failure it is does not matter, only that
    // the status is not zero.
    for (int i = 1; i < MAX_FAILED_RESUMES; ++i) EXPECT_FALSE(resume_given_up(st, -2147467259));
    EXPECT_TRUE(resume_given_up(st, -2147467259));
    EXPECT_EQ(st.failed_resumes, MAX_FAILED_RESUMES);
}

// ---- a VM whose state is no longer read ---------------------------------------

// One pass's poll: whether it read a state, when it began and returned.
struct POLL {
    bool state_read;
    // Both ends are needed, because a run of failures is timed from the start of its first poll to
    // the return of the latest one.
    double started, returned;
};

// `n` polls from `start` on, one every `period` seconds, each taking `takes`.
std::vector<POLL> polls(int n, bool state_read, double start, double period, double takes = 0.5) {
    std::vector<POLL> out;
    for (int i = 0; i < n; ++i)
        out.push_back({state_read, start + i * period, start + i * period + takes});
    return out;
}

// The left side is taken by value and extended, so sequences can be chained in a table row without
// changing the parts.
std::vector<POLL> operator+(std::vector<POLL> a, const std::vector<POLL>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Both bounds must be met. With quick polls, 300 failures end at 299.5 s and fall just short. With
// 45 s polls the time bound is passed by the seventh return at 315 s, yet the tenth has to fail as
// well; nine polls last 405 s and still do not end the job.
TEST(MonitorPassStateLost, GivenUpOnlyAfterTenFailedPollsOverThreeHundredSeconds) {
    const struct {
        const char* what;
        std::vector<POLL> run;
        int gives_up_at;  // 1-based pass that ends the job, 0: none
    } cases[] = {
        {"polls that read the state", polls(400, true, 0, 1), 0},
        // One a second: the time bound decides; the 301st failed poll
        // returns 300.5 s after the first began.
        {"failing one a second", polls(400, false, 0, 1), 301},
        {"just under the time bound", polls(300, false, 0, 1), 0},
        // Polls that hang to their 45 s time-out: the count decides, timed
        // from the start of the first.
        {"hanging to the time-out", polls(12, false, 0, 45, 45), 10},
        {"nine hanging polls only", polls(9, false, 0, 45, 45), 0},
        // A state read in between starts both bounds again.
        {"a success resets the run",
         polls(299, false, 0, 1) + polls(1, true, 299, 1) + polls(400, false, 300, 1),
         299 + 1 + 301},
        {"a success resets the count",
         polls(9, false, 0, 45, 45) + polls(1, true, 405, 1) + polls(10, false, 406, 45, 45),
         9 + 1 + 10},
        // The clock put back by a day after 100 failures: timed again from
        // there, not a day and 300 s later.
        {"clock put back", polls(100, false, 86400, 1) + polls(400, false, 0, 1), 100 + 301},
    };
    for (const auto& c : cases) {
        // Each case needs its own state, or failures left from one row would count towards the
        // next.
        MONITOR_STATE st = initial_monitor_state(0, 0, 0);
        int gave_up = 0;
        // Stops at the first pass that gives up, so the recorded number is the earliest one and
        // cannot be replaced by a later pass.
        for (size_t i = 0; i < c.run.size() && gave_up == 0; ++i) {
            const POLL& p = c.run[i];
            // Stored as index plus one, which leaves 0 free to mean that the run never gave up.
            if (state_given_up(st, p.state_read, p.started, p.returned)) gave_up = int(i) + 1;
        }
        EXPECT_EQ(gave_up, c.gives_up_at) << c.what;
        if (gave_up) {
            // Looked at only after giving up, as a run that did not end may rightly hold fewer
            // failures.
            EXPECT_GE(st.failed_polls, MIN_FAILED_POLLS) << c.what;
        }
    }
}

// ---- network ----------------------------------------------------------------

// ---- state reads --------------------------------------------------------------

TEST(MonitorPassStateRead, ReadOnlyWhereTheStateCanHaveChanged) {
    // A quiet pass: nothing says the state changed, the last read found a
    // running VM 3 s ago.
    const STATE_READ_FACTS quiet{false, false, true, false, true, true, 3};
    struct Case {
        const char* what;
        STATE_READ_FACTS facts;
        bool due;
    };
    // Works on a copy, so a change made for one row does not reach the others. The parameter is
    // auto because each lambda passed in has its own type.
    auto with = [&](auto change) {
        STATE_READ_FACTS f = quiet;
        change(f);
        return f;
    };
    // Skipping needs a time since the last read from 0 up to but not including 60 s: 59.9 is
    // skipped and 60 is read. A negative time or NaN gives no proof that the last read is recent,
    // so both lead to a read.
    const Case cases[] = {
        {"quiet", quiet, false},
        {"quiet, just read", with([](auto& f) { f.since_last_read = 0; }), false},
        {"quiet, 59.9 s", with([](auto& f) { f.since_last_read = 59.9; }), false},
        {"60 s since the last read", with([](auto& f) { f.since_last_read = 60; }), true},
        {"an hour since the last read", with([](auto& f) { f.since_last_read = 3600; }), true},
        {"the clock went back", with([](auto& f) { f.since_last_read = -0.5; }), true},
        {"no time known", with([](auto& f) { f.since_last_read = kNaN; }), true},
        {"every pass asked for", with([](auto& f) { f.every_pass = true; }), true},
        {"the log changed", with([](auto& f) { f.log_changed = true; }), true},
        {"the VM process gone or replaced", with([](auto& f) { f.process_running = false; }), true},
        {"a command of the program's own", with([](auto& f) { f.commanded = true; }), true},
        {"the last read made for a change", with([](auto& f) { f.last_read_for_change = true; }),
         true},
        {"the last read failed", with([](auto& f) { f.last_read_ok = false; }), true},
        {"the last state not steady", with([](auto& f) { f.last_state_steady = false; }), true},
        {"the last read failed, nothing else", with([](auto& f) {
             // Three changes together: a read made only half a second ago does not hold back the
             // next one when it failed.
             f.last_read_ok = false;
             f.last_state_steady = false;
             f.since_last_read = 0.5;
         }),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(state_read_due(c.facts), c.due);
    }
}

TEST(MonitorPassNetwork, CableFollowsTheClientOnlyWithNetworkEnabled) {
    const struct {
        // The last value is the state the cable is in now, the middle one the state the client
        // asks for. A switch comes out only where the two differ and the network is enabled;
        // otherwise the answer is none, even for a cable that is currently suspended.
        bool enable, client_suspends, suspended;
        NETWORK_SWITCH expected;
    } cases[] = {
        {false, true, false, NETWORK_SWITCH::none}, {false, false, true, NETWORK_SWITCH::none},
        {true, true, false, NETWORK_SWITCH::off},   {true, true, true, NETWORK_SWITCH::none},
        {true, false, true, NETWORK_SWITCH::on},    {true, false, false, NETWORK_SWITCH::none},
    };
    for (const auto& c : cases) {
        // The three inputs print as digits in column order, so 110 is the row enabled, client
        // suspends, not yet suspended.
        EXPECT_EQ(network_switch(c.enable, c.client_suspends, c.suspended), c.expected)
            << c.enable << c.client_suspends << c.suspended;
    }
}

// The first reading falls in pass 600. Passes 601 to 1000 then count 400, the 100 paused passes
// count nothing, and 1101 to 1300 supply the remaining 200.
TEST(MonitorPassNetwork, CountersAreReadEvery600MeteredPasses) {
    MONITOR_STATE st;
    std::vector<int> due;
    for (int pass = 1; pass <= 1300; ++pass) {
        bool paused = pass > 1000 && pass <= 1100;  // paused passes do not count
        if (network_poll_due(st, 100, true, paused)) due.push_back(pass);
    }
    EXPECT_EQ(due, (std::vector<int>{600, 1300}));
}

TEST(MonitorPassNetwork, MeteringOffLeavesTheCountdownAlone) {
    const struct {
        double limit;
        bool enable, paused;
    } cases[] = {{0, true, false}, {100, false, false}, {100, true, true}};
    for (const auto& c : cases) {
        MONITOR_STATE st;
        // With 1 left, a single counted pass would make the poll due at once, so the unchanged
        // value proves that the pass was not counted.
        st.network_countdown = 1;
        EXPECT_FALSE(network_poll_due(st, c.limit, c.enable, c.paused));
        EXPECT_EQ(st.network_countdown, 1);
    }
}

// The return value tells whether there is something new to store. A failed read must leave the
// total alone, here 100 in spite of the 200 passed with it, and an equal reading reports no
// change.
TEST(MonitorPassNetwork, CounterReadingIsStoredOnlyWhenReadAndChanged) {
    double total = 100;
    EXPECT_FALSE(take_counter_reading(total, -161, 200));
    EXPECT_EQ(total, 100);
    EXPECT_FALSE(take_counter_reading(total, 0, 100));
    EXPECT_TRUE(take_counter_reading(total, 0, 250));
    EXPECT_EQ(total, 250);
}

// ---- throttles and logged values ---------------------------------------------

TEST(MonitorPassThrottles, WholeSecondsForTheLogNeverOverflow) {
    // Fractions are cut towards zero, so 300.9 gives 300 and -2.5 gives -2. Values outside the
    // range of int are held at its ends and NaN becomes 0, since converting such a double to int
    // directly is undefined in C++. The smallest int is written as a subtraction because
    // 2147483648 itself does not fit in an int.
    const struct {
        double seconds;
        int whole;
    } cases[] = {
        {60, 60},           {300.9, 300}, {-2.5, -2}, {1e12, 2147483647}, {-1e12, -2147483647 - 1},
        {kInf, 2147483647}, {kNaN, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(whole_seconds(c.seconds), c.whole) << c.seconds;
    }
}

// Fractions are cut, so 75.9 gives 75, but a limit above 0 never falls below 1: 0.5 gives 1. Zero,
// negative, non-finite and oversized limits all mean no throttling and give 100.
TEST(MonitorPassThrottles, CpuCapFromTheUsageLimit) {
    const struct {
        double limit;
        int cap;
    } cases[] = {{0, 100},  {0.5, 1},     {1, 1},      {75.9, 75},   {100, 100}, {100.5, 100},
                 {-5, 100}, {1e300, 100}, {kInf, 100}, {-kInf, 100}, {kNaN, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_cap_percent(c.limit), c.cap) << c.limit;
    }
}

// Limits are divided by 1024 and cut to a whole number. Zero, negative, non-finite and absurdly
// large values count as not set and must not win as the smaller one: with infinity and 3072 the
// result is 3, not a refusal.
TEST(MonitorPassThrottles, NetworkLimitIsTheSmallerOfTheLimitsSet) {
    const struct {
        double down, up;
        bool set;
        int kilobytes;
    } cases[] = {
        {2048, 1024, true, 1},     {1024, 2048, true, 1},  {2048, 0, true, 2},
        {0, 4096, true, 4},        {1000, 0, true, 0},  // set, though it truncates to 0
        {2048, 2048, true, 2},     {0, 0, false, -7},      {kNaN, 0, false, -7},
        {kInf, 3072, true, 3},     {-1, 0, false, -7},     {0, -kInf, false, -7},
        {1e300, 1e300, false, -7}, {1e300, 5120, true, 5}, {kNaN, kNaN, false, -7},
    };
    for (const auto& c : cases) {
        // A value that no real limit produces. Rows without a limit expect it back, which shows
        // that the output is left untouched when the function returns false.
        int kb = -7;
        EXPECT_EQ(network_limit_kilobytes(c.down, c.up, kb), c.set) << c.down << " " << c.up;
        EXPECT_EQ(kb, c.kilobytes) << c.down << " " << c.up;
    }
}

}  // namespace

// The timer thread's tick, driven directly (no thread, no real time): the
// heartbeat, control and trickle-down channels, the client-dead test,
// checkpoint countdown, critical sections, status reports and the retried
// notices. The client's side is played by writing the block's slots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "app_ipc.h"
#include "error.h"
#include "kelvo_internal.h"
#include "test_dir.h"
#include "tick_state_testing.h"

using namespace kelvo_rt;

namespace {

// Fixture that stands in for both the client and the clock. The members are the channel block the
// runtime talks through, and each call of timer_tick() counts as 0.1 s, so a deadline of minutes
// is reached at once and at an exact tick.
class Tick : public testing::Test {
  protected:
    SHM_BLOCK block;
    APP_CLIENT_SHM handle;

    void SetUp() override { reset_tick_state(block, handle); }
    // The block and its handle are members and go away with the fixture, so the runtime's global
    // pointer to them must not outlive the test.
    void TearDown() override { app_client_shm = nullptr; }

    // Runs n ticks; each must let the thread go on.
    void ticks(int n) {
        // A failed ASSERT returns only from this helper, not from the test that called it. A tick
        // that is expected to end the thread must therefore call timer_tick() directly, as ticks()
        // takes false for a failure.
        for (int i = 0; i < n; i++) ASSERT_TRUE(timer_tick()) << "tick " << interrupt_count;
    }
    // Ticks up to the next once-a-second step (inclusive).
    void to_next_second() {
        // Runs at least one tick: called at count 10 it goes on to 20. It relies on the count
        // moving, so it must not be used once the timer is disabled, when interrupt_count stands
        // still.
        do {
            ASSERT_TRUE(timer_tick());
        } while (interrupt_count % 10 != 0);
    }
    // Posts a control message and runs the one tick that reads it. The tick moves interrupt_count
    // too, so tests that count ticks exactly have to include it.
    void control(const char* msg) {
        ASSERT_TRUE(block.control_request.send_msg(msg));
        ticks(1);
    }
    void heartbeat(const char* msg) {
        ASSERT_TRUE(block.heartbeat.send_msg(msg));
        ticks(1);
    }
    // What the client takes from one of the application's slots ("" if none).
    static std::string take(MSG_CHANNEL& ch) {
        // Taking a message also empties the slot, which lets the runtime's next send_msg()
        // succeed. Tests use this to choose the moment at which a channel becomes free.
        char out[MSG_CHANNEL_TEXT_SIZE];
        return ch.get_msg(out) ? std::string(out) : std::string();
    }
};

TEST_F(Tick, DriverOptionsOnlyRecordRequests) {
    ticks(5);
    EXPECT_NEAR(kelvo_elapsed_time(), 0.5, 1e-9);

    control("<suspend/>");  // this tick still counts: the message is read after the count
    EXPECT_EQ(kelvo_status.suspended, 1);
    ticks(20);
    EXPECT_NEAR(kelvo_elapsed_time(), 0.6, 1e-9);  // stands still while suspended
    // The tick that reads the resume does not count as running time: timer_tick() looks at
    // suspended before it reads the control channel. The time stays at 0.6 and moves to 0.7 with
    // the tick after.
    control("<resume/>");
    EXPECT_EQ(kelvo_status.suspended, 0);
    EXPECT_NEAR(kelvo_elapsed_time(), 0.6, 1e-9);
    ticks(1);
    EXPECT_NEAR(kelvo_elapsed_time(), 0.7, 1e-9);

    // Requests are sticky. With quit_requested set, each later control message passes through the
    // quit branch again, which must still only record while act_directly is off.
    control("<quit/>");
    control("<abort/>");
    control("<reread_app_info/>");
    EXPECT_EQ(kelvo_status.quit_requested, 1);
    EXPECT_EQ(kelvo_status.abort_requested, 1);
    EXPECT_EQ(kelvo_status.reread_app_info, 1);
    EXPECT_FALSE(worker_thread_exit_flag);  // nothing ends with act_directly off
    ticks(30);
    EXPECT_FALSE(worker_thread_exit_flag);
}

// handle_control_msg() tests for each tag on its own instead of stopping at the first match, so a
// single message can both suspend and quit.
TEST_F(Tick, OneMessageCarryingSeveralRequests) {
    control("<suspend/>\n<quit/>\n");
    EXPECT_EQ(kelvo_status.suspended, 1);
    EXPECT_EQ(kelvo_status.quit_requested, 1);
    EXPECT_EQ(kelvo_status.abort_requested, 0);
}

// On quit the status is stored and the flag raised for the main thread, then false travels from
// handle_control_msg() through timer_tick() to end the timer thread. The message is posted by hand
// because control() insists on a tick that returns true.
TEST_F(Tick, ActDirectlyQuitEndsTheThreadWithZero) {
    options.act_directly = 1;
    ASSERT_TRUE(block.control_request.send_msg("<quit/>"));
    EXPECT_FALSE(timer_tick());
    EXPECT_TRUE(worker_thread_exit_flag);
    EXPECT_EQ(worker_thread_exit_status, 0);
}

TEST_F(Tick, ActDirectlyAbortWaitsForTheCriticalSection) {
    options.act_directly = 1;
    in_critical_section = 1;
    control("<abort/>");
    EXPECT_EQ(kelvo_status.abort_requested, 1);
    EXPECT_FALSE(worker_thread_exit_flag);
    // The recorded abort is tried again with the next control message.
    in_critical_section = 0;
    // Some message has to arrive, whatever its content: with an empty slot handle_control_msg()
    // returns before it looks at abort_requested. The counter is cleared directly above because
    // kelvo_end_critical_section() would itself carry out the recorded abort through
    // kelvo_exit(194).
    ASSERT_TRUE(block.control_request.send_msg("<reread_app_info/>"));
    testing::internal::CaptureStderr();  // the backtrace
    EXPECT_FALSE(timer_tick());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(worker_thread_exit_status, 194);
}

TEST_F(Tick, ActDirectlySuspendInsideCriticalSectionIsDeferred) {
    options.act_directly = 1;
    in_critical_section = 1;
    // Inside a critical section the suspend is only noted in suspend_request, and
    // kelvo_end_critical_section() would later turn it into a real one. The resume has to clear
    // that note, or the thread would be parked after the client had already asked it to run.
    control("<suspend/>");
    EXPECT_EQ(kelvo_status.suspended, 0);
    EXPECT_TRUE(suspend_request);
    control("<resume/>");  // a resume cancels the deferred suspend
    EXPECT_FALSE(suspend_request);
    EXPECT_EQ(kelvo_status.suspended, 0);
}

TEST_F(Tick, NoHeartbeatLosesTheClientAtTheFirstCheckAfterTick300) {
    testing::internal::CaptureStderr();
    // The deadline starts at 300 and client_dead() asks for a count above it, so the check at tick
    // 300 still passes. Ticks 301 to 309 make no check, as it belongs to the once-a-second part,
    // and 310 is the first to find the client lost.
    ticks(300);
    EXPECT_EQ(kelvo_status.client_lost, 0);
    ticks(9);
    EXPECT_EQ(kelvo_status.client_lost, 0);
    ticks(1);
    EXPECT_EQ(kelvo_status.client_lost, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": No heartbeat from client for 30 sec - exiting\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(": timer handler: client dead, exiting\n"), std::string::npos) << err;
}

TEST_F(Tick, ActDirectlyLostClientEndsTheThreadWithZero) {
    options.act_directly = 1;
    testing::internal::CaptureStderr();
    ticks(309);
    // Tick 310, the same check as in the test above. With act_directly on, timer_tick() returns
    // before it reaches the line that sets client_lost.
    EXPECT_FALSE(timer_tick());
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(worker_thread_exit_flag);
    EXPECT_EQ(worker_thread_exit_status, 0);
    EXPECT_EQ(kelvo_status.client_lost, 0);  // only recorded when the application acts
}

TEST_F(Tick, RegularHeartbeatsKeepTheClientAliveAlsoWhileSuspended) {
    control("<suspend/>");
    // Each round is 100 ticks and each heartbeat moves the deadline to 300 past the current count.
    // The first is read at tick 2 and gives 302, the next at tick 102 gives 402, so the count
    // never catches up.
    for (int i = 0; i < 10; i++) {
        heartbeat("<heartbeat/>");
        ticks(99);
    }
    EXPECT_EQ(kelvo_status.client_lost, 0);
    EXPECT_GE(interrupt_count, 1000);
}

TEST_F(Tick, HeartbeatWithoutTheTagDoesNotExtendTheDeadline) {
    kelvo_status.suspend_network = 1;
    // Read at tick 1, so a heartbeat tag would have moved the deadline to 301. The message also
    // says nothing about the network, and that alone clears suspend_network, because the handler
    // resets it for every message it takes.
    heartbeat("<wss>1000.5</wss>\n<max_wss>2e9</max_wss>\n");
    EXPECT_DOUBLE_EQ(kelvo_status.wss, 1000.5);
    EXPECT_DOUBLE_EQ(kelvo_status.max_wss, 2e9);
    EXPECT_EQ(kelvo_status.suspend_network, 0);
    EXPECT_EQ(heartbeat_giveup_count, 300);
}

TEST_F(Tick, CriticalSectionHoldsOffTheClientDeadTest) {
    in_critical_section = 1;
    testing::internal::CaptureStderr();
    // Well past tick 310, where the client would be given up. The critical section is tested
    // before client_dead() is called, so neither the flag nor the log line appears.
    ticks(400);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kelvo_status.client_lost, 0);
}

TEST_F(Tick, ClientPidIsProbedEveryTenSeconds) {
    // Yields a process id that no longer exists. The waitpid() is essential: until the child is
    // reaped it remains as a zombie and kill(pid, 0) still succeeds. _exit() keeps the child from
    // running the test program's exit handlers.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);

    // A nonzero client_pid replaces the heartbeat test altogether, so 1000 ticks without a
    // heartbeat do no harm. The process is probed only when the count is a multiple of 100, which
    // is why its loss shows at 1100 and not at 1010.
    client_pid = getpid();  // alive: no heartbeat needed
    ticks(1000);
    EXPECT_EQ(kelvo_status.client_lost, 0);

    client_pid = gone;
    testing::internal::CaptureStderr();
    ticks(99);  // tick 1099: not a probe tick
    EXPECT_EQ(kelvo_status.client_lost, 0);
    ticks(1);  // tick 1100
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kelvo_status.client_lost, 1);
    EXPECT_NE(err.find(": KELVO client no longer exists - exiting\n"), std::string::npos) << err;
}

// One message and the state expected after it. A wss of 7 means that the number was rejected and
// the old value kept.
struct HeartbeatCase {
    const char* msg;
    double wss;  // expected after the message (starting from 7)
    int suspend_network;
};

TEST_F(Tick, HeartbeatNumbersAndFlagsFromOddInput) {
    const HeartbeatCase cases[] = {
        {"<wss>123</wss>", 123, 0},
        {"<wss>1e999</wss>", 7, 0},  // out of range
        {"<wss>nan</wss>", 7, 0},
        {"<wss>inf</wss>", 7, 0},
        {"<wss>abc</wss>", 7, 0},
        {"<wss>", 7, 0},
        {"<wss>5</wss><wss>9</wss>", 5, 0},  // the first occurrence counts
        {"<ws", 7, 0},                       // a split tag
        {"s>5</wss>", 7, 0},
        {"<wss>  42.5</wss>", 42.5, 0},
        {"<suspend_network/>", 7, 1},
        {"<suspend_network />", 7, 1},
        {"<suspend_network>0x10</suspend_network>", 7, 1},
        {"<suspend_network>0</suspend_network>", 7, 0},
        {"<suspend_network>zz</suspend_network>", 7, 0},
        {"<heartbeat/>", 7, 0},
    };
    for (const auto& c : cases) {
        // Both values are set again for each case so that no result leaks into the next. Starting
        // suspend_network at 1 makes an expected 0 meaningful: the handler must have cleared it,
        // even for a message that it otherwise makes nothing of.
        kelvo_status.wss = 7;
        kelvo_status.suspend_network = 1;
        heartbeat(c.msg);
        EXPECT_DOUBLE_EQ(kelvo_status.wss, c.wss) << c.msg;
        EXPECT_EQ(kelvo_status.suspend_network, c.suspend_network) << c.msg;
    }
    // The text is 5 + 1000 + 6 = 1011 characters, which still fits into the slot, so the number
    // reaches strtod() whole and is turned down for its range, not for a cut-off tag.
    std::string huge = "<wss>" + std::string(1000, '9') + "</wss>";
    kelvo_status.wss = 7;
    heartbeat(huge.c_str());  // 1e1000: out of range, ignored
    EXPECT_DOUBLE_EQ(kelvo_status.wss, 7);
}

TEST_F(Tick, ArbitraryBytesInTheClientSlotsAreSurvived) {
    options.act_directly = 0;
    // Without this the tick would leave the trickle-down slot unread, and the check below that all
    // three slots are emptied would fail.
    handle_trickle_downs = true;
    // A fixed seed, so that a failing round can be repeated with the same bytes.
    std::mt19937 rng(12345);
    MSG_CHANNEL* slots[] = {&block.control_request, &block.heartbeat, &block.trickle_down};
    for (int round = 0; round < 300; round++) {
        for (MSG_CHANNEL* ch : slots) {
            for (char& c : ch->buf) c = static_cast<char>(rng() % 256 ? rng() : 0);
            // Mostly no NUL at all in 1023 bytes.
            if (round % 3) memset(ch->buf + 1, 'a' + round % 26, sizeof ch->buf - 1);
            // The first byte marks the slot as full. It is set by hand, after the fill, so that
            // the raw bytes reach get_msg() without passing through send_msg(); reading the
            // message puts it back to 0.
            ch->buf[0] = 1;
        }
        ASSERT_TRUE(timer_tick());
        for (MSG_CHANNEL* ch : slots) ASSERT_EQ(ch->buf[0], 0);
    }
}

TEST_F(Tick, CheckpointCountdownAndCriticalSectionLevels) {
    time_until_checkpoint = 3;
    // The countdown moves only on whole seconds: 3 becomes 2 at tick 10, 1 at tick 20 and 0 at
    // tick 30, which sets ready_to_checkpoint. After 29 ticks it still stands at 1.
    ticks(29);
    EXPECT_EQ(kelvo_time_to_checkpoint(), 0);
    ticks(1);
    EXPECT_TRUE(ready_to_checkpoint);
    EXPECT_EQ(kelvo_time_to_checkpoint(), 1);
    // Each call that returns 1 enters one more critical section, so two calls make two levels.
    // kelvo_checkpoint_completed() leaves just one of them, and the caller must end the other
    // itself.
    EXPECT_EQ(kelvo_time_to_checkpoint(), 1);
    EXPECT_EQ(in_critical_section, 2);
    aid.checkpoint_period = 60.9;
    EXPECT_EQ(kelvo_checkpoint_completed(), 0);
    EXPECT_EQ(in_critical_section, 1);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(time_until_checkpoint, 60);
    EXPECT_EQ(kelvo_time_to_checkpoint(), 0);
    EXPECT_EQ(kelvo_end_critical_section(), 0);
    EXPECT_EQ(kelvo_end_critical_section(), 0);  // never below 0
    EXPECT_EQ(in_critical_section, 0);
}

TEST_F(Tick, CountdownStartValue) {
    // The period is cut to whole seconds and the minimum can only raise it: 60 with a minimum of
    // 120 gives 120, while 400 stays 400. A period that is negative, not a number or below one
    // second gives 300, and huge or infinite ones stop at 1000000000.
    struct {
        double period;
        int min;
        int expect;
    } cases[] = {{0, 0, 300},     {0.5, 0, 300}, {60, 120, 120},         {60.9, 0, 60},
                 {400, 120, 400}, {-5, 0, 300},  {1e300, 0, 1000000000}, {HUGE_VAL, 0, 1000000000},
                 {NAN, 0, 300}};
    for (auto c : cases) {
        app_min_checkpoint_period = c.min;
        EXPECT_EQ(checkpoint_countdown_start(c.period), c.expect) << c.period << " " << c.min;
    }
}

TEST_F(Tick, MinimumCheckpointPeriodOnlyRaisesTheCountdown) {
    time_until_checkpoint = 200;
    // Takes effect on the countdown already running: 200 is lifted to 500, whereas the 800 set
    // below is already longer and stays.
    kelvo_set_min_checkpoint_period(500);
    EXPECT_EQ(time_until_checkpoint, 500);
    time_until_checkpoint = 800;
    kelvo_set_min_checkpoint_period(500);
    EXPECT_EQ(time_until_checkpoint, 800);
}

TEST_F(Tick, StatusReportRefusedWhileTheClientHasNotTakenThePrevious) {
    EXPECT_EQ(kelvo_report_app_status(1234.56, 1000, 0.25), 0);
    // The slot still holds the first report, so send_msg() refuses and the caller gets ERR_WRITE.
    // The waiting report is not overwritten, as the text taken next shows.
    EXPECT_EQ(kelvo_report_app_status(1300, 1000, 0.3), ERR_WRITE);
    EXPECT_EQ(take(block.status_report),
              "<current_cpu_time>1.234560e+03</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+03</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
    // Optional fields appear only when they are not zero: the process id and the 10 bytes sent are
    // written, the 0 bytes received are left out.
    EXPECT_EQ(kelvo_report_app_status_aux(1, 2, 0.5, 4321, 10, 0), 0);
    EXPECT_EQ(take(block.status_report),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>4321</other_pid>\n"
              "<bytes_sent>10.000000</bytes_sent>\n");
    // Running standalone counts as success, not as a failed write, and nothing is put into the
    // slot.
    standalone = true;
    EXPECT_EQ(kelvo_report_app_status(1, 1, 1), 0);
    EXPECT_EQ(take(block.status_report), "");
}

TEST_F(Tick, ProgressReportMapsFractionIntoThisRunsShare) {
    last_wu_cpu_time = 12.5;
    last_checkpoint_cpu_time = 10;
    fraction_done_start = 0.2;
    fraction_done_end = 0.6;
    char buf[MSG_CHANNEL_SIZE];
    // No fraction has been set yet. A negative fraction_done means unknown, and the report then
    // leaves the line out instead of claiming 0.
    build_progress_report(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                 "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n");
    // The application reports progress within its own share of the job, here 0.2 to 0.6, so 0.5 is
    // sent as 0.2 + 0.5 * (0.6 - 0.2) = 0.4.
    kelvo_fraction_done(0.5);
    kelvo_need_network();
    kelvo_network_usage(0, 2048);
    build_progress_report(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
                 "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
                 "<want_network>1</want_network>\n"
                 "<fraction_done>4.000000e-01</fraction_done>\n"
                 "<bytes_received>2048.000000</bytes_received>\n");
}

TEST_F(Tick, TimerSendsStatusEverySecondUnlessSuspendedAndDropsRefusedReports) {
    options.send_status = 1;
    ticks(10);
    std::string first = take(block.status_report);
    EXPECT_EQ(first.rfind("<current_cpu_time>", 0), 0u) << first;
    ASSERT_TRUE(block.status_report.send_msg("unread"));
    ticks(10);
    EXPECT_EQ(take(block.status_report), "unread");  // refused report dropped, not queued
    // The suspend is read at tick 21, ahead of the report due at tick 30. The slot was emptied
    // just before, so finding it empty afterwards shows that no report was tried, not that one was
    // refused.
    control("<suspend/>");
    to_next_second();
    EXPECT_EQ(take(block.status_report), "");
}

TEST_F(Tick, TrickleNoticeRetriedUntilTheChannelIsFree) {
    TestDir d;
    // Trickles and upload requests are files in the current directory, so the test works in a
    // directory of its own.
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    EXPECT_EQ(kelvo_send_trickle_up("progress", "<step>3</step>\n"), 0);
    EXPECT_EQ(d.read("trickle_up.xml"), "<variety>progress</variety>\n<step>3</step>\n");
    // The occupied channel makes the notice of tick 10 fail. have_new_trickle_up stays set, the
    // next second tries again, and only a successful send clears it.
    ASSERT_TRUE(block.trickle_up.send_msg("old"));
    to_next_second();
    EXPECT_EQ(take(block.trickle_up), "old");
    EXPECT_TRUE(have_new_trickle_up);
    to_next_second();
    EXPECT_EQ(take(block.trickle_up), "<have_new_trickle_up/>\n");
    to_next_second();
    EXPECT_EQ(take(block.trickle_up), "");  // sent once

    ASSERT_EQ(unlink(d.file("trickle_up.xml").c_str()), 0);  // the client takes it
    EXPECT_EQ(kelvo_send_trickle_up("empty", ""), 0);
    EXPECT_EQ(d.read("trickle_up.xml"), "<variety>empty</variety>\n");
    EXPECT_EQ(kelvo_upload_file("result.dat"), 0);
    EXPECT_TRUE(d.exists("kelvo_ufr_result.dat"));
    // Both notices are pending when the second comes round and go out together in one message.
    to_next_second();
    EXPECT_EQ(take(block.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_EQ(kelvo_upload_file(std::string(250, 'n')), ERR_BUFFER_OVERFLOW);
}

TEST_F(Tick, ATrickleNeverReplacesOneTheClientHasNotTaken) {
    TestDir d;
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    EXPECT_EQ(kelvo_send_trickle_up("first", "1"), 0);
    to_next_second();
    EXPECT_EQ(take(block.trickle_up), "<have_new_trickle_up/>\n");
    // Taking the notice is not taking the trickle: as long as trickle_up.xml exists, the client
    // has not collected it and a further one is refused. The caller may try again once the file is
    // gone.
    EXPECT_EQ(kelvo_send_trickle_up("second", "2"), ERR_IN_PROGRESS);
    EXPECT_EQ(d.read("trickle_up.xml"), "<variety>first</variety>\n1");
    EXPECT_FALSE(have_new_trickle_up) << "no notice for a trickle not written";
    EXPECT_FALSE(d.exists("trickle_up.xml.new"));
    ASSERT_EQ(unlink(d.file("trickle_up.xml").c_str()), 0);
    EXPECT_EQ(kelvo_send_trickle_up("second", "2"), 0);
    EXPECT_EQ(d.read("trickle_up.xml"), "<variety>second</variety>\n2");
    EXPECT_FALSE(d.exists("trickle_up.xml.new"));
}

TEST_F(Tick, TheVarietyIsEscapedAndTheWholeFileIsBounded) {
    TestDir d;
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    const struct {
        const char* variety;
        const char* line;
    } varieties[] = {
        {"plain.xml", "<variety>plain.xml</variety>\n"},
        {"a&b<c>.xml", "<variety>a&amp;b&lt;c&gt;.xml</variety>\n"},
        {"&amp;", "<variety>&amp;amp;</variety>\n"},
        {"", "<variety></variety>\n"},
    };
    for (const auto& v : varieties) {
        // The escaping is applied to the raw text without asking whether it is escaped already, so
        // an ampersand entity given as variety has its own ampersand escaped again and reads back
        // as it was given.
        EXPECT_EQ(kelvo_trickle_up_variety_line(v.variety), v.line);
        ASSERT_EQ(kelvo_send_trickle_up(v.variety, "<m/>"), 0) << v.variety;
        EXPECT_EQ(d.read("trickle_up.xml"), std::string(v.line) + "<m/>");
        ASSERT_EQ(unlink(d.file("trickle_up.xml").c_str()), 0);
    }
    // The bound is the whole file's: the variety line counts.
    std::string line = kelvo_trickle_up_variety_line("v");
    // The variety line for "v" is 21 bytes with its newline, so the text may have 21 bytes less
    // than the limit. One more byte is refused, and neither the file nor its temporary .new copy
    // is left behind.
    std::string fits(KELVO_MAX_TRICKLE_UP_BYTES - line.size(), 'm');
    ASSERT_EQ(kelvo_send_trickle_up("v", fits.c_str()), 0);
    EXPECT_EQ(d.read("trickle_up.xml").size(), KELVO_MAX_TRICKLE_UP_BYTES);
    ASSERT_EQ(unlink(d.file("trickle_up.xml").c_str()), 0);
    std::string over = fits + "m";
    EXPECT_EQ(kelvo_send_trickle_up("v", over.c_str()), ERR_FILE_TOO_BIG);
    EXPECT_FALSE(d.exists("trickle_up.xml"));
    EXPECT_FALSE(d.exists("trickle_up.xml.new"));
}

TEST_F(Tick, TrickleDownScanAndNotice) {
    TestDir d;
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    char name[256];
    // This fruitless scan comes first on purpose: it uses up the initial permission to look, so
    // that the next call returns 0 although the file is there by then.
    EXPECT_EQ(kelvo_receive_trickle_down(name, sizeof name), 0);
    d.write("msg_trickle_down_17", "x");
    EXPECT_EQ(kelvo_receive_trickle_down(name, sizeof name), 0);  // no scan until a notice
    ASSERT_TRUE(block.trickle_down.send_msg("<have_trickle_down/>"));
    ticks(1);
    EXPECT_EQ(kelvo_receive_trickle_down(name, sizeof name), 1);
    EXPECT_STREQ(name, "msg_trickle_down_17");
    char small[8];
    // A file that was found is returned again without a new notice. A name too long for the buffer
    // is cut to fit, here to 7 characters and the terminating NUL, and the call still returns 1.
    EXPECT_EQ(kelvo_receive_trickle_down(small, sizeof small), 1);
    EXPECT_STREQ(small, "msg_tri");
}

TEST_F(Tick, TrickleDownNoticeDuringAFruitlessScanIsKept) {
    // The client leaves a file and posts its notice while the application
    // is in the middle of a scan that finds nothing: the next call must
    // still find the file.
    TestDir d;
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    // Unrelated files make each directory scan longer, which widens the window in which the notice
    // can arrive in the middle of one.
    for (int i = 0; i < 200; i++) d.write("other_" + std::to_string(i), "");
    handle_trickle_downs = true;
    std::atomic<int> round{-1};
    std::atomic<bool> stop{false};
    // Plays the client and the timer thread at once: it leaves the file, posts the notice, then
    // takes the notice from the slot as a tick would. The file comes first, because a notice
    // without it could be spent on a scan that finds nothing.
    std::thread client([&] {
        for (int seen = -1; !stop;) {
            int k = round;
            if (k == seen) continue;
            seen = k;
            // A delay that differs from round to round (0, 7919, 15838 and so on, modulo 200000)
            // spreads the notice over different moments of the scan.
            for (volatile int spin = 0; spin < (k * 7919) % 200000;) spin = spin + 1;
            d.write("td_trickle_down", "x");
            while (!stop && !block.trickle_down.send_msg("<have_trickle_down/>")) {
            }
            // The timer thread's part: take the notice.
            while (!stop && block.trickle_down.has_msg()) handle_trickle_down_msg();
        }
    });
    char name[64];
    for (int k = 0; k < 200 && !HasFailure(); k++) {
        // The old file must be gone before the new round is announced below, or this could remove
        // the file the client has just written for it.
        unlink("td_trickle_down");
        have_trickle_down = true;  // as left by the previous round's find
        round = k;
        // Scans that find nothing until the file appears; once it is there
        // and its notice taken, one call must return it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool found = false;
        while (!found && std::chrono::steady_clock::now() < deadline) {
            found = kelvo_receive_trickle_down(name, sizeof name) == 1;
        }
        if (!found) ADD_FAILURE() << "round " << k << ": file posted but never returned";
        while (!stop && block.trickle_down.has_msg()) std::this_thread::yield();
    }
    // The client's inner loops watch stop as well, so it cannot hang in one of them and the join
    // returns.
    stop = true;
    client.join();
}

TEST_F(Tick, UploadStatusFiles) {
    TestDir d;
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    d.write("kelvo_ufs_ok", "<status>0</status>\n");
    d.write("kelvo_ufs_missing", "<status>-161</status>\n");
    d.write("kelvo_ufs_hex", "<status>0x10</status>\n");
    d.write("kelvo_ufs_bad", "<result>1</result>\n");
    d.write("kelvo_ufs_empty", "");
    d.write("other", "<status>5</status>\n");
    kelvo_upload_status("ok");  // no effect: just searching
    EXPECT_EQ(kelvo_upload_status("ok"), ERR_NOT_FOUND);
    handle_trickle_downs = true;
    // This notice makes the tick read the status files and remember their contents. Before it the
    // file for "ok" lay in the directory unnoticed, hence ERR_NOT_FOUND above.
    ASSERT_TRUE(block.trickle_down.send_msg("<upload_file_status/>"));
    testing::internal::CaptureStderr();
    ticks(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kelvo_upload_status("ok"), 0);
    // The number in the file is handed back as it is, so a negative result is the upload's own
    // status. ERR_NOT_FOUND covers names with no usable status: a file that could not be parsed,
    // or one without the kelvo_ufs_ prefix.
    EXPECT_EQ(kelvo_upload_status("missing"), -161);
    EXPECT_EQ(kelvo_upload_status("hex"), 16);
    EXPECT_EQ(kelvo_upload_status("bad"), ERR_NOT_FOUND);
    EXPECT_EQ(kelvo_upload_status("other"), ERR_NOT_FOUND);
    EXPECT_NE(err.find("handle_upload_file_status: can't parse <result>1</result>\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("handle_upload_file_status: can't parse kelvo_ufs_empty\n"),
              std::string::npos)
        << err;
}

TEST_F(Tick, NetworkRequest) {
    EXPECT_EQ(kelvo_network_poll(), 0);
    kelvo_need_network();
    EXPECT_EQ(kelvo_network_poll(), 1);
    // Posted on the control channel, this is a message like any other: only the network_available
    // tag ends the wait, so the poll still answers 1.
    control("<heartbeat/>");
    EXPECT_EQ(kelvo_network_poll(), 1);
    control("<network_available/>");
    EXPECT_EQ(kelvo_network_poll(), 0);
    kelvo_network_done();
    EXPECT_FALSE(want_network);
    EXPECT_EQ(kelvo_network_poll(), 0);
}

TEST_F(Tick, AnnouncementsWaitForAFreeGraphicsChannel) {
    // An overlong address is cut to 255 characters and still announced, not refused.
    kelvo_web_graphics_url(std::string(300, 'u').c_str());
    to_next_second();
    std::string url = take(block.graphics_info);
    EXPECT_EQ(url, "<web_graphics_url>" + std::string(255, 'u') + "</web_graphics_url>");

    // The graphics channel holds one message, so two announcements need two free seconds. The ten
    // extra ticks below try the address while the URL is still unread, and it must stay pending
    // through that refusal.
    kelvo_web_graphics_url("http://localhost:1234/");
    kelvo_remote_desktop_addr("localhost:5901");
    to_next_second();  // the URL goes out; the address waits
    ticks(10);
    EXPECT_EQ(take(block.graphics_info),
              "<web_graphics_url>http://localhost:1234/</web_graphics_url>");
    to_next_second();
    EXPECT_EQ(take(block.graphics_info),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");

    standalone = true;
    kelvo_remote_desktop_addr("ignored:1");
    EXPECT_FALSE(send_remote_desktop_addr);
}

TEST_F(Tick, AnnouncementSetWhileThePreviousGoesOutIsNotLost) {
    // The timer side sends continuously while the application sets two
    // addresses back to back: the second one must always go out. In each of
    // the 1000 rounds the sender is busy from before the first call to after
    // the second (so that the second call meets it at every point of its
    // work on the first); between rounds it sleeps on a condition variable,
    // so that the test does not starve a loaded machine. Within a round
    // nothing but the runtime's own locking orders the two sides.
    std::mutex m;
    std::condition_variable cv;
    int round = -1;     // the round the sender is to work in (under m)
    int started = -1;   // the round the sender has begun (under m)
    bool stop = false;  // under m
    std::atomic<int> both_set{-1};
    std::thread timer([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // Both numbers start at -1, so the sender sleeps until the first round is set.
            // Comparing them, instead of relying on the wake-up itself, means that a notification
            // sent before the wait is not lost.
            cv.wait(lock, [&] { return stop || round != started; });
            if (stop) return;
            int r = started = round;
            lock.unlock();
            cv.notify_all();
            // Until both texts are set and nothing waits to go out: busy
            // (yielding to others on a loaded machine) while the application
            // sets them, then polling with sleeps until the last has gone.
            for (;;) {
                // Read before the send, so that a pass counted as the last one is known to have
                // begun after both texts were set.
                bool done = both_set.load() >= r;
                send_announcements();
                if (done && !send_web_graphics_url) break;
                if (done)
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                else
                    std::this_thread::yield();
            }
            lock.lock();
        }
    });
    for (int k = 0; k < 1000; k++) {
        {
            std::unique_lock<std::mutex> lock(m);
            round = k;
            cv.notify_all();
            // Waits until the sender is at work; otherwise both calls could be over before it
            // wakes, and the second would never meet it sending the first.
            cv.wait(lock, [&] { return started == k; });
        }
        std::string first = "a" + std::to_string(k), last = "b" + std::to_string(k);
        kelvo_web_graphics_url(first.c_str());
        // A varying gap, so that the second call meets the sender at every
        // point of its work on the first.
        for (volatile int spin = 0; spin < (k * 37) % 3000;) spin = spin + 1;
        kelvo_web_graphics_url(last.c_str());
        both_set = k;
        std::string want = "<web_graphics_url>" + last + "</web_graphics_url>";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            // Each take also frees the channel. The first text may turn up here and is dropped, or
            // may have been replaced before it went out; only the last one is required.
            seen = take(block.graphics_info) == want;
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        if (!seen) {
            ADD_FAILURE() << "\"" << last << "\" never announced";
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    timer.join();
}

// Kept at namespace scope because the callback is called without arguments and has no other way to
// reach the test's state.
int callback_calls = 0;
void count_call() {
    callback_calls++;
}

TEST_F(Tick, TimerCallbackOncePerSecond) {
    callback_calls = 0;
    kelvo_register_timer_callback(count_call);
    // Ticks 10, 20 and 30 each call it once. The ten ticks after it is unregistered pass tick 40,
    // where the null callback must be skipped.
    ticks(35);
    EXPECT_EQ(callback_calls, 3);
    kelvo_register_timer_callback(nullptr);
    ticks(10);
    EXPECT_EQ(callback_calls, 3);
}

TEST_F(Tick, FinishingSendsOneLastReportThenIdles) {
    options.send_status = 1;
    finishing = true;
    // A single tick is enough: when finishing is set the report goes out at once, without waiting
    // for a whole second. The same tick disables the timer before the count is raised, so later
    // ticks return true and change nothing.
    ticks(1);
    EXPECT_NE(take(block.status_report), "");
    EXPECT_TRUE(kelvo_disable_timer_thread);
    int count = interrupt_count;
    ticks(20);
    EXPECT_EQ(interrupt_count, count);
    EXPECT_EQ(take(block.status_report), "");
}

}  // namespace

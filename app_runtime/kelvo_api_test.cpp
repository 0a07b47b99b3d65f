// Start-up, the ways out of the process, and file-name resolution. Paths
// that end the process run in death tests (a fresh child each), in a
// temporary slot directory.
#include "kelvo_api.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>

#include "app_ipc.h"
#include "capture_stderr.h"
#include "error.h"
#include "kelvo_internal.h"
#include "shmem.h"
#include "test_client.h"
#include "test_dir.h"
#include "util.h"

using namespace kelvo_rt;

namespace {

class Slot : public testing::Test {
  protected:
    TestDir d;
    // "fast" death tests: the child is forked from this single-threaded
    // process and so shares the slot directory made here.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    void enter() const {
        if (chdir(d.path.c_str()) != 0) _exit(99);
    }
    void init_data(const std::string& extra) const {
        d.write("init_data.xml", "<app_init_data>\n" + extra + "</app_init_data>\n");
    }
    // The client's side of a shared block in the slot, named by the init
    // data; detached when the test ends.
    SHM_BLOCK* client_block() {
        init_data("<shm_key>-1</shm_key>\n");
        if (create_shmem_mmap(d.file("kelvo_mmap_file").c_str(), SHM_BLOCK_SIZE, &block_mem) != 0)
            return nullptr;
        return static_cast<SHM_BLOCK*>(block_mem);
    }
    void TearDown() override {
        if (block_mem) detach_shmem_mmap(block_mem, SHM_BLOCK_SIZE);
    }
    // In a death test's child: enters the slot and starts the runtime with
    // the driver's options but act_directly, attached to the block.
    void start_acting_directly() const {
        enter();
        KELVO_OPTIONS o = driver_options();
        o.act_directly = 1;
        if (kelvo_init_options(&o)) _exit(10);
        if (kelvo_is_standalone()) _exit(11);
    }
    void* block_mem = nullptr;
    static KELVO_OPTIONS driver_options() {
        KELVO_OPTIONS o;
        o.owns_slot = 1;
        o.watch_heartbeat = 1;
        o.handle_control = 1;
        return o;
    }
};

TEST_F(Slot, FinishWithZeroLeavesTheMarkerAndReleasesTheLock) {
    EXPECT_EXIT(
        {
            enter();
            KELVO_OPTIONS o = driver_options();
            if (kelvo_init_options(&o)) _exit(98);
            kelvo_finish(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(d.exists("kelvo_finish_called"));
    // The marker is empty: its presence alone carries the message.
    EXPECT_EQ(d.read("kelvo_finish_called"), "");
    EXPECT_FALSE(d.exists("kelvo_lockfile"));
    std::string log = d.read("stderr.txt");
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d \(\d+\): called kelvo_finish\(0\)\n)")))
        << log;
}

TEST_F(Slot, FinishWithOtherStatusLeavesNoMarker) {
    EXPECT_EXIT(
        {
            enter();
            KELVO_OPTIONS o = driver_options();
            if (kelvo_init_options(&o)) _exit(98);
            kelvo_finish(1);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_FALSE(d.exists("kelvo_finish_called"));
}

TEST_F(Slot, TemporaryExitFileContents) {
    // The first case asks for a notice but gives no reason and gets only the delay line, so the
    // notice line depends on a reason being there.
    struct {
        const char* reason;
        bool notice;
        const char* expect;
    } cases[] = {{nullptr, true, "86400\n"},
                 {"Waiting", false, "86400\nWaiting\n"},
                 {"VM hiccup", true, "86400\nVM hiccup\nnotice\n"}};
    // All cases share one slot, so the second and third children find the marker of the one
    // before; appending to it would fail the exact comparison.
    for (auto c : cases) {
        EXPECT_EXIT(
            {
                enter();
                kelvo_temporary_exit(86400, c.reason, c.notice);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(d.read("kelvo_temporary_exit"), c.expect);
    }
}

TEST_F(Slot, TemporaryExitReturnsWhenTheMarkerCannotBeWritten) {
    // A directory under the marker's name makes opening it for writing fail for every user,
    // whereas withdrawn permissions would not stop root.
    ASSERT_EQ(mkdir(d.file("kelvo_temporary_exit").c_str(), 0755), 0);
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    EXPECT_EQ(kelvo_temporary_exit(60, "x", false), ERR_FOPEN);
}

// The child reports 3 or 4 and not 0, because 0 is the code kelvo_temporary_exit itself would end
// with if it did not return.
TEST_F(Slot, TemporaryExitReturnsAndLeavesNoMarkerWhenTheWriteFails) {
    // Opening /dev/full succeeds; writing to it fails for want of space.
    ASSERT_EQ(symlink("/dev/full", d.file("kelvo_temporary_exit").c_str()), 0);
    // In a child, so that an exit in place of the return ends only the child.
    EXPECT_EXIT(
        {
            enter();
            _exit(kelvo_temporary_exit(60, "x", true) == ERR_FWRITE ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
    struct stat sb;
    // lstat examines the name in the slot without following it: what must be gone is the link,
    // while /dev/full stays.
    EXPECT_NE(lstat(d.file("kelvo_temporary_exit").c_str(), &sb), 0);
}

// Exit codes of the start-up checks below: 0 all good, else the failed check.
TEST_F(Slot, NoInitDataMeansStandaloneWithoutHeartbeatAndA300sCountdown) {
    // watch_heartbeat was requested as 1 and must read 0 after start-up, since in standalone mode
    // no client exists to send heartbeats.
    EXPECT_EXIT(
        {
            enter();
            KELVO_OPTIONS o = driver_options();
            if (kelvo_init_options(&o)) _exit(10);
            if (kelvo_is_standalone() != 1) _exit(11);
            if (options.watch_heartbeat) _exit(12);
            if (time_until_checkpoint != 300) _exit(13);
            if (app_client_shm) _exit(14);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(
        d.read("stderr.txt").find(": Can't open init data file - running in standalone mode\n") !=
        std::string::npos);
}

TEST_F(Slot, CountdownTakesTheApplicationsMinimumPeriod) {
    // The file asks for 60 s and the application for 120 s; the larger wins, so the countdown
    // starts at 120. The application's minimum has to be set before start-up, which works out the
    // start value.
    init_data("<checkpoint_period>60</checkpoint_period>\n");
    EXPECT_EXIT(
        {
            enter();
            kelvo_set_min_checkpoint_period(120);
            KELVO_OPTIONS o = driver_options();
            if (kelvo_init_options(&o)) _exit(10);
            _exit(time_until_checkpoint == 120 ? 0 : 11);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Slot, InitDataIsReadAndHandedOutAsCopies) {
    init_data(
        "<result_name>job_7_0</result_name>\n<wu_cpu_time>12.5</wu_cpu_time>\n"
        "<client_pid>4242</client_pid>\n<project_preferences>\n<x>1</x>\n"
        "</project_preferences>\n");
    // One child goes through three states of the file: complete, then without client_pid and
    // wu_cpu_time (both must return to 0 and not keep 4242 and 12.5), then removed, which gives
    // ERR_FOPEN with the checkpoint period at 300.
    EXPECT_EXIT(
        {
            enter();
            KELVO_OPTIONS o = driver_options();
            if (kelvo_init_options(&o)) _exit(10);
            APP_INIT_DATA* copy = new APP_INIT_DATA;
            if (kelvo_get_init_data_p(copy) != 0) _exit(11);
            if (strcmp(copy->result_name, "job_7_0") != 0) _exit(12);
            if (!copy->project_preferences ||
                copy->project_preferences == aid.project_preferences) {
                // Equal pointers would mean that the copy shares the record's text; a separate one
                // stays valid when the record is read again.
                _exit(13);
            }
            double cpu = 0;
            kelvo_wu_cpu_time(cpu);
            if (cpu != 12.5) _exit(14);
            if (client_pid != 4242) _exit(15);
            // A re-read of a file that lost an element clears it.
            init_data("<result_name>job_7_0</result_name>\n");
            if (kelvo_parse_init_data_file() != 0) _exit(16);
            if (client_pid != 0 || aid.wu_cpu_time != 0) _exit(17);
            unlink("init_data.xml");
            if (kelvo_parse_init_data_file() != ERR_FOPEN) _exit(18);
            _exit(aid.checkpoint_period == 300 ? 0 : 19);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Slot, MappedFileMissingMeansStandalone) {
    // Key -1 selects the mapped file kelvo_mmap_file. None is created here, so start-up still
    // succeeds but falls back to standalone mode, although init data was found.
    init_data("<shm_key>-1</shm_key>\n");
    EXPECT_EXIT(
        {
            enter();
            KELVO_OPTIONS o = driver_options();
            if (kelvo_init_options(&o)) _exit(10);
            _exit(kelvo_is_standalone() == 1 && !options.watch_heartbeat ? 0 : 11);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_NE(
        d.read("stderr.txt").find(" Can't set up shared mem: -1. Will run in standalone mode.\n"),
        std::string::npos);
}

// -1 until the callback has run, then a sum: 1 if SIGALRM is not blocked, 2 if the stack size is
// wrong. The main thread adds 4 when SIGALRM is blocked in itself, so exit code 6 means a wrong
// stack and a blocked main thread.
std::atomic<int> timer_thread_checks{-1};
// Runs as the timer callback, so pthread_self and the signal mask are those of the timer thread.
void check_timer_thread() {
    sigset_t set;
    // With a null new set the call changes nothing and only reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    bool stack_ok = stack >= timer_thread_stack_size;  // the sanitizers may add their own
#else
    // The size is spelled out here, so changing timer_thread_stack_size makes this check fail.
    bool stack_ok = stack == 32768;
#endif
    // Stored once, as the last step: the main thread exits as soon as it sees a value of 0 or
    // more.
    timer_thread_checks = (sigismember(&set, SIGALRM) ? 0 : 1) + (stack_ok ? 0 : 2);
}

TEST_F(Slot, TimerThreadBlocksSigalrmAndHasItsSmallStack) {
    // A process-wide SIGALRM may be delivered to any thread that does not block it, so blocking it
    // in the timer thread is what steers the handler to the main thread.
    EXPECT_EXIT(
        {
            enter();
            KELVO_OPTIONS o = driver_options();
            if (kelvo_init_options(&o)) _exit(10);
            kelvo_register_timer_callback(check_timer_thread);
            wait_for([] { return timer_thread_checks >= 0; }, 10);
            // The main thread, which takes SIGALRM, still has it unblocked.
            sigset_t set;
            pthread_sigmask(SIG_BLOCK, nullptr, &set);
            _exit(timer_thread_checks + (sigismember(&set, SIGALRM) ? 4 : 0));
        },
        testing::ExitedWithCode(0), "");
}

// The interval timer runs only where its handler can act: with act_directly
// on (an exit the timer thread asks for, a parked suspension), not with the
// options of an application that only reads the flags.
TEST_F(Slot, IntervalTimerRunsOnlyWhenTheRuntimeActsDirectly) {
    struct CASE {
        int act_directly;
        long interval_usec;  // the timer's interval after start-up, 0 = none
    };
    for (CASE c : {CASE{0, 0}, CASE{1, 100000}}) {
        SCOPED_TRACE(c.act_directly);
        EXPECT_EXIT(
            {
                enter();
                KELVO_OPTIONS o = driver_options();
                o.act_directly = c.act_directly;
                if (kelvo_init_options(&o)) _exit(10);
                struct itimerval t;
                if (getitimer(ITIMER_REAL, &t) != 0) _exit(11);
                long interval = long(t.it_interval.tv_sec) * 1000000 + long(t.it_interval.tv_usec);
                bool armed = t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0;
                if (interval != c.interval_usec) _exit(12);
                if (armed != (c.interval_usec != 0)) _exit(13);
                // A stray SIGALRM is taken by the handler, not fatal.
                raise(SIGALRM);
                _exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// With act_directly the exit the timer thread asks for is carried out on the
// main thread, which here does nothing but wait for signals.
TEST_F(Slot, ActDirectlyQuitEndsAMainThreadThatOnlyWaits) {
    SHM_BLOCK* block = client_block();
    ASSERT_NE(block, nullptr);
    EXPECT_EXIT(
        {
            start_acting_directly();
            block->heartbeat.send_msg("<heartbeat/>");
            block->control_request.send_msg("<quit/>");
            for (;;) pause();
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Slot, ActDirectlyAbortInsideCriticalSectionEndsWhenItCloses) {
    SHM_BLOCK* block = client_block();
    ASSERT_NE(block, nullptr);
    EXPECT_EXIT(
        {
            start_acting_directly();
            kelvo_begin_critical_section();
            block->heartbeat.send_msg("<heartbeat/>");
            block->control_request.send_msg("<abort/>");
            if (!wait_for([] { return kelvo_status.abort_requested != 0; }, 10)) _exit(12);
            kelvo_sleep(0.5);  // the abort waits for the section, however many ticks pass
            kelvo_end_critical_section();
            _exit(13);
        },
        testing::ExitedWithCode(194), "");
}

// The descendant test below: the timer callback plays the client from inside
// the process (it runs on the timer thread, which a suspend does not park).
SHM_BLOCK* descendant_block = nullptr;
// Set before kelvo_init_options creates the timer thread that reads it, so it need not be atomic.
pid_t descendant = 0;
// 0 nothing sent, 1 suspend sent, 2 resume sent, 3 descendant seen running again. The timer thread
// writes it and the main thread waits for 3.
std::atomic<int> descendant_phase{0};
// Takes at most one step per call, about once a second. A message the channel does not accept
// leaves the phase unchanged, so it is tried again on the next call.
void drive_descendant() {
    char st = TestClient::state(descendant);
    int phase = descendant_phase;
    if (phase == 0 && descendant_block->control_request.send_msg("<suspend/>")) {
        descendant_phase = 1;
    } else if (phase == 1 && st == 'T' && descendant_block->control_request.send_msg("<resume/>")) {
        // Reached only after the descendant was seen stopped (state T), so the resume cannot
        // overtake the suspend.
        descendant_phase = 2;
    } else if (phase == 2 && st != 'T') {
        descendant_phase = 3;
    }
}

TEST_F(Slot, ManagedDescendantsAreSuspendedResumedAndEndedWithTheProcess) {
    init_data("<shm_key>-1</shm_key>\n");
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(d.file("kelvo_mmap_file").c_str(), SHM_BLOCK_SIZE, &p), 0);
    descendant_block = static_cast<SHM_BLOCK*>(p);
    // A timeout exits with 11 plus the phase: 11 means the suspend was never sent, 12 that no stop
    // was seen or the resume was not accepted, 13 that the descendant stayed stopped.
    EXPECT_EXIT(
        {
            enter();
            descendant = fork();
            if (descendant == 0) {
                // Never ends by itself, so its disappearance later is the work of the exit.
                for (;;) pause();
            }
            FILE* f = fopen("descendant_pid", "w");
            fprintf(f, "%d\n", static_cast<int>(descendant));
            fclose(f);
            KELVO_OPTIONS o = driver_options();
            o.act_directly = 1;
            o.manage_descendants = 1;
            if (kelvo_init_options(&o)) _exit(10);
            descendant_block->heartbeat.send_msg("<heartbeat/>");
            kelvo_register_timer_callback(drive_descendant);
            if (!wait_for([] { return descendant_phase == 3; }, 20)) _exit(11 + descendant_phase);
            kelvo_temporary_exit(60, nullptr, false);  // ends the descendants too
        },
        testing::ExitedWithCode(0), "");
    // The variable descendant was set in the child only, so its value reaches the parent through a
    // file.
    int pid = atoi(d.read("descendant_pid").c_str());
    // atoi gives 0 for text without a number, and kill with pid 0 would address the test's own
    // process group.
    ASSERT_GT(pid, 0);
    // Ended by the exit (gone, or a zombie if nobody has reaped it yet).
    EXPECT_TRUE(wait_for(
        [&] { return (kill(pid, 0) != 0 && errno == ESRCH) || TestClient::state(pid) == 'Z'; },
        10));
    detach_shmem_mmap(p, SHM_BLOCK_SIZE);
}

TEST_F(Slot, ResolveFilename) {
    // Blanks before the element are accepted and those around the path are dropped.
    d.write("linked", "  <soft_link>  ../../projects/x/real_file  </soft_link>\n");
    d.write("plain", "just data\n");
    d.write("escaped", "<soft_link>a&amp;b</soft_link>\n");
    // Points at a real link file, yet must resolve to its own name, because symbolic links are
    // turned away before the file is opened.
    ASSERT_EQ(symlink("linked", d.file("symlink").c_str()), 0);
    struct {
        const char* name;
        const char* expect;
    } cases[] = {{"linked", "../../projects/x/real_file"},
                 {"plain", "plain"},
                 {"escaped", "a&b"},
                 {"missing", "missing"},
                 {"symlink", "symlink"}};
    ScopedChdir in_slot(d.path);
    ASSERT_TRUE(in_slot.ok);
    for (auto c : cases) {
        char out[256];
        EXPECT_EQ(kelvo_resolve_filename(c.name, out, sizeof out), 0);
        EXPECT_STREQ(out, c.expect) << c.name;
        std::string s;
        EXPECT_EQ(kelvo_resolve_filename_s(c.name, s), 0);
        EXPECT_EQ(s, c.expect) << c.name;
    }
    // Seven characters and the terminator fit; the path is cut to "../../p" and the result is
    // still 0.
    char small[8];
    EXPECT_EQ(kelvo_resolve_filename("linked", small, sizeof small), 0);
    EXPECT_STREQ(small, "../../p");
    char out[16];
    std::string s;
    // The null check comes before any write, so the output buffer is left untouched.
    EXPECT_EQ(kelvo_resolve_filename(nullptr, out, sizeof out), ERR_NULL);
    EXPECT_EQ(kelvo_resolve_filename_s(nullptr, s), ERR_NULL);
}

TEST(MsgPrefix, TimeAndPidAlwaysTerminated) {
    char buf[64];
    std::string prefix = kelvo_msg_prefix(buf, sizeof buf);
    EXPECT_TRUE(std::regex_match(
        prefix, std::regex(R"(\d\d:\d\d:\d\d \()" + std::to_string(getpid()) + R"(\):)")))
        << prefix;
    // Filled with x first, so that a length of 4 proves a terminator was written in the last byte.
    char tiny[5];
    memset(tiny, 'x', sizeof tiny);
    kelvo_msg_prefix(tiny, sizeof tiny);
    EXPECT_EQ(strlen(tiny), 4u);
}

// kelvo_log: the runtime's prefix, one blank, the message as given (its
// own line feeds, nothing added).
TEST(MsgPrefix, LogCallWritesThePrefixAndTheMessage) {
    CapturedStderr captured;
    kelvo_log("called kelvo_finish(%d)\n", 3);
    kelvo_log("start_timer_thread(): pthread_create(): %d", 11);
    kelvo_log("%s\n", " and more");
    const std::string text = captured.text();
    captured.restore();
    const std::regex prefix(R"(\d\d:\d\d:\d\d \()" + std::to_string(getpid()) + R"(\):)");
    // The second message has no line feed, so the third prefix follows it on the same line. The
    // third shows two blanks: one from kelvo_log and one from the message itself.
    EXPECT_EQ(std::regex_replace(text, prefix, "<prefix>"),
              "<prefix> called kelvo_finish(3)\n"
              "<prefix> start_timer_thread(): pthread_create(): 11"
              "<prefix>  and more\n");
}

TEST(ProjectDir, EscapedUrl) {
    char dir[1024];
    url_to_project_dir("http://example.org/proj/", dir);
    EXPECT_STREQ(dir, "projects/example.org_proj");
    // Of "projects/a.b.c_d" only 11 characters fit beside the terminator, which leaves
    // "projects/a.".
    char small[12];
    url_to_project_dir("https://a.b.c/d/", small, sizeof small);
    EXPECT_STREQ(small, "projects/a.");
}

TEST(Status, CopyTakesEveryMember) {
    kelvo_status.client_lost = 1;
    kelvo_status.suspended = 1;
    kelvo_status.quit_requested = 0;
    kelvo_status.reread_app_info = 1;
    kelvo_status.abort_requested = 1;
    // wss and max_wss differ, so a copy that mixed them up would fail.
    kelvo_status.wss = 1.5;
    kelvo_status.max_wss = 2.5;
    kelvo_status.suspend_network = 1;
    KELVO_STATUS s;
    EXPECT_EQ(kelvo_get_status(&s), 0);
    EXPECT_EQ(s.client_lost, 1);
    EXPECT_EQ(s.suspended, 1);
    EXPECT_EQ(s.quit_requested, 0);
    EXPECT_EQ(s.reread_app_info, 1);
    EXPECT_EQ(s.abort_requested, 1);
    EXPECT_EQ(s.wss, 1.5);
    EXPECT_EQ(s.max_wss, 2.5);
    EXPECT_EQ(s.suspend_network, 1);
    // The record is global to the process; resetting it keeps these values from tests that run
    // later.
    kelvo_status = KELVO_STATUS();
}

}  // namespace

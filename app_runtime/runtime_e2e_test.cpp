// End-to-end runs of the example applications under a minimal client: the
// runtime's defaults (kelvo_counter) for every control path, and the
// driver's options (kelvo_status_poller), where requests only raise flags.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "test_client.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits until the program's CPU time has stood still (moved by less than
// 0.05 s) over a whole second.
bool cpu_stands_still(pid_t pid, double seconds) {
    // Reference reading for the window below; it is replaced only when the growth reaches the
    // limit, not at every poll.
    double last = TestClient::cpu_seconds(pid);
    auto since = std::chrono::steady_clock::now();
    return wait_for(
        [&] {
            double now = TestClient::cpu_seconds(pid);
            // The growth is measured from the reading that opened the window, so slow drift adds
            // up: two polls that each gain 0.03 s make 0.06 s and start the second afresh.
            if (now - last >= 0.05) {
                last = now;
                since = std::chrono::steady_clock::now();
                return false;
            }
            // Even for an idle process this takes a full second to become true, so each successful
            // call also serves as a pause of at least one second.
            return std::chrono::steady_clock::now() - since >= std::chrono::seconds(1);
        },
        seconds);
}

bool cpu_advances(pid_t pid, double by, double seconds) {
    // Measured from the moment of the call, so CPU time used before it does not count and only
    // fresh work can satisfy the wait.
    double start = TestClient::cpu_seconds(pid);
    return wait_for([&] { return TestClient::cpu_seconds(pid) - start >= by; }, seconds);
}

TEST(CounterExample, RunsToTheEndReportingCheckpointingAndTrickling) {
    TestClient client(
        "<checkpoint_period>1</checkpoint_period>\n"
        "<fraction_done_start>0.5</fraction_done_start>\n");
    client.start("kelvo_counter", {"--steps", "25", "--step-seconds", "0.1"});
    EXPECT_EQ(client.wait_exit(30), 0);
    client.stop_threads();
    EXPECT_TRUE(client.slot.exists("kelvo_finish_called"));
    EXPECT_FALSE(client.slot.exists("kelvo_lockfile"));
    // kelvo_send_trickle_up writes the variety line itself and appends the text unchanged; the
    // exact match covers both parts.
    EXPECT_EQ(client.slot.read("trickle_up.xml"),
              "<variety>counter</variety>\n<steps>25</steps>\n");
    // Exactly one: send_trickle_notices clears its flag once the channel has taken the message, so
    // one trickle must not be announced again on later ticks.
    EXPECT_EQ(client.count(TestClient::TRICKLE_UP, "<have_new_trickle_up/>\n"), 1u);
    EXPECT_GE(client.count(TestClient::STATUS, "<current_cpu_time>"), 2u);
    // Progress is mapped into this run's share, 0.5 to 1.
    EXPECT_GE(client.count(TestClient::STATUS, "<fraction_done>1.000000e+00</fraction_done>"), 1u);
    // With a start of 0.5, raw progress 0.1 maps to 0.5 + 0.1 * 0.5 = 0.55. A plain 0.1 among the
    // reports would mean that the mapping was skipped.
    EXPECT_EQ(client.count(TestClient::STATUS, "<fraction_done>1.000000e-01</fraction_done>"), 0u);
    EXPECT_TRUE(client.slot.exists("counter_state.txt"));
    std::string log = client.slot.read("stderr.txt");
    EXPECT_TRUE(contains(log, "counter: checkpoint at step")) << log;
    EXPECT_TRUE(contains(log, "called kelvo_finish(0)\n")) << log;
}

// A checkpoint that cannot be written (here its scratch file's name is taken
// by a folder) is neither reported nor leaves a state file, and the critical
// section it opened still closes, so a quit takes effect.
TEST(CounterExample, UnwrittenCheckpointIsNotReportedAndQuitStillEnds) {
    TestClient client("<checkpoint_period>1</checkpoint_period>\n");
    // A folder cannot be opened for writing whatever the user's rights are, so the checkpoint
    // fails even when the tests run as root.
    ASSERT_EQ(mkdir(client.slot.file("counter_state.txt.new").c_str(), 0755), 0);
    client.start("kelvo_counter", {"--steps", "1000", "--step-seconds", "0.1"});
    // The quit must come after at least one failed checkpoint; sent earlier, it would not show
    // whether the critical section was closed again.
    ASSERT_TRUE(wait_for(
        [&] { return contains(client.slot.read("stderr.txt"), "checkpoint at step"); }, 20));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<quit/>"));
    // 1000 steps of 0.1 s are about 100 s of work, so an exit within 10 s can only come from the
    // quit.
    EXPECT_EQ(client.wait_exit(10), 0);
    EXPECT_FALSE(client.slot.exists("counter_state.txt"));
    std::string log = client.slot.read("stderr.txt");
    // Every checkpoint line is a failed one.
    size_t tried = 0, failed = 0;
    // Moving on by one character keeps find from returning the same match for ever.
    for (size_t at = 0; (at = log.find("checkpoint at step", at)) != std::string::npos; at++) {
        tried++;
        size_t end = log.find('\n', at);
        // " not written" is 12 characters long, so this compares the end of the log line, just
        // before its newline.
        if (log.compare(end - 12, 12, " not written") == 0) failed++;
    }
    // Without this check a log with no checkpoint lines would pass the next one as 0 == 0.
    EXPECT_GE(tried, 1u) << log;
    EXPECT_EQ(failed, tried) << log;
}

TEST(CounterExample, SuspendParksItResumeContinuesQuitEndsWithZero) {
    TestClient client("<checkpoint_period>100</checkpoint_period>\n");
    client.start("kelvo_counter", {"--steps", "1000", "--step-seconds", "0.1"});
    ASSERT_TRUE(
        wait_for([&] { return client.count(TestClient::STATUS, "<current_cpu_time>"); }, 20));
    // Shows that the program is really computing, so that the standstill below can be put down to
    // the suspend request.
    ASSERT_TRUE(cpu_advances(client.pid, 0.3, 20));

    ASSERT_TRUE(client.send(TestClient::CONTROL, "<suspend/>"));
    EXPECT_TRUE(cpu_stands_still(client.pid, 10));
    // Counted only after the first standstill, so that reports sent before the suspension took
    // hold are included. The second standstill then gives at least one more second in which an
    // unwanted report would show.
    size_t reports = client.received(TestClient::STATUS).size();
    EXPECT_TRUE(cpu_stands_still(client.pid, 10));
    EXPECT_EQ(client.received(TestClient::STATUS).size(), reports);  // no reports while suspended

    ASSERT_TRUE(client.send(TestClient::CONTROL, "<resume/>"));
    EXPECT_TRUE(cpu_advances(client.pid, 0.3, 20));

    ASSERT_TRUE(client.send(TestClient::CONTROL, "<quit/>"));
    EXPECT_EQ(client.wait_exit(10), 0);
    // A quit and a normal end both exit with 0; the missing finish file is what tells them apart.
    EXPECT_FALSE(client.slot.exists("kelvo_finish_called"));
    EXPECT_FALSE(client.slot.exists("kelvo_lockfile"));
}

TEST(CounterExample, AbortEndsWith194) {
    TestClient client;
    client.start("kelvo_counter", {"--steps", "1000"});
    ASSERT_TRUE(
        wait_for([&] { return client.count(TestClient::STATUS, "<current_cpu_time>"); }, 20));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<abort/>"));
    // The status sets an abort apart from a quit, which ends with 0.
    EXPECT_EQ(client.wait_exit(10), 194);
    EXPECT_FALSE(client.slot.exists("kelvo_finish_called"));
}

TEST(CounterExample, QuitOrAbortWhileSuspendedEndsIt) {
    // The parked process must still carry out the request.
    struct {
        const char* request;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    // Each request gets its own client and process. A failed ASSERT returns from the whole test,
    // so if the quit case stops early the abort case does not run.
    for (auto c : cases) {
        TestClient client;
        client.start("kelvo_counter", {"--steps", "100000"});
        ASSERT_TRUE(
            wait_for([&] { return client.count(TestClient::STATUS, "<current_cpu_time>"); }, 20));
        ASSERT_TRUE(client.send(TestClient::CONTROL, "<suspend/>"));
        // The request may go out only once the process is parked; otherwise it could be carried
        // out while the program is still computing and the test would prove nothing about the
        // parked state.
        ASSERT_TRUE(cpu_stands_still(client.pid, 10));
        ASSERT_TRUE(client.send(TestClient::CONTROL, c.request));
        EXPECT_EQ(client.wait_exit(10), c.status) << c.request;
    }
}

TEST(CounterExample, LostClientEndsIt) {
    // The client names its process; once that is gone the program ends at
    // the next probe (every 10 s).
    pid_t fake_client = fork();
    // The child only lends its process id and sleeps until it is killed. Should pause return,
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // program.
    if (fake_client == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(fake_client, 0);
    TestClient client("<client_pid>" + std::to_string(fake_client) + "</client_pid>\n");
    // The test client itself lives on, so its heartbeats are turned off and the named process is
    // the only sign of a living client.
    client.send_heartbeats = false;
    client.start("kelvo_counter", {"--steps", "10000"});
    ASSERT_TRUE(
        wait_for([&] { return client.count(TestClient::STATUS, "<current_cpu_time>"); }, 20));
    kill(fake_client, SIGKILL);
    // Until it is reaped, a killed child remains as a zombie whose process id still exists, and a
    // probe with signal 0 would go on finding it.
    waitpid(fake_client, nullptr, 0);
    // With a probe every 10 s, 25 s leave room for two of them and for the exit itself.
    EXPECT_EQ(client.wait_exit(25), 0);
    std::string log = client.slot.read("stderr.txt");
    EXPECT_TRUE(contains(log, ": KELVO client no longer exists - exiting\n")) << log;
    EXPECT_TRUE(contains(log, ": timer handler: client dead, exiting\n")) << log;
}

TEST(CounterExample, SecondInstanceWaitsForTheLockThenLeavesATemporaryExit) {
    TestClient client;
    client.start("kelvo_counter", {"--steps", "100000"});
    ASSERT_TRUE(
        wait_for([&] { return client.count(TestClient::STATUS, "<current_cpu_time>"); }, 20));
    auto started = std::chrono::steady_clock::now();
    pid_t second = client.spawn("kelvo_counter", {"--steps", "10"});
    // The limit has to lie well above the 35 s that the second instance spends waiting for the
    // lock. Its status is 0 as after a normal end; the temporary exit file checked below shows the
    // difference.
    EXPECT_EQ(TestClient::wait_exit(second, 60), 0);
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Slightly under the 35 s named in the log, which leaves half a second of tolerance.
    EXPECT_GE(waited, 34.5);
    EXPECT_EQ(client.slot.read("kelvo_temporary_exit"), "600\nWaiting to acquire lock\n");
    std::string log = client.slot.read("stderr.txt");
    EXPECT_TRUE(contains(log, " Can't acquire lockfile (-154) - waiting 35s\n")) << log;
    EXPECT_TRUE(contains(log, " Can't acquire lockfile (-154) - exiting\n")) << log;
    EXPECT_NE(TestClient::state(client.pid), 0);  // the first instance runs on
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<quit/>"));
    EXPECT_EQ(client.wait_exit(10), 0);
}

TEST(CounterExample, ParallelSecondInstanceLeavesNoWorkerBehind) {
    // In parallel mode the working child starts before the parent takes the
    // lock; when the parent gives up and leaves, the child must end with it.
    TestClient client;
    client.start("kelvo_counter", {"--steps", "100000"});
    ASSERT_TRUE(
        wait_for([&] { return client.count(TestClient::STATUS, "<current_cpu_time>"); }, 20));
    pid_t second = client.spawn("kelvo_counter", {"--steps", "100000", "--parallel"});
    pid_t child = 0;
    // The kernel lists a thread's children in this file, and the main thread's id equals the
    // process id. While the list is empty the extraction fails and the wait tries again; child
    // then stays 0, which the assertion after the wait catches.
    wait_for(
        [&] {
            std::ifstream in("/proc/" + std::to_string(second) + "/task/" + std::to_string(second) +
                             "/children");
            return static_cast<bool>(in >> child);
        },
        10);
    // This also guards the kill calls below: a process id of 0 would address the test program's
    // own process group.
    ASSERT_GT(child, 0);
    EXPECT_EQ(TestClient::wait_exit(second, 60), 0);
    EXPECT_EQ(client.slot.read("kelvo_temporary_exit"), "600\nWaiting to acquire lock\n");
    // A zombie counts as gone: once its parent has left, the child is handed to another process
    // that may not have reaped it yet, but it no longer does any work.
    bool gone = wait_for(
        [&] { return (kill(child, 0) != 0 && errno == ESRCH) || TestClient::state(child) == 'Z'; },
        5);
    EXPECT_TRUE(gone) << "child " << child << " in state " << TestClient::state(child);
    // Keeps a failed run from leaving a worker behind that would go on counting.
    if (!gone) kill(child, SIGKILL);
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<quit/>"));
    EXPECT_EQ(client.wait_exit(10), 0);
}

TEST(CounterExample, ShortSharedFileRunsStandalone) {
    TestClient client("", 100);
    client.start("kelvo_counter", {"--steps", "3"});
    EXPECT_EQ(client.wait_exit(20), 0);
    // The file still has its 100 zero bytes, so the program neither extended it nor wrote into it
    // before falling back to standalone mode.
    EXPECT_EQ(client.slot.read("kelvo_mmap_file"), std::string(100, '\0'));
    std::string log = client.slot.read("stderr.txt");
    EXPECT_TRUE(
        contains(log, " Shared memory file kelvo_mmap_file holds 100 bytes, 8192 needed.\n"))
        << log;
    EXPECT_TRUE(contains(log, " Can't set up shared mem: -1. Will run in standalone mode.\n"))
        << log;
}

TEST(CounterExample, NoSharedFileRunsStandalone) {
    TestClient client;
    // Has to happen before the start, so that the program finds no file to attach.
    unlink(client.slot.file("kelvo_mmap_file").c_str());
    client.start("kelvo_counter", {"--steps", "3"});
    EXPECT_EQ(client.wait_exit(20), 0);
    EXPECT_TRUE(client.slot.exists("kelvo_finish_called"));
    EXPECT_TRUE(contains(client.slot.read("stderr.txt"), "Will run in standalone mode.\n"));
}

TEST(CounterExample, ParallelModeRelaysControlToTheWorkingChild) {
    TestClient client;
    client.start("kelvo_counter", {"--steps", "100000", "--parallel"});
    ASSERT_TRUE(
        wait_for([&] { return client.count(TestClient::STATUS, "<current_cpu_time>"); }, 20));
    // The child reports status; the parent relays.
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<suspend/>"));
    // One read without a wait is enough here: a status report has already arrived, and it is the
    // child that reports.
    std::ifstream in("/proc/" + std::to_string(client.pid) + "/task/" + std::to_string(client.pid) +
                     "/children");
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // State T means stopped by a signal. In parallel mode a suspend therefore halts the child from
    // outside, where the single process of the earlier tests parks itself.
    EXPECT_TRUE(wait_for([&] { return TestClient::state(child) == 'T'; }, 5));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<resume/>"));
    EXPECT_TRUE(wait_for([&] { return TestClient::state(child) != 'T'; }, 5));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<abort/>"));
    // This is the parent's status, so the abort has to end the relaying process as well as the
    // child.
    EXPECT_EQ(client.wait_exit(10), 194);
}

TEST(PollerExample, DriverOptionsOnlyRaiseFlags) {
    TestClient client;
    client.start("kelvo_status_poller");
    ASSERT_TRUE(wait_for([&] { return client.count(TestClient::STATUS, "<fraction_done>"); }, 20));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<suspend/>"));
    ASSERT_TRUE(
        wait_for([&] { return contains(client.slot.read("stdout.txt"), "suspended=1\n"); }, 5));
    // Not parked: the program keeps reporting its own status.
    size_t reports = client.received(TestClient::STATUS).size();
    // Asks for two new reports, since a single one could have been on its way when the suspension
    // came: from 7 reports the count must reach 9.
    EXPECT_TRUE(
        wait_for([&] { return client.received(TestClient::STATUS).size() > reports + 1; }, 10));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<resume/>"));
    ASSERT_TRUE(
        wait_for([&] { return contains(client.slot.read("stdout.txt"), "suspended=0\n"); }, 5));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<reread_app_info/>"));
    ASSERT_TRUE(
        wait_for([&] { return contains(client.slot.read("stdout.txt"), "reread=0\n"); }, 5));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<quit/>"));
    EXPECT_EQ(client.wait_exit(10), 0);
    // The whole output is compared, so every change must be printed exactly once and in this
    // order; a repeated suspended=1 would fail.
    EXPECT_EQ(client.slot.read("stdout.txt"),
              "started standalone=0\nsuspended=1\nsuspended=0\nreread=0\nquit_requested=1\n");
    // The runtime only raised the quit flag; the program saw it and chose this temporary exit
    // itself.
    EXPECT_EQ(client.slot.read("kelvo_temporary_exit"), "86400\nclient quit\n");
}

TEST(PollerExample, QuitDuringACriticalSectionEndsInsideCheckpointCompleted) {
    TestClient client;
    client.start("kelvo_status_poller", {"--critical"});
    // The request must arrive while the section is open, so the test waits for the program's own
    // word that it is.
    ASSERT_TRUE(wait_for(
        [&] { return contains(client.slot.read("stdout.txt"), "critical section open\n"); }, 20));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<quit/>"));
    EXPECT_EQ(client.wait_exit(10), 0);
    std::string out = client.slot.read("stdout.txt");
    EXPECT_TRUE(contains(out, "quit_requested=1\n")) << out;
    // The program saw the flag and ran on while the section was open; the end then came inside
    // kelvo_checkpoint_completed, which must not return.
    EXPECT_FALSE(contains(out, "returned from kelvo_checkpoint_completed")) << out;
    // The process ended before reaching the program's own quit handling, which leaves this file in
    // the test above.
    EXPECT_FALSE(client.slot.exists("kelvo_temporary_exit"));
}

TEST(PollerExample, AbortDuringACriticalSectionEndsWith194) {
    TestClient client;
    client.start("kelvo_status_poller", {"--critical"});
    ASSERT_TRUE(wait_for(
        [&] { return contains(client.slot.read("stdout.txt"), "critical section open\n"); }, 20));
    ASSERT_TRUE(client.send(TestClient::CONTROL, "<abort/>"));
    EXPECT_EQ(client.wait_exit(10), 194);
    // As with the quit, the program must not get past the call that closes the section.
    EXPECT_FALSE(contains(client.slot.read("stdout.txt"), "returned from"));
}

TEST(PollerExample, LostHeartbeatOnlyRaisesClientLost) {
    // No client_pid and no heartbeat: the flag rises after 30 s; the program
    // then decides (here: a temporary exit).
    TestClient client;
    client.send_heartbeats = false;
    client.start("kelvo_status_poller");
    // 15 s more than the 30 s without a heartbeat after which the flag rises, as room for start-up
    // and the program's own exit.
    EXPECT_EQ(client.wait_exit(45), 0);
    std::string out = client.slot.read("stdout.txt");
    EXPECT_TRUE(contains(out, "client_lost=1\n")) << out;
    EXPECT_EQ(client.slot.read("kelvo_temporary_exit"), "86400\nclient lost\n");
    EXPECT_TRUE(contains(client.slot.read("stderr.txt"),
                         ": No heartbeat from client for 30 sec - exiting\n"));
}

}  // namespace

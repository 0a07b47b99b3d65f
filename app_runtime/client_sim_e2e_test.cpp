// The example application under the kelvo client stand-in: the stand-in's
// own implementation of the wire format against the runtime's, read back
// from the stand-in's event log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_dir.h"

namespace {

struct Event {
    double t;
    std::string line;
};

struct SimRun {
    int status = -1;
    std::vector<Event> events;
    std::string app_log;

    // Events whose line contains every part.
    std::vector<Event> find(std::initializer_list<const char*> parts) const {
        std::vector<Event> r;
        for (const auto& e : events) {
            bool all = true;
            for (const char* p : parts) all = all && e.line.find(p) != std::string::npos;
            if (all) r.push_back(e);
        }
        return r;
    }
};

// Runs kelvo-client-sim with args and then kelvo_counter with app_args in a
// fresh slot; waits at most 90 s.
SimRun run_sim(const TestDir& slot, std::vector<std::string> args,
               std::vector<std::string> app_args) {
    std::string bin = GW_BIN_DIR;
    std::vector<std::string> argv = {bin + "/kelvo-client-sim",
                                     "--slot-dir",
                                     slot.path,
                                     "--plain",
                                     "--quiet",
                                     "--timeout",
                                     "60",
                                     "--app-output",
                                     slot.file("app_output.txt")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--");
    argv.push_back(bin + "/kelvo_counter");
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    // The pointers go into the strings of argv, so argv must not change from here until the exec.
    // execv needs the closing null pointer.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    SimRun run;
    pid_t pid = fork();
    if (pid == 0) {
        execv(cargv[0], cargv.data());
        // Reached only if the exec failed. _exit keeps the forked copy from running on into the
        // test framework, and 127 then shows up as run.status.
        _exit(127);
    }
    int status = 0;
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return run;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream log(slot.read("client_sim_events.jsonl"));
    std::string line;
    while (std::getline(log, line)) {
        // Stays -1 for a line that does not begin with the time; a line starting {"t":2.5 gives
        // 2.5.
        double t = -1;
        sscanf(line.c_str(), "{\"t\":%lf", &t);
        run.events.push_back({t, line});
    }
    run.app_log = slot.read("stderr.txt");
    return run;
}

TEST(CounterUnderClientSim, RunsToTheEndWithTrickleAndFinishMarker) {
    TestDir slot;
    SimRun run = run_sim(slot, {"--checkpoint-period", "1"}, {"--steps", "20"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.find({"\"event\":\"exit\"", "\"exit_status\":0", "\"finish_called\":true"}).size(), 1u);
    EXPECT_EQ(run.find({"\"channel\":\"trickle_up\"", "\"new_trickle_up\":true"}).size(), 1u);
    // The pattern holds a backslash and an n, not a newline, because the log carries the file's
    // text in escaped form.
    EXPECT_EQ(run.find({"\"event\":\"trickle_up_file\"", "\"found\":true",
                        "<variety>counter</variety>\\n<steps>20</steps>\\n"})
                  .size(),
              1u);
    // As a substring this accepts 1 and 1.000 alike, but not 0.95.
    EXPECT_GE(run.find({"\"channel\":\"status_report\"", "\"fraction_done\":1"}).size(), 1u);
    EXPECT_TRUE(run.find({"\"event\":\"unexpected\""}).empty());
    EXPECT_NE(run.app_log.find("checkpoint at step"), std::string::npos) << run.app_log;
}

TEST(CounterUnderClientSim, SuspendStopsReportsResumeRestartsThemQuitEndsWithZero) {
    TestDir slot;
    // The large step count keeps the application at work until the quit arrives, so that it does
    // not finish by itself.
    SimRun run = run_sim(slot, {"--at", "2 suspend", "--at", "+3 resume", "--at", "+2 quit"},
                         {"--steps", "100000"});
    EXPECT_EQ(run.status, 0);
    auto suspend = run.find({"\"event\":\"sent\"", "<suspend/>"});
    auto resume = run.find({"\"event\":\"sent\"", "<resume/>"});
    ASSERT_EQ(suspend.size(), 1u);
    ASSERT_EQ(resume.size(), 1u);
    int during = 0, after = 0;
    // With the suspend logged at 2.0 and the resume at 5.0, a report at 2.8 is ignored, one at 3.5
    // counts as during and one at 5.5 as after.
    for (const auto& e : run.find({"\"event\":\"message\"", "\"channel\":\"status_report\""})) {
        // One report may still be under way when the suspend arrives.
        if (e.t > suspend[0].t + 1.1 && e.t < resume[0].t) during++;
        if (e.t > resume[0].t) after++;
    }
    EXPECT_EQ(during, 0);
    EXPECT_GE(after, 1);
    // A quit is not a finish: the exit status is 0, but the finish marker must be absent.
    EXPECT_EQ(run.find({"\"event\":\"exit\"", "\"finish_called\":false"}).size(), 1u);
}

TEST(CounterUnderClientSim, AbortEndsWith194) {
    TestDir slot;
    SimRun run = run_sim(slot, {"--at", "1.5 abort"}, {"--steps", "100000"});
    EXPECT_EQ(run.status, 194);
}

TEST(CounterUnderClientSim, MalformedMessagesAreSurvived) {
    TestDir slot;
    // Holds the start of a suspend tag but never the complete one, and with its 1100 x characters
    // it is longer than the 1022 a slot can carry.
    std::string junk = "\\xff\\xfe<sus<suspend/\\x01" + std::string(1100, 'x');
    SimRun run = run_sim(slot,
                         {"--at",
                          "1 send heartbeat <wss>1e999</wss><max_wss>" + std::string(400, '9') +
                              "</max_wss><suspend_network>",
                          "--at", "+0.3 send control_request " + junk, "--at",
                          "+0.3 send trickle_down <have_trickle_down/><upload_file_status", "--at",
                          "+0.3 send heartbeat <heartbeat/>", "--at", "+1 quit"},
                         {"--steps", "100000"});
    // The quit comes last, through the same channel as the junk, so a 0 here shows that control
    // messages still get through afterwards.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.find({"\"event\":\"exit\"", "\"exit_status\":0"}).size(), 1u);
}

TEST(CounterUnderClientSim, LostClientProcessEndsIt) {
    // A stand-in client process that its own parent ends (and reaps) after
    // two seconds, so that it is really gone, not a zombie of this test.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t killer = fork();
    if (killer == 0) {
        pid_t fake = fork();
        if (fake == 0) {
            pause();
            _exit(0);
        }
        if (write(fds[1], &fake, sizeof fake) != sizeof fake) _exit(1);
        sleep(2);
        kill(fake, SIGKILL);
        waitpid(fake, nullptr, 0);
        _exit(0);
    }
    close(fds[1]);
    pid_t fake_client = 0;
    ASSERT_EQ(read(fds[0], &fake_client, sizeof fake_client),
              static_cast<ssize_t>(sizeof fake_client));
    close(fds[0]);
    TestDir slot;
    // Without heartbeats and with this pid, the application has to notice the loss from the
    // process itself being gone.
    SimRun run = run_sim(slot, {"--no-heartbeat", "--client-pid=" + std::to_string(fake_client)},
                         {"--steps", "100000"});
    waitpid(killer, nullptr, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.app_log.find(": KELVO client no longer exists - exiting\n"), std::string::npos)
        << run.app_log;
}

}  // namespace

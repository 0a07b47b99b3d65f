// kelvo-client-sim against the tiny fake application: heartbeats arrive,
// requests are delivered at their times, messages land in the event log,
// and the final report and exit status are right.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <csignal>
#include <random>

#include "app_process.h"
#include "test_support.h"

namespace clientsim {
namespace {

using testing::events;
using testing::json_field;
using testing::json_number;
using testing::read_lines;
using testing::TempDir;

std::string bin(const char* name) {
    // The environment variable overrides the directory compiled in, so the same test binary can be
    // pointed at programs elsewhere.
    const char* dir = std::getenv("GW_BIN_DIR");
    return std::string(dir ? dir : GW_BIN_DIR) + "/" + name;
}

// The exit status stays -1 until the run has been collected, a value no ended process can give.
struct SimRun {
    int exit_status = -1;
    std::string output;
    std::vector<std::string> sim_log;
    std::vector<std::string> app_log;
};

// Runs the stand-in with `args` (its options; the slot and the event log are
// added) and the fake application with `app_args`; at most 30 s.
SimRun run_sim(const TempDir& dir, std::vector<std::string> args,
               const std::vector<std::string>& app_args) {
    // The slot lies inside the temporary directory, and the application's log is read from there
    // after the run.
    const std::string slot = dir.file("slot");
    std::vector<std::string> argv = {
        bin("kelvo-client-sim"),  "--plain",   "--slot-dir", slot, "--event-log",
        dir.file("events.jsonl"), "--timeout", "20"};
    // The test's options follow the defaults, so a repeated option such as `--timeout` or
    // `--event-log` relies on the later one taking effect. Everything after "--" belongs to the
    // application.
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--");
    argv.push_back(bin("kelvo-fake-app"));
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    AppProcess p;
    std::string err;
    SimRun r;
    EXPECT_TRUE(p.start(ChildSpec{argv[0], argv, dir.path(), dir.file("out.txt")}, &err)) << err;
    int st = 0;
    if (!testing::wait_until([&] { return p.poll(&st); }, 30)) {
        st = p.terminate(1);
        ADD_FAILURE() << "the stand-in did not end within 30 s";
    }
    // A death by signal is mapped as shells do it: signal 15 gives 143, which cannot be confused
    // with the small statuses the tests expect.
    r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    read_file(dir.file("out.txt"), &r.output);
    r.sim_log = read_lines(dir.file("events.jsonl"));
    r.app_log = read_lines(join_path(slot, "fake_app_log.jsonl"));
    return r;
}

// Times (seconds since the fake application started) at which it took
// messages containing `text` from `channel`.
std::vector<double> app_received(const SimRun& r, const std::string& channel,
                                 const std::string& text) {
    std::vector<double> ts;
    for (const std::string& l : events(r.app_log, "received", channel)) {
        // The text field is dereferenced unchecked, so each "received" entry must have one. An
        // empty `text` matches every entry of the channel.
        if (json_field(l, "text")->find(text) != std::string::npos)
            ts.push_back(json_number(l, "t"));
    }
    return ts;
}

// The application works for about 8 * 0.2 = 1.6 s, longer when suspended, so the last request at
// 1.2 s still finds it running. Its exit status of 3 is distinct from the default 0, which shows
// that the status is really passed through.
TEST(EndToEnd, FullRunWithRequestsTrickleAndUpload) {
    TempDir dir;
    const SimRun r = run_sim(dir,
                             {"--heartbeat-interval", "0.3", "--at", "0.6 suspend", "--at",
                              "1.0 resume", "--at", "1.2 trickle_down trickle_down_a hello"},
                             {"--steps", "8", "--step-time", "0.2", "--upload", "out.dat",
                              "--trickle", "science", "--exit", "3", "--finish"});
    EXPECT_EQ(r.exit_status, 3) << r.output;

    // Heartbeats reach the application, never further apart than a few intervals.
    const std::vector<double> beats = app_received(r, "heartbeat", "<heartbeat/>");
    // A fatal check, because the gaps below need several entries. At 0.3 s per heartbeat the limit
    // of 1.0 s allows for about three intervals.
    ASSERT_GE(beats.size(), 3u) << r.output;
    for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_LT(beats[i] - beats[i - 1], 1.0);

    // Control requests leave at their times and the application gets them.
    const auto sent = events(r.sim_log, "sent", "control_request");
    // The count must be right before `sent[0]` and `sent[1]` are used. The trickle request is not
    // among them, as it travels on another channel.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json_field(sent[0], "text"), "<suspend/>");
    // A request may not leave early, but may be up to a second late on a busy machine.
    EXPECT_GE(json_number(sent[0], "t"), 0.6);
    EXPECT_LT(json_number(sent[0], "t"), 0.6 + 1.0);
    EXPECT_EQ(json_field(sent[1], "text"), "<resume/>");
    EXPECT_GE(json_number(sent[1], "t"), 1.0);
    const std::vector<double> suspends = app_received(r, "control_request", "<suspend/>");
    ASSERT_EQ(suspends.size(), 1u);
    EXPECT_GT(suspends[0], 0.6 - 0.3);  // the application's clock starts a little later
    EXPECT_LT(suspends[0], 0.6 + 1.0);
    EXPECT_EQ(app_received(r, "control_request", "<resume/>").size(), 1u);
    // The channel carries only the notice that a trickle is there, so the application's log is
    // searched for that tag and not for "hello".
    EXPECT_EQ(app_received(r, "trickle_down", "<have_trickle_down/>").size(), 1u);

    // What the application posted is in the event log.
    const auto status = events(r.sim_log, "message", "status_report");
    ASSERT_FALSE(status.empty());
    // Only the last report is compared, as earlier ones show partial progress.
    EXPECT_EQ(json_field(status.back(), "fraction_done"), "1");
    const auto trickle = events(r.sim_log, "trickle_up_file");
    ASSERT_EQ(trickle.size(), 1u);
    EXPECT_EQ(json_field(trickle[0], "content"), "<variety>science</variety>\nhello client");
    const auto upload = events(r.sim_log, "upload");
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(json_field(upload[0], "name"), "out.dat");
    EXPECT_EQ(json_field(upload[0], "status"), "0");
    const auto answer = events(r.app_log, "upload_status");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(json_field(answer[0], "text"), "<status>0</status>\n");

    // The final report.
    ASSERT_FALSE(r.sim_log.empty());
    // The exit event has to be the last line of the log; anything written after it would fail
    // here.
    const std::string& last = r.sim_log.back();
    EXPECT_EQ(json_field(last, "event"), "exit");
    EXPECT_EQ(json_field(last, "exit_status"), "3");
    EXPECT_EQ(json_field(last, "finish_called"), "true");
    EXPECT_EQ(json_field(last, "temporary_exit"), "null");
    EXPECT_EQ(json_field(last, "sim_exit_status"), "3");
    // Compared as one piece of text, so the order of the report lines is checked along with their
    // content.
    EXPECT_NE(r.output.find("application exited with status 3\nkelvo_finish_called: present\n"
                            "kelvo_temporary_exit: absent\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" sent <suspend/> (suspend)\n"), std::string::npos) << r.output;
}

TEST(EndToEnd, ApplicationGetsOnlyTheStandardDescriptors) {
    // The stand-in's own files (event log, block, init data) are all
    // close-on-exec, so the application starts with 0, 1 and 2 only.
    TempDir dir;
    const SimRun r = run_sim(dir, {}, {"--steps", "1", "--step-time", "0.05"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    const auto fds = events(r.app_log, "fds");
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(json_field(fds[0], "open"), "0,1,2");
}

// With heartbeats off, the abort request must still get through. The application would run until
// told to quit, so status 194 can only follow from that request and not from finished work.
TEST(EndToEnd, AbortWithoutHeartbeats) {
    TempDir dir;
    const SimRun r = run_sim(dir, {"--no-heartbeat", "--at", "0.5 abort"}, {"--until-quit"});
    EXPECT_EQ(r.exit_status, 194) << r.output;
    // The empty text matches any heartbeat message, so this proves that none arrived at all.
    EXPECT_TRUE(app_received(r, "heartbeat", "").empty());
    EXPECT_EQ(app_received(r, "control_request", "<abort/>").size(), 1u);
    ASSERT_FALSE(r.sim_log.empty());
    EXPECT_EQ(json_field(r.sim_log.back(), "exit_status"), "194");
    EXPECT_EQ(json_field(r.sim_log.back(), "finish_called"), "false");
}

// The application exits with status 0 but without the finish file, so only the temporary exit file
// tells this run from a completed one. The delay, reason and notice flag are checked in the
// printed report, and the first two in the event log as well.
TEST(EndToEnd, TemporaryExitIsReported) {
    TempDir dir;
    const SimRun r =
        run_sim(dir, {}, {"--steps", "1", "--step-time", "0.1", "--temporary-exit", "86400"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("kelvo_finish_called: absent\nkelvo_temporary_exit: present, restart "
                            "after 86400 s, reason \"fake reason\", notice\n"),
              std::string::npos)
        << r.output;
    ASSERT_FALSE(r.sim_log.empty());
    EXPECT_EQ(json_field(r.sim_log.back(), "delay"), "86400");
    EXPECT_EQ(json_field(r.sim_log.back(), "reason"), "fake reason");
}

TEST(EndToEnd, TimeLimitEndsTheApplication) {
    TempDir dir;
    // This `--timeout` comes after the default of 20 from the helper and has to win. The
    // application never ends by itself, so 124 shows that the limit ended it.
    const SimRun r = run_sim(dir, {"--timeout", "1", "--kill-grace", "1"}, {"--until-quit"});
    EXPECT_EQ(r.exit_status, 124) << r.output;
    ASSERT_FALSE(r.sim_log.empty());
    EXPECT_EQ(json_field(r.sim_log.back(), "timed_out"), "true");
    // The limit must not act before its full second has passed.
    EXPECT_GE(json_number(r.sim_log.back(), "t"), 1.0);
}

TEST(EndToEnd, TerminatingTheStandInEndsTheApplication) {
    TempDir dir;
    const std::string slot = dir.file("slot");
    const std::vector<std::string> argv = {bin("kelvo-client-sim"),
                                           "--plain",
                                           "--slot-dir",
                                           slot,
                                           "--event-log",
                                           dir.file("events.jsonl"),
                                           "--kill-grace",
                                           "2",
                                           "--",
                                           bin("kelvo-fake-app"),
                                           "--until-quit"};
    AppProcess p;
    std::string err;
    ASSERT_TRUE(p.start(ChildSpec{argv[0], argv, dir.path(), dir.file("out.txt")}, &err)) << err;
    // Once the application runs (it has logged its start), stop the stand-in.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            return !events(read_lines(join_path(slot, "fake_app_log.jsonl")), "attach").empty();
        },
        20));
    kill(p.pid(), SIGTERM);
    int st = 0;
    ASSERT_TRUE(testing::wait_until([&] { return p.poll(&st); }, 20));
    EXPECT_EQ(WEXITSTATUS(st), 130);
    const auto log = read_lines(dir.file("events.jsonl"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(json_field(log.back(), "interrupted"), "true");
    EXPECT_EQ(json_field(log.back(), "signal"), "15");  // the application got SIGTERM
}

// Uses a shared memory segment found by a numeric key, and checks that the application attaches,
// that a request passes through, and that the segment is gone afterwards.
TEST(EndToEnd, SystemVSegmentByKey) {
    std::random_device rd;
    // The random low 24 bits keep parallel runs from meeting on one key. The fixed upper part
    // keeps the value positive and different from 0, which is IPC_PRIVATE and would not name a
    // shared key.
    const int key = static_cast<int>(0x4c000000 | (rd() & 0xffffff));
    TempDir dir;
    const SimRun r =
        run_sim(dir, {"--shm-key", std::to_string(key), "--at", "0.4 quit"}, {"--until-quit"});
    EXPECT_EQ(r.exit_status, 0) << r.output;
    ASSERT_EQ(events(r.app_log, "attach").size(), 1u);
    EXPECT_EQ(json_field(events(r.app_log, "attach")[0], "ok"), "true");
    EXPECT_EQ(app_received(r, "control_request", "<quit/>").size(), 1u);
    // Without IPC_CREAT, shmget only looks up an existing segment, so a failure means that the key
    // is no longer in use.
    EXPECT_LT(shmget(key, 0, 0), 0);  // removed at the end
}

// Three failures that occur before any application runs. The two command-line errors give 64 and
// the missing program gives 71, so a caller can tell them apart by status alone.
TEST(EndToEnd, BadCommandLineAndMissingProgram) {
    TempDir dir;
    const SimRun bad = run_sim(dir, {"--at", "later quit"}, {});
    EXPECT_EQ(bad.exit_status, 64);
    EXPECT_NE(bad.output.find("kelvo-client-sim: --at 'later quit': bad time 'later'"),
              std::string::npos)
        << bad.output;
    // A preference no record knows is a command-line error too, found before
    // the slot is made.
    const SimRun pref = run_sim(dir, {"--pref", "no_such_pref=1"}, {});
    EXPECT_EQ(pref.exit_status, 64);
    EXPECT_EQ(pref.output, "kelvo-client-sim: unknown computing preference 'no_such_pref'\n");
    // Both rejected runs shared this slot path, so it also shows that the first one left nothing
    // there.
    EXPECT_TRUE(list_dir(dir.file("slot")).empty());

    AppProcess p;
    std::string err;
    // The program follows the options without "--", and the second slot and output file keep this
    // run apart from the two before it.
    const std::vector<std::string> argv = {bin("kelvo-client-sim"), "--plain", "--slot-dir",
                                           dir.file("slot2"), "/nonexistent/program"};
    ASSERT_TRUE(p.start(ChildSpec{argv[0], argv, dir.path(), dir.file("out2.txt")}, &err));
    int st = 0;
    ASSERT_TRUE(testing::wait_until([&] { return p.poll(&st); }, 30));
    EXPECT_EQ(WEXITSTATUS(st), 71);
    std::string out;
    read_file(dir.file("out2.txt"), &out);
    // The whole output is compared, so any further message would fail the test.
    EXPECT_EQ(out, "kelvo-client-sim: cannot run /nonexistent/program: not an executable file\n");
}

TEST(EndToEnd, AnEventLogThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    const SimRun r = run_sim(dir, {"--event-log", "/dev/full"}, {"--steps", "1"});
    EXPECT_EQ(r.exit_status, 74);
    // The problem is reported twice in different wording: as a warning, and as an error under the
    // program's name.
    EXPECT_NE(r.output.find("WARNING: cannot write event log /dev/full: No space left on device"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("kelvo-client-sim: cannot write event log /dev/full: No space left "
                            "on device ("),
              std::string::npos)
        << r.output;
    // The run itself went on to its end.
    EXPECT_NE(r.output.find("application exited with status 0"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace clientsim

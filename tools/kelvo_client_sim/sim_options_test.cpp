// The stand-in's command line.
#include "sim_options.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace clientsim {
namespace {

// Feeds argument lists to parse_sim_options and checks the record, the return code and the message
// that come back. parse puts a program name in front as argv[0], because the parser starts at
// argv[1], so a test lists just what a user would type after the command. Accepted lines are
// judged by the fields of a fresh SimOptions, refused ones by -1 and a fragment of err. Tests that
// need script or preference files write them into a TempDir first, and the directory has to live
// until the parser has opened them by path.
int parse(std::vector<const char*> args, SimOptions* o, std::string* err) {
    args.insert(args.begin(), "kelvo-client-sim");
    return parse_sim_options(static_cast<int>(args.size()), args.data(), o, err);
}

TEST(SimOptions, FullCommandLine) {
    testing::TempDir dir;
    std::string err;
    // The second entry is relative to the one before it, which the check of schedule[2] relies on.
    ASSERT_TRUE(write_file(dir.file("s.txt"), "1 suspend\n+1 resume\n", &err));
    const std::string script = dir.file("s.txt");
    SimOptions o;
    // Mixes the "--name value" and "--name=value" forms on purpose, since both must fill the
    // record alike.
    ASSERT_EQ(parse({"--slot-dir",
                     "/tmp/x",
                     "--result-name=r_0",
                     "--slot",
                     "4",
                     "--ncpus",
                     "2",
                     "--client-version",
                     "7.22.1",
                     "--checkpoint-period",
                     "30",
                     "--client-pid",
                     "--shm-key",
                     "0x1234",
                     "--pref",
                     "cpu_usage_limit=50",
                     "--set",
                     "wu_cpu_time=12.5",
                     "--heartbeat-interval",
                     "0.5",
                     "--wss",
                     "100",
                     "--at",
                     "0.5 quit",
                     "--script",
                     script.c_str(),
                     "--upload-result",
                     "out=-127",
                     "--timeout",
                     "20",
                     "--plain",
                     "--quiet",
                     "--job-file",
                     "a.vdi=vm_image.vdi",
                     "--",
                     "prog",
                     "--prog-flag"},
                    &o, &err),
              0)
        << err;
    EXPECT_EQ(o.slot_dir, "/tmp/x");
    EXPECT_EQ(o.session.init.result_name, "r_0");
    EXPECT_EQ(o.session.init.slot, 4);
    EXPECT_EQ(o.session.init.minor_version, 22);
    EXPECT_DOUBLE_EQ(o.session.init.checkpoint_period, 30);
    // The next argument is --shm-key, so --client-pid must not swallow it as its value. Only the
    // "=" form carries a number, as the test below shows with 77.
    EXPECT_TRUE(o.client_pid_self);
    // The key is given in hexadecimal, so the parser has to honour the 0x prefix.
    EXPECT_EQ(o.session.init.shm_key, 0x1234);
    EXPECT_EQ(o.session.init.prefs.at("cpu_usage_limit"), "50");
    EXPECT_DOUBLE_EQ(o.session.init.wu_cpu_time, 12.5);
    EXPECT_DOUBLE_EQ(o.session.heartbeat_interval, 0.5);
    EXPECT_DOUBLE_EQ(*o.session.wss, 100);
    // One entry comes from --at and two from the script, in command-line order rather than sorted
    // by time.
    ASSERT_EQ(o.schedule.size(), 3u);
    EXPECT_EQ(o.schedule[0].origin, "--at #1");
    // This is the script's "+1 resume": it counts from "1 suspend" in the same script, so 1 + 1 =
    // 2. Counting from the --at entry at 0.5 would give 1.5.
    EXPECT_DOUBLE_EQ(o.schedule[2].at, 2);
    EXPECT_EQ(o.session.upload_results.at("out"), -127);
    EXPECT_DOUBLE_EQ(o.timeout, 20);
    EXPECT_EQ(o.display, DisplayMode::plain);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.job_files, (std::vector<std::string>{"a.vdi=vm_image.vdi"}));
    // The "--" ends the options and is dropped itself; what follows goes to the program even when
    // it looks like an option.
    EXPECT_EQ(o.program, (std::vector<std::string>{"prog", "--prog-flag"}));
}

TEST(SimOptions, ProgramStartsAtTheFirstNonOption) {
    SimOptions o;
    std::string err;
    ASSERT_EQ(parse({"--no-heartbeat", "./app", "--at", "1 quit"}, &o, &err), 0) << err;
    EXPECT_FALSE(o.session.heartbeat);
    EXPECT_TRUE(o.schedule.empty());  // "--at" belongs to the program
    EXPECT_EQ(o.program, (std::vector<std::string>{"./app", "--at", "1 quit"}));
    SimOptions pid;
    ASSERT_EQ(parse({"--client-pid=77", "app"}, &pid, &err), 0) << err;
    EXPECT_EQ(pid.session.init.client_pid, 77);
    EXPECT_FALSE(pid.client_pid_self);
}

TEST(SimOptions, LongestHeartbeatIntervalLeavesRoomForOnePollInterval) {
    SimOptions o;
    std::string err;
    // The two intervals are limited by their sum: 29.8 + 0.15 = 29.95 is just below 30 and passes,
    // while the table of refused lines has 29.85 + 0.2 = 30.05.
    ASSERT_EQ(parse({"--heartbeat-interval", "29.8", "--poll-interval", "0.15", "app"}, &o, &err),
              0)
        << err;
    EXPECT_DOUBLE_EQ(o.session.heartbeat_interval, 29.8);
    EXPECT_DOUBLE_EQ(o.poll_interval, 0.15);
}

TEST(SimOptions, Help) {
    SimOptions o;
    std::string err;
    // Help is accepted without a program and returns 1, which keeps it apart from both a ready
    // record (0) and an error (-1).
    EXPECT_EQ(parse({"--help"}, &o, &err), 1);
    EXPECT_NE(sim_help_text().find("Exit status:"), std::string::npos);
}

// A script or preference file longer than the bound is an error, not a
// silently shorter input; one of exactly the bound is read whole.
TEST(SimOptions, InputFilesOverTheSizeBoundAreRefused) {
    testing::TempDir dir;
    std::string err;
    const std::string comment = "# a comment line that fills the script up to the bound ...\n";
    std::string full;
    while (full.size() + comment.size() <= kMaxInputFile) full += comment;
    // Whole comment lines of 59 bytes leave 28 bytes free below 1048576. They are filled with 27
    // '#' and a newline, so the script ends in a complete comment line and hits the bound exactly.
    full += std::string(kMaxInputFile - full.size() - 1, '#') + "\n";
    ASSERT_EQ(full.size(), kMaxInputFile);
    const std::string prefs = "<global_preferences><cpu_usage_limit>50</cpu_usage_limit>";
    // The 21 is the length of the closing tag, so the padding of spaces brings the whole text to
    // exactly the bound.
    std::string prefs_full =
        prefs + std::string(kMaxInputFile - prefs.size() - 21, ' ') + "</global_preferences>";
    ASSERT_EQ(prefs_full.size(), kMaxInputFile);
    ASSERT_TRUE(write_file(dir.file("script"), full, &err));
    // The extra bytes form a real action. A reader that cut the file at the bound would accept the
    // script and lose the quit without a word.
    ASSERT_TRUE(write_file(dir.file("script_long"), full + "0 quit\n", &err));
    ASSERT_TRUE(write_file(dir.file("prefs"), prefs_full, &err));
    // A single byte too many is the closest case to the bound, and must be refused although the
    // byte is only a space.
    ASSERT_TRUE(write_file(dir.file("prefs_long"), prefs_full + " ", &err));
    {
        SimOptions o;
        EXPECT_EQ(parse({"--script", dir.file("script").c_str(), "--global-prefs",
                         dir.file("prefs").c_str(), "app"},
                        &o, &err),
                  0)
            << err;
        // The text is kept byte for byte, padding included.
        EXPECT_EQ(o.session.init.global_preferences, prefs_full);
    }
    const std::string too_long = " is larger than 1048576 bytes";
    for (const char* option : {"--script", "--global-prefs", "--project-prefs"}) {
        SimOptions o;
        // Turning one side into a std::string compares the characters; two plain pointers would
        // compare addresses.
        const std::string file =
            dir.file(option == std::string("--script") ? "script_long" : "prefs_long");
        EXPECT_EQ(parse({option, file.c_str(), "app"}, &o, &err), -1) << option;
        // The message has to name the offending file as well as the bound, whichever of the three
        // options brought it in.
        EXPECT_NE(err.find(file), std::string::npos) << err;
        EXPECT_NE(err.find(too_long), std::string::npos) << err;
    }
}

TEST(SimOptions, RejectedCommandLines) {
    // Each row pairs a command line with a part of the message it must give. The sum rule excludes
    // 30 itself: 29.9 plus the default poll interval of 0.1 is refused. An interval of 30 fails
    // earlier, as a bad value of its own option.
    const struct {
        std::vector<const char*> args;
        const char* message_part;
    } cases[] = {
        {{}, "no program"},
        {{"--quiet"}, "no program"},
        {{"--bogus", "app"}, "unknown option --bogus"},
        {{"--slot-dir"}, "--slot-dir needs a value"},
        {{"--quiet=1", "app"}, "--quiet takes no value"},
        {{"--heartbeat-interval", "30", "app"}, "bad value '30'"},
        {{"--heartbeat-interval", "0", "app"}, "bad value '0'"},
        {{"--heartbeat-interval", "29.9", "app"},
         "--heartbeat-interval plus --poll-interval must stay below 30 seconds"},
        {{"--heartbeat-interval", "29.85", "--poll-interval", "0.2", "app"},
         "--heartbeat-interval plus --poll-interval must stay below 30 seconds"},
        {{"--poll-interval", "0.5", "app"}, "bad value '0.5'"},
        {{"--timeout", "-1", "app"}, "bad value '-1'"},
        {{"--block-size", "big", "app"}, "bad value 'big'"},
        {{"--ncpus", "x", "app"}, "bad value 'x' for ncpus"},
        {{"--ncpus", "-5", "app"}, "bad value '-5' for ncpus"},
        {{"--pref", "no_such_pref=1", "app"}, "unknown computing preference 'no_such_pref'"},
        {{"--client-version", "7", "app"}, "MAJOR.MINOR.RELEASE"},
        {{"--pref", "cpu_usage_limit", "app"}, "NAME=VALUE"},
        {{"--set", "nothing=1", "app"}, "unknown init data setting"},
        {{"--at", "soon quit", "app"}, "--at 'soon quit': bad time"},
        {{"--at", "# nothing", "app"}, "empty entry"},
        {{"--script", "/nonexistent/script", "app"}, "cannot read script"},
        {{"--upload-result", "out=ok", "app"}, "NAME=STATUS"},
        {{"--global-prefs", "/nonexistent/prefs", "app"}, "cannot read"},
    };
    for (const auto& c : cases) {
        // A fresh record and message for each row keep a leftover from one case from satisfying
        // the next.
        SimOptions o;
        std::string err;
        EXPECT_EQ(parse(c.args, &o, &err), -1) << c.message_part;
        EXPECT_NE(err.find(c.message_part), std::string::npos)
            << "got: " << err << " wanted: " << c.message_part;
    }
}

}  // namespace
}  // namespace clientsim

// The reference guest program's options and its whole job on plain files:
// the exchange image as a file, the shared folder as a directory.
#include "guest_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "floppyio.h"
#include "test_dir.h"

namespace gw_guest {
namespace {

// Checks option parsing, then runs the whole job on ordinary files, once with a host context
// waiting and once with the host's flag never raised. In the job tests the host is a FloppyIO
// object on the same image file that the guest opens as its exchange device, so it is created
// before run_job starts. Lines logged by the job gather in the global g_lines, which plain_files
// empties for each run.
TEST(GuestOptionsParse, ValuesDefaultsAndMistakes) {
    GuestOptions o;
    std::string err;
    ASSERT_TRUE(parse_options({"guestwarden-guest", "--seconds", "2.5", "--trickle", "t.xml",
                               "--floppy", "/dev/vda", "--mount-9p", "shared"},
                              o, err))
        << err;
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.trickle, "t.xml");
    EXPECT_EQ(o.floppy, "/dev/vda");
    EXPECT_EQ(o.mount_9p, "shared");
    EXPECT_EQ(o.progress, "fraction_done.txt");  // untouched defaults
    EXPECT_DOUBLE_EQ(o.interval, 1);

    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // "-1" and "nan" are numbers to strtod and fail on the range and finiteness checks;
    // "--interval 0" parses and fails on the later minimum.
    const Case cases[] = {
        {{"--bogus", "1"}, "unknown option '--bogus'"},
        {{"--seconds"}, "missing value for --seconds"},
        {{"--seconds", "soon"}, "bad number 'soon' for --seconds"},
        {{"--seconds", "-1"}, "bad number '-1' for --seconds"},
        {{"--seconds", "nan"}, "bad number 'nan' for --seconds"},
        {{"--interval", "0"}, "--interval must be at least 0.01"},
        {{"--progress", "../up.txt"}, "'../up.txt' is not a plain file name"},
        {{"--trickle", ".."}, "'..' is not a plain file name"},
        {{"--help"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"guestwarden-guest"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Fresh options for each case: an interval of 0 left from one case would change the error
        // of the next. `err` is shared, so the "--help" case also shows that parse_options clears
        // it.
        GuestOptions bad;
        EXPECT_FALSE(parse_options(args, bad, err)) << c.args[0];
        EXPECT_EQ(err, c.error) << c.args[0];
    }
}

// Global because run_job takes a plain function pointer, which a capturing lambda cannot become.
std::vector<std::string> g_lines;
void keep_line(const std::string& line) {
    g_lines.push_back(line);
}

// A guest on plain files of `dir`: the exchange image (made by the host's
// FloppyIO) and the folder "shared"; short work in small steps.
GuestOptions plain_files(const TestDir& dir, double seconds) {
    // With no 9p tag nothing is mounted and write_file creates no folder, so it must exist
    // beforehand.
    std::filesystem::create_directory(dir.file("shared"));
    GuestOptions o;
    o.floppy = dir.file("vm_floppy.img");
    o.mirror = dir.file("mirror.img");
    o.shared = dir.file("shared");
    o.seconds = seconds;
    o.interval = 0.05;
    g_lines.clear();
    return o;
}

TEST(GuestJob, ContextEchoProgressAndTrickleOnPlainFiles) {
    TestDir dir;
    std::string image = dir.file("vm_floppy.img");
    FloppyIO host(image.c_str(), 0);
    ASSERT_TRUE(host.ready());
    const std::string context = "KELVO_USERNAME=alice\nKELVO_HOSTID=7\n";
    // Sent before the job starts, so the guest's first poll finds the flag up.
    ASSERT_EQ(host.send(context), static_cast<int>(context.size()));
    // The halfway trickle falls due at 0.2 s; passes about 0.05 s apart leave several chances
    // before the last pass, which writes none.
    GuestOptions o = plain_files(dir, 0.4);
    o.trickle = "guest_trickle.xml";
    o.context_wait = 5;
    EXPECT_EQ(run_job(o, keep_line), 0);

    EXPECT_EQ(dir.read("shared/context.txt"), context);
    std::string answer;
    EXPECT_EQ(host.receive(&answer), static_cast<int>(context.size()));
    EXPECT_EQ(answer, context) << "the context is echoed back";
    EXPECT_EQ(dir.read("shared/fraction_done.txt"), "1.000000\n");
    std::string trickle = dir.read("shared/guest_trickle.xml");
    EXPECT_NE(trickle.find("<number>1</number>"), std::string::npos) << trickle;
    EXPECT_FALSE(dir.exists("shared/.guest_trickle.xml.tmp"));
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.back(), "job done");
}

TEST(GuestJob, NoContextWithinTheWaitIsLoggedAndTheWorkGoesOn) {
    TestDir dir;
    std::string image = dir.file("vm_floppy.img");
    FloppyIO host(image.c_str(), 0);  // all zero: the host's flag stays down
    ASSERT_TRUE(host.ready());
    GuestOptions o = plain_files(dir, 0.1);
    // With polls 0.25 s apart, the reads fall near 0, 0.25 and 0.5 s, and the third one finds the
    // wait over.
    o.context_wait = 0.3;
    EXPECT_EQ(run_job(o, keep_line), 0);
    bool noted = false;
    // rfind with position 0 is a prefix test; the rest of the line holds the formatted wait time.
    for (const auto& l : g_lines) noted = noted || l.rfind("no context from the host", 0) == 0;
    EXPECT_TRUE(noted);
    EXPECT_FALSE(dir.exists("shared/context.txt"));
    EXPECT_EQ(dir.read("shared/fraction_done.txt"), "1.000000\n");
}

}  // namespace
}  // namespace gw_guest

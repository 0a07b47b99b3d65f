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

TEST(GuestOptionsParse, ValuesDefaultsAndMistakes) {
    GuestOptions o;
    std::string err;
    ASSERT_TRUE(
        parse_options({"guestwarden-guest", "--seconds", "2.5", "--trickle", "t.xml", "--floppy",
                       "/dev/vda", "--mount-9p", "shared", "--memory", "64", "--console", ""},
                      o, err))
        << err;
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_EQ(o.trickle, "t.xml");
    EXPECT_EQ(o.floppy, "/dev/vda");
    EXPECT_EQ(o.mount_9p, "shared");
    EXPECT_DOUBLE_EQ(o.memory_mb, 64);
    EXPECT_EQ(o.console, "");
    EXPECT_EQ(o.progress, "fraction_done.txt");  // untouched defaults
    EXPECT_DOUBLE_EQ(o.interval, 1);

    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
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

TEST(GuestSharedFolder, AFolderMountedAlreadyIsUsedAsItIsAndLeftMounted) {
    TestDir dir;
    EXPECT_TRUE(is_mount_point("/"));
    EXPECT_TRUE(is_mount_point("/proc"));
    EXPECT_FALSE(is_mount_point(dir.path));
    EXPECT_FALSE(is_mount_point(dir.file("absent")));
    {
        // The guest additions' mount (here /proc stands in for it): no
        // mount of its own, and no unmount when done.
        SharedFolder share("/proc", "shared");
        EXPECT_EQ(share.begin(0), 0);
        EXPECT_TRUE(share.exists("self"));
        share.end();
    }
    EXPECT_TRUE(is_mount_point("/proc"));
    EXPECT_TRUE(std::filesystem::exists("/proc/self/status"));
}

TEST(GuestMemory, MemAvailableDecidesAndAnOddTextLeavesItToTheAllocation) {
    const std::string meminfo =
        "MemTotal:         250000 kB\nMemFree:          200000 kB\n"
        "MemAvailable:     204800 kB\nBuffers:            1000 kB\n";
    struct Case {
        std::string text;
        double need_mb;
        bool enough;
        double available_mb;
    };
    const Case cases[] = {
        {meminfo, 200, true, 200},
        {meminfo, 201, false, 200},
        {"MemTotal: 1 kB\n", 1e6, true, -1},                          // no MemAvailable line
        {"MemAvailable: lots\n", 1e6, true, -1},                      // no number
        {"XMemAvailable: 1 kB\n", 1e6, true, -1},                     // not the line's start
        {"MemAvailable: 99999999999999999999999 kB\n", 1, true, -1},  // overflow
        {"", 1, true, -1},
    };
    for (const auto& c : cases) {
        double available = 0;
        EXPECT_EQ(memory_available(c.text, c.need_mb, available), c.enough) << c.text;
        EXPECT_DOUBLE_EQ(available, c.available_mb) << c.text;
    }
}

TEST(GuestJob, AWorkingSetThatDoesNotFitReportsOutOfMemoryAndStaysUpAWhile) {
    TestDir dir;
    GuestOptions o = plain_files(dir, 0.1);
    o.floppy.clear();
    o.memory_mb = 64;
    dir.write("meminfo", "MemTotal: 65536 kB\nMemAvailable: 32768 kB\n");
    double start = guest_clock();
    EXPECT_EQ(run_job(o, keep_line, 0.3, dir.file("meminfo").c_str()), kExitOutOfMemory);
    EXPECT_GE(guest_clock() - start, 0.3) << "stays up so that the host reads the line";
    ASSERT_GE(g_lines.size(), 2u);
    EXPECT_EQ(g_lines.back(), "EXIT_OUT_OF_MEMORY");
    EXPECT_EQ(g_lines[g_lines.size() - 2], "out of memory: needs 64 MiB, 32 MiB available");
    EXPECT_FALSE(dir.exists("shared/fraction_done.txt")) << "no work without its memory";

    // Where it fits, the job takes it and works.
    o = plain_files(dir, 0.1);
    o.floppy.clear();
    o.memory_mb = 16;
    EXPECT_EQ(run_job(o, keep_line, 0.3, dir.file("meminfo").c_str()), 0);
    EXPECT_EQ(dir.read("shared/fraction_done.txt"), "1.000000\n");
    EXPECT_EQ(g_lines.back(), "job done");
}

}  // namespace
}  // namespace gw_guest

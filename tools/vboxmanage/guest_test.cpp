// Tests of the guest description parser.
#include "guest.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include "os_util.h"
#include "text_util.h"

namespace vboxsim {
namespace {

// Covers the settings and most actions in one description. The "at" lines are deliberately out of
// order, with poweroff at 20 first, so that the checks by index also test the sort.
TEST(GuestParse, ReadsSettingsAndTimelineInTimeOrder) {
    std::string err;
    auto g = parse_guest(
        "# a guest\n"
        "uuid {6F7E0000-1111-4222-8333-444455556666}\n"
        "cpu 0.25\n"
        "net 1000 2000\n"
        "progress fraction_done.txt 20 0.5\n"
        "at 20 poweroff\n"
        "at 1.5 write trickle/t1.xml <a>1</a>\\n\n"
        "at 0 log Booting  kernel\n"
        "at 1.5 append out.txt x\n"
        "at 3 cpu 1\n"
        "at 4 net 5 6\n"
        "at 5 floppy-read echo.txt\n"
        "at 6 floppy-write reply\\tok\n"
        "at 7 vmlog 00:00:07.000000 VERR_NO_MEMORY\n"
        "at 8 oom\n"
        "at 9 guru\n"
        "at 10 abort\r\n"
        "at 11 unlogged-pause\n"
        "chatter 0.5 tty line\n",
        err);
    // ASSERT rather than EXPECT, because the lines below dereference `g`; on failure the parser's
    // message is printed.
    ASSERT_TRUE(g) << err;
    // The input has braces and capital letters, so this also checks that the UUID is normalized.
    EXPECT_EQ(g->uuid, "6f7e0000-1111-4222-8333-444455556666");
    EXPECT_DOUBLE_EQ(g->cpu_share, 0.25);
    EXPECT_DOUBLE_EQ(g->net_tx, 1000);
    EXPECT_DOUBLE_EQ(g->net_rx, 2000);
    ASSERT_TRUE(g->progress);
    EXPECT_EQ(g->progress->file, "fraction_done.txt");
    EXPECT_DOUBLE_EQ(g->progress->duration, 20);
    // Given on the line, so it must replace the default interval of 1.
    EXPECT_DOUBLE_EQ(g->progress->interval, 0.5);
    ASSERT_TRUE(g->chatter);
    EXPECT_DOUBLE_EQ(g->chatter->interval, 0.5);
    EXPECT_EQ(g->chatter->text, "tty line");
    // Only the "at" lines count as events; the five settings lines and the comment do not.
    ASSERT_EQ(g->events.size(), 13u);
    EXPECT_EQ(g->events[0].action, GuestAction::Log);
    // The two blanks inside the text survive, since only the blanks before it are removed.
    EXPECT_EQ(g->events[0].text, "Booting  kernel");
    // Equal times keep their file order.
    EXPECT_EQ(g->events[1].action, GuestAction::Write);
    EXPECT_EQ(g->events[1].file, "trickle/t1.xml");
    // The C++ literal passes a backslash and an n to the parser, which must turn them into one
    // line feed.
    EXPECT_EQ(g->events[1].text, "<a>1</a>\n");
    EXPECT_EQ(g->events[2].action, GuestAction::Append);
    EXPECT_EQ(g->events[3].action, GuestAction::Cpu);
    EXPECT_DOUBLE_EQ(g->events[3].a, 1);
    EXPECT_EQ(g->events[4].action, GuestAction::Net);
    // The second number of a net action goes to `b`, the receive rate; 5 would mean that the two
    // were swapped.
    EXPECT_DOUBLE_EQ(g->events[4].b, 6);
    EXPECT_EQ(g->events[5].action, GuestAction::FloppyRead);
    EXPECT_EQ(g->events[5].file, "echo.txt");
    EXPECT_EQ(g->events[6].text, "reply\tok");
    EXPECT_EQ(g->events[7].action, GuestAction::VmLog);
    EXPECT_EQ(g->events[8].action, GuestAction::Oom);
    EXPECT_EQ(g->events[9].action, GuestAction::Guru);
    // This line ends in "\r\n" in the input, so it is recognized only if the carriage return is
    // dropped first.
    EXPECT_EQ(g->events[10].action, GuestAction::Abort);
    EXPECT_EQ(g->events[11].action, GuestAction::UnloggedPause);
    // First among the "at" lines of the input and last here, because its time of 20 is the latest.
    EXPECT_EQ(g->events[12].action, GuestAction::PowerOff);
    EXPECT_DOUBLE_EQ(g->events[12].at, 20);
}

// What a hostile or careless guest leaves in the shared folder, and a file
// written in two halves.
TEST(GuestParse, QemuLineNamesTheRealGuest) {
    // The kernel and initrd are the first two words and all the rest is the command line,
    // including its "--", which has no meaning to the parser.
    std::string err;
    auto g = parse_guest("qemu /k/vmlinux initrd.gz -- --seconds 3  --trickle t.xml\n", err);
    ASSERT_TRUE(g) << err;
    ASSERT_TRUE(g->qemu);
    EXPECT_EQ(g->qemu->kernel, "/k/vmlinux");
    EXPECT_EQ(g->qemu->initrd, "initrd.gz");  // the VM process resolves it beside the image
    // The double blank before "--trickle" must come through unchanged, as the tail is copied and
    // not split into words.
    EXPECT_EQ(g->qemu->append, "-- --seconds 3  --trickle t.xml");
    auto plain = parse_guest("qemu a b\n", err);
    ASSERT_TRUE(plain && plain->qemu);
    // The command line may be left out; that gives an empty string and not an error.
    EXPECT_EQ(plain->qemu->append, "");
    // Without a qemu line the field stays unset, which is how the simulated timeline is chosen
    // over QEMU.
    EXPECT_FALSE(parse_guest("cpu 0.5\n", err)->qemu);
}

// The times rise from 1 to 7, so the events come back in the order of the lines and can be
// compared by index. half.xml appears twice: write-part puts down its first half and append, after
// the wait, the second.
TEST(GuestParse, SharedFolderPlants) {
    std::string err;
    auto g = parse_guest(
        "at 1 symlink trickle_up.xml /home/user/.ssh/id_rsa\n"
        "at 2 fifo completion.txt\n"
        "at 3 mkdir sub/dir\n"
        "at 4 bigfile huge.bin 10737418240\n"
        "at 5 write-part half.xml <a>1\\n\n"
        "at 6 wait-for go.txt\n"
        "at 7 append half.xml </a>\n",
        err);
    ASSERT_TRUE(g) << err;
    ASSERT_EQ(g->events.size(), 7u);
    // `kinds` and `files` run in parallel, one entry for each "at" line; a new line needs an entry
    // in both and a higher count.
    const GuestAction kinds[] = {GuestAction::Symlink, GuestAction::Fifo,      GuestAction::Mkdir,
                                 GuestAction::BigFile, GuestAction::WritePart, GuestAction::WaitFor,
                                 GuestAction::Append};
    const char* files[] = {"trickle_up.xml", "completion.txt", "sub/dir", "huge.bin",
                           "half.xml",       "go.txt",         "half.xml"};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(g->events[i].action, kinds[i]) << i;
        EXPECT_EQ(g->events[i].file, files[i]) << i;
    }
    // A target outside the folder is accepted on purpose: such a link is what a hostile guest
    // would plant.
    EXPECT_EQ(g->events[0].text, "/home/user/.ssh/id_rsa");
    // 10 * 1024^3 bytes, which is 10 GiB and within the parser's limit of 1 TiB.
    EXPECT_DOUBLE_EQ(g->events[3].a, 10737418240.0);
    EXPECT_EQ(g->events[4].text, "<a>1\n");
}

// The smallest valid inputs: a start-error without its message, and no lines at all. An empty
// description is a guest that does nothing, not an error.
TEST(GuestParse, StartErrorAndEmptyDescription) {
    std::string err;
    auto g = parse_guest("start-error VERR_VMX_NO_VMX\n", err);
    ASSERT_TRUE(g) << err;
    EXPECT_EQ(g->start_error, "VERR_VMX_NO_VMX");
    EXPECT_EQ(g->start_error_text, "");
    auto empty = parse_guest("", err);
    // Must hold before the checks below, which read the defaults of GuestDescription through
    // `empty`.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->events.empty());
    EXPECT_DOUBLE_EQ(empty->cpu_share, 0);
}

// Messages are compared in full, so rewording one in parse_guest means changing it here as well.
TEST(GuestParse, RejectsBadLinesNamingTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"cpu 1.5\n", "line 1: expected cpu <share from 0 to 1>"},
        {"cpu\n", "line 1: expected cpu <share from 0 to 1>"},
        {"\n\nbogus 1\n", "line 3: unknown keyword 'bogus'"},
        {"at x log hi\n", "line 1: expected at <seconds> <action>"},
        {"at -1 log hi\n", "line 1: expected at <seconds> <action>"},
        {"at 1 dance\n", "line 1: unknown action 'dance'"},
        {"at 1 write ../escape.txt x\n",
         "line 1: expected a relative file name inside the shared folder"},
        {"at 1 write /etc/passwd x\n",
         "line 1: expected a relative file name inside the shared folder"},
        {"at 1 poweroff now\n", "line 1: unexpected text after poweroff"},
        {"progress p.txt 0\n", "line 1: expected progress <file> <duration> [interval]"},
        {"chatter 0\n", "line 1: expected chatter <interval> [text]"},
        {"start-error OOPS\n", "line 1: expected start-error VERR_<NAME> [text]"},
        {"uuid not-a-uuid\n", "line 1: expected uuid <UUID>"},
        {"net 1\n", "line 1: expected net <tx bytes/s> <rx bytes/s>"},
        // Not-a-number is in no range.
        {"cpu nan\n", "line 1: expected cpu <share from 0 to 1>"},
        {"net nan 1\n", "line 1: expected net <tx bytes/s> <rx bytes/s>"},
        {"at nan log hi\n", "line 1: expected at <seconds> <action>"},
        {"at 1 cpu -nan\n", "line 1: expected at <seconds> cpu <share from 0 to 1>"},
        {"progress p.txt NAN\n", "line 1: expected progress <file> <duration> [interval]"},
        {"at 1 symlink link\n", "line 1: expected at <seconds> symlink <name> <target>"},
        {"at 1 symlink link a b\n", "line 1: expected at <seconds> symlink <name> <target>"},
        {"at 1 symlink ../link /etc\n",
         "line 1: expected a relative file name inside the shared folder"},
        {"at 1 fifo f extra\n", "line 1: unexpected text after fifo f"},
        {"at 1 mkdir /tmp/d\n", "line 1: expected a relative file name inside the shared folder"},
        {"at 1 mkdir\n", "line 1: expected a relative file name inside the shared folder"},
        {"at 1 bigfile b -1\n", "line 1: expected at <seconds> bigfile <name> <bytes>"},
        {"at 1 bigfile b 1.5\n", "line 1: expected at <seconds> bigfile <name> <bytes>"},
        {"at 1 bigfile b 2e12\n", "line 1: expected at <seconds> bigfile <name> <bytes>"},
        {"at 1 bigfile b\n", "line 1: expected at <seconds> bigfile <name> <bytes>"},
        {"at 1 write-part a/../../x y\n",
         "line 1: expected a relative file name inside the shared folder"},
        {"at 1 wait-for\n", "line 1: expected a relative file name inside the shared folder"},
        {"qemu\n", "line 1: expected qemu <kernel> <initrd> [kernel command line]"},
        {"qemu vmlinux\n", "line 1: expected qemu <kernel> <initrd> [kernel command line]"},
    };
    for (const auto& c : cases) {
        // A new string for each case, so a message left by the case before cannot make this one
        // pass.
        std::string err;
        // The input is printed with a failure because all cases share these two checks.
        EXPECT_FALSE(parse_guest(c.text, err)) << c.text;
        EXPECT_EQ(err, c.error) << c.text;
    }
}

// Subfolders are allowed, but each way of leaving the folder or writing a name oddly is refused,
// even a harmless "./a".
TEST(GuestParse, SharedNamesStayInsideTheFolder) {
    EXPECT_TRUE(is_safe_shared_name("progress.txt"));
    EXPECT_TRUE(is_safe_shared_name("sub/dir/file"));
    EXPECT_FALSE(is_safe_shared_name(""));
    EXPECT_FALSE(is_safe_shared_name("/abs"));
    EXPECT_FALSE(is_safe_shared_name("a/../b"));
    EXPECT_FALSE(is_safe_shared_name("./a"));
    EXPECT_FALSE(is_safe_shared_name("a//b"));
}

// The first input has the uuid on its second line, so other settings must be skipped on the way. A
// missing line and a malformed one both give the empty string.
TEST(GuestParse, ImageUuidComesFromTheUuidLine) {
    EXPECT_EQ(image_uuid("cpu 1\nuuid 6f7e0000-1111-4222-8333-444455556666\n"),
              "6f7e0000-1111-4222-8333-444455556666");
    EXPECT_EQ(image_uuid("cpu 1\n"), "");
    EXPECT_EQ(image_uuid("uuid nonsense\n"), "");
}

}  // namespace
}  // namespace vboxsim

namespace vboxsim {
namespace {

// Parses each .vdi file in the source tree's guests folder, so a change of the parser that breaks
// a shipped description shows up here. GW_SOURCE_DIR has to be defined by the build as a string
// literal.
TEST(GuestParse, ReadyMadeGuestsAreValid) {
    std::string dir = std::string(GW_SOURCE_DIR) + "/tools/vboxmanage/guests";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int seen = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Also passes over "." and "..", which readdir returns along with the files.
        if (!ends_with(name, ".vdi")) continue;
        ++seen;
        auto text = read_file(dir + "/" + name);
        ASSERT_TRUE(text) << name;
        std::string err;
        // EXPECT lets the loop go on, so one run reports each description that fails, with its
        // name and message.
        EXPECT_TRUE(parse_guest(*text, err)) << name << ": " << err;
    }
    closedir(d);
    // Without a minimum the test would pass on a folder with no images, having parsed nothing.
    // Removing guests until fewer than six are left fails here.
    EXPECT_GE(seen, 6);
}

}  // namespace
}  // namespace vboxsim

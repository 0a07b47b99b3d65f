// Tests of the floppy channel: the image's byte layout as each side writes
// and reads it, opening modes, error codes and texts, exceptions on request,
// synchronised waits, and an exchange with the VirtualBox stand-in's guest,
// which implements the same layout on its own.
#include "floppyio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_dir.h"
#include "vboxsim_testing.h"

namespace {

using namespace std::string_literals;

constexpr size_t kImage = 28672, kArea = 14335, kGuestArea = 14335, kHostFlag = 28670,
                 kGuestFlag = 28671;

// An image whose every byte is `fill`, so that a byte written where it
// should not be shows.
std::string filled(char fill, size_t size = kImage) {
    return std::string(size, fill);
}

// `n` bytes of text without NUL, varied so that a shifted copy shows.
std::string text_of(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Random bytes (all values, NUL among them unless `no_nul`), fixed seed.
std::string random_bytes(size_t n, bool no_nul, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(no_nul ? 1 : 0, 255);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(byte(gen));
    return s;
}

const int kExisting = F_KEEP | F_NOCREATE;  // open an image as it is

TEST(FloppyLayout, NewImageIsZeroFilledWithTheSidesLayout) {
    struct Layout {
        int in_offset, in_size, out_offset, out_size, in_flag_offset, out_flag_offset;
        bool sync_mode;
        bool operator==(const Layout&) const = default;
    };
    struct Case {
        int flags;
        Layout layout;
    } cases[] = {
        {0, {14335, 14335, 0, 14335, 28671, 28670, false}},
        {F_SYNC, {14335, 14335, 0, 14335, 28671, 28670, true}},
        {F_GUEST, {0, 14335, 14335, 14335, 28670, 28671, false}},
        {F_GUEST | F_SYNC, {0, 14335, 14335, 14335, 28670, 28671, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TestDir d;
        FloppyIO f(d.file("floppy.img").c_str(), c.flags);
        ASSERT_TRUE(f.ready()) << f.error_text;
        EXPECT_EQ(d.read("floppy.img"), filled('\0'));
        Layout got{f.in_offset,      f.in_size,         f.out_offset, f.out_size,
                   f.in_flag_offset, f.out_flag_offset, f.sync_mode};
        EXPECT_TRUE(got == c.layout);
        EXPECT_EQ(f.sync_timeout, 5);
        EXPECT_EQ(f.image_size, 28672);
        EXPECT_EQ(f.error_code, 0);
        EXPECT_EQ(f.error_text, "");
        EXPECT_FALSE(f.throw_errors);
    }
}

// The image gets the default file mode under the process's umask.
TEST(FloppyLayout, NewImageIsARegularFileUnderTheUmask) {
    TestDir d;
    mode_t old_mask = umask(027);
    FloppyIO f(d.file("floppy.img").c_str(), 0);
    umask(old_mask);
    ASSERT_TRUE(f.ready()) << f.error_text;
    struct stat st;
    ASSERT_EQ(lstat(d.file("floppy.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Descriptors of this process open on `path`.
std::vector<int> fds_on(const std::string& path) {
    std::vector<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == path)
            fds.push_back(std::stoi(e.path().filename()));
    }
    return fds;
}

// The image stays open for the object's life, close-on-exec, so that no
// child (VBoxManage, the VM process) inherits it; it is closed with the
// object.
TEST(FloppyLayout, ImageIsHeldCloseOnExecAndClosedWithTheObject) {
    TestDir d;
    std::string path = std::filesystem::canonical(d.path).string() + "/floppy.img";
    {
        FloppyIO f(path.c_str(), 0);
        std::vector<int> fds = fds_on(path);
        ASSERT_EQ(fds.size(), 1u);
        int fd_flags = fcntl(fds[0], F_GETFD);
        ASSERT_GE(fd_flags, 0);
        EXPECT_TRUE(fd_flags & FD_CLOEXEC);
    }
    EXPECT_TRUE(fds_on(path).empty());
}

// send writes its whole area (text, then NULs, the last byte always NUL) and
// its flag, and nothing else; the result is the number of text bytes kept.
TEST(FloppyLayout, SendWritesItsAreaAndFlagOnly) {
    struct Case {
        size_t length;
        int result;
    } cases[] = {{0, 0}, {1, 1}, {14333, 14333}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
    for (bool guest : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((guest ? "guest, length " : "host, length ") + std::to_string(c.length));
            TestDir d;
            d.write("floppy.img", filled('\xA5'));
            std::string expected = filled('\xA5');
            size_t area = guest ? kGuestArea : 0, flag = guest ? kGuestFlag : kHostFlag;
            std::string text = text_of(c.length);
            expected.replace(area, kArea,
                             text.substr(0, c.result) + std::string(kArea - c.result, '\0'));
            expected[flag] = 1;
            {
                FloppyIO f(d.file("floppy.img").c_str(), kExisting | (guest ? F_GUEST : 0));
                ASSERT_TRUE(f.ready());
                EXPECT_EQ(f.send(text), c.result);
                EXPECT_TRUE(f.ready());
            }
            std::string got = d.read("floppy.img");
            ASSERT_EQ(got.size(), kImage);
            EXPECT_EQ(got[area + kArea - 1], '\0');
            EXPECT_TRUE(got == expected);
        }
    }
}

// receive takes the other side's area up to its first NUL (all of it when it
// holds none), lowers the other side's flag and changes nothing else.
TEST(FloppyLayout, ReceiveTakesTheOtherAreaUpToItsFirstNul) {
    const std::string full = random_bytes(kArea, true, 7);
    const std::string noisy = random_bytes(kArea, false, 11);
    struct Case {
        const char* name;
        std::string area;
        std::string text;
    } cases[] = {
        {"five letters", "hello" + std::string(kArea - 5, '\0'), "hello"},
        {"empty", std::string(kArea, '\0'), ""},
        {"full area without NUL", full, full},
        {"NUL inside", "ab\0cd"s + std::string(kArea - 5, 'e'), "ab"},
        {"random bytes", noisy, noisy.substr(0, noisy.find('\0'))},
        {"bytes above 127", "\xff\x80\xc3\xa9" + std::string(kArea - 4, '\0'), "\xff\x80\xc3\xa9"},
    };
    for (bool guest : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(guest ? "guest: " : "host: ") + c.name);
            TestDir d;
            std::string image = filled('\x5A');
            image.replace(guest ? 0 : kGuestArea, kArea, c.area);
            image[kHostFlag] = 1;
            image[kGuestFlag] = 1;
            d.write("floppy.img", image);
            std::string text = "untouched";
            {
                FloppyIO f(d.file("floppy.img").c_str(), kExisting | (guest ? F_GUEST : 0));
                ASSERT_EQ(f.receive(&text), static_cast<int>(c.text.size()));
                EXPECT_TRUE(f.ready());
            }
            EXPECT_TRUE(text == c.text);
            image[guest ? kHostFlag : kGuestFlag] = 0;
            EXPECT_TRUE(d.read("floppy.img") == image);
        }
    }
}

TEST(FloppyLayout, ReceiveWithoutSyncIgnoresTheFlag) {
    TestDir d;
    FloppyIO f(d.file("floppy.img").c_str(), 0);
    std::string text = "untouched";
    EXPECT_EQ(f.receive(&text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(f.receive(nullptr), 0);  // a caller that wants only the length
}

TEST(FloppyLayout, HostAndGuestObjectsExchangeThroughOneFile) {
    TestDir d;
    FloppyIO host(d.file("floppy.img").c_str(), 0);
    ASSERT_EQ(host.send("KELVO_USERNAME=alice\n"), 21);
    FloppyIO guest(d.file("floppy.img").c_str(), kExisting | F_GUEST);
    std::string text;
    EXPECT_EQ(guest.receive(&text), 21);
    EXPECT_EQ(text, "KELVO_USERNAME=alice\n");
    EXPECT_EQ(d.read("floppy.img")[kHostFlag], 0);
    EXPECT_EQ(guest.send("done"), 4);
    EXPECT_EQ(d.read("floppy.img")[kGuestFlag], 1);
    EXPECT_EQ(host.receive(&text), 4);
    EXPECT_EQ(text, "done");
    EXPECT_EQ(d.read("floppy.img")[kGuestFlag], 0);
}

// What each combination of the opening flags leaves in the file.
TEST(FloppyOpen, FlagsDecideCreationTruncationAndZeroFill) {
    const std::string big = text_of(40000);
    struct Case {
        const char* name;
        int flags;
        bool exists;         // the file is there before (holding `big`)
        std::string result;  // the file afterwards
    } cases[] = {
        {"default on a missing file", 0, false, filled('\0')},
        {"default truncates and zero-fills", 0, true, filled('\0')},
        {"F_KEEP alone truncates and writes nothing", F_KEEP, true, ""},
        {"F_NOCREATE zero-fills the image, keeps what lies beyond", F_NOCREATE, true,
         filled('\0') + big.substr(kImage)},
        {"F_NOCREATE | F_KEEP leaves the file as it is", kExisting, true, big},
        {"F_NOCREATE | F_KEEP creates a missing file zero-filled", kExisting, false, filled('\0')},
        {"F_NOCREATE creates a missing file zero-filled", F_NOCREATE, false, filled('\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir d;
        if (c.exists) d.write("floppy.img", big);
        FloppyIO f(d.file("floppy.img").c_str(), c.flags);
        EXPECT_TRUE(f.ready());
        EXPECT_EQ(f.error_code, 0);
        EXPECT_TRUE(d.read("floppy.img") == c.result) << d.read("floppy.img").size();
    }
}

TEST(FloppyOpen, ResetZeroFillsTheImage) {
    TestDir d;
    d.write("floppy.img", filled('\x11'));
    FloppyIO f(d.file("floppy.img").c_str(), kExisting);
    f.reset();
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(d.read("floppy.img"), filled('\0'));
}

// The host creates its image itself: a link planted in its place is refused,
// and what it points to is neither truncated nor zero-filled.
TEST(FloppyOpen, HostRefusesALinkInPlaceOfTheImage) {
    for (int flags : {0, F_NOCREATE, kExisting}) {
        SCOPED_TRACE(flags);
        TestDir d;
        d.write("target", "precious");
        std::filesystem::create_symlink(d.file("target"), d.file("floppy.img"));
        FloppyIO f(d.file("floppy.img").c_str(), flags);
        EXPECT_FALSE(f.ready());
        EXPECT_EQ(f.error_code, -3);
        EXPECT_EQ(d.read("target"), "precious");
    }
}

TEST(FloppyOpen, GuestOpensItsDriveThroughALink) {
    TestDir d;
    std::string image = filled('\0');
    image.replace(0, 5, "hello");
    d.write("drive", image);
    std::filesystem::create_symlink(d.file("drive"), d.file("fd0"));
    FloppyIO f(d.file("fd0").c_str(), kExisting | F_GUEST);
    std::string text;
    EXPECT_EQ(f.receive(&text), 5);
    EXPECT_EQ(text, "hello");
}

// ---- errors ----------------------------------------------------------------

TEST(FloppyErrors, FailedConstructorLeavesAnObjectThatRefusesEverything) {
    struct Case {
        int flags;
        const char* text;
    } cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        TestDir d;
        FloppyIO f(d.file("no/such/dir/floppy.img").c_str(), c.flags);
        EXPECT_FALSE(f.ready());
        EXPECT_EQ(f.error_code, -3);
        EXPECT_EQ(f.error_text, c.text);
        // The layout was never set.
        EXPECT_EQ(f.out_size, 0);
        EXPECT_EQ(f.image_size, 0);

        std::string text = "untouched";
        EXPECT_EQ(f.send("x"), -4);
        EXPECT_EQ(f.receive(&text), -4);
        EXPECT_EQ(text, "untouched");
        f.reset();
        EXPECT_EQ(f.error_code, -4);
        EXPECT_EQ(f.error_text,
                  "Stream is not ready! (Stream is not ready! (Stream is not ready! (" +
                      std::string(c.text) + ")))");
        EXPECT_FALSE(std::filesystem::exists(d.file("no")));
    }
}

TEST(FloppyErrors, ADirectoryIsNoImage) {
    TestDir d;
    std::filesystem::create_directory(d.file("floppy.img"));
    FloppyIO f(d.file("floppy.img").c_str(), 0);
    EXPECT_EQ(f.error_code, -3);
    EXPECT_TRUE(std::filesystem::is_directory(d.file("floppy.img")));
}

TEST(FloppyErrors, ClearForgetsTheErrorAndTheStreamState) {
    TestDir d;
    FloppyIO f(d.file("floppy.img").c_str(), 0);
    EXPECT_EQ(f.setError(-1, "first"), -1);
    EXPECT_EQ(f.setError(-2, "second"), -2);
    EXPECT_EQ(f.error_code, -2);
    EXPECT_EQ(f.error_text, "second (first)");
    EXPECT_EQ(f.send("x"), -4);
    f.clear();
    EXPECT_TRUE(f.ready());
    EXPECT_EQ(f.error_code, 0);
    EXPECT_EQ(f.error_text, "");
    EXPECT_EQ(f.send("x"), 1);
}

// An image cut short holds no whole area: receive reports a stream failure
// and passes nothing on; a wait for a flag beyond its end fails too, even
// without a time limit.
TEST(FloppyErrors, ShortImage) {
    TestDir d;
    d.write("floppy.img", "hello" + std::string(95, '\0'));
    {
        FloppyIO f(d.file("floppy.img").c_str(), kExisting | F_GUEST);
        std::string text = "untouched";
        EXPECT_EQ(f.receive(&text), -1);
        EXPECT_EQ(f.error_text, "I/O Stream reported no-good state while receiving!");
        EXPECT_EQ(text, "untouched");
        EXPECT_FALSE(f.ready());
        EXPECT_EQ(f.receive(&text), -4);
    }
    {
        FloppyIO f(d.file("floppy.img").c_str(), kExisting);
        EXPECT_EQ(f.waitForSync(kGuestFlag, 1, 0), -1);
        EXPECT_EQ(f.error_text, "I/O Stream reported no-good state while waiting for sync!");
    }
    EXPECT_EQ(d.read("floppy.img"), "hello" + std::string(95, '\0'));
}

// ---- synchronised mode -------------------------------------------------------

TEST(FloppySync, WaitForSyncSeesTheFlagOrTimesOut) {
    TestDir d;
    FloppyIO f(d.file("floppy.img").c_str(), 0);
    EXPECT_EQ(f.waitForSync(kGuestFlag, 0, 1), 0);
    EXPECT_EQ(f.waitForSync(kGuestFlag, 1, 1), -2);
    EXPECT_EQ(f.error_text, "Timed-out while waiting for sync!");
}

// Nobody lowers the flag: send times out (the text and flag are written all
// the same), then the object refuses until cleared.
TEST(FloppySync, SendWithoutAnAnswerTimesOut) {
    TestDir d;
    FloppyIO f(d.file("floppy.img").c_str(), F_SYNC);
    f.sync_timeout = 1;
    EXPECT_EQ(f.send("hello"), -2);
    EXPECT_EQ(f.error_code, -2);
    std::string image = d.read("floppy.img");
    EXPECT_EQ(image.substr(0, 6), "hello\0"s);
    EXPECT_EQ(image[kHostFlag], 1);
    EXPECT_EQ(f.send("again"), -4);
    EXPECT_EQ(f.error_text, "Stream is not ready! (Timed-out while waiting for sync!)");
    f.clear();
    f.sync_mode = false;
    EXPECT_EQ(f.send("again"), 5);
}

TEST(FloppySync, ReceiveWithoutATextTimesOut) {
    TestDir d;
    FloppyIO f(d.file("floppy.img").c_str(), F_SYNC | F_GUEST);
    f.sync_timeout = 1;
    std::string text = "untouched";
    EXPECT_EQ(f.receive(&text), -2);
    EXPECT_EQ(text, "untouched");
}

// Both sides synchronised, in two threads: each send returns once the other
// side has taken the text.
TEST(FloppySync, TwoSidesHandTextsOver) {
    TestDir d;
    FloppyIO host(d.file("floppy.img").c_str(), F_SYNC);
    FloppyIO guest(d.file("floppy.img").c_str(), kExisting | F_SYNC | F_GUEST);
    host.sync_timeout = guest.sync_timeout = 120;
    int sent = 0, received = 0;
    std::string host_text;
    std::thread other([&] {
        sent = host.send("ping");
        received = host.receive(&host_text);
    });
    std::string guest_text;
    EXPECT_EQ(guest.receive(&guest_text), 4);
    EXPECT_EQ(guest_text, "ping");
    EXPECT_EQ(guest.send("pong!"), 5);
    other.join();
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(received, 5);
    EXPECT_EQ(host_text, "pong!");
    std::string image = d.read("floppy.img");
    EXPECT_EQ(image[kHostFlag], 0);
    EXPECT_EQ(image[kGuestFlag], 0);
}

// ---- exceptions ----------------------------------------------------------------

TEST(FloppyException, DescribesItself) {
    FloppyIOException none;
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.message, "");
    EXPECT_STREQ(none.what(), ". Error code = 0");
    FloppyIOException e(-3, "Error while creating floppy I/O file!");
    EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), "Error while creating floppy I/O file!. Error code = -3");
}

TEST(FloppyException, ThrownOnlyWhenAsked) {
    TestDir d;
    std::string bad = d.file("no/such/floppy.img");
    EXPECT_NO_THROW({
        FloppyIO f(bad.c_str(), 0);
        f.send("x");
        f.receive();
    });
    try {
        FloppyIO f(bad.c_str(), F_THROW);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -3);
        EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
    }
    // A missing file under F_NOCREATE is created, not thrown about.
    EXPECT_NO_THROW({
        FloppyIO f(d.file("new.img").c_str(), F_THROW | F_NOCREATE);
        EXPECT_TRUE(f.ready());
    });
    EXPECT_EQ(d.read("new.img"), filled('\0'));
}

TEST(FloppyException, ATimeOutIsThrownAndRecorded) {
    TestDir d;
    FloppyIO f(d.file("floppy.img").c_str(), F_THROW | F_SYNC);
    f.sync_timeout = 1;
    try {
        f.send("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
    EXPECT_EQ(f.error_code, -2);
    EXPECT_THROW(f.send("x"), FloppyIOException);
}

// The stream's own failure travels as the standard stream exception.
TEST(FloppyException, StreamFailureThrowsTheStreamException) {
    TestDir d;
    d.write("floppy.img", std::string(100, '\0'));
    FloppyIO f(d.file("floppy.img").c_str(), kExisting | F_THROW);
    std::string text;
    EXPECT_THROW(f.receive(&text), std::ios_base::failure);
}

// ---- receive() -------------------------------------------------------------------

// The form that returns the text keeps the last good text, across objects.
TEST(FloppyReceiveText, AFailureGivesTheLastGoodTextAgain) {
    TestDir d;
    std::string image = filled('\0');
    image.replace(kGuestArea, 5, "first");
    d.write("a.img", image);
    FloppyIO a(d.file("a.img").c_str(), kExisting);
    EXPECT_EQ(a.receive(), "first");
    FloppyIO broken(d.file("no/such.img").c_str(), 0);
    EXPECT_EQ(broken.receive(), "first");
    EXPECT_EQ(broken.error_code, -4);
    FloppyIO b(d.file("b.img").c_str(), 0);
    EXPECT_EQ(b.receive(), "");
}

// ---- with the stand-in's guest -----------------------------------------------------

// The stand-in's guest reads the image on its own: what FloppyIO sent (cut
// to 14334 bytes) arrives, the guest lowers the host flag, and what the
// guest writes back comes through receive.
TEST(FloppyWithGuest, StandInGuestReadsTheTextAndAnswers) {
    vboxsim::simtest::TempHome h;
    h.create_vm("vm1",
                "cpu 0\nat 0.2 floppy-read echo.txt\nat 0.4 floppy-write guest got it\\nline 2\n");
    std::string img = h.slot + "/vm_floppy_0.img";
    FloppyIO host(img.c_str(), 0);
    ASSERT_TRUE(host.ready()) << host.error_text;
    std::string context;
    for (int i = 0; context.size() < 20000; ++i) context += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(host.send(context), 14334);

    h.must({"-q", "storagectl", "vm1", "--name", "Floppy Controller", "--add", "floppy"});
    h.must({"-q", "storageattach", "vm1", "--storagectl", "Floppy Controller", "--port", "0",
            "--device", "0", "--medium", img});
    h.must({"-q", "startvm", "vm1", "--type", "headless"});

    EXPECT_EQ(host.waitForSync(kHostFlag, 0, 120), 0);
    EXPECT_TRUE(wait_for([&] { return h.shared("echo.txt").size() == 14334; }, 120));
    EXPECT_TRUE(h.shared("echo.txt") == context.substr(0, 14334));
    EXPECT_TRUE(vboxsim::simtest::has(h.vm_log("vm1"), "Guest Log: floppy: line 0\n"));

    EXPECT_EQ(host.waitForSync(kGuestFlag, 1, 120), 0);
    EXPECT_EQ(host.receive(), "guest got it\nline 2");
    EXPECT_EQ(host.error_code, 0);
    EXPECT_EQ(vboxsim::read_file(img).value_or("")[kGuestFlag], 0);
    h.vbm({"-q", "controlvm", "vm1", "poweroff"});
}

}  // namespace

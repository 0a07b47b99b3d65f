// The guest's trigger files in the shared folder, the periodic trickle and
// the graphics and remote desktop announcements, in a temporary slot. The
// runtime is not started: its trickle call writes "trickle_up.xml" in the
// slot, and a test plays the client by removing it; the announcements are
// sent, as the timer thread sends them, into a shared block of the test's
// own.
#include "guest_triggers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "capture_stderr.h"
#include "driver.h"
#include "kelvo_api.h"
#include "test_dir.h"
#include "tick_state_testing.h"
#include "vbox.h"

namespace {

class Triggers : public ::testing::Test {
  protected:
    TestDir dir;
    ScopedChdir cd{dir.path};
    TestDir elsewhere;  // outside the slot: what a planted link points to
    VBOX_VM vm;

    void SetUp() override {
        ASSERT_TRUE(cd.ok);
        ASSERT_EQ(mkdir("shared", 0755), 0);
        elsewhere.write("id_rsa", "PRIVATE KEY");
        trickle_relay() = TRICKLE_RELAY{};
    }
    void TearDown() override { trickle_relay() = TRICKLE_RELAY{}; }
    bool present(const std::string& name) const {
        struct stat st;
        return lstat(name.c_str(), &st) == 0;
    }
    std::string trickle() const { return dir.read("trickle_up.xml"); }
    // The client takes the trickle written for it: its text, "" if none.
    std::string take() const {
        if (!present("trickle_up.xml")) return "";
        std::string text = trickle();
        std::filesystem::remove(dir.file("trickle_up.xml"));
        return text;
    }
    // What lies in the private queue folder, by name.
    std::vector<std::string> queued() const {
        std::vector<std::string> names;
        if (!present(TRICKLE_QUEUE_DIR)) return names;
        for (const auto& e : std::filesystem::directory_iterator(dir.file(TRICKLE_QUEUE_DIR))) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Sets a file's modification time (seconds since the epoch).
void set_mtime(const std::string& path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(Triggers, EachFileIsSentUnderItsNameOneAtATimeOnceTheClientTookTheLast) {
    vm.trickle_trigger_files = {"first.xml", "second.xml"};
    dir.write("shared/first.xml", "<a>1</a>\n");
    dir.write("shared/second.xml", "<b>2</b>\n");
    set_mtime("shared/first.xml", 1000);
    set_mtime("shared/second.xml", 1000);  // written in the same instant: list order
    CapturedStderr log;
    vm.check_trickle_triggers();
    EXPECT_NE(log.text().find("sent trickle-up of variety first.xml\n"), std::string::npos)
        << log.text();
    EXPECT_FALSE(present("shared/first.xml"));
    EXPECT_FALSE(present("shared/second.xml")) << "taken into the queue, the name free again";
    EXPECT_EQ(queued(), (std::vector<std::string>{"000000000002-1"}));
    vm.check_trickle_triggers();
    EXPECT_EQ(take(), "<variety>first.xml</variety>\n<a>1</a>\n") << "not overwritten";
    vm.check_trickle_triggers();
    EXPECT_NE(log.text().find("sent trickle-up of variety second.xml\n"), std::string::npos);
    EXPECT_EQ(take(), "<variety>second.xml</variety>\n<b>2</b>\n");
    EXPECT_EQ(queued(), std::vector<std::string>{});
    EXPECT_FALSE(trickle_relay().busy());
}

TEST_F(Triggers, TrickleFilesAreSentInTheOrderTheGuestWroteThem) {
    vm.trickle_trigger_files = {"a", "b", "c"};
    const struct {
        const char* name;
        time_t mtime;
    } files[] = {{"c", 1001}, {"a", 1003}, {"b", 1002}};
    for (const auto& f : files) {
        dir.write(std::string("shared/") + f.name, f.name);
        set_mtime(std::string("shared/") + f.name, f.mtime);
    }
    std::vector<std::string> sent;
    for (int check = 0; check < 6 && sent.size() < 3; ++check) {
        vm.check_trickle_triggers();
        std::string text = take();
        if (!text.empty()) sent.push_back(text);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"<variety>c</variety>\nc", "<variety>b</variety>\nb",
                                              "<variety>a</variety>\na"}));
}

TEST_F(Triggers, AFileStillBeingWrittenIsTakenOnlyOnceItHasSettled) {
    vm.trickle_trigger_files = {"t.xml"};
    TRICKLE_RELAY& relay = trickle_relay();
    dir.write("shared/t.xml", "<line>1</line>\n");
    set_mtime("shared/t.xml", 1000);
    relay_trickles(vm, relay, 50.0, false);
    EXPECT_FALSE(present("trickle_up.xml"));
    EXPECT_TRUE(relay.busy()) << "a file waits: checked every pass";
    relay_trickles(vm, relay, 50.9, false);
    EXPECT_FALSE(present("trickle_up.xml"));
    dir.write("shared/t.xml", "<line>1</line>\n<line>2</line>\n");  // the guest goes on
    set_mtime("shared/t.xml", 1001);
    relay_trickles(vm, relay, 51.2, false);
    EXPECT_FALSE(present("trickle_up.xml"));
    relay_trickles(vm, relay, 52.1, false);
    EXPECT_FALSE(present("trickle_up.xml"));
    relay_trickles(vm, relay, 52.2, false);
    EXPECT_EQ(take(), "<variety>t.xml</variety>\n<line>1</line>\n<line>2</line>\n");
    // A new file under the same name is a new trickle, never removed unread.
    dir.write("shared/t.xml", "<line>3</line>\n");
    relay_trickles(vm, relay, 52.3, false);
    EXPECT_TRUE(present("shared/t.xml"));
    relay_trickles(vm, relay, 53.3, false);
    EXPECT_EQ(take(), "<variety>t.xml</variety>\n<line>3</line>\n");
}

TEST_F(Triggers, TheQueueOutlivesTheProcessAndIsSentFirstAfterARestart) {
    vm.trickle_trigger_files = {"t"};
    dir.write("trickle_up.xml", "<variety>t</variety>\nunread");  // the client has not taken it
    dir.write("shared/t", "one");
    vm.check_trickle_triggers();
    EXPECT_EQ(queued(), (std::vector<std::string>{"000000000001-0"}));
    dir.write("shared/t", "two");
    vm.check_trickle_triggers();
    EXPECT_EQ(queued(), (std::vector<std::string>{"000000000001-0", "000000000002-0"}));
    EXPECT_EQ(trickle(), "<variety>t</variety>\nunread");

    trickle_relay() = TRICKLE_RELAY{};  // a restarted process
    CapturedStderr log;
    vm.check_trickle_triggers();
    EXPECT_NE(log.text().find("2 trickle(s) of an earlier run are queued"), std::string::npos)
        << log.text();
    EXPECT_EQ(take(), "<variety>t</variety>\nunread");
    dir.write("shared/t", "three");
    vm.check_trickle_triggers();
    EXPECT_EQ(take(), "<variety>t</variety>\none");
    vm.check_trickle_triggers();
    EXPECT_EQ(take(), "<variety>t</variety>\ntwo");
    vm.check_trickle_triggers();
    EXPECT_EQ(take(), "<variety>t</variety>\nthree");
}

TEST_F(Triggers, AnEmptyFileIsAnEmptyMessage) {
    vm.trickle_trigger_files = {"t"};
    dir.write("shared/t", "");
    vm.check_trickle_triggers();
    EXPECT_EQ(trickle(), "<variety>t</variety>\n");
    EXPECT_FALSE(present("shared/t"));
}

TEST_F(Triggers, AFileInASubfolderOfSharedIsSent) {
    vm.trickle_trigger_files = {"out/t.xml"};
    ASSERT_EQ(mkdir("shared/out", 0755), 0);
    dir.write("shared/out/t.xml", "m");
    vm.check_trickle_triggers();
    EXPECT_EQ(trickle(), "<variety>out/t.xml</variety>\nm");
    EXPECT_FALSE(present("shared/out/t.xml"));
    EXPECT_TRUE(present("shared/out"));
}

TEST_F(Triggers, AMissingFileDoesNothingAndLogsNothing) {
    vm.trickle_trigger_files = {"absent", "sub/absent"};
    CapturedStderr log;
    vm.check_trickle_triggers();
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(present("trickle_up.xml"));
    EXPECT_FALSE(trickle_relay().busy());
}

// A file of `size` bytes that takes no room on the disk. 0 or -1.
int sparse_file(const char* path, off_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = ftruncate(fd, size);
    close(fd);
    return rc;
}

// Messages the client would take or refuse: "trickle_up.xml" may hold at
// most 1 MiB, its variety line included, and no NUL byte. A refused file is
// kept in the queue folder, byte for byte, and never sent.
TEST_F(Triggers, TheWholeTrickleFitsTheClientsBoundOrIsKeptUnsent) {
    const std::string line = "<variety>m.xml</variety>\n";
    const size_t room = KELVO_MAX_TRICKLE_UP_BYTES - line.size();
    const struct {
        const char* what;
        std::string variety;
        std::string content;
        bool sent;
        const char* logged;
    } cases[] = {
        {"exactly the bound", "m.xml", std::string(room, 'm'), true, "sent trickle-up"},
        {"one byte over with the variety line", "m.xml", std::string(room + 1, 'm'), false,
         "too many for a trickle of at most 1048576 bytes with its variety line; kept unsent as "
         "vbox_trickles/refused-"},
        {"a NUL byte inside", "m.xml", std::string("<a>\0</a>", 8), false,
         "holds a NUL byte, which XML cannot carry; kept unsent as vbox_trickles/refused-"},
        {"a variety that needs escaping", "a&b<c>.xml", "<m/>", true, "sent trickle-up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        trickle_relay() = TRICKLE_RELAY{};
        std::filesystem::remove_all(dir.file(TRICKLE_QUEUE_DIR));
        vm.trickle_trigger_files = {c.variety};
        dir.write("shared/" + c.variety, c.content);
        CapturedStderr log;
        vm.check_trickle_triggers();
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_FALSE(present("shared/" + c.variety));
        if (c.sent) {
            EXPECT_EQ(take(), kelvo_trickle_up_variety_line(c.variety.c_str()) + c.content);
            EXPECT_EQ(queued(), std::vector<std::string>{});
        } else {
            EXPECT_FALSE(present("trickle_up.xml"));
            std::vector<std::string> kept = queued();
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0].rfind("refused-", 0), 0u) << kept[0];
            EXPECT_EQ(dir.read(std::string(TRICKLE_QUEUE_DIR) + "/" + kept[0]), c.content);
            vm.check_trickle_triggers();
            EXPECT_FALSE(present("trickle_up.xml")) << "never sent later either";
        }
    }
    EXPECT_EQ(kelvo_trickle_up_variety_line("a&b<c>.xml"),
              "<variety>a&amp;b&lt;c&gt;.xml</variety>\n");
}

// A guest that keeps rewriting a file the client would refuse cannot fill
// the disk: of each trigger name the two newest refused files are kept.
TEST_F(Triggers, OfEachNameOnlyTheTwoNewestRefusedFilesAreKept) {
    vm.trickle_trigger_files = {"t", "u"};
    dir.write("shared/u", std::string("u\0", 2));
    set_mtime(dir.file("shared/u"), 1000);  // written first: taken first
    for (int i = 1; i <= 5; ++i) {
        dir.write("shared/t", std::string("t\0", 2) + std::to_string(i));
        CapturedStderr log;
        vm.check_trickle_triggers();
        if (i >= 3) {
            EXPECT_NE(log.text().find("NOTE: 1 refused trickle(s) removed from vbox_trickles"),
                      std::string::npos)
                << log.text();
        }
    }
    // u's one file (number 1) and t's two newest (numbers 5 and 6).
    EXPECT_EQ(queued(),
              (std::vector<std::string>{"refused-000000000001-1", "refused-000000000005-0",
                                        "refused-000000000006-0"}));
    EXPECT_EQ(dir.read("vbox_trickles/refused-000000000006-0"), std::string("t\0", 2) + "5");
}

// And no more than 32 MiB of disk in all, newest first.
TEST_F(Triggers, RefusedFilesTakeAtMost32MiBOfDiskInAll) {
    vm.trickle_trigger_files = {"a", "b", "c"};
    // Over the client's bound: refused. Bytes no file system compresses.
    std::string big(12 << 20, '\0');
    unsigned state = 12345;
    for (char& c : big) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    for (const char* name : {"a", "b", "c"}) {
        dir.write(std::string("shared/") + name, big);
        vm.check_trickle_triggers();
    }
    // a's is the oldest: 3 x 12 MiB is over the bound.
    EXPECT_EQ(queued(),
              (std::vector<std::string>{"refused-000000000002-1", "refused-000000000003-2"}));
}

// A restarted process numbers its entries after the refused files an
// earlier run left: none is overwritten.
TEST_F(Triggers, ARestartNeverOverwritesARefusedFile) {
    vm.trickle_trigger_files = {"t"};
    dir.write("shared/t", std::string("first\0", 6));
    vm.check_trickle_triggers();
    ASSERT_EQ(queued(), (std::vector<std::string>{"refused-000000000001-0"}));
    trickle_relay() = TRICKLE_RELAY{};  // a restarted process
    dir.write("shared/t", std::string("second\0", 7));
    vm.check_trickle_triggers();
    EXPECT_EQ(queued(),
              (std::vector<std::string>{"refused-000000000001-0", "refused-000000000002-0"}));
    EXPECT_EQ(dir.read("vbox_trickles/refused-000000000001-0"), std::string("first\0", 6));
}

TEST_F(Triggers, AHugeSparseFileIsMovedAsideUnreadWithoutCopying) {
    vm.trickle_trigger_files = {"t5"};
    ASSERT_EQ(sparse_file("shared/t5", 10LL << 30), 0);
    CapturedStderr log;
    vm.check_trickle_triggers();
    EXPECT_NE(log.text().find("shared/t5 holds 10737418240 bytes, too many"), std::string::npos)
        << log.text();
    EXPECT_FALSE(present("shared/t5"));
    EXPECT_EQ(queued(), (std::vector<std::string>{"refused-000000000001-0"}));
    EXPECT_FALSE(present("trickle_up.xml"));
}

// What the guest may leave under a trigger's name instead of a file: each
// is logged and removed without being sent, and what a link points to is
// never touched.
struct Plant {
    const char* kind;
    const char* name;  // the trigger's name in the job
    std::function<int(const TestDir& elsewhere)> make;
    const char* logged;
    const char* removed;  // what must be gone afterwards
};

TEST_F(Triggers, AnythingButARegularFileOfOneNameIsLoggedAndRemovedUnsent) {
    ASSERT_EQ(mkdir(elsewhere.file("keys").c_str(), 0755), 0);
    elsewhere.write("keys/t", "PRIVATE KEY");
    const Plant plants[] = {
        {"link to a secret", "t1",
         [](const TestDir& e) { return symlink(e.file("id_rsa").c_str(), "shared/t1"); },
         "trickle trigger file shared/t1 is a symbolic link", "shared/t1"},
        {"dangling link", "t2", [](const TestDir&) { return symlink("/nonexistent", "shared/t2"); },
         "is a symbolic link", "shared/t2"},
        {"FIFO", "t3", [](const TestDir&) { return mkfifo("shared/t3", 0644); }, "is a FIFO",
         "shared/t3"},
        {"folder holding a link to a secret", "t4",
         [](const TestDir& e) {
             return mkdir("shared/t4", 0755) ||
                    symlink(e.file("id_rsa").c_str(), "shared/t4/inner");
         },
         "is a directory", "shared/t4"},
        {"link on the way", "d/t",
         [](const TestDir& e) { return symlink(e.file("keys").c_str(), "shared/d"); },
         "is a symbolic link", "shared/d"},
        {"hard link to a secret", "t7",
         [](const TestDir& e) { return link(e.file("id_rsa").c_str(), "shared/t7"); },
         "trickle trigger file shared/t7 is a hard link, not a regular file; removing it",
         "shared/t7"},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.kind);
        ASSERT_EQ(p.make(elsewhere), 0);
        vm.trickle_trigger_files = {p.name};
        CapturedStderr log;
        vm.check_trickle_triggers();
        EXPECT_NE(log.text().find(p.logged), std::string::npos) << log.text();
        EXPECT_FALSE(present(p.removed));
        EXPECT_FALSE(present("trickle_up.xml")) << "nothing was sent";
    }
    EXPECT_EQ(elsewhere.read("id_rsa"), "PRIVATE KEY");
    EXPECT_EQ(elsewhere.read("keys/t"), "PRIVATE KEY");
}

// A guest that plants a FIFO again at every check gets 20 lines a minute
// into the log; the rest are counted, at the latest when the relay drains.
TEST_F(Triggers, RefusalsRepeatedByTheGuestAreBoundedAndCounted) {
    vm.trickle_trigger_files = {"t"};
    std::string all;
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkfifo("shared/t", 0644), 0);
        CapturedStderr log;
        vm.check_trickle_triggers();
        all += log.text();
        ASSERT_FALSE(present("shared/t"));
    }
    size_t lines = 0;
    for (size_t p = all.find("is a FIFO"); p != std::string::npos; p = all.find("is a FIFO", p + 1))
        ++lines;
    EXPECT_EQ(lines, 20u) << all;
    CapturedStderr log;
    drain_trickles(vm, trickle_relay(), true, 0);
    EXPECT_NE(log.text().find("10 more refused trigger files (not shown)\n"), std::string::npos)
        << log.text();
}

TEST_F(Triggers, APlantedFolderIsRemovedABoundedAmountPerCheck) {
    vm.trickle_trigger_files = {"t"};
    ASSERT_EQ(mkdir("shared/t", 0755), 0);
    ASSERT_EQ(mkdir("shared/t/sub", 0755), 0);
    const int files = 2 * static_cast<int>(TRICKLE_CLEANUP_BUDGET) + 1000;
    for (int i = 0; i < files; ++i) {
        dir.write("shared/t/" + std::string(i % 2 ? "sub/" : "") + std::to_string(i), "");
    }
    int checks = 0;
    while (present("shared/t") && checks < 10) {
        vm.check_trickle_triggers();
        ++checks;
        EXPECT_EQ(trickle_relay().busy(), present("shared/t")) << "goes on at the next pass";
    }
    EXPECT_FALSE(present("shared/t"));
    EXPECT_EQ(checks, 3) << "two budgets and a bit, and two folders";
}

TEST_F(Triggers, NamesThatLeaveTheSlotAreRefusedOnceAndNothingOutsideIsRead) {
    // "shared/../vbox_checkpoint.txt" is a file of the slot itself.
    dir.write("vbox_checkpoint.txt", "1 2 3 4\n");
    const std::vector<std::string> names = {"../vbox_checkpoint.txt", "a/../../vbox_checkpoint.txt",
                                            elsewhere.file("id_rsa"), "", "."};
    vm.trickle_trigger_files = names;
    CapturedStderr log;
    vm.check_trickle_triggers();
    vm.check_trickle_triggers();
    std::string text = log.text();
    for (const std::string& name : names) {
        std::string note = "NOTE: ignoring trickle_trigger_file '" + name + "'";
        size_t at = text.find(note);
        EXPECT_NE(at, std::string::npos) << name << "\n" << text;
        EXPECT_EQ(text.find(note, at + 1), std::string::npos) << "logged once: " << name;
    }
    EXPECT_FALSE(present("trickle_up.xml"));
    EXPECT_EQ(dir.read("vbox_checkpoint.txt"), "1 2 3 4\n");
    EXPECT_EQ(elsewhere.read("id_rsa"), "PRIVATE KEY");
    EXPECT_TRUE(present("shared")) << "an empty name must not remove the shared folder";
}

TEST_F(Triggers, ACompletionFileThatIsNoRegularFileIsRemovedAndNotCounted) {
    vm.completion_trigger_file = "done";
    ASSERT_EQ(symlink(elsewhere.file("id_rsa").c_str(), "shared/done"), 0);
    CapturedStderr log;
    vm.check_completion_trigger();  // would note the time if it counted
    EXPECT_NE(log.text().find("completion trigger file shared/done is a symbolic link"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(present("shared/done"));
    EXPECT_EQ(elsewhere.read("id_rsa"), "PRIVATE KEY");
}

// One check of the completion trigger: (file there, time) -> job ends.
struct CompletionStep {
    bool present;
    double now;
    bool due;
};

TEST(CompletionTrigger, EndsAtTheFirstCheckMoreThanSixtySecondsAfterTheFileWasSeen) {
    const CompletionStep steps[] = {
        {false, 990, false},   {true, 1000, false},  // first seen: the time is noted
        {false, 1010, false},                        // removing it afterwards does not stop the end
        {true, 1060, false},                         // exactly 60 s is not more than 60 s
        {false, 1060.5, true},
    };
    double detect_time = 0;
    for (const CompletionStep& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(completion_trigger_due(detect_time, s.present, s.now), s.due);
        EXPECT_EQ(detect_time, s.now >= 1000 ? 1000 : 0);
    }
}

// A sequence of passes of the periodic trickle: (elapsed) -> sent.
struct TrickleStep {
    double elapsed;
    bool sent;
};

struct TrickleCase {
    const char* name;
    double period;
    double last;  // last report at the start: 0 on a fresh or restarted job
    std::vector<TrickleStep> steps;
};

TEST(TricklePeriod, SentAtTheFirstPassAtOrAfterEachPeriod) {
    const TrickleCase cases[] = {
        {"fresh job, hourly",
         3600,
         0,
         {{1, false}, {3599, false}, {3600, true}, {3601, false}, {7199, false}, {7201, true}}},
        {"restart from a checkpoint at 5000", 3600, 0, {{5000, true}, {5001, false}, {8600, true}}},
        {"negative period: every pass", -1, 0, {{1, true}, {2, true}}},
        {"period that is not a number", NAN, 0, {{1, false}, {1e9, false}}},
    };
    for (const TrickleCase& c : cases) {
        SCOPED_TRACE(c.name);
        double last = c.last;
        for (const TrickleStep& s : c.steps) {
            double before = last;
            EXPECT_EQ(trickle_period_due(last, s.elapsed, c.period), s.sent) << s.elapsed;
            EXPECT_EQ(last, s.sent ? s.elapsed : before);
        }
    }
}

TEST_F(Triggers, ThePeriodicTrickleCarriesTheElapsedTime) {
    trickle_period = 3600;
    elapsed_time = 5000.25;  // a job restarted from its checkpoint
    CapturedStderr log;
    check_trickle_period();
    EXPECT_EQ(trickle(), "<variety>cpu_time</variety>\n<cpu_time>5000.250000</cpu_time>");
    EXPECT_NE(log.text().find("Status Report: Trickle-Up Event.\n"), std::string::npos);
    std::filesystem::remove(dir.file("trickle_up.xml"));
    elapsed_time = 5001.25;
    check_trickle_period();
    EXPECT_FALSE(present("trickle_up.xml")) << "not again before the period has passed";
    elapsed_time = 0;
    trickle_period = 0;
}

// The client's graphics channel: what the runtime's timer sends there.
class GraphicsChannel {
  public:
    GraphicsChannel() { reset_tick_state(block_, handle_); }
    ~GraphicsChannel() { app_client_shm = nullptr; }
    GraphicsChannel(const GraphicsChannel&) = delete;
    GraphicsChannel& operator=(const GraphicsChannel&) = delete;
    // Every announcement waiting, one per second as the timer sends them.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (int second = 0; second < 3; ++second) {
            kelvo_rt::send_announcements();
            char text[MSG_CHANNEL_TEXT_SIZE];
            if (block_.graphics_info.get_msg(text)) out.push_back(text);
        }
        return out;
    }

  private:
    SHM_BLOCK block_;
    APP_CLIENT_SHM handle_;
};

struct GraphicsCase {
    const char* name;
    std::vector<PORT_FORWARD> rules;
    int pf_guest_port;
    std::vector<std::string> sent;
};

TEST(WebGraphics, TheFirstRuleForTheGraphicsGuestPortGivesTheAddress) {
    const GraphicsCase cases[] = {
        {"matching rule",
         {{900, 80, false}, {901, 81, false}},
         81,
         {"<web_graphics_url>http://localhost:901</web_graphics_url>"}},
        {"first of two matches",
         {{902, 81, false}, {903, 81, true}},
         81,
         {"<web_graphics_url>http://localhost:902</web_graphics_url>"}},
        {"no matching rule", {{900, 80, false}}, 81, {}},
        {"no rules", {}, 0, {}},
    };
    for (const GraphicsCase& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsChannel client;
        VBOX_VM vm;
        vm.port_forwards = c.rules;
        vm.pf_guest_port = c.pf_guest_port;
        vm.set_web_graphics_url();
        EXPECT_EQ(client.sent(), c.sent);
    }
}

TEST_F(Triggers, TheRemoteDesktopPortGoesToAFileAndToTheClient) {
    APP_INIT_DATA aid;
    GraphicsChannel client;
    vm.rd_host_port = 0;
    set_remote_desktop_info(aid, vm);
    EXPECT_FALSE(present("vbox_remote_desktop.xml"));
    EXPECT_EQ(client.sent(), std::vector<std::string>{});

    vm.rd_host_port = 5901;
    set_remote_desktop_info(aid, vm);
    EXPECT_EQ(dir.read("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>5901</host_port>\n</remote_desktop>\n");
    EXPECT_EQ(client.sent(), std::vector<std::string>{
                                 "<remote_desktop_addr>localhost:5901</remote_desktop_addr>"});
}

TEST_F(Triggers, AnUnwritableRemoteDesktopFileStillLeavesTheAddressAnnounced) {
    APP_INIT_DATA aid;
    GraphicsChannel client;
    ASSERT_EQ(mkdir("vbox_remote_desktop.xml", 0755), 0);
    vm.rd_host_port = 5902;
    CapturedStderr log;
    set_remote_desktop_info(aid, vm);
    EXPECT_NE(log.text().find("could not write vbox_remote_desktop.xml"), std::string::npos);
    EXPECT_EQ(client.sent(), std::vector<std::string>{
                                 "<remote_desktop_addr>localhost:5902</remote_desktop_addr>"});
}

}  // namespace

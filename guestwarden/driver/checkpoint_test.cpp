// The checkpoint file (its line, its reading, its crash-safe replacement)
// and the guest's progress file (its tail, and what the guest may plant in
// its place), each in a temporary slot as the working directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "capture_stderr.h"
#include "driver.h"
#include "test_dir.h"
#include "vbox.h"

namespace {

// A fresh slot as the working directory, with a "shared" folder.
class Slot : public ::testing::Test {
  protected:
    TestDir dir;
    ScopedChdir cd{dir.path};
    VBOX_VM vm;

    void SetUp() override {
        ASSERT_TRUE(cd.ok);
        ASSERT_EQ(mkdir("shared", 0755), 0);
    }
    std::string checkpoint() const { return dir.read("vbox_checkpoint.txt"); }
};

using CheckpointFile = Slot;

TEST_F(CheckpointFile, WritesOneLineOfFourFieldsAndLeavesNoScratchFile) {
    vm.pf_host_port = 0;
    vm.rd_host_port = 812;
    write_checkpoint(3600.5, 1234.25, vm);
    EXPECT_EQ(checkpoint(), "3600.500000 1234.250000 0 812\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              2)
        << "only the checkpoint and the shared folder";
}

TEST_F(CheckpointFile, ReadBackGivesWhatWasWritten) {
    vm.pf_host_port = 40001;
    vm.rd_host_port = 40002;
    write_checkpoint(720, 35.5, vm);
    vm.pf_host_port = vm.rd_host_port = 7;
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(elapsed, 720);
    EXPECT_EQ(cpu, 35.5);
    EXPECT_EQ(vm.pf_host_port, 40001);
    EXPECT_EQ(vm.rd_host_port, 40002);
}

struct ReadCase {
    const char* content;  // null: no checkpoint file
    double elapsed, cpu;
    int pf, rd;
};

TEST_F(CheckpointFile, ReadsAllFourFieldsOrNone) {
    const ReadCase cases[] = {
        {nullptr, 0, 0, 0, 0},
        {"3600.500000 1234.250000 0 812\n", 3600.5, 1234.25, 0, 812},
        {"  7\n\t8   9\n10", 7, 8, 9, 10},  // any white space between the fields
        {"1 2 3 4 trailing words\n", 1, 2, 3, 4},
        {"1 2 3\n", 0, 0, 0, 0},  // three fields only
        {"", 0, 0, 0, 0},
        {"garbage\n", 0, 0, 0, 0},
        {"1 x 3 4\n", 0, 0, 0, 0},
        // Values no checkpoint of this program holds: a time that is not a
        // finite, non-negative number, a port outside 0..65535 or beyond
        // what an int holds.
        {"nan 2 3 4\n", 0, 0, 0, 0},
        {"1 inf 3 4\n", 0, 0, 0, 0},
        {"-5 2 3 4\n", 0, 0, 0, 0},
        {"1 2 65536 4\n", 0, 0, 0, 0},
        {"1 2 3 -1\n", 0, 0, 0, 0},
        {"1 2 99999999999999999999 4\n", 0, 0, 0, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        std::filesystem::remove(dir.file("vbox_checkpoint.txt"));
        if (c.content) dir.write("vbox_checkpoint.txt", c.content);
        // The job file's port never survives the read.
        vm.pf_host_port = 5000;
        vm.rd_host_port = 6000;
        double elapsed = -1, cpu = -1;
        read_checkpoint(elapsed, cpu, vm);
        EXPECT_EQ(elapsed, c.elapsed);
        EXPECT_EQ(cpu, c.cpu);
        EXPECT_EQ(vm.pf_host_port, c.pf);
        EXPECT_EQ(vm.rd_host_port, c.rd);
    }
}

// Files may grow no further than `bytes` while it lives (a full disk, as
// far as the writer can tell); an attempt to grow one fails with EFBIG.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ok = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok = false;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(CheckpointFile, AWriteCutShortByAFullDiskKeepsThePreviousCheckpoint) {
    vm.rd_host_port = 812;
    EXPECT_TRUE(write_checkpoint(100, 50, vm));
    const std::string previous = checkpoint();
    CapturedStderr log;
    {
        // Times this large make a line of more than 256 bytes, which the
        // disk takes only in part; the log line fits.
        FileSizeLimit full(256);
        ASSERT_TRUE(full.ok);
        EXPECT_FALSE(write_checkpoint(1e200, 1e200, vm));
    }
    EXPECT_EQ(checkpoint(), previous);
    EXPECT_FALSE(dir.exists("vbox_checkpoint.txt.new")) << "the torn scratch file is removed";
    EXPECT_NE(log.text().find("ERROR: could not write the checkpoint file (write: "),
              std::string::npos)
        << log.text();
    double elapsed = 0, cpu = 0;
    read_checkpoint(elapsed, cpu, vm);
    EXPECT_EQ(elapsed, 100);
    EXPECT_EQ(cpu, 50);
}

TEST_F(CheckpointFile, AFailedRenameLeavesTheOldFileAndNoScratch) {
    // A checkpoint path the new file cannot be renamed over.
    ASSERT_EQ(mkdir("vbox_checkpoint.txt", 0755), 0);
    dir.write("vbox_checkpoint.txt/keep", "x");
    CapturedStderr log;
    EXPECT_FALSE(write_checkpoint(1, 2, vm));
    EXPECT_EQ(dir.read("vbox_checkpoint.txt/keep"), "x");
    EXPECT_FALSE(dir.exists("vbox_checkpoint.txt.new"));
    EXPECT_NE(log.text().find("could not write the checkpoint file (rename: "), std::string::npos)
        << log.text();
}

TEST_F(CheckpointFile, ALinkLeftUnderTheScratchNameIsReplacedNotWrittenThrough) {
    TestDir elsewhere;
    elsewhere.write("target", "untouched");
    ASSERT_EQ(symlink(elsewhere.file("target").c_str(), "vbox_checkpoint.txt.new"), 0);
    EXPECT_TRUE(write_checkpoint(5, 6, vm));
    EXPECT_EQ(elsewhere.read("target"), "untouched");
    EXPECT_EQ(checkpoint(), "5.000000 6.000000 0 0\n");
    EXPECT_FALSE(dir.exists("vbox_checkpoint.txt.new"));
}

using JobEndedMarker = Slot;

TEST_F(JobEndedMarker, WritesTheStatusLineAndReadsItBack) {
    for (int status : {0, 194, 205, -148, -2147023174, INT_MAX}) {
        SCOPED_TRACE(status);
        write_job_ended(status);
        EXPECT_EQ(dir.read("vbox_job_ended.txt"), std::to_string(status) + "\n");
        EXPECT_FALSE(dir.exists("vbox_job_ended.txt.new"));
        int read = 12345;
        CapturedStderr log;
        EXPECT_TRUE(read_job_ended(read));
        EXPECT_EQ(read, status);
        EXPECT_EQ(log.text(), "");
    }
}

struct MarkerCase {
    const char* name;
    std::string content;
    bool is_status;
    int status;
};

TEST_F(JobEndedMarker, OnlyOneIntAloneCountsAnythingElseIsLoggedAndIgnored) {
    const MarkerCase cases[] = {
        {"the writer's line", "194\n", true, 194},
        {"blanks around", "  -148 \r\n\n", true, -148},
        {"no line end", "7", true, 7},
        {"empty", "", false, 0},
        {"blanks only", " \n", false, 0},
        {"words", "done\n", false, 0},
        {"a number and more", "0 1\n", false, 0},
        {"a number then text", "205x\n", false, 0},
        {"a decimal", "1.5\n", false, 0},
        {"beyond an int", "2147483648\n", false, 0},
        {"a NUL inside", std::string("0\0 9\n", 5), false, 0},
        {"longer than a status line", "0" + std::string(100, ' ') + "\n", false, 0},
    };
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("vbox_job_ended.txt", c.content);
        int status = 12345;
        CapturedStderr log;
        EXPECT_EQ(read_job_ended(status), c.is_status);
        if (c.is_status) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_NE(log.text().find("NOTE: vbox_job_ended.txt does not hold a status; it is "
                                      "ignored.\n"),
                      std::string::npos)
                << log.text();
        }
    }
}

TEST_F(JobEndedMarker, NoMarkerIsQuietAnUnreadableOneIsLogged) {
    int status = 0;
    {
        CapturedStderr log;
        EXPECT_FALSE(read_job_ended(status));
        EXPECT_EQ(log.text(), "");
    }
    // A link to nothing: there, but not readable.
    ASSERT_EQ(symlink("nowhere", "vbox_job_ended.txt"), 0);
    CapturedStderr log;
    EXPECT_FALSE(read_job_ended(status));
    EXPECT_NE(log.text().find("NOTE: vbox_job_ended.txt cannot be read (-161); it is ignored."),
              std::string::npos)
        << log.text();
}

using ProgressFile = Slot;

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

// Reads the progress file `name` twice, as two passes of the loop would;
// the fraction must stay as it was. Returns what was logged.
std::string read_twice_unchanged(VBOX_VM& vm, const std::string& name) {
    vm.fraction_done_filename = name;
    CapturedStderr log;
    double fraction = 0.77;
    read_fraction_done(fraction, vm);
    read_fraction_done(fraction, vm);
    EXPECT_EQ(fraction, 0.77);
    return log.text();
}

struct ProgressCase {
    const char* name;
    std::string content;
    double expected;
};

TEST_F(ProgressFile, TheLastNumberOfTheTailClampedToZeroToOne) {
    const std::string long_head(100, 'x');
    const ProgressCase cases[] = {
        // The last 32 bytes hold the last three lines.
        {"tail", long_head + "\n0.10\n0.20\n0.30\n0.40\n0.41\n0.42\n0.43\n", 0.43},
        {"non-numeric last line", "0.5\nabc\n", 0.5},
        {"above one", "1.7\n", 1},
        {"below zero", "-0.2\n", 0},
        {"ten bytes read whole", "0.12345678", 0.12345678},
        {"empty", "", 0},
        {"only words", "working\nstill\n", 0},
        {"blanks before the number", "  0.25\n", 0.25},
        {"not a number", "0.6\nnan\n", 0.6},
        {"infinite", "inf\n", 1},
        // Only the tail is read: a number far before it does not count.
        {"large file", "0.9\n" + std::string(1 << 20, ' ') + "\n", 0},
    };
    vm.fraction_done_filename = "shared/progress.txt";
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("shared/progress.txt", c.content);
        double fraction = 0.77;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, c.expected);
    }
}

TEST_F(ProgressFile, NoFileKeepsTheLastFraction) {
    vm.fraction_done_filename = "shared/progress.txt";
    double fraction = 0.77;
    read_fraction_done(fraction, vm);
    EXPECT_EQ(fraction, 0.77);
}

// What the guest may leave in place of its progress file: each is ignored
// (the fraction stays), left where it is, and nothing blocks.
TEST_F(ProgressFile, SomethingOtherThanARegularFileIsIgnoredAndLeft) {
    TestDir elsewhere;
    elsewhere.write("secret", "0.99\n");
    ASSERT_EQ(mkdir(elsewhere.file("folder").c_str(), 0755), 0);
    elsewhere.write("folder/progress.txt", "0.99\n");
    struct Plant {
        const char* kind;
        const char* name;  // the progress file's name in the job
        std::function<int()> make;
        const char* noted;  // what the log calls it
    };
    const Plant plants[] = {
        {"link to a file", "shared/p1",
         [&] { return symlink(elsewhere.file("secret").c_str(), "shared/p1"); }, "symbolic link"},
        {"FIFO", "shared/p2", [] { return mkfifo("shared/p2", 0644); }, "FIFO"},
        {"directory", "shared/p3", [] { return mkdir("shared/p3", 0755); }, "directory"},
        {"link on the way", "shared/p4/progress.txt",
         [&] { return symlink(elsewhere.file("folder").c_str(), "shared/p4"); }, "symbolic link"},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.kind);
        ASSERT_EQ(p.make(), 0);
        std::string text = read_twice_unchanged(vm, p.name);
        EXPECT_EQ(occurrences(text, std::string("is a ") + p.noted), 1)
            << "noted once, not at every read: " << text;
        struct stat st;
        std::string planted = std::string(p.name).substr(0, std::string(p.name).find('/', 7));
        EXPECT_EQ(lstat(planted.c_str(), &st), 0) << "left in place";
        // Reset the note for the next kind: a regular file in between.
        vm.fraction_done_filename = "shared/ok.txt";
        dir.write("shared/ok.txt", "0.1\n");
        double fraction = 0;
        read_fraction_done(fraction, vm);
        EXPECT_DOUBLE_EQ(fraction, 0.1);
    }
    EXPECT_EQ(elsewhere.read("secret"), "0.99\n");
}

TEST_F(ProgressFile, AHardLinkIsNotReadAndItsNameInSharedIsRemoved) {
    TestDir elsewhere;
    elsewhere.write("secret", "0.99\n");
    ASSERT_EQ(link(elsewhere.file("secret").c_str(), "shared/p.txt"), 0);
    vm.fraction_done_filename = "shared/p.txt";
    double fraction = 0.25;
    CapturedStderr log;
    read_fraction_done(fraction, vm);
    EXPECT_EQ(fraction, 0.25) << "not read";
    EXPECT_NE(log.text().find("NOTE: progress file shared/p.txt is a hard link, not a regular "
                              "file; removing it."),
              std::string::npos)
        << log.text();
    struct stat st;
    EXPECT_NE(lstat("shared/p.txt", &st), 0);
    EXPECT_EQ(elsewhere.read("secret"), "0.99\n") << "the other name is left alone";
    dir.write("shared/p.txt", "0.5\n");  // the guest's own file again
    read_fraction_done(fraction, vm);
    EXPECT_DOUBLE_EQ(fraction, 0.5);
}

TEST(ProgressFileName, ANameThatLeavesTheSlotIsRefusedOnce) {
    // The slot's parent holds a progress file each name would reach.
    TestDir outer;
    outer.write("progress.txt", "0.5\n");
    std::filesystem::create_directories(outer.file("slot/shared"));
    ScopedChdir cd(outer.file("slot"));
    ASSERT_TRUE(cd.ok);
    VBOX_VM vm;
    const std::string names[] = {"../progress.txt", "shared/../../progress.txt",
                                 outer.file("progress.txt")};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string text = read_twice_unchanged(vm, name);
        EXPECT_EQ(occurrences(text, "NOTE: ignoring fraction_done_filename '" + name + "'"), 1)
            << "logged once: " << text;
    }
}

}  // namespace

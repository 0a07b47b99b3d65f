// Copies into the guest's folder (copy_to_guest_file) in a temporary slot:
// every destination made afresh, never through a link the guest planted at
// it or on the way, never over what is there; the source's mode set on the
// new file; sources that are not regular files, or that a link in the
// guest's folder stands for, refused without waiting on them.
#include "guest_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "error.h"
#include "test_dir.h"

namespace {

class CopyToGuest : public ::testing::Test {
  protected:
    TestDir dir;
    ScopedChdir cd{dir.path};
    TestDir elsewhere;  // outside the slot: what a planted link points to

    void SetUp() override {
        ASSERT_TRUE(cd.ok);
        ASSERT_EQ(mkdir("shared", 0755), 0);
        elsewhere.write("target", "a file of the host");
        dir.write("input.dat", "the job's input");
    }
    mode_t mode_of(const std::string& path) const {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(CopyToGuest, MakesANewFileWithTheSourcesContentAndMode) {
    ASSERT_EQ(chmod("input.dat", 0640), 0);
    EXPECT_EQ(copy_to_guest_file("input.dat", "shared/input.dat"), 0);
    EXPECT_EQ(dir.read("shared/input.dat"), "the job's input");
    EXPECT_EQ(mode_of("shared/input.dat"), 0640u);
    // A larger file than one block, into a folder of the guest's.
    std::string big(200000, 'x');
    big[123456] = 'y';
    dir.write("big.dat", big);
    ASSERT_EQ(mkdir("shared/in", 0755), 0);
    EXPECT_EQ(copy_to_guest_file("big.dat", "shared/in/big.dat"), 0);
    EXPECT_EQ(dir.read("shared/in/big.dat"), big);
}

// What the guest may have left under or on the way to a destination: the
// copy fails, nothing outside the slot is written or changed, and what the
// guest left stays as it was.
TEST_F(CopyToGuest, NeverWritesThroughOrOverWhatTheGuestLeft) {
    struct Case {
        const char* name;
        std::function<void(const TestDir& slot, const TestDir& host)> plant;
        const char* dest;
    } cases[] = {
        {"link to a host file",
         [](const TestDir&, const TestDir& host) {
             ASSERT_EQ(symlink(host.file("target").c_str(), "shared/out.dat"), 0);
         },
         "shared/out.dat"},
        {"dangling link out of the slot",
         [](const TestDir&, const TestDir& host) {
             ASSERT_EQ(symlink(host.file("made").c_str(), "shared/out.dat"), 0);
         },
         "shared/out.dat"},
        {"link on the way",
         [](const TestDir&, const TestDir& host) {
             ASSERT_EQ(symlink(host.path.c_str(), "shared/sub"), 0);
         },
         "shared/sub/target"},
        {"file already there",
         [](const TestDir& slot, const TestDir&) { slot.write("shared/out.dat", "guest's"); },
         "shared/out.dat"},
        {"FIFO already there",
         [](const TestDir&, const TestDir&) { ASSERT_EQ(mkfifo("shared/out.dat", 0644), 0); },
         "shared/out.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("shared");
        ASSERT_EQ(mkdir("shared", 0755), 0);
        ASSERT_EQ(chmod(elsewhere.file("target").c_str(), 0600), 0);
        c.plant(dir, elsewhere);
        struct stat before;
        ASSERT_EQ(lstat(c.dest, &before), 0);
        EXPECT_EQ(copy_to_guest_file("input.dat", c.dest), ERR_FOPEN);
        EXPECT_EQ(elsewhere.read("target"), "a file of the host");
        EXPECT_EQ(mode_of(elsewhere.file("target")), 0600u);
        EXPECT_FALSE(elsewhere.exists("made"));
        struct stat after;
        ASSERT_EQ(lstat(c.dest, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST_F(CopyToGuest, SourcesThatAreNotRegularFilesOrAreTheGuestsLinksAreRefused) {
    ASSERT_EQ(mkfifo("pipe.dat", 0644), 0);  // never opened for writing: a wait would hang
    ASSERT_EQ(symlink(elsewhere.file("target").c_str(), "shared/planted.dat"), 0);
    ASSERT_EQ(mkdir("folder.dat", 0755), 0);
    for (const char* src : {"pipe.dat", "shared/planted.dat", "folder.dat", "missing.dat"}) {
        SCOPED_TRACE(src);
        EXPECT_EQ(copy_to_guest_file(src, "shared/copy.dat"), ERR_FOPEN);
        struct stat st;
        EXPECT_NE(lstat("shared/copy.dat", &st), 0) << "no destination is left";
    }
    // A regular file in the guest's folder is the guest's to give.
    dir.write("shared/own.dat", "guest's own");
    EXPECT_EQ(copy_to_guest_file("shared/own.dat", "shared/copy.dat"), 0);
    EXPECT_EQ(dir.read("shared/copy.dat"), "guest's own");
}

}  // namespace

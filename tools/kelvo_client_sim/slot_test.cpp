// Slot set-up: job files copied in, marker files of an earlier run removed,
// names that would leave the slot refused.
#include "slot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace clientsim {
namespace {

// Runs setup_slot and the file helpers against real temporary directories and checks what is left
// on disk. The tests build their inputs with write_file and read results back through list_dir and
// read_file, so a fault in those helpers shows up in the set-up tests as well. Refused job files
// are judged by the message and by the slot staying empty.
TEST(SlotSetup, CopiesJobFilesAndClearsOldMarkers) {
    testing::TempDir dir;
    std::string err;
    ASSERT_TRUE(write_file(dir.file("image.vdi"), "disk bytes", &err)) << err;
    ASSERT_TRUE(write_file(dir.file("job.xml"), "<vbox_job/>", &err)) << err;
    ASSERT_TRUE(chmod(dir.file("image.vdi").c_str(), 0640) == 0);
    const std::string slot = dir.file("slots/3");  // parents are created too
    ASSERT_TRUE(make_dirs(slot, &err)) << err;
    // The slot is filled before setup_slot runs, so the call also has to cope with an existing
    // directory.
    ASSERT_TRUE(write_file(join_path(slot, "kelvo_finish_called"), "", &err));
    ASSERT_TRUE(write_file(join_path(slot, "kelvo_temporary_exit"), "600\n", &err));
    ASSERT_TRUE(write_file(join_path(slot, "kept.txt"), "stays", &err));

    ASSERT_TRUE(setup_slot(
        SlotSetup{slot, {dir.file("image.vdi") + "=vm_image.vdi", dir.file("job.xml")}}, &err))
        << err;
    // Both markers are gone, the unrelated file is untouched, and job.xml arrived under its own
    // base name because no "=NAME" was given.
    EXPECT_EQ(list_dir(slot), (std::vector<std::string>{"job.xml", "kept.txt", "vm_image.vdi"}));
    std::string content;
    ASSERT_TRUE(read_file(join_path(slot, "vm_image.vdi"), &content));
    EXPECT_EQ(content, "disk bytes");
    struct stat st {};
    ASSERT_EQ(stat(join_path(slot, "vm_image.vdi").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // TempDir cleans only one level below its root, and this slot lies two levels down. Its files
    // and the directory itself have to go here, or "slots" could not be removed later.
    for (const char* n : {"vm_image.vdi", "job.xml", "kept.txt"})
        unlink(join_path(slot, n).c_str());
    rmdir(slot.c_str());
}

TEST(SlotSetup, RejectedJobFiles) {
    testing::TempDir dir;
    std::string err;
    ASSERT_TRUE(write_file(dir.file("f"), "x", &err));
    // The first three break the name rule: a slash, another slash, and nothing after the '='. The
    // last two have acceptable names and fail on the source, one missing and one a directory.
    const struct {
        std::string argument;
        const char* message_part;
    } cases[] = {
        {dir.file("f") + "=../escape", "must be a plain file name"},
        {dir.file("f") + "=a/b", "must be a plain file name"},
        {dir.file("f") + "=", "must be a plain file name"},
        {dir.file("missing"), "cannot open job file"},
        {dir.path(), "is not a regular file"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(setup_slot(SlotSetup{dir.file("slot"), {c.argument}}, &why)) << c.argument;
        EXPECT_NE(why.find(c.message_part), std::string::npos) << c.argument << ": " << why;
    }
    // Names and sources are checked before a target is opened, so not even an empty file is left
    // behind.
    EXPECT_TRUE(list_dir(dir.file("slot")).empty());
}

TEST(SlotFiles, PlainNamesAndPaths) {
    EXPECT_TRUE(is_plain_name("kelvo_ufr_out.dat"));
    // Only "." and ".." are special; three dots are an ordinary file name.
    EXPECT_TRUE(is_plain_name("..."));
    EXPECT_FALSE(is_plain_name(""));
    EXPECT_FALSE(is_plain_name("."));
    EXPECT_FALSE(is_plain_name(".."));
    EXPECT_FALSE(is_plain_name("a/b"));
    EXPECT_EQ(join_path("/slot", "f"), "/slot/f");
    EXPECT_EQ(join_path("/slot/", "f"), "/slot/f");
    EXPECT_EQ(join_path("", "f"), "f");
}

TEST(SlotFiles, WritesGoThroughATemporaryNameNoScanMatches) {
    const std::string pid = std::to_string(getpid());
    // Trickle-down and upload status files are found by their names; the
    // half-written file must not carry the final name's pattern.
    EXPECT_EQ(temp_path_for("/slot/trickle_down_1"), "/slot/.kelvo-client-sim." + pid + ".tmp");
    EXPECT_EQ(temp_path_for("/slot/kelvo_ufs_out.dat"), "/slot/.kelvo-client-sim." + pid + ".tmp");
    EXPECT_EQ(temp_path_for("kelvo_ufr_out.dat"), ".kelvo-client-sim." + pid + ".tmp");

    testing::TempDir dir;
    std::string err;
    ASSERT_TRUE(write_file(dir.file("trickle_down_1"), "<msg>one</msg>\n", &err)) << err;
    // The second write has to replace the first, and the listing below shows that no temporary
    // file remains.
    ASSERT_TRUE(write_file(dir.file("trickle_down_1"), "<msg>two</msg>\n", &err)) << err;
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"trickle_down_1"}));
    std::string content;
    ASSERT_TRUE(read_file(dir.file("trickle_down_1"), &content));
    EXPECT_EQ(content, "<msg>two</msg>\n");
}

}  // namespace
}  // namespace clientsim

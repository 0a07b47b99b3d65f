// Tests of the guest's files in the shared folder: what each plant makes,
// that nothing is written through a link or blocks on a FIFO, and a file
// written in two halves.
#include "shared_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "test_dir.h"

namespace vboxsim {
namespace {

// A shared folder with a file and a directory outside it that no guest
// write may reach.
struct Folder : TestDir {
    std::string shared = file("shared");
    Folder() {
        mkdir(shared.c_str(), 0755);
        write("secret", "key");
        mkdir(file("outside").c_str(), 0755);
    }
    mode_t kind(const std::string& name) const {
        struct stat st;
        return lstat((shared + "/" + name).c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
    }
};

TEST(SharedFiles, EachPlantMakesItsKind) {
    Folder f;
    EXPECT_EQ(shared_symlink(f.shared, "trickle_up.xml", f.file("secret")), 0);
    EXPECT_EQ(f.kind("trickle_up.xml"), S_IFLNK);
    char target[256] = {0};
    ASSERT_GT(readlink((f.shared + "/trickle_up.xml").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), f.file("secret"));
    // A link to nothing is a link all the same.
    EXPECT_EQ(shared_symlink(f.shared, "dangling", "/nonexistent/x"), 0);
    EXPECT_EQ(f.kind("dangling"), S_IFLNK);

    EXPECT_EQ(shared_fifo(f.shared, "completion.txt"), 0);
    EXPECT_EQ(f.kind("completion.txt"), S_IFIFO);
    EXPECT_EQ(shared_mkdir(f.shared, "a/b/c"), 0);
    EXPECT_EQ(f.kind("a/b/c"), S_IFDIR);
    EXPECT_EQ(shared_mkdir(f.shared, "a/b/c"), 0);  // already there

    const long long ten_gib = 10ll << 30;
    ASSERT_EQ(shared_sized_file(f.shared, "huge.bin", ten_gib), 0);
    struct stat st;
    ASSERT_EQ(stat((f.shared + "/huge.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, ten_gib);
    EXPECT_LT(static_cast<long long>(st.st_blocks) * 512, 1 << 20) << "not sparse";
    // The same name later shrinks.
    ASSERT_EQ(shared_sized_file(f.shared, "huge.bin", 5), 0);
    EXPECT_EQ(f.read("shared/huge.bin"), std::string(5, '\0'));
}

TEST(SharedFiles, PlantsReplaceFilesButNotDirectories) {
    Folder f;
    f.write("shared/name", "old");
    EXPECT_EQ(shared_fifo(f.shared, "name"), 0);
    EXPECT_EQ(f.kind("name"), S_IFIFO);
    EXPECT_EQ(shared_symlink(f.shared, "name", "elsewhere"), 0);
    EXPECT_EQ(f.kind("name"), S_IFLNK);
    EXPECT_EQ(shared_write(f.shared, "name", "new", SharedWrite::Replace), 0);
    EXPECT_EQ(f.kind("name"), S_IFREG);
    EXPECT_EQ(f.read("shared/name"), "new");
    EXPECT_EQ(shared_mkdir(f.shared, "name"), EEXIST);

    ASSERT_EQ(shared_mkdir(f.shared, "dir"), 0);
    f.write("shared/dir/inside", "kept");
    EXPECT_EQ(shared_symlink(f.shared, "dir", "x"), EISDIR);
    EXPECT_EQ(shared_fifo(f.shared, "dir"), EISDIR);
    EXPECT_NE(shared_write(f.shared, "dir", "x", SharedWrite::Replace), 0);
    EXPECT_EQ(shared_write(f.shared, "dir", "x", SharedWrite::Append), EISDIR);
    EXPECT_EQ(f.read("shared/dir/inside"), "kept");
}

TEST(SharedFiles, NothingIsWrittenThroughALink) {
    Folder f;
    ASSERT_EQ(shared_symlink(f.shared, "to_secret", f.file("secret")), 0);
    ASSERT_EQ(shared_symlink(f.shared, "to_outside", f.file("outside")), 0);
    EXPECT_EQ(shared_write(f.shared, "to_secret", "x", SharedWrite::Append), ELOOP);
    EXPECT_EQ(shared_write(f.shared, "to_secret", "x", SharedWrite::InPlace), ELOOP);
    EXPECT_EQ(shared_sized_file(f.shared, "to_secret", 1 << 20), ELOOP);
    // A link as a directory on the way is refused, not entered.
    for (auto how : {SharedWrite::Replace, SharedWrite::Append, SharedWrite::InPlace})
        EXPECT_NE(shared_write(f.shared, "to_outside/x", "x", how), 0);
    EXPECT_NE(shared_mkdir(f.shared, "to_outside/d"), 0);
    EXPECT_NE(shared_fifo(f.shared, "to_outside/p"), 0);
    EXPECT_NE(shared_symlink(f.shared, "to_outside/l", "t"), 0);
    EXPECT_EQ(f.read("secret"), "key");
    EXPECT_FALSE(f.exists("outside/x") || f.exists("outside/d") || f.exists("outside/p") ||
                 f.exists("outside/l"));
    // Replacing a link puts a file in its place and leaves the target alone.
    EXPECT_EQ(shared_write(f.shared, "to_secret", "mine", SharedWrite::Replace), 0);
    EXPECT_EQ(f.kind("to_secret"), S_IFREG);
    EXPECT_EQ(f.read("secret"), "key");
}

TEST(SharedFiles, AFifoInTheWayIsAnErrorNotAWait) {
    Folder f;
    ASSERT_EQ(shared_fifo(f.shared, "pipe"), 0);
    EXPECT_EQ(shared_write(f.shared, "pipe", "x", SharedWrite::Append), ENXIO);
    EXPECT_EQ(shared_write(f.shared, "pipe", "x", SharedWrite::InPlace), ENXIO);
    EXPECT_EQ(shared_sized_file(f.shared, "pipe", 10), ENXIO);
    // With a reader it opens, and is still refused: only files are written.
    int reader = open((f.shared + "/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(shared_write(f.shared, "pipe", "x", SharedWrite::Append), EINVAL);
    char c;
    EXPECT_EQ(read(reader, &c, 1), 0);  // nothing went in
    close(reader);
}

TEST(SharedFiles, AFileWrittenInTwoHalves) {
    Folder f;
    f.write("shared/sub/t.xml", "an older, longer content");
    ASSERT_EQ(shared_write(f.shared, "sub/t.xml", "<variety>ha", SharedWrite::InPlace), 0);
    EXPECT_EQ(f.read("shared/sub/t.xml"), "<variety>ha");  // what a reader sees meanwhile
    ASSERT_EQ(shared_write(f.shared, "sub/t.xml", "lf</variety>\n", SharedWrite::Append), 0);
    EXPECT_EQ(f.read("shared/sub/t.xml"), "<variety>half</variety>\n");
    // Missing directories on the way are made.
    ASSERT_EQ(shared_write(f.shared, "new/dir/f", "x", SharedWrite::Append), 0);
    EXPECT_EQ(f.read("shared/new/dir/f"), "x");
}

TEST(SharedFiles, NamesOutsideTheFolderAreRefused) {
    Folder f;
    for (const char* bad : {"", "/etc/x", "../x", "a/../../x", "./x", "a//b"}) {
        EXPECT_EQ(shared_write(f.shared, bad, "x", SharedWrite::Replace), EINVAL) << bad;
        EXPECT_EQ(shared_symlink(f.shared, bad, "t"), EINVAL) << bad;
        EXPECT_EQ(shared_fifo(f.shared, bad), EINVAL) << bad;
        EXPECT_EQ(shared_mkdir(f.shared, bad), EINVAL) << bad;
        EXPECT_EQ(shared_sized_file(f.shared, bad, 1), EINVAL) << bad;
    }
    EXPECT_FALSE(f.exists("x"));
    EXPECT_EQ(shared_write(f.file("no-such-folder"), "x", "x", SharedWrite::Append), ENOENT);
}

}  // namespace
}  // namespace vboxsim

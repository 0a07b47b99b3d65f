#include "filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "util.h"

namespace {

class FilesysTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gw_fs_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        clean_out_dir(dir.c_str());
        rmdir(dir.c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& content) const {
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    std::string dir;
};

mode_t mode_of(const std::string& p) {
    struct stat sb;
    if (lstat(p.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 07777;
}

}  // namespace

TEST_F(FilesysTest, ExistenceAndTypeTests) {
    write("f", "x");
    mkdir(path("d").c_str(), 0755);
    ASSERT_EQ(symlink("f", path("lf").c_str()), 0);
    ASSERT_EQ(symlink("d", path("ld").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    struct Case {
        const char* name;
        bool exists, or_link, dir, file, link, file_follow, dir_follow;
    } cases[] = {
        {"f", true, true, false, true, false, true, false},
        {"d", true, true, true, false, false, false, true},
        {"lf", true, true, false, false, true, true, false},
        {"ld", true, true, false, false, true, false, true},
        {"dangling", false, true, false, false, true, false, false},
        {"missing", false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string p = path(c.name);
        EXPECT_EQ(kelvo_file_exists(p.c_str()), c.exists) << c.name;
        EXPECT_EQ(kelvo_file_or_symlink_exists(p.c_str()), c.or_link) << c.name;
        EXPECT_EQ(is_dir(p.c_str()), c.dir) << c.name;
        EXPECT_EQ(is_file(p.c_str()), c.file) << c.name;
        EXPECT_EQ(is_symlink(p.c_str()), c.link) << c.name;
        EXPECT_EQ(is_file_follow_symlinks(p.c_str()), c.file_follow) << c.name;
        EXPECT_EQ(is_dir_follow_symlinks(p.c_str()), c.dir_follow) << c.name;
    }
    double size = 42;
    EXPECT_EQ(file_size(path("missing").c_str(), size), ERR_NOT_FOUND);
    EXPECT_EQ(size, 42);
    EXPECT_EQ(file_size(path("lf").c_str(), size), 0);
    EXPECT_EQ(size, 1);
}

TEST_F(FilesysTest, FopenReadOfMissingFileFailsAtOnceWriteCreates) {
    double t0 = dtime();
    EXPECT_EQ(kelvo_fopen(path("missing").c_str(), "r"), nullptr);
    EXPECT_LT(dtime() - t0, 0.5);
    FILE* f = kelvo_fopen(path("new").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    fclose(f);
    EXPECT_TRUE(is_file(path("new").c_str()));
}

TEST_F(FilesysTest, OpenedFilesAreNotInheritedByPrograms) {
    FILE* f = kelvo_fopen(path("held").c_str(), "w");
    ASSERT_NE(f, nullptr);
    FILE_LOCK lock;
    ASSERT_EQ(lock.lock(path("lockfile").c_str()), 0);
    // A program started now lists its own descriptors; none may be ours.
    std::string out = path("fds.txt");
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string listing;
    ASSERT_EQ(read_file_string(out.c_str(), listing), 0);
    EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;  // the listing worked
    EXPECT_EQ(listing.find(path("held")), std::string::npos) << listing;
    EXPECT_EQ(listing.find(path("lockfile")), std::string::npos) << listing;
    fclose(f);
    lock.unlock(path("lockfile").c_str());
}

TEST_F(FilesysTest, DeleteFile) {
    strcpy(kelvo_failed_file, "untouched");
    EXPECT_EQ(kelvo_delete_file(path("missing").c_str()), 0);
    EXPECT_STREQ(kelvo_failed_file, "untouched");
    write("f", "x");
    EXPECT_EQ(kelvo_delete_file(path("f").c_str()), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(path("f").c_str()));
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(kelvo_delete_file(path("dangling").c_str()), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(path("dangling").c_str()));
}

TEST_F(FilesysTest, CopyKeepsBytesAndPermissions) {
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>(1 + i % 255);  // no NUL: read as text
    write("src", content);
    chmod(path("src").c_str(), 0640);
    ASSERT_EQ(kelvo_copy(path("src").c_str(), path("dst").c_str()), 0);
    std::string copied;
    ASSERT_EQ(read_file_string(path("dst").c_str(), copied), 0);
    EXPECT_EQ(copied.size(), content.size());
    EXPECT_TRUE(copied == content);
    EXPECT_EQ(mode_of(path("dst")), 0640u);

    EXPECT_EQ(kelvo_copy(path("missing").c_str(), path("dst2").c_str()), ERR_FOPEN);
    EXPECT_FALSE(kelvo_file_exists(path("dst2").c_str()));
}

TEST_F(FilesysTest, MkdirIgnoresUmask) {
    mode_t old = umask(0077);
    EXPECT_EQ(kelvo_mkdir(path("d").c_str()), 0);
    umask(old);
    EXPECT_EQ(mode_of(path("d")), 0771u);
    EXPECT_EQ(kelvo_mkdir(path("d").c_str()), 0);
    EXPECT_EQ(kelvo_mkdir(path("no/such/parent").c_str()), ERR_MKDIR);
}

TEST_F(FilesysTest, MakeDirsCreatesAllButTheFileName) {
    EXPECT_EQ(kelvo_make_dirs(dir.c_str(), "a/b/c.txt"), 0);
    EXPECT_TRUE(is_dir(path("a").c_str()));
    EXPECT_TRUE(is_dir(path("a/b").c_str()));
    EXPECT_FALSE(kelvo_file_exists(path("a/b/c.txt").c_str()));
    EXPECT_EQ(mode_of(path("a/b")), 0771u);
    std::string long_rel(1024, 'x');
    EXPECT_EQ(kelvo_make_dirs(dir.c_str(), long_rel.c_str()), ERR_BUFFER_OVERFLOW);
}

TEST_F(FilesysTest, DirScannerSkipsDotNames) {
    write("a", "");
    write(".hidden", "");
    write("b", "");
    DirScanner scanner(dir);
    std::set<std::string> seen;
    std::string name;
    while (scanner.scan(name)) seen.insert(name);
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
    EXPECT_FALSE(scanner.scan(name));
    DirScanner missing(path("missing"));
    EXPECT_EQ(missing.dirp, nullptr);
    EXPECT_FALSE(missing.scan(name));
}

TEST_F(FilesysTest, DirScanTruncatesAndEnds) {
    write("longer_name", "");
    DIR* d = dir_open(dir.c_str());
    ASSERT_NE(d, nullptr);
    char buf[5];
    EXPECT_EQ(dir_scan(buf, d, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "long");
    EXPECT_EQ(dir_scan(buf, d, sizeof(buf)), ERR_READDIR);
    dir_close(d);
    dir_close(nullptr);
}

TEST_F(FilesysTest, CleanOutDirAndSizes) {
    write("x", "12345");
    kelvo_make_dirs(dir.c_str(), "sub/deeper/f");
    write("sub/y", "123");
    write("sub/deeper/z", "1");
    ASSERT_EQ(symlink("x", path("link").c_str()), 0);
    double size = -1;
    EXPECT_EQ(dir_size(dir.c_str(), size, true), 0);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(dir_size(dir.c_str(), size, false), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(dir_size(path("missing").c_str(), size), ERR_OPENDIR);
    EXPECT_FALSE(is_dir_empty(dir.c_str()));
    EXPECT_EQ(clean_out_dir(dir.c_str()), 0);
    EXPECT_TRUE(is_dir(dir.c_str()));
    EXPECT_TRUE(is_dir_empty(dir.c_str()));
    EXPECT_TRUE(is_dir_empty(path("missing").c_str()));
    EXPECT_EQ(clean_out_dir(path("missing").c_str()), 0);
}

TEST_F(FilesysTest, SmallHelpers) {
    EXPECT_EQ(kelvo_touch_file(path("t").c_str()), 0);
    EXPECT_TRUE(is_file(path("t").c_str()));
    EXPECT_EQ(kelvo_touch_file(path("no/such/t").c_str()), -1);
    EXPECT_EQ(kelvo_truncate(path("t").c_str(), 100), 0);
    double size;
    file_size(path("t").c_str(), size);
    EXPECT_EQ(size, 100);
    EXPECT_EQ(kelvo_truncate(path("missing").c_str(), 1), ERR_TRUNCATE);
    EXPECT_EQ(kelvo_rename(path("t").c_str(), path("u").c_str()), 0);
    EXPECT_TRUE(is_file(path("u").c_str()));
    mkdir(path("e").c_str(), 0755);
    EXPECT_EQ(kelvo_rmdir(path("e").c_str()), 0);
    EXPECT_EQ(kelvo_rmdir(path("e").c_str()), ERR_RMDIR);
    EXPECT_EQ(kelvo_chown(path("u").c_str(), 0), 0);
    double total = 0, free_space = 0;
    EXPECT_EQ(get_filesystem_info(total, free_space, dir.c_str()), 0);
    EXPECT_GT(total, 0);
    EXPECT_LE(free_space, total);
    char cwd[1024], abs[1024];
    ASSERT_NE(kelvo_getcwd(cwd), nullptr);
    relative_to_absolute("", abs);
    EXPECT_STREQ(abs, cwd);
    relative_to_absolute("x/y", abs);
    EXPECT_EQ(std::string(abs), std::string(cwd) + "/x/y");
}

TEST_F(FilesysTest, RenameAcrossFileSystemsFallsBackToMove) {
    // /dev/shm is a different file system from /tmp on most machines; where
    // it is not, the plain rename succeeds and the result is the same.
    std::string target = "/dev/shm/gw_fs_rename_" + std::to_string(getpid());
    if (!is_dir("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    write("m", "moved");
    ASSERT_EQ(kelvo_rename(path("m").c_str(), target.c_str()), 0);
    std::string s;
    EXPECT_EQ(read_file_string(target.c_str(), s), 0);
    EXPECT_EQ(s, "moved");
    EXPECT_FALSE(kelvo_file_exists(path("m").c_str()));
    unlink(target.c_str());
}

TEST_F(FilesysTest, LockIsRefusedToASecondProcess) {
    std::string lf = path("kelvo_lockfile");
    FILE_LOCK lock;
    ASSERT_EQ(lock.lock(lf.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    auto other_process_lock = [&]() {
        pid_t pid = fork();
        if (pid == 0) {
            FILE_LOCK second;
            int r = second.lock(lf.c_str());
            // Refusal keeps the file open for a retry on the same descriptor.
            _exit(r == ERR_FCNTL && second.fd >= 0 && !second.locked ? 1 : r == 0 ? 0 : 2);
        }
        int status;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(other_process_lock(), 1);
    EXPECT_EQ(lock.unlock(lf.c_str()), 0);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(kelvo_file_exists(lf.c_str()));
    EXPECT_EQ(other_process_lock(), 0);
    FILE_LOCK bad;
    EXPECT_EQ(bad.lock(path("no/such/lock").c_str()), ERR_OPEN);
}

// Tests of the file-system helpers: type tests, opening, deleting, copying,
// directories, renaming, and the lock file seen from a second process. The
// close-on-exec check re-runs this test binary as a child that reports the
// descriptors it inherited.
#include "filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "filesys_testing.h"
#include "in_child.h"
#include "test_dir.h"
#include "unique_fd.h"
#include "util.h"

// Checks the file-system helpers against real files. Each test works in its own scratch directory,
// calls a helper and then looks at the disk, errno or the returned code. Work that could block,
// hit a resource limit or needs a second lock holder runs in a child process, whose result comes
// back as a number. The descriptor check starts this same binary again with an environment
// variable set. A namespace-scope initializer sees the variable, lists the open descriptors on
// standard output and exits before main, and the parent compares that list with its own
// descriptors.
extern char** environ;

namespace {

// Only the presence of this variable matters: the probe tests getenv for null and ignores the
// value.
constexpr const char* FD_PROBE_ENV = "GW_FSUTIL_FD_PROBE";

// In the re-run child: print "<fd> <target>" for every open descriptor and
// exit before any test runs.
const bool fd_probe_ran = [] {
    // The ordinary test run leaves here with false; past this point the process ends in _exit and
    // never reaches main.
    if (!getenv(FD_PROBE_ENV)) return false;
    DIR* d = opendir("/proc/self/fd");
    // A non-zero status makes the parent's wait_exit check fail, so a probe that could not look is
    // not mistaken for one that found nothing.
    if (!d) _exit(2);
    // Listing the directory needs a descriptor of its own, which was opened here rather than
    // inherited, so the loop leaves it out.
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
        // readlink adds no terminator, so the buffer has one byte more than the length passed to
        // it.
        char target[PATH_MAX + 1];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, PATH_MAX);
        if (n < 0) continue;
        target[n] = '\0';
        printf("%s %s\n", e->d_name, target);
    }
    // _exit does not flush stdio, and output to a pipe is buffered, so without this call the
    // parent would read nothing.
    fflush(stdout);
    _exit(0);
}();

// What a descriptor of this process refers to, as /proc shows it.
std::string fd_target(int fd) {
    char target[PATH_MAX + 1];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, PATH_MAX);
    // Failure gives an empty string, which callers must rule out first: an empty target is never
    // in the probe's set and would pass as "not inherited".
    if (n < 0) return "";
    target[n] = '\0';
    return target;
}

// Reads from `fd` until end of file or `timeout` seconds.
std::string read_all(int fd, double timeout) {
    std::string out;
    double deadline = dtime() + timeout;
    char buf[4096];
    // Waiting in slices of 100 ms lets the deadline be checked again while the writer is silent.
    // On a time-out the text read so far is returned.
    while (dtime() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file, reached once every write end is closed; a read error other than an
        // interruption ends the loop too.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Re-runs this binary as a child and returns the targets of the descriptors
// it inherited.
std::set<std::string> targets_seen_by_child() {
    int p[2];
    // Both ends are close-on-exec, so the pipe itself does not show up in the child beyond the
    // copy made for its standard output.
    if (pipe2(p, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate made by dup2 does not carry the close-on-exec flag, so descriptor 1 survives
    // into the new program and takes the probe's printf output.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.push_back(*e);
    env_store.push_back(std::string(FD_PROBE_ENV) + "=1");
    std::vector<char*> envp;
    // Pointers are taken only after env_store is complete, because a later push_back could move
    // the strings and leave them dangling.
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    char arg0[] = "fd_probe";
    char* argv[] = {arg0, nullptr};
    pid_t pid;
    // /proc/self/exe names the running test binary whatever its path or the working directory. No
    // gtest arguments are needed, since the probe exits before main.
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must go before read_all: while it is open the pipe has no end of
    // file, and the read would last the full 20 seconds.
    close(p[1]);
    std::set<std::string> targets;
    // When the spawn fails the set stays empty, and the caller's check for the control descriptor
    // then fails.
    if (rc == 0) {
        std::string out = read_all(p[0], 20);
        EXPECT_EQ(wait_exit(pid, 20), 0);
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            // A last line without a newline is taken up to the end of the text; pos then becomes
            // size + 1 and the loop stops.
            if (nl == std::string::npos) nl = out.size();
            std::string line = out.substr(pos, nl - pos);
            // Splits at the first space only, so a target that contains spaces stays whole: "5
            // /tmp/a b" gives "/tmp/a b".
            size_t sp = line.find(' ');
            if (sp != std::string::npos) targets.insert(line.substr(sp + 1));
            pos = nl + 1;
        }
    }
    close(p[0]);
    return targets;
}

// SetUp makes a new directory for each test, so tests can reuse plain names such as "file" or
// "lockfile" without meeting each other's files.
class Filesys : public ScratchDir {};

// Opens one descriptor through each helper, keeps them all open while the probe runs, and then
// looks for their /proc targets in what the child reported. Comparing targets rather than numbers
// shows which object leaked.
TEST_F(Filesys, DescriptorsAreNotInheritedByPrograms) {
    std::string file = write("data", "x");
    FILE* r = kelvo_fopen(file.c_str(), "r");
    FILE* w = kelvo_fopen(path("out").c_str(), "w");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    FILE_LOCK lock;
    ASSERT_EQ(lock.lock(path("lockfile").c_str()), 0);
    DirScanner scanner(dir);
    ASSERT_NE(scanner.dirp, nullptr);
    DIR* d = dir_open(dir.c_str());
    ASSERT_NE(d, nullptr);
    // A folder of its own, so a leak is told apart from dir_open's.
    ASSERT_EQ(mkdir(path("at").c_str(), 0755), 0);
    // Opened close-on-exec itself, so if the folder "at" shows up in the child, the leak comes
    // from dir_open_fd or dup_cloexec.
    UNIQUE_FD dir_fd(open(path("at").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d_at = dir_open_fd(dir_fd.fd);
    ASSERT_NE(d_at, nullptr);
    UNIQUE_FD copy(dup_cloexec(dir_fd.fd));
    int sock;
    ASSERT_EQ(kelvo_socket(sock, AF_INET), 0);
    // A control that is inherited, so the probe is known to see descriptors.
    int control = open(write("control", "").c_str(), O_RDONLY);
    ASSERT_GE(control, 0);

    // Pairs each descriptor with the name of the helper that made it, for the failure message.
    struct Opened {
        const char* what;
        int fd;
    } opened[] = {{"kelvo_fopen r", fileno(r)}, {"kelvo_fopen w", fileno(w)},
                  {"FILE_LOCK", lock.fd},       {"DirScanner", dirfd(scanner.dirp)},
                  {"dir_open", dirfd(d)},       {"dir_open_fd", dirfd(d_at)},
                  {"dup_cloexec", copy.fd},     {"kelvo_socket", sock}};
    // Must run before anything below is closed, since only descriptors open at the moment of the
    // spawn can be inherited.
    std::set<std::string> seen = targets_seen_by_child();
    EXPECT_TRUE(seen.count(fd_target(control))) << "probe saw " << seen.size() << " descriptors";
    for (const Opened& o : opened) {
        std::string t = fd_target(o.fd);
        // An unreadable target would make the next check pass without testing anything, so it
        // stops the test instead.
        ASSERT_FALSE(t.empty()) << o.what;
        EXPECT_FALSE(seen.count(t)) << o.what << " (" << t << ") was inherited";
    }
    close(control);
    close(sock);
    dir_close(d_at);
    dir_close(d);
    fclose(w);
    fclose(r);
}

// Only a regular file is opened, and nothing on the way can block: each
// case runs in a child, so a blocking open shows as a time-out, not a hang.
TEST_F(Filesys, OpenRegularRefusesEverythingElseAtOnce) {
    write("file", "x");
    ASSERT_EQ(symlink(path("file").c_str(), path("to_file").c_str()), 0);
    // Nobody has the FIFO open for writing, so a plain blocking open for reading would wait for
    // ever.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink(path("fifo").c_str(), path("to_fifo").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/zero", path("to_device").c_str()), 0);
    struct Case {
        const char* name;
        const char* kind;  // what it is reported as; null: it opens (or is missing)
        int err;           // errno when it does not open
    } cases[] = {
        {"file", nullptr, 0},           {"to_file", nullptr, 0},
        {"fifo", "a FIFO", EINVAL},     {"to_fifo", "a FIFO", EINVAL},
        {"folder", "a folder", EINVAL}, {"to_device", "a character device", EINVAL},
        {"missing", nullptr, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0: as expected; 1: opened or refused wrongly; 2: wrong kind/errno.
        int outcome = in_child([&] {
            // Starts as a non-null marker, so the cases that expect null also prove that the
            // helper resets the pointer itself.
            const char* kind = "unset";
            FILE* f = kelvo_fopen_regular(path(c.name).c_str(), &kind);
            if (f) {
                char buf[4] = {};
                // Asks for three bytes from a one-byte file, so a count of exactly 1 shows that
                // the real content was read and nothing more.
                bool read_back = fread(buf, 1, 3, f) == 1 && buf[0] == 'x';
                fclose(f);
                return c.err == 0 && read_back && !kind ? 0 : 1;
            }
            if (c.err == 0) return 1;
            // Where a kind is expected the texts must match; otherwise kind must be null. For
            // "missing" that means null together with ENOENT, which gives outcome 0.
            bool same_kind = c.kind ? kind && !strcmp(kind, c.kind) : !kind;
            return errno == c.err && same_kind ? 0 : 2;
        });
        EXPECT_EQ(outcome, 0) << "-1 means the call blocked";
    }
}

// Runs every type test on every sort of entry. The table separates the tests that look at the
// entry itself from those that follow a link: "to_dir" is a link and not a directory for is_dir,
// yet a directory for is_dir_follow_symlinks.
TEST_F(Filesys, TypeTestsTable) {
    std::string file = write("file", "12345");
    std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(symlink(file.c_str(), path("to_file").c_str()), 0);
    ASSERT_EQ(symlink(sub.c_str(), path("to_dir").c_str()), 0);
    // The dangling link is the one entry on which the two existence tests differ: following it
    // finds nothing, while the link itself is there.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    struct Case {
        const char* name;
        bool exists, or_link, dir, reg, link, reg_follow, dir_follow;
    } cases[] = {
        // name       exists or_lnk is_dir is_file is_lnk file_f dir_f
        {"file", true, true, false, true, false, true, false},
        {"sub", true, true, true, false, false, false, true},
        {"to_file", true, true, false, false, true, true, false},
        {"to_dir", true, true, false, false, true, false, true},
        {"dangling", false, true, false, false, true, false, false},
        {"missing", false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string p = path(c.name);
        const char* s = p.c_str();
        EXPECT_EQ(kelvo_file_exists(s), c.exists) << c.name;
        EXPECT_EQ(kelvo_file_or_symlink_exists(s), c.or_link) << c.name;
        EXPECT_EQ(is_dir(s), c.dir) << c.name;
        EXPECT_EQ(is_file(s), c.reg) << c.name;
        EXPECT_EQ(is_symlink(s), c.link) << c.name;
        EXPECT_EQ(is_file_follow_symlinks(s), c.reg_follow) << c.name;
        EXPECT_EQ(is_dir_follow_symlinks(s), c.dir_follow) << c.name;
    }
}

TEST_F(Filesys, FileSize) {
    std::string file = write("file", std::string(1234, 'x'));
    ASSERT_EQ(symlink(file.c_str(), path("link").c_str()), 0);
    double size = 42;
    EXPECT_EQ(file_size(file.c_str(), size), 0);
    EXPECT_EQ(size, 1234);
    // Reset so that the 1234 below must come from the call through the link and not from the one
    // before.
    size = 0;
    EXPECT_EQ(file_size(path("link").c_str(), size), 0);
    EXPECT_EQ(size, 1234);  // the target's size
    // A failed call leaves the output alone, so the marker 42 must still be there afterwards.
    size = 42;
    EXPECT_EQ(file_size(path("missing").c_str(), size), ERR_NOT_FOUND);
    EXPECT_EQ(size, 42);
}

TEST_F(Filesys, FopenMissingForReadingFailsAtOnce) {
    for (const char* mode : {"r", "rb", "r+"}) {
        // Cleared so that the ENOENT checked below was set by this call and not left over from an
        // earlier one.
        errno = 0;
        double start = dtime();
        EXPECT_EQ(kelvo_fopen(path("missing").c_str(), mode), nullptr) << mode;
        EXPECT_LT(dtime() - start, 0.5) << mode;  // no retry waits
        EXPECT_EQ(errno, ENOENT) << mode;
    }
    // None of the three modes may create the file, "r+" included although it allows writing.
    EXPECT_FALSE(kelvo_file_or_symlink_exists(path("missing").c_str()));
}

TEST_F(Filesys, FopenWritesAndAppends) {
    std::string p = path("new");
    FILE* f = kelvo_fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("one", f);
    fclose(f);
    f = kelvo_fopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("two", f);
    fclose(f);
    EXPECT_EQ(slurp(p), "onetwo");
    // Opening for writing creates the file but not its parent folder, so a missing folder is still
    // an error.
    EXPECT_EQ(kelvo_fopen(path("no_dir/x").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Filesys, DeleteFile) {
    // kelvo_failed_file is shared by all callers, so a marker is put there first; the last line of
    // the test shows that no successful delete overwrote it.
    snprintf(kelvo_failed_file, sizeof kelvo_failed_file, "untouched");
    // Deleting what is not there counts as success.
    EXPECT_EQ(kelvo_delete_file(path("missing").c_str()), 0);
    EXPECT_STREQ(kelvo_failed_file, "untouched");
    std::string p = write("f", "x");
    EXPECT_EQ(kelvo_delete_file(p.c_str()), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(p.c_str()));
    std::string target = write("target", "t");
    std::string link = path("dangling");
    // A delete that first asked whether the target exists would take this link for missing, return
    // 0 and leave it behind.
    ASSERT_EQ(symlink(path("nowhere").c_str(), link.c_str()), 0);
    EXPECT_EQ(kelvo_delete_file(link.c_str()), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(link.c_str()));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(kelvo_delete_file(link.c_str()), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(link.c_str()));
    // Only the link was removed; the file it pointed to keeps its content.
    EXPECT_EQ(slurp(target), "t");
    EXPECT_STREQ(kelvo_failed_file, "untouched");
}

// unlink refuses a directory even to a privileged process, so this fails
// on every machine; the retries take a little over 5 seconds.
TEST_F(Filesys, DeleteFileGivesUpAfterRetrying) {
    std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    double start = dtime();
    EXPECT_EQ(kelvo_delete_file(sub.c_str()), ERR_UNLINK);
    double took = dtime() - start;
    // The lower bound shows that the retries took place, the upper one that they end; the gap
    // leaves room for a slow machine.
    EXPECT_GE(took, 5.0);
    EXPECT_LT(took, 12.0);
    // Once it gives up, the helper records the path here, which the successful deletes in the test
    // above do not do.
    EXPECT_STREQ(kelvo_failed_file, sub.c_str());
    EXPECT_TRUE(is_dir(sub.c_str()));
}

TEST_F(Filesys, CopyBytesAndPermissions) {
    const std::string content = pattern_bytes(200000);
    std::string src = write("src", content);
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    std::string dst = write("dst", "old and longer content that must be replaced");
    EXPECT_EQ(kelvo_copy(src.c_str(), dst.c_str()), 0);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(slurp(dst) == content);
    // The destination existed already, and the mode given to open counts only when a file is
    // created, so the copy has to set the permissions separately.
    EXPECT_EQ(mode_of(dst), 0640u);

    // Through a link the mode is the target's, not the link's 0777.
    ASSERT_EQ(symlink(src.c_str(), path("link").c_str()), 0);
    EXPECT_EQ(kelvo_copy(path("link").c_str(), path("via_link").c_str()), 0);
    EXPECT_TRUE(slurp(path("via_link")) == content);
    EXPECT_EQ(mode_of(path("via_link")), 0640u);

    std::string empty = write("empty", "");
    // The destination holds 200000 bytes at this point, so an empty result shows that old content
    // is cut off even when nothing is written.
    EXPECT_EQ(kelvo_copy(empty.c_str(), dst.c_str()), 0);
    EXPECT_EQ(slurp(dst), "");
}

// Opening the destination for writing with truncation would empty the source before it is read.
// The second copy goes through a link, where the two names differ, so comparing path strings would
// not be enough to notice.
TEST_F(Filesys, CopyOntoItselfKeepsTheData) {
    std::string src = write("src", "precious");
    ASSERT_EQ(symlink(src.c_str(), path("alias").c_str()), 0);
    EXPECT_EQ(kelvo_copy(src.c_str(), src.c_str()), 0);
    EXPECT_EQ(kelvo_copy(src.c_str(), path("alias").c_str()), 0);
    EXPECT_EQ(slurp(src), "precious");
}

TEST_F(Filesys, CopyFailures) {
    EXPECT_EQ(kelvo_copy(path("missing").c_str(), path("dst").c_str()), ERR_FOPEN);
    // The source failure must leave no empty destination behind.
    EXPECT_FALSE(kelvo_file_or_symlink_exists(path("dst").c_str()));
    std::string src = write("src", "x");
    EXPECT_EQ(kelvo_copy(src.c_str(), path("no_dir/dst").c_str()), ERR_FOPEN);

    // A write limit makes the copy fall short: the failure is reported and
    // the partial copy left in place.
    const std::string big = pattern_bytes(200000);
    std::string big_src = write("big", big);
    std::string dst = path("short");
    int r = in_child([&] {
        // By default this signal kills a process that exceeds its file size limit; ignored, the
        // write fails with an error that the copy can report.
        signal(SIGXFSZ, SIG_IGN);
        // Half of the 200000 bytes to be copied. The limit stays with the process once set, which
        // is why it is set in a child.
        struct rlimit lim = {100000, 100000};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 1;
        // Returned with its sign changed and compared with -ERR_FWRITE below; 1 is the answer when
        // the limit could not be set.
        return -kelvo_copy(big_src.c_str(), dst.c_str());
    });
    EXPECT_EQ(r, -ERR_FWRITE);
    EXPECT_TRUE(kelvo_file_exists(dst.c_str()));
    EXPECT_LE(slurp(dst).size(), 100000u);
}

TEST_F(Filesys, MkdirModeIgnoresTheUmask) {
    // This mask would turn 0771 into 0700 in a plain mkdir, while the mask of 0 further down
    // removes nothing; both must end in 0771.
    mode_t old = umask(077);
    EXPECT_EQ(kelvo_mkdir(path("d").c_str()), 0);
    umask(0);
    EXPECT_EQ(kelvo_mkdir(path("e").c_str()), 0);
    // The mask belongs to the whole process, so it is put back before the checks and before later
    // tests create files.
    umask(old);
    EXPECT_EQ(mode_of(path("d")), 0771u);
    EXPECT_EQ(mode_of(path("e")), 0771u);

    // A mode other than 0771 is set first, so a second kelvo_mkdir that applied its mode again
    // would be noticed.
    ASSERT_EQ(chmod(path("d").c_str(), 0700), 0);
    EXPECT_EQ(kelvo_mkdir(path("d").c_str()), 0);  // exists: left as it is
    EXPECT_EQ(mode_of(path("d")), 0700u);

    EXPECT_EQ(kelvo_mkdir(path("no_dir/d").c_str()), ERR_MKDIR);
    std::string file = write("file", "");
    // Only an existing directory counts as success; a regular file of that name is an error.
    EXPECT_EQ(kelvo_mkdir(file.c_str()), ERR_MKDIR);
}

TEST_F(Filesys, MakeDirsCreatesDirectoriesButNotTheFile) {
    std::string base = path("x");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    // The last component is taken as a file name, so "a" and "a/b" are created and "c.txt" is not.
    EXPECT_EQ(kelvo_make_dirs(base.c_str(), "a/b/c.txt"), 0);
    EXPECT_TRUE(is_dir((base + "/a").c_str()));
    EXPECT_TRUE(is_dir((base + "/a/b").c_str()));
    EXPECT_FALSE(kelvo_file_or_symlink_exists((base + "/a/b/c.txt").c_str()));
    EXPECT_EQ(kelvo_make_dirs(base.c_str(), "a/b/c.txt"), 0);  // again: all there
    // Without a slash there is no directory to create, and the call succeeds without doing
    // anything.
    EXPECT_EQ(kelvo_make_dirs(base.c_str(), "plain.txt"), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists((base + "/plain.txt").c_str()));

    // The base directory must exist already; only the levels below it are created.
    EXPECT_EQ(kelvo_make_dirs(path("missing").c_str(), "a/f"), ERR_MKDIR);
    // The base "/tmp/gw_fsutil_XXXXXX/x" has 23 bytes, so this name has 1001, and with "/f" the
    // two arguments add up to 1026, over the limit.
    std::string rel(1024 - base.size(), 'a');
    EXPECT_EQ(kelvo_make_dirs(base.c_str(), (rel + "/f").c_str()), ERR_BUFFER_OVERFLOW);
    // 1023 bytes together is still accepted (and fails on the over-long name).
    std::string fits(1023 - base.size() - 2, 'b');
    // Here 23 + 998 + 2 gives 1023. The different code tells the cases apart: the length check
    // passed, and mkdir then refused a 998-byte name.
    EXPECT_EQ(kelvo_make_dirs(base.c_str(), (fits + "/f").c_str()), ERR_MKDIR);
}

TEST_F(Filesys, DirScannerSkipsDotNames) {
    write("a", "");
    write(".hidden", "");
    write("b", "");
    DirScanner scanner(dir);
    std::vector<std::string> names;
    std::string name;
    while (scanner.scan(name)) names.push_back(name);
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // A scan past the end keeps returning false and does not start over.
    EXPECT_FALSE(scanner.scan(name));

    DirScanner missing(path("missing"));
    EXPECT_EQ(missing.dirp, nullptr);
    // A scanner whose directory did not open may still be scanned; it simply yields nothing.
    EXPECT_FALSE(missing.scan(name));
}

TEST_F(Filesys, DirScanAndIsDirEmpty) {
    EXPECT_TRUE(is_dir_empty(dir.c_str()));
    // A directory that cannot be opened counts as empty, so a true result does not prove that it
    // exists.
    EXPECT_TRUE(is_dir_empty(path("missing").c_str()));
    write("abcdef", "");
    write(".x", "");
    EXPECT_FALSE(is_dir_empty(dir.c_str()));

    DIR* d = dir_open(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    // Room for three characters and the terminator, so "abcdef" comes back as "abc".
    char buf[4];
    while (dir_scan(buf, d, sizeof buf) == 0) names.insert(buf);
    EXPECT_EQ(names, (std::set<std::string>{".x", "abc"}));  // cut to the buffer
    // The stream is at its end after the loop; with no buffer given, that end is still reported as
    // ERR_READDIR.
    EXPECT_EQ(dir_scan(nullptr, d, 0), ERR_READDIR);
    dir_close(d);
    dir_close(nullptr);
    EXPECT_EQ(dir_open(path("missing").c_str()), nullptr);
}

TEST_F(Filesys, CleanOutDirEmptiesTheTreeWithoutFollowingLinks) {
    std::string tree = path("tree");
    std::string outside = path("outside");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write("outside/keep", "k");
    write("tree/f1", "1");
    ASSERT_EQ(mkdir((tree + "/d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/d1/d2").c_str(), 0755), 0);
    write("tree/d1/f2", "2");
    // A hidden file two levels down: if it were skipped, the directories above it could not be
    // removed.
    write("tree/d1/d2/.f3", "3");
    // Following this link would delete outside/keep, which is checked after the call.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/d1/link").c_str()), 0);
    ASSERT_EQ(symlink(path("nowhere").c_str(), (tree + "/dangling").c_str()), 0);

    EXPECT_EQ(clean_out_dir(tree.c_str()), 0);
    // The top directory itself stays; only what is in it goes.
    EXPECT_TRUE(is_dir(tree.c_str()));
    EXPECT_TRUE(is_dir_empty(tree.c_str()));
    EXPECT_EQ(slurp(outside + "/keep"), "k");
    EXPECT_EQ(clean_out_dir(path("missing").c_str()), 0);
}

TEST_F(Filesys, DirSize) {
    std::string m = path("m");
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    write("m/f", std::string(100, 'x'));
    write("m/g", std::string(200, 'x'));
    ASSERT_EQ(mkdir(path("m/sub").c_str(), 0755), 0);
    write("m/sub/h", std::string(50, 'x'));
    std::string big = write("big", std::string(1000, 'x'));
    ASSERT_EQ(symlink(big.c_str(), path("m/link").c_str()), 0);
    // Points back to the scratch directory that contains m, so a walk that followed links would
    // enter the same tree again.
    ASSERT_EQ(symlink(dir.c_str(), path("m/sub/up").c_str()), 0);
    double size = -1;
    EXPECT_EQ(dir_size(m.c_str(), size, true), 0);
    // 100 + 200 + 50; neither the links themselves nor the 1000 bytes behind m/link are counted.
    EXPECT_EQ(size, 350);
    EXPECT_EQ(dir_size(m.c_str(), size, false), 0);
    // Without recursion the 50 bytes in m/sub drop out.
    EXPECT_EQ(size, 300);
    size = -1;
    EXPECT_EQ(dir_size(path("missing").c_str(), size, true), ERR_OPENDIR);
    // Unlike file_size, which leaves its output alone on failure, dir_size sets it to 0.
    EXPECT_EQ(size, 0);
}

TEST_F(Filesys, SmallFileOperations) {
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    EXPECT_EQ(kelvo_rmdir(path("empty").c_str()), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(path("empty").c_str()));
    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    write("full/x", "");
    EXPECT_EQ(kelvo_rmdir(path("full").c_str()), ERR_RMDIR);
    EXPECT_EQ(kelvo_rmdir(path("missing").c_str()), ERR_RMDIR);

    std::string f = write("t", "0123456789");
    EXPECT_EQ(kelvo_truncate(f.c_str(), 4), 0);
    EXPECT_EQ(slurp(f), "0123");
    // A length beyond the end makes the file grow, so the 4 bytes become 100.
    EXPECT_EQ(kelvo_truncate(f.c_str(), 100), 0);
    EXPECT_EQ(slurp(f).size(), 100u);
    EXPECT_EQ(kelvo_truncate(path("missing").c_str(), 1), ERR_TRUNCATE);

    EXPECT_EQ(kelvo_touch_file(path("touched").c_str()), 0);
    EXPECT_TRUE(is_file(path("touched").c_str()));
    std::string kept = write("kept", "content");
    // Touching an existing file must not truncate it.
    EXPECT_EQ(kelvo_touch_file(kept.c_str()), 0);
    EXPECT_EQ(slurp(kept), "content");
    EXPECT_EQ(kelvo_touch_file(path("no_dir/x").c_str()), -1);
}

// Group 0 stands for "leave the group alone", and any other value changes the group without the
// owner.
TEST_F(Filesys, ChownChangesOnlyANonZeroGroup) {
    std::string f = write("f", "");
    struct stat before;
    ASSERT_EQ(stat(f.c_str(), &before), 0);
    EXPECT_EQ(kelvo_chown(f.c_str(), 0), 0);
    // A group the caller may give: its own, or any when privileged.
    gid_t gid = getegid() != 0 ? getegid() : 1;
    EXPECT_EQ(kelvo_chown(f.c_str(), gid), 0);
    struct stat after;
    ASSERT_EQ(stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_gid, gid);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(kelvo_chown(path("missing").c_str(), gid), ERR_CHOWN);
    // The same missing path that failed with a real group succeeds with 0, so the path is not even
    // looked at.
    EXPECT_EQ(kelvo_chown(path("missing").c_str(), 0), 0);
}

TEST_F(Filesys, WorkingDirectory) {
    // The working directory belongs to the whole process, and the name checks below depend on it.
    ScopedChdir in_dir(dir);
    ASSERT_TRUE(in_dir.ok);
    char buf[KELVO_PATH_LEN];
    EXPECT_EQ(kelvo_getcwd(buf), buf);
    EXPECT_STREQ(buf, dir.c_str());
    // An empty name stands for the working directory itself, with no slash added.
    relative_to_absolute("", buf);
    EXPECT_STREQ(buf, dir.c_str());
    relative_to_absolute("sub/x", buf);
    EXPECT_EQ(std::string(buf), dir + "/sub/x");
    std::string longname(2000, 'n');
    relative_to_absolute(longname.c_str(), buf);
    EXPECT_EQ(strlen(buf), size_t(KELVO_PATH_LEN - 1));  // cut, terminated

    // A working directory that no longer exists has no name: the relative
    // name is kept as it is rather than put below some other directory.
    ASSERT_EQ(mkdir(path("gone").c_str(), 0755), 0);
    ASSERT_EQ(chdir(path("gone").c_str()), 0);
    ASSERT_EQ(rmdir(path("gone").c_str()), 0);
    // The directory was removed while the process was in it, so the failure is reported as null
    // and not as the buffer.
    EXPECT_EQ(kelvo_getcwd(buf), nullptr);
    relative_to_absolute("sub/x", buf);
    EXPECT_STREQ(buf, "sub/x");
    relative_to_absolute("", buf);
    EXPECT_STREQ(buf, "");
}

TEST_F(Filesys, FilesystemInfo) {
    double total = -1, free_space = -1;
    EXPECT_EQ(get_filesystem_info(total, free_space, dir.c_str()), 0);
    // Real sizes differ between machines, so only relations that hold everywhere are checked.
    EXPECT_GT(total, 0);
    EXPECT_GE(free_space, 0);
    EXPECT_LE(free_space, total);
    EXPECT_EQ(get_filesystem_info(total, free_space, path("missing").c_str()), -236);
}

TEST_F(Filesys, RenameWithinAFileSystem) {
    std::string a = write("a", "data");
    EXPECT_EQ(kelvo_rename(a.c_str(), path("b").c_str()), 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(a.c_str()));
    EXPECT_EQ(slurp(path("b")), "data");
}

// rename() cannot cross file systems; the move program can. The name starts
// with "-" so it would be read as an option were it not passed after "--".
TEST_F(Filesys, RenameAcrossFileSystemsUsesTheMoveProgram) {
    struct stat here, shm;
    // Without a second device the fallback would never be reached and the test would prove
    // nothing, so it is skipped.
    if (stat("/dev/shm", &shm) != 0 || stat(dir.c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    char templ[] = "/dev/shm/gw_fsutil_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string other = templ;
    std::string src = write("-v", "moved");
    // Confirms that a plain rename of this very file fails with EXDEV, so success further down
    // must come from another way of moving it.
    ASSERT_EQ(rename(src.c_str(), (other + "/probe").c_str()), -1);
    ASSERT_EQ(errno, EXDEV);

    int r;
    {
        // The source has to be passed as the bare name "-v"; its absolute path starts with "/" and
        // could not be read as an option.
        ScopedChdir in_dir(dir);
        ASSERT_TRUE(in_dir.ok);
        r = kelvo_rename("-v", (other + "/-v").c_str());
    }
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(src.c_str()));
    EXPECT_EQ(slurp(other + "/-v"), "moved");
    std::error_code ec;
    // This folder lies outside the scratch directory, so TearDown does not remove it.
    std::filesystem::remove_all(other, ec);
}

TEST_F(Filesys, RenameOfAMissingFileFailsAfterRetrying) {
    double start = dtime();
    EXPECT_EQ(kelvo_rename(path("missing").c_str(), path("b").c_str()), ERR_RENAME);
    double took = dtime() - start;
    // A missing source is retried like any other failure, unlike in kelvo_fopen for reading, which
    // gives up at once.
    EXPECT_GE(took, 5.0);
    EXPECT_LT(took, 15.0);
    EXPECT_FALSE(kelvo_file_or_symlink_exists(path("b").c_str()));
}

TEST_F(Filesys, LockIsRefusedToASecondProcess) {
    std::string lf = path("lockfile");
    FILE_LOCK lock;
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    ASSERT_EQ(lock.lock(lf.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    EXPECT_GE(lock.fd, 0);

    // Meant to be run through in_child, so that the request comes from another process while this
    // one holds the lock. The code is returned with its sign changed.
    auto try_lock = [&] {
        FILE_LOCK other;
        return -other.lock(lf.c_str());
    };
    EXPECT_EQ(in_child(try_lock), -ERR_FCNTL);

    EXPECT_EQ(lock.unlock(lf.c_str()), 0);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.fd, -1);
    // unlock removes the file as well as closing the descriptor, so the child's attempt on the
    // next line has to create it again.
    EXPECT_FALSE(kelvo_file_or_symlink_exists(lf.c_str()));
    EXPECT_EQ(in_child(try_lock), 0);

    ASSERT_EQ(lock.lock(lf.c_str()), 0);  // and again in this process
    EXPECT_EQ(in_child(try_lock), -ERR_FCNTL);
}

TEST_F(Filesys, RefusedLockIsRetriedOnTheSameDescriptor) {
    std::string lf = path("lockfile");
    // Two pipes keep the processes in step: a byte on `ready` says the lock is held, and closing
    // `release` tells the child to let go.
    int ready[2], release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The child's own copy of the write end has to go, or its read below would never see end
        // of file.
        close(release[1]);
        FILE_LOCK holder;
        if (holder.lock(lf.c_str()) != 0) _exit(1);
        char c = 'L';
        // The leading :: picks the system call; inside this fixture a plain write would find
        // ScratchDir::write.
        if (::write(ready[1], &c, 1) != 1) _exit(2);
        // Hold the lock until the parent closes its end.
        while (read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        // _exit keeps the child out of the rest of the test and out of TearDown, which would
        // delete the scratch directory under the parent.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // With the parent's write end closed, a child that dies early gives end of file, and the read
    // below returns 0 instead of waiting.
    close(ready[1]);
    close(release[0]);
    struct pollfd p = {ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);  // the child holds the lock
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    close(ready[0]);

    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(lf.c_str()), ERR_FCNTL);
    EXPECT_FALSE(lock.locked);
    int fd = lock.fd;
    EXPECT_GE(fd, 0);  // kept open for the next try

    // The last write end closes here, so the child's read returns 0 and the child exits.
    close(release[1]);
    // Waiting for the exit makes sure the lock is gone before the second try; the status also
    // shows that the child had obtained it.
    EXPECT_EQ(wait_exit(pid, 20), 0);
    EXPECT_EQ(lock.lock(lf.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    // The same number shows that the retry used the descriptor kept from the refused try and did
    // not open another.
    EXPECT_EQ(lock.fd, fd);
}

TEST_F(Filesys, DestroyingALockReleasesItAndKeepsTheFile) {
    std::string lf = path("lockfile");
    {
        FILE_LOCK lock;
        ASSERT_EQ(lock.lock(lf.c_str()), 0);
    }
    // The destructor gives up the lock but leaves the file, whereas unlock deletes it.
    EXPECT_TRUE(is_file(lf.c_str()));
    EXPECT_EQ(in_child([&] {
                  FILE_LOCK other;
                  return -other.lock(lf.c_str());
              }),
              0);

    FILE_LOCK bad;
    // When the file cannot even be opened there is no descriptor to keep, so fd stays -1, unlike
    // after a refused lock.
    EXPECT_EQ(bad.lock(path("no_dir/lockfile").c_str()), ERR_OPEN);
    EXPECT_EQ(bad.fd, -1);
    EXPECT_FALSE(bad.locked);
}

}  // namespace

// Files the simulated guest makes in its shared folder (see shared_files.h).
#include "shared_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "guest.h"
#include "os_util.h"
#include "text_util.h"

namespace vboxsim {

namespace {

// A directory descriptor closed on scope exit.
struct Dir {
    int fd = -1;
    Dir() = default;
    // Copying is disabled because two owners would close the same descriptor number, and the
    // second close could hit an unrelated file that had since been given it.
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (fd >= 0) close(fd);
    }
};

// O_NOFOLLOW guards only the last component of a path, so callers pass one component at a time.
int open_dir_at(int at, const std::string& name) {
    return openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the directory that holds the last component of `name`, making
// missing directories on the way. A link or a file in the way is an error
// (ELOOP, ENOTDIR).
int open_parent(const std::string& folder, const std::string& name, Dir& dir, std::string& leaf) {
    if (!is_safe_shared_name(name)) return EINVAL;
    // Links in the path of the shared folder itself are followed; only the components of `name`
    // below it are held to the no-link rule.
    dir.fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd < 0) return errno;
    auto parts = split(name, '/');
    // Stops before the last part: for "a/b/c.txt" it enters a, then b, and leaves "c.txt" as the
    // leaf.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = open_dir_at(dir.fd, parts[i]);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means someone else made the entry in the meantime. The open that follows
            // decides whether it is a real directory.
            if (mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return errno;
            next = open_dir_at(dir.fd, parts[i]);
        }
        if (next < 0) return errno;
        // The old descriptor is needed until the next one is open, since that open is relative to
        // it. On an early return the caller's Dir still owns and closes it.
        close(dir.fd);
        dir.fd = next;
    }
    leaf = parts.back();
    return 0;
}

// Opens `leaf` for writing, made if missing; only a regular file will do.
int open_regular(int dir, const std::string& leaf, int extra_flags, int& fd) {
    // Without O_NONBLOCK, opening a FIFO that has no reader would block. With it the open fails,
    // and a FIFO that does have a reader is turned away by the file type check below.
    fd = openat(dir, leaf.c_str(),
                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0644);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        fd = -1;
        return EINVAL;
    }
    return 0;
}

// Runs `make` (a call that creates the entry `leaf` in `dir`), first
// removing a file, link or FIFO already there; a directory is kept.
int make_entry(int dir, const std::string& leaf, const std::function<int()>& make) {
    if (make() == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st;
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return EISDIR;
    // ENOENT is fine here, as the entry is already gone and the name is free.
    if (unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return make() == 0 ? 0 : errno;
}

}  // namespace

// Replace swaps in a new file by rename, so a reader sees the old content or the new, never a
// partial one, and a link or FIFO at that name is itself replaced. The other modes write to the
// existing file and accept only a regular one.
int shared_write(const std::string& folder, const std::string& name, const std::string& data,
                 SharedWrite how) {
    Dir dir;
    std::string leaf;
    if (int err = open_parent(folder, name, dir, leaf)) return err;
    if (how == SharedWrite::Replace) {
        // The temporary file sits in the leaf's own directory, because a rename cannot cross file
        // systems. With process id 42, "out.txt" is first written as "out.txt.tmp-42".
        std::string tmp = leaf + ".tmp-" + std::to_string(getpid());
        int fd = openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0644);
        if (fd < 0) return errno;
        int err = write_all(fd, data.data(), data.size());
        // Some file systems report a failed write only at close, so that result counts too, but an
        // earlier error is kept.
        if (close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) != 0) err = errno;
        if (err != 0) unlinkat(dir.fd, tmp.c_str(), 0);
        return err;
    }
    int fd = -1;
    if (int err = open_regular(dir.fd, leaf, how == SharedWrite::Append ? O_APPEND : 0, fd))
        return err;
    // Emptying waits until open_regular has checked the file type, which O_TRUNC at open would not
    // allow.
    int err = how == SharedWrite::InPlace && ftruncate(fd, 0) != 0 ? errno : 0;
    if (err == 0) err = write_all(fd, data.data(), data.size());
    close(fd);
    return err;
}

// The target is stored as given and not looked up, so the link may dangle.
int shared_symlink(const std::string& folder, const std::string& name, const std::string& target) {
    Dir dir;
    std::string leaf;
    if (int err = open_parent(folder, name, dir, leaf)) return err;
    return make_entry(dir.fd, leaf,
                      [&] { return symlinkat(target.c_str(), dir.fd, leaf.c_str()); });
}

int shared_fifo(const std::string& folder, const std::string& name) {
    Dir dir;
    std::string leaf;
    if (int err = open_parent(folder, name, dir, leaf)) return err;
    return make_entry(dir.fd, leaf, [&] { return mkfifoat(dir.fd, leaf.c_str(), 0644); });
}

int shared_mkdir(const std::string& folder, const std::string& name) {
    Dir dir;
    std::string leaf;
    if (int err = open_parent(folder, name, dir, leaf)) return err;
    if (mkdirat(dir.fd, leaf.c_str(), 0755) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st;
    // A link to a directory does not count as one here and gives EEXIST.
    return fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
               ? 0
               : EEXIST;
}

int shared_sized_file(const std::string& folder, const std::string& name, long long bytes) {
    Dir dir;
    std::string leaf;
    if (int err = open_parent(folder, name, dir, leaf)) return err;
    int fd = -1;
    if (int err = open_regular(dir.fd, leaf, 0, fd)) return err;
    // Sets the length without writing data: growth reads as zeros, a longer file is cut, and
    // content within the new length stays.
    int err = ftruncate(fd, static_cast<off_t>(bytes)) != 0 ? errno : 0;
    close(fd);
    return err;
}

}  // namespace vboxsim

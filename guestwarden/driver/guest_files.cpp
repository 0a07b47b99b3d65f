// Reaching files the guest controls without following links, blocking or
// reading without bound. See guest_files.h.
#include "guest_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "error.h"
#include "filesys.h"
#include "gw_log.h"
#include "startup_rules.h"
#include "unique_fd.h"

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    if (S_ISSOCK(mode)) return "socket";
    return "special file";
}

// Where a path leads: the folder holding its last entry (or, when a link
// stands on the way, the folder holding that link) and the entry's name.
struct WALK {
    // The walk reached the last entry: `dir` and `leaf` are set, the entry
    // itself not looked at yet. Otherwise `status` says why it stopped.
    bool reached = false;
    // The path lies in the guest's folder, where a file of several names
    // (a hard link the guest made to a host file) is refused.
    bool in_guest_folder = false;
    GUEST_FILE status = GUEST_FILE::absent;  // absent, unreadable, or not_regular (link_on_way)
    UNIQUE_FD dir;
    std::string leaf;
    bool link_on_way = false;  // `leaf` is a link standing where a folder should be
    int error = 0;
};

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Opens each folder on the way relative to the one before, never through a
// link.
void walk(const std::string& path, WALK& w) {
    std::vector<std::string> parts = components(path);
    w.in_guest_folder = is_in_guest_folder(path);
    if (parts.empty() || path[0] == '/') {
        w.status = GUEST_FILE::unreadable;
        w.error = EINVAL;
        return;
    }
    for (const std::string& p : parts) {
        if (p == "..") {
            w.status = GUEST_FILE::unreadable;
            w.error = EINVAL;
            return;
        }
    }
    w.dir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (w.dir.fd < 0) {
        w.status = GUEST_FILE::unreadable;
        w.error = errno;
        return;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(w.dir.fd, parts[i].c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next >= 0) {
            w.dir.reset(next);
            continue;
        }
        int open_error = errno;
        struct stat st;
        if (fstatat(w.dir.fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            w.status = errno == ENOENT ? GUEST_FILE::absent : GUEST_FILE::unreadable;
            w.error = errno;
        } else if (S_ISLNK(st.st_mode)) {
            w.status = GUEST_FILE::not_regular;
            w.leaf = parts[i];
            w.link_on_way = true;
        } else if (S_ISDIR(st.st_mode)) {
            w.status = GUEST_FILE::unreadable;
            w.error = open_error;
        } else {
            w.status = GUEST_FILE::absent;  // a file where a folder would be
        }
        return;
    }
    w.leaf = parts.back();
    w.reached = true;
}

long long mtime_ns_of(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Fills `info` from the status of an entry that was found: a regular file
// (in the guest's folder: of one name) is `regular` with its size and time,
// anything else not_regular with its kind.
void describe(const struct stat& st, const WALK& w, GUEST_FILE_INFO& info) {
    if (!S_ISREG(st.st_mode)) {
        info.status = GUEST_FILE::not_regular;
        info.kind = kind_of(st.st_mode);
    } else if (w.in_guest_folder && st.st_nlink > 1) {
        info.status = GUEST_FILE::not_regular;
        info.kind = "hard link";
    } else {
        info.status = GUEST_FILE::regular;
        info.size = static_cast<long long>(st.st_size);
        info.mtime_ns = mtime_ns_of(st);
    }
}

// Looks at the last entry of a walk that reached it, not following it.
GUEST_FILE_INFO examine(const WALK& w, struct stat& st) {
    GUEST_FILE_INFO info;
    info.status = w.reached ? GUEST_FILE::regular : w.status;
    info.error = w.error;
    if (w.link_on_way) {
        info.kind = "symbolic link";
        return info;
    }
    if (!w.reached) return info;
    if (fstatat(w.dir.fd, w.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        info.status = errno == ENOENT ? GUEST_FILE::absent : GUEST_FILE::unreadable;
        info.error = errno;
    } else {
        describe(st, w, info);
    }
    return info;
}

// Opens the last entry of a walk that found a regular file there a moment
// ago; the open must find one again (O_NOFOLLOW refuses a link swapped in,
// O_NONBLOCK a FIFO). On failure `info` says why and the result holds -1;
// on success `st` describes the open file.
UNIQUE_FD open_regular(const WALK& w, GUEST_FILE_INFO& info, struct stat& st) {
    UNIQUE_FD fd(openat(w.dir.fd, w.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        info.status = errno == ELOOP ? GUEST_FILE::not_regular : GUEST_FILE::unreadable;
        info.kind = errno == ELOOP ? "symbolic link" : "";
        info.error = errno;
        fd.reset();
        return fd;
    }
    describe(st, w, info);
    if (info.status != GUEST_FILE::regular) fd.reset();
    return fd;
}

// Opens the source of a copy: a name in the guest's folder through the walk
// (a regular file reached without a link), any other slot file as the
// program's own (a link to it followed, as the project may place one), but
// a regular file either way, never waited on.
UNIQUE_FD open_copy_source(const std::string& src, struct stat& st) {
    if (is_in_guest_folder(src)) {
        WALK w;
        walk(src, w);
        GUEST_FILE_INFO info = examine(w, st);
        if (info.status != GUEST_FILE::regular) return UNIQUE_FD();
        return open_regular(w, info, st);
    }
    UNIQUE_FD fd(open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd >= 0 && (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    return fd;
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Copies all of `in` to `out`: 0, ERR_FREAD or ERR_FWRITE.
int copy_bytes(int in, int out) {
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ERR_FREAD;
        if (n == 0) return 0;
        if (!write_all(out, buf.data(), static_cast<size_t>(n))) return ERR_FWRITE;
    }
}

// What remove_entry achieved.
enum class REMOVED { all, budget_spent, failed };

// Removes entry `name` of folder `dirfd` and, for a folder, all it holds,
// at most `budget` entries of it (each removal lowers it by one). `depth`
// bounds the descent into folders the guest may nest without end. A folder
// is listed only as far as the budget reaches, so a call never reads more
// of a huge folder than it may remove.
REMOVED remove_entry(int dirfd, const char* name, int depth, long& budget) {
    if (budget <= 0) return REMOVED::budget_spent;
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) {
        --budget;
        return REMOVED::all;
    }
    if (errno != EISDIR && errno != EPERM) return REMOVED::failed;
    if (depth <= 0) return REMOVED::failed;
    UNIQUE_FD sub(
        openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (sub.fd < 0) return REMOVED::failed;
    DIR* d = dir_open_fd(sub.fd);
    if (!d) return REMOVED::failed;
    std::vector<std::string> names;
    while (static_cast<long>(names.size()) < budget) {
        dirent* e = readdir(d);
        if (!e) break;
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    dir_close(d);
    bool failed = false;
    for (const std::string& n : names) {
        REMOVED r = remove_entry(sub.fd, n.c_str(), depth - 1, budget);
        if (r == REMOVED::budget_spent) return failed ? REMOVED::failed : REMOVED::budget_spent;
        if (r == REMOVED::failed) failed = true;
    }
    if (failed) return REMOVED::failed;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        --budget;
        return REMOVED::all;
    }
    // Entries beyond the part listed (or planted meanwhile) are left for
    // the next call.
    if (errno == ENOTEMPTY || errno == EEXIST) return REMOVED::budget_spent;
    return REMOVED::failed;
}

constexpr int MAX_REMOVE_DEPTH = 64;

}  // namespace

GUEST_FILE_INFO probe_guest_file(const std::string& path) {
    WALK w;
    walk(path, w);
    struct stat st;
    return examine(w, st);
}

namespace {

// What part of a regular file larger than the bound is read.
enum class OVER_BOUND { refuse, tail, head };

GUEST_FILE_INFO read_guest_part(const std::string& path, std::string& text, size_t max_len,
                                OVER_BOUND over) {
    text.clear();
    WALK w;
    walk(path, w);
    struct stat st;
    GUEST_FILE_INFO info = examine(w, st);
    if (info.status != GUEST_FILE::regular) return info;
    UNIQUE_FD fd = open_regular(w, info, st);
    if (fd.fd < 0) return info;
    size_t size = static_cast<size_t>(st.st_size);
    off_t start = 0;
    if (size > max_len) {
        if (over == OVER_BOUND::refuse) {
            info.status = GUEST_FILE::too_large;
            return info;
        }
        if (over == OVER_BOUND::tail) start = static_cast<off_t>(size - max_len);
    }
    size_t want = size > max_len ? max_len : size;
    text.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(fd.fd, &text[got], want - got, start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            info.status = GUEST_FILE::unreadable;
            info.error = errno;
            return info;
        }
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return info;
}

}  // namespace

GUEST_FILE_INFO read_guest_file(const std::string& path, std::string& text, size_t max_len,
                                bool tail) {
    return read_guest_part(path, text, max_len, tail ? OVER_BOUND::tail : OVER_BOUND::refuse);
}

GUEST_FILE_INFO read_guest_file_head(const std::string& path, std::string& text, size_t max_len) {
    return read_guest_part(path, text, max_len, OVER_BOUND::head);
}

int remove_guest_file_bounded(const std::string& path, long& budget) {
    WALK w;
    walk(path, w);
    if (!w.reached && w.status == GUEST_FILE::absent) return 0;
    if (!w.reached && w.status == GUEST_FILE::unreadable) return ERR_UNLINK;
    switch (remove_entry(w.dir.fd, w.leaf.c_str(), MAX_REMOVE_DEPTH, budget)) {
        case REMOVED::all:
            return 0;
        case REMOVED::budget_spent:
            return 1;
        case REMOVED::failed:
            break;
    }
    return ERR_UNLINK;
}

int remove_guest_file(const std::string& path) {
    long budget = LONG_MAX;
    return remove_guest_file_bounded(path, budget) == 0 ? 0 : ERR_UNLINK;
}

int move_guest_file(const std::string& path, const char* dest_dir, const std::string& dest_name) {
    WALK w;
    walk(path, w);
    struct stat st;
    if (examine(w, st).status != GUEST_FILE::regular) return ERR_RENAME;
    UNIQUE_FD slot(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (slot.fd < 0) return ERR_RENAME;
    if (mkdirat(slot.fd, dest_dir, 0700) != 0 && errno != EEXIST) return ERR_RENAME;
    UNIQUE_FD dest(openat(slot.fd, dest_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dest.fd < 0) return ERR_RENAME;
    // The guest may swap something else in between the look and the
    // rename; rename follows no link, so at worst a link or folder is moved
    // into the private folder, where it is read with the same care as here.
    if (renameat(w.dir.fd, w.leaf.c_str(), dest.fd, dest_name.c_str()) != 0) return ERR_RENAME;
    return 0;
}

int copy_to_guest_file(const std::string& src, const std::string& dest) {
    struct stat st;
    UNIQUE_FD in = open_copy_source(src, st);
    if (in.fd < 0) return ERR_FOPEN;
    WALK w;
    walk(dest, w);
    if (!w.reached) return ERR_FOPEN;
    // Made afresh or not at all: never through a link, never over anything
    // already there. Readable only by the owner until its mode is set.
    UNIQUE_FD out(openat(w.dir.fd, w.leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (out.fd < 0) return ERR_FOPEN;
    int rc = copy_bytes(in.fd, out.fd);
    // Only a privileged process can give a file away: best effort. The
    // mode comes after the owner, which may clear set-id bits.
    if (rc == 0) {
        (void)fchown(out.fd, st.st_uid, st.st_gid);
        (void)fchmod(out.fd, st.st_mode & 07777);
    }
    if (!out.close_now() && rc == 0) rc = ERR_FWRITE;
    // A partial copy would count as done at the next start (an existing
    // destination is left alone): it goes. The entry is the one made here
    // unless the guest replaced it meanwhile; either way only the entry is
    // removed, never what a link there points to.
    if (rc != 0) unlinkat(w.dir.fd, w.leaf.c_str(), 0);
    return rc;
}

bool is_in_guest_folder(const std::string& path) {
    std::vector<std::string> parts = components(path);
    return !parts.empty() && path[0] != '/' && parts[0] == "shared";
}

bool is_usable_job_file_name(const std::string& name) {
    return is_name_inside_slot(name) && !components(name).empty();
}

bool job_file_name_allowed(const char* element, const std::string& name) {
    if (is_usable_job_file_name(name)) return true;
    static std::mutex lock;
    static std::set<std::pair<std::string, std::string>> logged;
    std::lock_guard<std::mutex> hold(lock);
    if (logged.emplace(element, name).second) {
        gw_log("NOTE: ignoring %s '%s': not the name of a file inside the slot.\n", element,
               name.c_str());
    }
    return false;
}

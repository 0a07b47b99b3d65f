// Operating-system helpers of the VBoxManage stand-in (see os_util.h).
#include "os_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "text_util.h"

namespace vboxsim {

namespace {

// Reads from fd until end of file or `limit` bytes.
bool read_fd(int fd, std::string& out, size_t limit) {
    char buf[16384];
    while (out.size() < limit) {
        // Each read asks for no more than is still missing, so `out` never grows past `limit`:
        // with 4000 bytes held and a limit of 4096, it asks for 96.
        size_t want = std::min(sizeof buf, limit - out.size());
        ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file before the limit is a success, so a short or empty file simply gives a short
        // or empty `out`.
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write(2) may take fewer bytes than offered. If it takes 4 of 10, the next round offers
        // the remaining 6 from p + 4.
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

std::optional<std::string> read_file_prefix(const std::string& path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    bool ok = read_fd(fd, out, limit);
    close(fd);
    // Bytes read before an error are dropped, so a caller never mistakes part of a file for its
    // content.
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> read_file(const std::string& path) {
    return read_file_prefix(path, SIZE_MAX);
}

int read_regular_file(const std::string& path, std::string& out) {
    out.clear();
    // Non-blocking, so that a FIFO in the file's place cannot stall the open.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    // The check is made on the open descriptor, not on the path, so it describes the very file
    // that is read even if the name is replaced meanwhile.
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (err == 0 && !read_fd(fd, out, SIZE_MAX)) err = errno;
    close(fd);
    if (err) out.clear();
    return err;
}

int write_file_atomic(const std::string& path, const std::string& data) {
    // The temporary file sits in the same directory because rename(2) cannot cross file systems.
    // The process id keeps two processes that write the same path out of each other's temporary
    // file.
    std::string tmp = path + ".tmp-" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = write_all(fd, data.data(), data.size());
    // The data must be on disk before the name points at it, or a crash
    // can leave an empty or partial file under the old name.
    if (err == 0 && fsync(fd) != 0) err = errno;
    // The descriptor is closed even after an earlier error, and that first error is the one
    // reported. A failing close alone also prevents the rename.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    // The rename itself lasts once the directory is synced. The new content
    // is in place either way, so a failure here is not the caller's failure.
    int dir = open(dirname_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

int append_file(const std::string& path, const std::string& data) {
    // O_APPEND moves each write to the current end of the file, so processes that append at the
    // same time do not overwrite one another.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = write_all(fd, data.data(), data.size());
    close(fd);
    return err;
}

int write_at(const std::string& path, off_t offset, const std::string& data) {
    // There is no O_CREAT here: a missing file gives ENOENT instead of a new file with a hole
    // before `offset`.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w =
            pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<size_t>(w);
    }
    close(fd);
    return err;
}

bool path_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow a final symlink, so a dangling link counts as existing. is_directory
    // and file_size use stat and judge the link's target.
    return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

int make_dirs(const std::string& path) {
    if (path.empty()) return EINVAL;
    if (is_directory(path)) return 0;
    std::string parent = dirname_of(path);
    // The recursion climbs until it meets an existing directory. For "a/b" it goes to "a" and then
    // ".", which exists. The comparison with `path` stops it at "/", whose parent is itself.
    if (parent != path && !parent.empty()) {
        int err = make_dirs(parent);
        if (err) return err;
    }
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

bool remove_path(const std::string& path) {
    if (unlink(path.c_str()) == 0 || rmdir(path.c_str()) == 0) return true;
    return !path_exists(path);
}

bool remove_tree(const std::string& path) {
    struct stat st;
    // lstat makes a symlink to a directory fail the S_ISDIR test, so the link itself is removed
    // and its target is left alone.
    if (lstat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            // The names are collected and the directory closed before recursing, so deep trees do
            // not hold one descriptor per level and no listing is read while its entries vanish.
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
            // Results are ignored here because a child that stays makes the rmdir of this
            // directory fail, which the final remove_path reports.
            for (const auto& n : names) remove_tree(path + "/" + n);
        }
    }
    return remove_path(path);
}

std::string dirname_of(const std::string& path) {
    size_t p = path.find_last_of('/');
    // "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". A trailing slash is not stripped: "/a/"
    // gives "/a".
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string basename_of(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char buf[PATH_MAX];
        std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
        full = cwd + "/" + full;
    }
    std::vector<std::string> parts;
    for (auto& seg : split(full, '/')) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // ".." at the root stays at the root. "/a/./b//../c" collects a and b, drops b, adds c
            // and yields "/a/c".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(seg);
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

FileLock::~FileLock() {
    release();
}

int FileLock::acquire(const std::string& path, double timeout_s) {
    release();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    double deadline = mono_now() + timeout_s;
    struct flock fl;
    // Zero start and length, with SEEK_SET, make the lock cover the whole file however long it is.
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (;;) {
        // F_SETLK returns at once instead of blocking, so the loop can keep to the deadline. The
        // lock is tried at least once, even with a timeout of 0.
        if (fcntl(fd, F_SETLK, &fl) == 0) {
            // The lock lives as long as this descriptor. With fcntl locks, closing any other
            // descriptor of the same file in this process drops it too, so nothing else here may
            // open and close the lock file while it is held.
            fd_ = fd;
            return 0;
        }
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            int err = errno;
            close(fd);
            return err;
        }
        if (mono_now() > deadline) {
            close(fd);
            return ETIMEDOUT;
        }
        sleep_seconds(0.002);
    }
}

void FileLock::release() {
    if (fd_ >= 0) {
        close(fd_);  // closing drops the fcntl lock
        fd_ = -1;
    }
}

namespace {

// Fields of /proc/PID/stat after the command name: state is fields[0],
// field N of proc(5) is fields[N - 3].
std::optional<std::vector<std::string>> proc_stat_fields(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_file_prefix("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    // The command name may itself contain spaces and parentheses, so the last ")" ends it. In "42
    // (a) b) S 1" the fields start at S.
    size_t close_paren = text->rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    auto fields = split_words(std::string_view(*text).substr(close_paren + 1));
    // The highest index used by the callers is 19, the start time, so 20 fields must be present.
    if (fields.size() < 20) return std::nullopt;
    return fields;
}

}  // namespace

std::optional<long long> process_start_ticks(pid_t pid) {
    auto f = proc_stat_fields(pid);
    if (!f || (*f)[0] == "Z" || (*f)[0] == "X") return std::nullopt;
    return parse_int((*f)[19]);
}

bool process_alive(pid_t pid, long long start_ticks) {
    auto t = process_start_ticks(pid);
    if (!t) return false;
    // A reused id has a different start tick: recorded 5000 against 9000 now means the original
    // process is gone.
    return start_ticks == 0 || *t == start_ticks;
}

double process_cpu_seconds(pid_t pid) {
    auto f = proc_stat_fields(pid);
    if (!f) return -1;
    auto ut = parse_int((*f)[11]);
    auto st = parse_int((*f)[12]);
    if (!ut || !st) return -1;
    // Fields 11 and 12 are user and system time in clock ticks. At 100 ticks per second, 250 + 50
    // ticks give 3.0 seconds.
    return static_cast<double>(*ut + *st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void handle_stop_signals(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE, which write_all returns,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
}

void sleep_seconds(double s) {
    if (s <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    // 1.25 splits into 1 second and 250000000 nanoseconds.
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep stores the time left back into `ts`, so an interrupted sleep goes on with the
    // remainder and does not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace vboxsim

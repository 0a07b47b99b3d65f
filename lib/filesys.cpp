// File-system helpers: type tests, close-on-exec opening with retries,
// copying, deleting and renaming with retries, directories and the lock file.
#include "filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "subprocess.h"
#include "util.h"

char kelvo_failed_file[KELVO_PATH_LEN];

namespace {

// The error of get_filesystem_info; it has no text of its own.
constexpr int ERR_STATVFS = -236;

// How long the move program may run before it is stopped: generous, since
// across file systems it copies the whole file.
constexpr double MOVE_PROGRAM_TIMEOUT = 300;
// Its messages are a line or two; more is not passed on.
constexpr size_t MOVE_PROGRAM_MAX_OUTPUT = 64 * 1024;

// A random wait of 0 to `max` seconds from the process's generator.
void random_wait(double max) {
    kelvo_sleep(max * (double(rand()) / 2147483647.0));
}

bool lstat_ok(const char* path, struct stat& sb) {
    return lstat(path, &sb) == 0;
}
bool stat_ok(const char* path, struct stat& sb) {
    return stat(path, &sb) == 0;
}

// True when `path` (its final link followed with `follow`) is of file type `type`.
bool has_type(const char* path, bool follow, mode_t type) {
    struct stat sb;
    bool ok = follow ? stat_ok(path, sb) : lstat_ok(path, sb);
    return ok && (sb.st_mode & S_IFMT) == type;
}

// Moves `oldf` to `newf` with the system's move program, given the two
// paths as separate arguments after "--" so that no path is read as an
// option. Standard input is /dev/null; what the program says (its error
// messages) goes to this process's standard error, as if it had been
// inherited. True when it exited with status 0 before the deadline.
bool run_move_program(const char* oldf, const char* newf) {
    SUBPROCESS_OPTIONS options;
    options.timeout = MOVE_PROGRAM_TIMEOUT;
    options.kill_grace = 1;
    options.max_output = MOVE_PROGRAM_MAX_OUTPUT;
    SUBPROCESS_RESULT result;
    int rc = run_subprocess({"mv", "--", oldf, newf}, options, result);
    if (!result.output.empty()) fwrite(result.output.data(), 1, result.output.size(), stderr);
    return rc == 0 && result.exited && result.exit_status == 0;
}

}  // namespace

bool kelvo_file_exists(const char* path) {
    struct stat sb;
    return stat_ok(path, sb);
}

bool kelvo_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb);
}

bool is_dir(const char* path) {
    return has_type(path, false, S_IFDIR);
}
bool is_file(const char* path) {
    return has_type(path, false, S_IFREG);
}
bool is_symlink(const char* path) {
    return has_type(path, false, S_IFLNK);
}
bool is_file_follow_symlinks(const char* path) {
    return has_type(path, true, S_IFREG);
}
bool is_dir_follow_symlinks(const char* path) {
    return has_type(path, true, S_IFDIR);
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (!stat_ok(path, sb)) return ERR_NOT_FOUND;
    size = double(sb.st_size);
    return 0;
}

FILE* kelvo_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !kelvo_file_exists(path)) return nullptr;
    // "e" makes the descriptor close-on-exec from the moment it exists, so a
    // program started by another thread meanwhile cannot inherit it.
    char cmode[16];
    snprintf(cmode, sizeof cmode, "%se", mode);
    FILE* f = fopen(path, cmode);
    for (int retries = 0; !f && errno == EINTR && retries < 5; ++retries) {
        random_wait(1);
        f = fopen(path, cmode);
    }
    return f;
}

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

FILE* refuse_kind(mode_t mode, const char** kind) {
    if (kind) *kind = kind_of(mode);
    errno = EINVAL;
    return nullptr;
}

}  // namespace

FILE* kelvo_fopen_regular(const char* path, const char** kind) {
    if (kind) *kind = nullptr;
    struct stat sb;
    // Looked at before opening: opening some devices acts on them.
    if (!stat_ok(path, sb)) return nullptr;
    if (!S_ISREG(sb.st_mode)) return refuse_kind(sb.st_mode, kind);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        int saved = errno;
        close(fd);
        if (S_ISREG(sb.st_mode)) {
            errno = saved;
            return nullptr;
        }
        return refuse_kind(sb.st_mode, kind);
    }
    // A regular file's reads never wait; the flag goes only for tidiness.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int kelvo_delete_file(const char* path) {
    // Tested without following links: a dangling link is still there to be
    // deleted, and calling it deleted would leave it behind unreported.
    if (!kelvo_file_or_symlink_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    double start = monotonic_time();
    for (;;) {
        random_wait(2);
        if (unlink(path) == 0) return 0;
        if (monotonic_time() - start > 5) break;
    }
    snprintf(kelvo_failed_file, sizeof kelvo_failed_file, "%s", path);
    return ERR_UNLINK;
}

int kelvo_copy(const char* src, const char* dst) {
    FILE* in = kelvo_fopen(src, "rb");
    if (!in) return ERR_FOPEN;
    // The owner and mode of the file actually read: for a source reached
    // through a symbolic link, those of the link itself (0777) would make
    // the copy writable by everyone.
    struct stat sb;
    bool have_mode = fstat(fileno(in), &sb) == 0;
    // Opening the destination truncates it; when it is the source itself
    // that would destroy the data, and the copy is already there.
    struct stat db;
    if (have_mode && stat_ok(dst, db) && db.st_dev == sb.st_dev && db.st_ino == sb.st_ino) {
        fclose(in);
        return 0;
    }
    FILE* out = kelvo_fopen(dst, "wb");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }

    int retval = 0;
    static constexpr size_t BLOCK = 65536;
    char* buf = static_cast<char*>(malloc(BLOCK));
    if (!buf) retval = ERR_MALLOC;
    while (!retval) {
        size_t n = fread(buf, 1, BLOCK, in);
        if (n == 0) {
            if (ferror(in)) retval = ERR_FREAD;  // the copy would be cut short
            break;
        }
        if (fwrite(buf, 1, n, out) != n) retval = ERR_FWRITE;
    }
    free(buf);
    fclose(in);
    // Buffered data reaches the file only here; a failure loses part of it.
    if (fclose(out) != 0 && !retval) retval = ERR_FWRITE;

    if (have_mode) {
        // Only a privileged process can give a file away; both are best effort.
        (void)chown(dst, sb.st_uid, sb.st_gid);
        (void)chmod(dst, sb.st_mode & 07777);
    }
    return retval;
}

int kelvo_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // The mask can only take bits away, so the directory is never more open
    // than asked while chmod gives it the exact mode. The mask itself, shared
    // by every thread, is left alone.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    chmod(path, 0771);
    return 0;
}

char* kelvo_getcwd(char* path) {
    return getcwd(path, KELVO_PATH_LEN);
}

void relative_to_absolute(const char* relname, char* path) {
    if (!kelvo_getcwd(path)) {
        // Without the directory's name the relative name still names the file.
        snprintf(path, KELVO_PATH_LEN, "%s", relname);
        return;
    }
    if (relname[0]) {
        size_t n = strlen(path);
        snprintf(path + n, KELVO_PATH_LEN - n, "/%s", relname);
    }
}

int kelvo_rmdir(const char* path) {
    return rmdir(path) == 0 ? 0 : ERR_RMDIR;
}

int kelvo_truncate(const char* path, double size) {
    return truncate(path, off_t(size)) == 0 ? 0 : ERR_TRUNCATE;
}

int kelvo_touch_file(const char* path) {
    if (kelvo_file_exists(path)) return 0;
    FILE* f = kelvo_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int kelvo_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    return chown(path, uid_t(-1), gid) == 0 ? 0 : ERR_CHOWN;
}

int kelvo_make_dirs(const char* dirpath, const char* filepath) {
    if (strlen(dirpath) + strlen(filepath) >= size_t(KELVO_PATH_LEN)) return ERR_BUFFER_OVERFLOW;
    std::string path = dirpath;
    const char* p = filepath;
    for (const char* slash; (slash = strchr(p, '/')) != nullptr; p = slash + 1) {
        path += '/';
        path.append(p, size_t(slash - p));
        int retval = kelvo_mkdir(path.c_str());
        if (retval) return retval;
    }
    return 0;
}

int kelvo_rename(const char* oldf, const char* newf) {
    if (rename(oldf, newf) == 0) return 0;
    double start = monotonic_time();
    if (run_move_program(oldf, newf)) return 0;
    for (;;) {
        random_wait(2);
        if (rename(oldf, newf) == 0) return 0;
        if (run_move_program(oldf, newf)) return 0;
        if (monotonic_time() - start > 5) return ERR_RENAME;
    }
}

int get_filesystem_info(double& total, double& free_space, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        perror("statvfs");
        return ERR_STATVFS;
    }
    double bsize = double(fs.f_frsize);
    total = bsize * double(fs.f_blocks);
    free_space = bsize * double(fs.f_bavail);
    return 0;
}

DIR* dir_open(const char* path) {
    return opendir(path);
}

int dup_cloexec(int fd) {
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

DIR* dir_open_fd(int fd) {
    // fdopendir marks the descriptor close-on-exec only after the fact.
    int copy = dup_cloexec(fd);
    if (copy < 0) return nullptr;
    DIR* d = fdopendir(copy);
    if (!d) {
        int saved = errno;
        close(copy);
        errno = saved;
    }
    return d;
}

void dir_close(DIR* dirp) {
    if (dirp) closedir(dirp);
}

int dir_scan(char* buf, DIR* dirp, int len) {
    for (;;) {
        struct dirent* dp = readdir(dirp);
        if (!dp) return ERR_READDIR;
        if (!strcmp(dp->d_name, ".") || !strcmp(dp->d_name, "..")) continue;
        if (buf && len > 0) snprintf(buf, size_t(len), "%s", dp->d_name);
        return 0;
    }
}

bool is_dir_empty(const char* path) {
    DIR* dirp = dir_open(path);
    if (!dirp) return true;
    bool empty = dir_scan(nullptr, dirp, 0) != 0;
    dir_close(dirp);
    return empty;
}

int clean_out_dir(const char* path) {
    DIR* dirp = dir_open(path);
    if (!dirp) return 0;
    char name[256];
    int retval = 0;
    while (dir_scan(name, dirp, sizeof name) == 0) {
        std::string entry = std::string(path) + "/" + name;
        // Only a real directory is entered: a link to one is removed below
        // as a file, so nothing outside the tree is touched.
        if (is_dir(entry.c_str())) {
            clean_out_dir(entry.c_str());
            kelvo_rmdir(entry.c_str());
        }
        retval = kelvo_delete_file(entry.c_str());
        if (retval) break;
    }
    dir_close(dirp);
    return retval;
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIR* dirp = dir_open(path);
    if (!dirp) return ERR_OPENDIR;
    char name[256];
    while (dir_scan(name, dirp, sizeof name) == 0) {
        std::string entry = std::string(path) + "/" + name;
        struct stat sb;
        if (!lstat_ok(entry.c_str(), sb)) continue;
        if (S_ISDIR(sb.st_mode)) {
            double sub;
            if (recurse && dir_size(entry.c_str(), sub, true) == 0) size += sub;
        } else if (S_ISREG(sb.st_mode)) {
            size += double(sb.st_size);
        }
    }
    dir_close(dirp);
    return 0;
}

DirScanner::DirScanner(const std::string& path) : dirp(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    for (;;) {
        struct dirent* dp = readdir(dirp);
        if (!dp) return false;
        if (dp->d_name[0] == '.') continue;
        name = dp->d_name;
        return true;
    }
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
    if (fd < 0) {
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* path) {
    if (fd >= 0) close(fd);
    fd = -1;
    kelvo_delete_file(path);
    locked = false;
    return 0;
}

std::string find_on_search_path(const std::string& name, const char* path_env) {
    if (name.empty() || name.find('/') != std::string::npos) return "";
    std::string search;
    if (path_env) {
        search = path_env;
    } else {
        char buf[1024];
        size_t n = confstr(_CS_PATH, buf, sizeof buf);
        search = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
    }
    size_t start = 0;
    for (;;) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(file.c_str(), X_OK) == 0) {
            return file;
        }
        if (end == search.size()) return "";
        start = end + 1;
    }
}

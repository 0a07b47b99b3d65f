// File-system helpers; see filesys.h for the contracts.
#include "filesys.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "util.h"

extern char** environ;

char kelvo_failed_file[1024];

namespace {

// A random wait of 0 to `max` seconds from the shared generator.
void random_wait(double max) { kelvo_sleep(max * rand() / 2147483647.0); }

bool stat_mode(const char* path, bool follow, mode_t& mode) {
    struct stat sbuf;
    if ((follow ? stat(path, &sbuf) : lstat(path, &sbuf)) != 0) return false;
    mode = sbuf.st_mode;
    return true;
}

// Runs the system's move program on the two paths (no command interpreter)
// and waits for it. True when it exited with 0.
bool run_move_program(const char* old_path, const char* new_path) {
    const char* argv[] = {"mv", "-f", "--", old_path, new_path, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/mv", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        return false;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// path + "/" + name into a 1024-byte buffer; false when it does not fit
// (such an entry cannot be named in this system's buffers and is skipped).
bool join_path(char (&out)[1024], const char* dir, const char* name) {
    int n = snprintf(out, sizeof(out), "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < sizeof(out);
}

}  // namespace

bool kelvo_file_exists(const char* path) {
    struct stat sbuf;
    return stat(path, &sbuf) == 0;
}

bool kelvo_file_or_symlink_exists(const char* path) {
    struct stat sbuf;
    return lstat(path, &sbuf) == 0;
}

bool is_dir(const char* path) {
    mode_t m;
    return stat_mode(path, false, m) && S_ISDIR(m);
}

bool is_file(const char* path) {
    mode_t m;
    return stat_mode(path, false, m) && S_ISREG(m);
}

bool is_symlink(const char* path) {
    mode_t m;
    return stat_mode(path, false, m) && S_ISLNK(m);
}

bool is_file_follow_symlinks(const char* path) {
    mode_t m;
    return stat_mode(path, true, m) && S_ISREG(m);
}

bool is_dir_follow_symlinks(const char* path) {
    mode_t m;
    return stat_mode(path, true, m) && S_ISDIR(m);
}

int file_size(const char* path, double& size) {
    struct stat sbuf;
    if (stat(path, &sbuf) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(sbuf.st_size);
    return 0;
}

FILE* kelvo_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !kelvo_file_exists(path)) return nullptr;
    // "e" opens with O_CLOEXEC, so no program started by another thread in
    // between can inherit the descriptor.
    char cloexec_mode[16];
    snprintf(cloexec_mode, sizeof(cloexec_mode), "%se", mode);
    FILE* f = fopen(path, cloexec_mode);
    for (int i = 0; !f && errno == EINTR && i < 5; ++i) {
        random_wait(1);
        f = fopen(path, cloexec_mode);
    }
    return f;
}

int kelvo_delete_file(const char* path) {
    if (!kelvo_file_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    double start = dtime();
    do {
        random_wait(2);
        if (unlink(path) == 0) return 0;
    } while (dtime() < start + 5);
    if (!kelvo_file_exists(path)) return 0;
    snprintf(kelvo_failed_file, sizeof(kelvo_failed_file), "%s", path);
    return ERR_UNLINK;
}

int kelvo_copy(const char* src, const char* dst) {
    FILE* in = kelvo_fopen(src, "rb");
    if (!in) return ERR_FOPEN;
    FILE* out = kelvo_fopen(dst, "wb");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    static thread_local char block[65536];
    for (;;) {
        size_t n = fread(block, 1, sizeof(block), in);
        if (n == 0) break;
        if (fwrite(block, 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    fclose(in);
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;
    struct stat sbuf;
    if (lstat(src, &sbuf) == 0) {
        if (chown(dst, sbuf.st_uid, sbuf.st_gid) != 0) {
            // Only the owner of both files can keep the owner; ignored.
        }
        chmod(dst, sbuf.st_mode & 07777);
    }
    return retval;
}

int kelvo_mkdir(const char* path) {
    if (is_dir(path)) return 0;
    // mkdir then chmod gives exactly 0771 whatever the mask, without changing
    // the process-wide mask under the other thread's feet.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    if (chmod(path, 0771) != 0) return ERR_MKDIR;
    return 0;
}

int kelvo_make_dirs(const char* base, const char* relpath) {
    char path[1024];
    if (strlen(base) + strlen(relpath) >= sizeof(path)) return ERR_BUFFER_OVERFLOW;
    std::string dir = base;
    const char* p = relpath;
    for (const char* slash; (slash = strchr(p, '/')) != nullptr; p = slash + 1) {
        dir += '/';
        dir.append(p, slash - p);
        int retval = kelvo_mkdir(dir.c_str());
        if (retval) return retval;
    }
    return 0;
}

void relative_to_absolute(const char* relname, char* path) {
    if (!getcwd(path, 1024)) path[0] = 0;
    if (relname && relname[0]) {
        size_t n = strlen(path);
        snprintf(path + n, 1024 - n, "/%s", relname);
    }
}

char* kelvo_getcwd(char* path) { return getcwd(path, 1024); }

int kelvo_rename(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    if (run_move_program(old_path, new_path)) return 0;
    double start = dtime();
    while (dtime() < start + 5) {
        random_wait(2);
        if (rename(old_path, new_path) == 0) return 0;
        if (run_move_program(old_path, new_path)) return 0;
    }
    return ERR_RENAME;
}

int kelvo_rmdir(const char* path) { return rmdir(path) == 0 ? 0 : ERR_RMDIR; }

int kelvo_truncate(const char* path, double size) {
    return truncate(path, static_cast<off_t>(size)) == 0 ? 0 : ERR_TRUNCATE;
}

int kelvo_touch_file(const char* path) {
    if (kelvo_file_exists(path)) return 0;
    FILE* f = kelvo_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int kelvo_chown(const char* path, unsigned int gid) {
    if (gid == 0) return 0;
    return chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0 ? 0 : ERR_CHOWN;
}

int get_filesystem_info(double& total, double& free_space, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        perror("statvfs");
        return -236;
    }
    double bsize = static_cast<double>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    total = bsize * static_cast<double>(fs.f_blocks);
    free_space = bsize * static_cast<double>(fs.f_bavail);
    return 0;
}

DIR* dir_open(const char* path) { return opendir(path); }

void dir_close(DIR* dirp) {
    if (dirp) closedir(dirp);
}

int dir_scan(char* p, DIR* dirp, int p_len) {
    if (!dirp) return ERR_READDIR;
    for (;;) {
        struct dirent* e = readdir(dirp);
        if (!e) return ERR_READDIR;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (p && p_len > 0) snprintf(p, static_cast<size_t>(p_len), "%s", e->d_name);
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
    char name[1024], sub[1024];
    int retval = 0;
    while (dir_scan(name, dirp, sizeof(name)) == 0) {
        if (!join_path(sub, path, name)) continue;
        // A directory is emptied and removed; a link to one is only deleted.
        if (is_dir(sub)) {
            clean_out_dir(sub);
            rmdir(sub);
        }
        retval = kelvo_delete_file(sub);
        if (retval) break;
    }
    dir_close(dirp);
    return retval;
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIR* dirp = dir_open(path);
    if (!dirp) return ERR_OPENDIR;
    char name[1024], sub[1024];
    while (dir_scan(name, dirp, sizeof(name)) == 0) {
        if (!join_path(sub, path, name)) continue;
        if (is_dir(sub)) {
            double sub_size;
            if (recurse && dir_size(sub, sub_size, true) == 0) size += sub_size;
        } else if (is_file(sub)) {
            double file_bytes;
            if (file_size(sub, file_bytes) == 0) size += file_bytes;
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
    while (struct dirent* e = readdir(dirp)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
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
    memset(&fl, 0, sizeof(fl));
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

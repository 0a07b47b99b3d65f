// Slot directory set-up and file helpers.
#include "slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace clientsim {

namespace {

// Builds the slot directory and does the small file reads and writes in it on top of POSIX calls.
// setup_slot makes the directory, clears old markers and then copies each job file in, stopping at
// the first failure. Writers go through write_all, and write_file adds a temporary name and a
// rename on top. Failures come back as false, mostly with a text from sys_error, which reads errno
// and so must run before any clean-up call that could change it.
std::string sys_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted until nothing
// is left. An interrupted call is repeated; another error returns with errno intact for the
// caller's message.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string join_path(const std::string& dir, const std::string& name) {
    // Without this case an empty directory would turn "f" into "/f", a file in the root.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool make_dirs(const std::string& dir, std::string* err) {
    if (dir.empty()) {
        *err = "empty directory name";
        return false;
    }
    // Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". The search starts at 1 so that
    // the leading slash does not yield an empty first part. On the last round p is npos and substr
    // returns the whole path.
    for (std::size_t p = dir.find('/', 1);; p = dir.find('/', p + 1)) {
        const std::string part = dir.substr(0, p);
        if (mkdir(part.c_str(), 0770) != 0 && errno != EEXIST) {
            *err = sys_error("cannot create directory " + part);
            return false;
        }
        if (p == std::string::npos) break;
    }
    // mkdir also reports EEXIST when a plain file has that name, so the end result is checked
    // here.
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = dir + " is not a directory";
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string* out, std::size_t limit) {
    out->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    while (out->size() < limit) {
        // Asking for no more than what is left keeps `out` from ever passing `limit`, even when
        // the file is longer.
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, limit - out->size()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        out->append(buf, static_cast<std::size_t>(r));
    }
    close(fd);
    // Drops what was read before the error, so a caller cannot take part of a file for the whole.
    if (!ok) out->clear();
    return ok;
}

bool read_whole_file(const std::string& path, std::string* out, bool* too_long, std::size_t limit) {
    *too_long = false;
    // One byte more than allowed tells a file of exactly `limit` bytes from a
    // longer one.
    if (!read_file(path, out, limit + 1)) return false;
    if (out->size() <= limit) return true;
    out->clear();
    *too_long = true;
    return false;
}

// Staying in the directory of `path` keeps the rename within one file system. The name depends
// only on directory and process, so two writes by one process into the same directory must not
// overlap.
std::string temp_path_for(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return dir + ".kelvo-client-sim." + std::to_string(getpid()) + ".tmp";
}

bool write_file(const std::string& path, const std::string& text, std::string* err) {
    const std::string tmp = temp_path_for(path);
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) {
        *err = sys_error("cannot create " + tmp);
        return false;
    }
    const bool ok = write_all(fd, text.data(), text.size());
    // close stands first so the descriptor is released even after a failed write. Its result
    // counts too, as some file systems report a write error only then.
    if (close(fd) != 0 || !ok) {
        *err = sys_error("cannot write " + tmp);
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *err = sys_error("cannot rename " + tmp + " to " + path);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool copy_file(const std::string& from, const std::string& to, std::string* err) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *err = sys_error("cannot open job file " + from);
        return false;
    }
    struct stat st {};
    // A directory can be opened for reading, so the type is checked here, on the open descriptor
    // and before the target is created or emptied.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = "job file " + from + " is not a regular file";
        close(in);
        return false;
    }
    // Permission bits follow the source with owner read and write added, so 0440 becomes 0640. The
    // umask still applies, and a target that already exists keeps its mode.
    const int out =
        open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, (st.st_mode & 0777) | 0600);
    if (out < 0) {
        *err = sys_error("cannot create " + to);
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        if (!write_all(out, buf, static_cast<std::size_t>(r))) {
            ok = false;
            break;
        }
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) *err = sys_error("cannot copy " + from + " to " + to);
    return ok;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

bool setup_slot(const SlotSetup& s, std::string* err) {
    if (!make_dirs(s.dir, err)) return false;
    for (const char* marker : {"kelvo_finish_called", "kelvo_temporary_exit"}) {
        const std::string p = join_path(s.dir, marker);
        // A marker that is not there is the normal case, not an error.
        if (unlink(p.c_str()) != 0 && errno != ENOENT) {
            *err = sys_error("cannot remove " + p);
            return false;
        }
    }
    for (const std::string& job_file : s.job_files) {
        std::string from = job_file;
        std::string name;
        // The last '=' splits, so "a=b.vdi=c" copies "a=b.vdi" as "c". A source whose own path
        // contains '=' therefore needs an explicit NAME.
        if (const std::size_t eq = job_file.rfind('='); eq != std::string::npos) {
            from = job_file.substr(0, eq);
            name = job_file.substr(eq + 1);
        } else {
            const std::size_t slash = job_file.rfind('/');
            name = slash == std::string::npos ? job_file : job_file.substr(slash + 1);
        }
        // Checked before copying, so a name with a slash cannot lead out of the slot. "SOURCE="
        // gives an empty name and is refused here too. Job files copied before a refused one stay
        // in the slot.
        if (!is_plain_name(name)) {
            *err = "job file name '" + name + "' must be a plain file name";
            return false;
        }
        if (!copy_file(from, join_path(s.dir, name), err)) return false;
    }
    return true;
}

}  // namespace clientsim

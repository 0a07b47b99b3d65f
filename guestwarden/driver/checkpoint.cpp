// The driver's checkpoint file "vbox_checkpoint.txt", its ended-job marker
// "vbox_job_ended.txt" and the guest's progress file.
//
// The checkpoint is one line "%f %f %d %d\n": elapsed time, CPU time and the
// two host ports at the last snapshot. It is replaced as a whole or not at
// all: written to a scratch file beside it, flushed to the disk, renamed
// over it, and the folder synced, so a crash or a full disk in the middle
// leaves the previous checkpoint (and with it the job's progress and the
// meaning of its snapshot) intact.
//
// The ended-job marker holds the status ("%d\n") of an ending that has been
// decided and whose teardown has begun; it is written the same crash-safe
// way, so a restart sees either no marker or the whole status.
//
// The progress file is the guest's: only its last 32 bytes are read, and
// only when it is a regular file (guest_files.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver.h"
#include "error.h"
#include "filesys.h"
#include "guest_files.h"
#include "gw_log.h"
#include "util.h"
#include "vm_control.h"

namespace {

const char* const CHECKPOINT_FILE = "vbox_checkpoint.txt";
const char* const CHECKPOINT_SCRATCH = "vbox_checkpoint.txt.new";
const char* const JOB_ENDED_FILE = "vbox_job_ended.txt";
const char* const JOB_ENDED_SCRATCH = "vbox_job_ended.txt.new";
// More than a status line can be; a longer file is not one.
constexpr size_t JOB_ENDED_MAX_BYTES = 64;
// More than a checkpoint line can be; a longer file is not one.
constexpr size_t CHECKPOINT_MAX_BYTES = 4096;
// How much of the progress file's end is read.
constexpr size_t PROGRESS_TAIL_BYTES = 32;

// Writes all of `text` to `fd`; false with errno on failure.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces `path` in the working directory with `text` through `scratch`:
// written, flushed to the disk, renamed over `path`. 0, or the errno of the
// step that failed, with `step` naming it; `path` is then unchanged and the
// scratch file removed. A failed sync of the folder after the rename is
// reported in `dir_sync_error` only: the new file is in place.
int replace_file_durably(const char* path, const char* scratch, const std::string& text,
                         const char*& step, int& dir_sync_error) {
    dir_sync_error = 0;
    step = "create";
    // Whatever a crash left under the scratch name goes first (a link
    // itself, never its target); the new one is made afresh.
    if (unlink(scratch) != 0 && errno != ENOENT) return errno;
    int fd = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    if (!write_all(fd, text)) {
        step = "write";
        err = errno;
    } else if (fsync(fd) != 0) {
        step = "flush";
        err = errno;
    }
    if (close(fd) != 0 && err == 0) {
        step = "close";
        err = errno;
    }
    if (err == 0 && rename(scratch, path) != 0) {
        step = "rename";
        err = errno;
    }
    if (err != 0) {
        unlink(scratch);
        return err;
    }
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) dir_sync_error = errno;
    if (dir >= 0) close(dir);
    return 0;
}

// The four fields as "%lf %lf %d %d" reads them: each number right after the
// previous one, white space before it skipped. False unless all four read,
// the times are finite and not negative and the ports lie in 0..65535.
bool parse_checkpoint(const char* text, double& elapsed, double& cpu, int& pf, int& rd) {
    const char* p = text;
    char* end = nullptr;
    double times[2];
    for (double& t : times) {
        t = strtod(p, &end);
        if (end == p || !std::isfinite(t) || t < 0) return false;
        p = end;
    }
    long ports[2];
    for (long& port : ports) {
        errno = 0;
        port = strtol(p, &end, 10);
        if (end == p || errno != 0 || port < 0 || port > 65535) return false;
        p = end;
    }
    elapsed = times[0];
    cpu = times[1];
    pf = static_cast<int>(ports[0]);
    rd = static_cast<int>(ports[1]);
    return true;
}

// One int in decimal, with white space around it and nothing else.
bool parse_status(const std::string& text, int& status) {
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    for (; *end; ++end) {
        if (!isspace(static_cast<unsigned char>(*end))) return false;
    }
    // A NUL inside the text ends the scan early: not a status either.
    if (static_cast<size_t>(end - p) != text.size()) return false;
    status = static_cast<int>(v);
    return true;
}

// The fraction in the progress file's tail: the last line that starts with a
// number (white space before it allowed; not a NaN), 0 when none does,
// clamped to 0..1.
double fraction_from_tail(const std::string& tail) {
    double value = 0;
    size_t start = 0;
    while (start < tail.size()) {
        size_t end = tail.find('\n', start);
        if (end == std::string::npos) end = tail.size();
        std::string line = tail.substr(start, end - start);
        char* stop = nullptr;
        double v = strtod(line.c_str(), &stop);
        if (stop != line.c_str() && !std::isnan(v)) value = v;
        start = end + 1;
    }
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    return value;
}

}  // namespace

bool write_checkpoint(double elapsed, double cpu, VM_CONTROL& vm) {
    char line[1024];  // two "%f" of any double and two ints fit
    snprintf(line, sizeof line, "%f %f %d %d\n", elapsed, cpu, vm.pf_host_port, vm.rd_host_port);
    const char* step = "";
    int dir_sync_error = 0;
    int err = replace_file_durably(CHECKPOINT_FILE, CHECKPOINT_SCRATCH, line, step, dir_sync_error);
    if (err != 0) {
        gw_log("ERROR: could not write the checkpoint file (%s: %s); the previous one is kept.\n",
               step, strerror(err));
        return false;
    }
    if (dir_sync_error != 0) {
        gw_log("NOTE: the slot directory could not be synced after the checkpoint (%s).\n",
               strerror(dir_sync_error));
    }
    return true;
}

void read_checkpoint(double& elapsed, double& cpu, VM_CONTROL& vm) {
    elapsed = 0;
    cpu = 0;
    vm.pf_host_port = 0;
    vm.rd_host_port = 0;
    std::string text;
    if (read_file_string(CHECKPOINT_FILE, text, CHECKPOINT_MAX_BYTES) != 0) return;
    double e = 0, c = 0;
    int pf = 0, rd = 0;
    if (!parse_checkpoint(text.c_str(), e, c, pf, rd)) return;
    elapsed = e;
    cpu = c;
    vm.pf_host_port = pf;
    vm.rd_host_port = rd;
}

void write_job_ended(int status) {
    char line[32];
    snprintf(line, sizeof line, "%d\n", status);
    const char* step = "";
    int dir_sync_error = 0;
    int err = replace_file_durably(JOB_ENDED_FILE, JOB_ENDED_SCRATCH, line, step, dir_sync_error);
    if (err != 0) {
        gw_log("ERROR: could not write %s (%s: %s).\n", JOB_ENDED_FILE, step, strerror(err));
    }
}

bool read_job_ended(int& status) {
    std::string text;
    int rc = read_file_string(JOB_ENDED_FILE, text, JOB_ENDED_MAX_BYTES + 1);
    if (rc == ERR_NOT_FOUND && !kelvo_file_or_symlink_exists(JOB_ENDED_FILE)) return false;
    if (rc != 0) {
        gw_log("NOTE: %s cannot be read (%d); it is ignored.\n", JOB_ENDED_FILE, rc);
        return false;
    }
    if (text.size() > JOB_ENDED_MAX_BYTES || !parse_status(text, status)) {
        gw_log("NOTE: %s does not hold a status; it is ignored.\n", JOB_ENDED_FILE);
        return false;
    }
    return true;
}

void read_fraction_done(double& fraction_done, VM_CONTROL& vm) {
    const std::string& name = vm.fraction_done_filename;
    if (!job_file_name_allowed("fraction_done_filename", name)) return;
    std::string tail;
    GUEST_FILE_INFO info = read_guest_file(name, tail, PROGRESS_TAIL_BYTES, true);
    // Read once a second: a progress file that is not a regular file is
    // noted when it turns up, not at every read.
    static bool noted_not_regular = false;
    if (info.status == GUEST_FILE::not_regular) {
        // A second name of a file in the guest's folder may be any file of
        // the host on that file system: the guest's name for it is removed.
        bool remove = std::string(info.kind) == "hard link" && is_in_guest_folder(name);
        if (remove) {
            gw_log("NOTE: progress file %s is a hard link, not a regular file; removing it.\n",
                   name.c_str());
            if (remove_guest_file(name) != 0) gw_log("NOTE: could not remove %s\n", name.c_str());
        } else if (!noted_not_regular) {
            gw_log("NOTE: progress file %s is a %s, not a regular file; not read.\n", name.c_str(),
                   info.kind);
        }
        noted_not_regular = !remove;
        return;
    }
    noted_not_regular = false;
    if (info.status != GUEST_FILE::regular) return;
    fraction_done = fraction_from_tail(tail);
}

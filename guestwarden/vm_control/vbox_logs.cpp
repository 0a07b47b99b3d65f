// VirtualBox's log files: the slot's copies of the VM log and the service
// log (read when VirtualBox's own files are gone), their tails, the echo of
// the guest's own log lines, the log dump of a failed job and the searches
// of the VM log for known failure causes.
//
// A poll refreshes the VM log copy every second, so a refresh costs what the
// log gained, not its size, and a quiet log costs two stat calls. What a
// reader has to believe:
//  1. A FILE_STAMP describes one file (device, inode) as it was when noted.
//     While is_unchanged holds (the same regular file with the same size,
//     modification and change time, and the stamp settled: its modification
//     time already a second old when noted), nothing has written to it since.
//  2. LOG_COPY_STATE `valid`: the file `copy` names (device, inode) holds
//     exactly the first `copied` bytes of the file `source` names, as they
//     were read. Every failure clears it, so the next refresh copies whole.
//     With the copy still that file and that long, and the source unchanged
//     by (1), the copy is current and nothing is read or written.
//  3. The copy is only ever appended to in place (after its identity, its
//     length and its last bytes were checked against the source) or replaced
//     by renaming a fully written new file over it; a link at its path is
//     replaced, never followed.
//  4. LOG_TAIL_STAMP `valid`: `vm_log`, if it still has the length read,
//     is the tail of the copy `copy` describes; while the copy is unchanged
//     by (1), the tail is not read again.
//  5. With `scan_lines` (the VM log), LOG_COPY_STATE `lines` has seen every
//     byte of the copy, in order: what a refresh writes is scanned as it is
//     written, a new copy starts the scan at its first byte.
// Tails are read with one bounded read at the end of the copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "filesys.h"
#include "gw_log.h"
#include "unique_fd.h"
#include "util.h"
#include "vbox.h"

namespace {

// A tail holds at most this many bytes of a log; trim_log_tail then starts
// it at a whole line.
constexpr size_t LOG_TAIL_BYTES = 8192;

// Bytes moved per read/write while copying.
constexpr size_t COPY_CHUNK = 64 * 1024;

// Bytes before the copied length compared between source and copy before
// appending: a source truncated and rewritten past the old length in place
// must not be taken for one that grew.
constexpr size_t MATCH_BYTES = 256;

// Reads up to `n` bytes at `offset`, fewer only at the end of the file.
// The bytes read, or -1 on a read error.
ssize_t pread_full(int fd, char* buf, size_t n, off_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, n - done, offset + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

bool pwrite_full(int fd, const char* buf, size_t n, off_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, buf + done, n - done, offset + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// Copies the bytes [from, to) of `src` to the same offsets of `dst`,
// stopping early where the source ends, and with `state.scan_lines` feeds
// what was written through `state.lines`, with `judge` noting a state line
// in `state.last_state_line`. 0 with the bytes copied in `done`, ERR_READ
// or ERR_WRITE.
int copy_range(int src, int dst, long long from, long long to, long long& done,
               LOG_COPY_STATE& state, bool judge) {
    done = 0;
    if (from >= to) return 0;
    std::vector<char> buf(size_t(std::min<long long>(to - from, (long long)COPY_CHUNK)));
    while (from + done < to) {
        size_t want = size_t(std::min<long long>(to - from - done, (long long)buf.size()));
        ssize_t n = pread_full(src, buf.data(), want, off_t(from + done));
        if (n < 0) return ERR_READ;
        if (n == 0) break;
        if (!pwrite_full(dst, buf.data(), size_t(n), off_t(from + done))) return ERR_WRITE;
        std::string_view written(buf.data(), size_t(n));
        if (state.scan_lines && !judge) skip_state_lines(state.lines, written);
        if (state.scan_lines && judge && scan_state_lines(state.lines, written))
            state.last_state_line = true;
        done += n;
    }
    return 0;
}

long long ns_of(const struct timespec& t) {
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The stamp of the file `st` describes, noted now.
FILE_STAMP stamp_of(const struct stat& st) {
    FILE_STAMP s;
    if (!S_ISREG(st.st_mode)) return s;
    s.valid = true;
    s.dev = (unsigned long long)st.st_dev;
    s.ino = (unsigned long long)st.st_ino;
    s.size = st.st_size;
    s.mtime_ns = ns_of(st.st_mtim);
    s.ctime_ns = ns_of(st.st_ctim);
    struct timespec now;
    s.settled = clock_gettime(CLOCK_REALTIME, &now) == 0 && ns_of(now) - s.mtime_ns >= 1000000000LL;
    return s;
}

// Whether `st` describes the regular file `s` was noted from.
bool is_same_file(const FILE_STAMP& s, const struct stat& st) {
    return s.valid && S_ISREG(st.st_mode) && s.dev == (unsigned long long)st.st_dev &&
           s.ino == (unsigned long long)st.st_ino;
}

// Whether that file is unchanged since `s` was noted (invariant 1).
bool is_unchanged(const FILE_STAMP& s, const struct stat& st) {
    return is_same_file(s, st) && s.settled && s.size == st.st_size &&
           s.mtime_ns == ns_of(st.st_mtim) && s.ctime_ns == ns_of(st.st_ctim);
}

// Whether `st` describes the copy `state` was written to, with the length
// it holds by `state` (invariant 2).
bool is_our_copy(const LOG_COPY_STATE& state, const struct stat& st) {
    return state.valid && is_same_file(state.copy, st) && st.st_size == state.copied;
}

// Whether the `n` bytes before `end` are the same in both files.
bool same_bytes_before(int a, int b, long long end, size_t n) {
    char ba[MATCH_BYTES], bb[MATCH_BYTES];
    n = std::min({n, sizeof ba, size_t(end)});
    off_t at = off_t(end - (long long)n);
    return pread_full(a, ba, n, at) == ssize_t(n) && pread_full(b, bb, n, at) == ssize_t(n) &&
           memcmp(ba, bb, n) == 0;
}

// Appends what `src` (described by `st`) gained since the last refresh, if
// the copy still holds exactly its first `state.copied` bytes. False when
// it does not: the caller copies the whole file instead. `rc` reports a
// failure of the append itself.
bool append_growth(int src, const struct stat& st, const std::string& copy, LOG_COPY_STATE& state,
                   int& rc) {
    rc = 0;
    if (!state.valid || !is_same_file(state.source, st) || st.st_size < state.copied) return false;
    UNIQUE_FD dst(open(copy.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat cst;
    if (dst.fd < 0 || fstat(dst.fd, &cst) != 0 || !is_our_copy(state, cst) ||
        !same_bytes_before(src, dst.fd, state.copied, MATCH_BYTES))
        return false;
    long long done = 0;
    rc = copy_range(src, dst.fd, state.copied, st.st_size, done, state, true);
    if (!dst.close_now() && rc == 0) rc = ERR_WRITE;
    state.last_written = done;
    state.copied += done;
    state.source = stamp_of(st);
    if (rc) state.valid = false;
    return true;
}

// Copies the whole of `src` into a new file that then replaces `copy`
// (readers never see a half-written copy; a link planted at `copy` is
// replaced, not followed).
int copy_whole(int src, const struct stat& st, const std::string& copy, LOG_COPY_STATE& state) {
    state.valid = false;
    state.last_replaced = true;
    std::string part = copy + ".part";
    unlink(part.c_str());
    UNIQUE_FD dst(open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (dst.fd < 0) return ERR_WRITE;
    long long done = 0;
    state.lines = LOG_LINE_SCAN();
    int rc = copy_range(src, dst.fd, 0, st.st_size, done, state, false);
    struct stat cst;
    if (rc == 0 && fstat(dst.fd, &cst) != 0) rc = ERR_WRITE;
    if (!dst.close_now() && rc == 0) rc = ERR_WRITE;
    if (rc == 0 && rename(part.c_str(), copy.c_str()) != 0) rc = ERR_WRITE;
    if (rc) {
        unlink(part.c_str());
        return rc;
    }
    state.valid = true;
    state.source = stamp_of(st);
    state.copy = stamp_of(cst);
    state.copied = done;
    state.last_written = done;
    return 0;
}

// refresh_log_copy with the source's status as a stat just gave it (null
// when that failed), so that a caller that has looked at the source does
// not look again. The quiet case costs that stat and one of the copy, and
// opens nothing.
int refresh_seen_copy(const std::string& source, const struct stat* seen, const std::string& copy,
                      LOG_COPY_STATE& state) {
    state.last_written = 0;
    state.last_replaced = false;
    state.last_state_line = false;
    struct stat st, cst;
    if (seen && is_unchanged(state.source, *seen) && lstat(copy.c_str(), &cst) == 0 &&
        is_our_copy(state, cst))
        return 0;
    // O_NONBLOCK: a FIFO put in the log's place must not block the poll.
    UNIQUE_FD src(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (src.fd < 0 || fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return ERR_FOPEN;
    int rc = 0;
    if (append_growth(src.fd, st, copy, state, rc)) return rc;
    return copy_whole(src.fd, st, copy, state);
}

// Reads the copy at `path` into `log`: the whole file, or with `tail_only`
// its last LOG_TAIL_BYTES bytes (one positioned read at the end of the file
// as it is when opened) starting at a whole line, noting in `stamp` (when
// given) the copy it was read from. A file that cannot be read gives an
// empty text.
void read_log_text(const std::string& path, std::string& log, bool tail_only,
                   LOG_TAIL_STAMP* stamp = nullptr) {
    std::string text;
    if (stamp) *stamp = LOG_TAIL_STAMP();
    if (!tail_only) {
        read_file_string(path.c_str(), text);
    } else {
        UNIQUE_FD fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        bool whole = false;  // the read got all the bytes it asked for
        if (fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            size_t n = size_t(std::min<long long>(st.st_size, (long long)LOG_TAIL_BYTES));
            text.resize(n);
            ssize_t got = pread_full(fd.fd, text.data(), n, off_t(st.st_size - (long long)n));
            text.resize(got > 0 ? size_t(got) : 0);
            whole = got == ssize_t(n);
        }
        trim_log_tail(text);
        if (stamp && whole) {
            stamp->valid = true;
            stamp->copy = stamp_of(st);
            stamp->text_bytes = text.size();
        }
    }
    log = std::move(text);
}

// The path of `name` in the slot. The slot is the working directory, so
// the bare name is that path: a poll then need not ask for the directory
// (a getcwd and a path built anew) every second.
std::string in_slot(const char* name) {
    return name;
}

// What fetch_log found besides the text.
struct LOG_FETCH {
    bool source_found = false;  // VirtualBox's own file exists
    bool reread = false;        // the copy was read into `log`
};

// The procedure of get_vm_log and get_system_log: refresh the slot's copy
// from `source` when it exists, then read the copy. With a `stamp` (a
// tail), a `log` still current by it is left as it is.
int fetch_log(const std::string& source, const std::string& copy, LOG_COPY_STATE& state,
              const char* stale_used, const char* stale_not_found, std::string& log, bool tail_only,
              LOG_TAIL_STAMP* stamp = nullptr, LOG_FETCH* found = nullptr) {
    LOG_FETCH f;
    state.last_written = 0;
    state.last_replaced = false;
    state.last_state_line = false;
    struct stat st;
    if (stat(source.c_str(), &st) == 0) {
        f.source_found = true;
        // A copy that could not be refreshed is read as it is, like a stale one.
        refresh_seen_copy(source, &st, copy, state);
    } else {
        gw_log("%s", stale_used);
    }
    if (found) *found = f;
    if (stat(copy.c_str(), &st) != 0) {
        gw_log("%s", stale_not_found);
        if (stamp) *stamp = LOG_TAIL_STAMP();
        return ERR_NOT_FOUND;
    }
    if (stamp && tail_only && stamp->valid && is_unchanged(stamp->copy, st) &&
        stamp->text_bytes == log.size())
        return 0;
    read_log_text(copy, log, tail_only, tail_only ? stamp : nullptr);
    if (found) found->reread = true;
    return 0;
}

// The host failures are read from VirtualBox's own lines only: a guest that
// logs an error name of its own (a retried allocation) is not the host.
bool host_lines_contain_any(const std::string& log,
                            std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
        if (host_log_lines_contain(log, n)) return true;
    return false;
}

}  // namespace

int refresh_log_copy(const std::string& source, const std::string& copy, LOG_COPY_STATE& state) {
    struct stat st;
    return refresh_seen_copy(source, stat(source.c_str(), &st) == 0 ? &st : nullptr, copy, state);
}

// fetch_log for the VM's own log and its slot copy. Whoever reads it, a log
// that gained a state line, was replaced or is gone may tell of a state
// change the next state read must not miss; what else it gained (the
// guest's lines above all) tells of none.
static int fetch_vm_log(VBOX_VM& vm, std::string& log, bool tail_only,
                        LOG_TAIL_STAMP* stamp = nullptr, bool* reread = nullptr) {
    LOG_FETCH found;
    int rc =
        fetch_log(vm.vm_master_name + "/Logs/VBox.log", in_slot("VBox.log"), vm.vm_log_copy,
                  "WARNING: Stale VirtualBox VM Log used.\n",
                  "WARNING: Stale VirtualBox VM Log Not Found.\n", log, tail_only, stamp, &found);
    const LOG_COPY_STATE& c = vm.vm_log_copy;
    if (!found.source_found || c.last_replaced || c.last_state_line)
        vm.state_reads.log_changed = true;
    if (reread) *reread = found.reread;
    return rc;
}

int VBOX_VM::get_vm_log(std::string& log, bool tail_only) {
    return fetch_vm_log(*this, log, tail_only);
}

bool VBOX_VM::refresh_vm_log_tail() {
    bool reread = false;
    fetch_vm_log(*this, vm_log, true, &vm_log_read, &reread);
    return reread;
}

int VBOX_VM::get_system_log(std::string& log, bool tail_only) {
    return fetch_log(virtualbox_home_directory + "/VBoxSVC.log", in_slot("VBoxSVC.log"),
                     system_log_copy, "WARNING: Stale VirtualBox System Log used.\n",
                     "WARNING: Stale VirtualBox System Log Not Found.\n", log, tail_only);
}

int VBOX_VM::get_trace_log(std::string& log, bool tail_only) {
    std::string path = in_slot("vbox_trace.txt");
    if (!kelvo_file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log_text(path, log, tail_only);
    return 0;
}

void VBOX_VM::log_held_line_counts(bool final) {
    const double now = monotonic_time();
    if (long n = guest_line_bound.summary_due(now, final)) gw_log("%ld more guest lines\n", n);
    if (long n = command_report_bound.summary_due(now, final)) {
        gw_log("%ld more failed VBoxManage commands (not shown)\n", n);
    }
}

void VBOX_VM::dump_vmguestlog_entries() {
    for (const GUEST_LOG_LINE& line : new_guest_log_lines(vm_log, vm_log_timestamp)) {
        if (guest_line_bound.allow(monotonic_time())) gw_log("%s\n", line.text.c_str());
    }
    log_held_line_counts(false);
}

void VBOX_VM::dump_hypervisor_logs(bool include_logs) {
    log_held_line_counts(true);
    std::string system_tail, vm_tail, trace_tail;
    get_system_log(system_tail, true);
    get_vm_log(vm_tail, true);
    get_trace_log(trace_tail, true);

    unsigned long status = 0;
    get_vm_exit_code(status);

    if (include_logs) {
        gw_log_raw(
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
            "Log:\n\n%s",
            system_tail.c_str(), vm_tail.c_str(), trace_tail.c_str());
    }
    if (status) {
        gw_log_raw("\n    VM Exit Code: %d (0x%x)\n\n", int(status), unsigned(status));
    }
}

void VBOX_VM::dump_hypervisor_status_reports() {}

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    return host_lines_contain_any(vm_log,
                                  {// VirtualBox 5.0 and later
                                   "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED",
                                   "VERR_VMX_MSR_LOCKING_FAILED", "VERR_SVM_DISABLED",
                                   // 4.x
                                   "VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_VMX_MSR_VMXON_DISABLED",
                                   "VERR_VMX_MSR_SMX_VMXON_DISABLED"});
}

bool VBOX_VM::is_logged_failure_driver_missing() {
    return host_lines_contain_any(vm_log, {"VERR_VM_DRIVER_NOT_INSTALLED"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    return host_lines_contain_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return host_lines_contain_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    return host_lines_contain_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    // The guest's own report: its lines are where it is written.
    return vm_log.find("EXIT_OUT_OF_MEMORY") != std::string::npos;
}

bool VBOX_VM::is_virtualbox_error_recoverable(int code) {
    return code == VBOX_E_INVALID_OBJECT_STATE;
}

bool VBOX_VM::is_error_recoverable(int code) {
    return is_virtualbox_error_recoverable(code);
}

// The QEMU VM's log: three files of the slot, QEMU's standard error
// ("qemu_stderr.log"), the guest's serial console ("qemu_console.log") and
// the QMP events this backend saw ("qemu_events.log"). They are already in
// the slot, so there is nothing to copy: `vm_log` is their tails, the
// guest's console lines are echoed to the program's log as "Guest Log:"
// lines (at most 300 a minute, the rest counted), and the failure searches
// read QEMU's own words from its standard error, never the guest's.
//
// Every read is bounded, whatever a file holds or grows to; a guest's bytes
// are escaped before they reach the program's log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "error.h"
#include "gw_log.h"
#include "qemu_vm.h"
#include "text_escape.h"
#include "util.h"
#include "vbox_output.h"

namespace {

constexpr const char* CONSOLE_LOG = "qemu_console.log";

// The bytes of the console one refresh reads at most: a guest that writes
// faster is echoed over several polls (and counted by the echo's bound).
constexpr size_t CONSOLE_CHUNK = 64 * 1024;
// A console line longer than this is echoed in parts.
constexpr size_t CONSOLE_LINE_BYTES = 4096;
// The event log's bound: past it, events are no longer written (the ending
// is read from the events themselves, not from the file).
constexpr long long EVENTS_LOG_LIMIT = 4 << 20;
// How much of QEMU's standard error the failure searches read: its error
// reports come before it exits, at the start of the file.
constexpr size_t STDERR_READ = 256 * 1024;
// The tails that make up `vm_log`, and a whole read's bound per file.
constexpr size_t TAIL_STDERR = 2048, TAIL_CONSOLE = 4096, TAIL_EVENTS = 2048;
constexpr size_t WHOLE_READ = 1 << 20;

const char* const LOG_FILES[3] = {QEMU_STDERR_LOG, CONSOLE_LOG, QEMU_EVENTS_LOG};

long long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

// The last `n` bytes of `path` from a whole line, or its first `n` bytes
// when not `tail`; empty when it cannot be read.
std::string read_part(const char* path, size_t n, bool tail) {
    std::string text;
    if (read_file_string(path, text, n, tail) != 0) return "";
    if (tail) trim_log_tail(text, n);  // the VirtualBox path's rule for its tails
    return text;
}

}  // namespace

std::string QEMU_VM::stderr_text() const {
    return read_part(QEMU_STDERR_LOG, STDERR_READ, false);
}

void QEMU_VM::append_event_line(const std::string& line) {
    if (line.empty()) return;
    long long size = file_size(QEMU_EVENTS_LOG);
    if (size >= EVENTS_LOG_LIMIT) return;
    int fd = open(QEMU_EVENTS_LOG, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    char stamp[128];
    std::string text = std::string(guestwarden_msg_prefix(stamp, sizeof stamp)) + " " + line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;  // a log line that cannot be written is lost, nothing more
    close(fd);
}

void QEMU_VM::echo_console_lines() {
    int fd = open(CONSOLE_LOG, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    std::string chunk;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size < console_offset) {
            // A new process started the file afresh.
            console_offset = 0;
            console_partial.clear();
        }
        size_t want = static_cast<size_t>(std::min<long long>(
            st.st_size - console_offset, static_cast<long long>(CONSOLE_CHUNK)));
        chunk.resize(want);
        ssize_t got = want ? pread(fd, chunk.data(), want, console_offset) : 0;
        chunk.resize(got > 0 ? static_cast<size_t>(got) : 0);
        console_offset += static_cast<long long>(chunk.size());
        if (console_offset >= console_log_limit && console_offset == st.st_size) {
            // All of it echoed: cut back. QEMU appends, so its next line
            // starts the file afresh; a line it writes between the read and
            // the cut is lost, nothing more.
            int w = open(CONSOLE_LOG, O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (w >= 0 && ftruncate(w, 0) == 0) {
                gw_log("NOTE: the guest console's file reached %lld bytes; it is started afresh.\n",
                       console_offset);
                console_offset = 0;
            }
            if (w >= 0) close(w);
        }
    }
    close(fd);
    auto echo = [this](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("EXIT_OUT_OF_MEMORY") != std::string::npos) guest_out_of_memory = true;
        if (guest_line_bound.allow(monotonic_time())) {
            gw_log("Guest Log: %s\n", escape_outside_text(line).c_str());
        }
    };
    for (char c : chunk) {
        if (c == '\n') {
            echo(std::move(console_partial));
            console_partial.clear();
            continue;
        }
        console_partial += c;
        if (console_partial.size() >= CONSOLE_LINE_BYTES) {
            echo(std::move(console_partial));
            console_partial.clear();
        }
    }
    log_held_line_counts(false);
}

void QEMU_VM::refresh_vm_log() {
    if (qmp.is_open() && qmp.poll_events() == 0 && take_events()) state_reads.log_changed = true;
    echo_console_lines();
    bool grew = false;
    for (int i = 0; i < 3; ++i) {
        long long size = file_size(LOG_FILES[i]);
        if (size != log_sizes[i]) grew = true;
        log_sizes[i] = size;
    }
    if (!grew) return;
    state_reads.log_changed = true;
    get_vm_log(vm_log, true);
}

int QEMU_VM::get_vm_log(std::string& log, bool tail_only) {
    const size_t sizes[3] = {TAIL_STDERR, TAIL_CONSOLE, TAIL_EVENTS};
    const char* const titles[3] = {"QEMU standard error", "guest console", "QEMU events"};
    std::string text;
    bool any = false;
    for (int i = 0; i < 3; ++i) {
        if (file_size(LOG_FILES[i]) < 0) continue;
        any = true;
        std::string part = read_part(LOG_FILES[i], tail_only ? sizes[i] : WHOLE_READ, true);
        text += std::string("--- ") + titles[i] + " (" + LOG_FILES[i] + ") ---\n" + part;
        if (!part.empty() && part.back() != '\n') text += '\n';
    }
    if (!any) return ERR_NOT_FOUND;
    log = std::move(text);
    return 0;
}

void QEMU_VM::log_held_line_counts(bool final) {
    if (long n = guest_line_bound.summary_due(monotonic_time(), final)) {
        gw_log("%ld more guest lines\n", n);
    }
}

void QEMU_VM::dump_hypervisor_logs(bool include_logs) {
    log_held_line_counts(true);
    unsigned long status = 0;
    get_vm_exit_code(status);
    if (include_logs) {
        std::string parts[3];
        for (int i = 0; i < 3; ++i) parts[i] = read_part(LOG_FILES[i], 8192, true);
        gw_log_raw(
            "\n    QEMU Standard Error:\n\n%s\n    Guest Console:\n\n%s\n    QEMU Events:\n\n%s",
            escape_outside_text(parts[0], TEXT_LINES::kept).c_str(),
            escape_outside_text(parts[1], TEXT_LINES::kept).c_str(),
            escape_outside_text(parts[2], TEXT_LINES::kept).c_str());
    }
    if (status) gw_log_raw("\n    VM Exit Code: %d (0x%x)\n\n", int(status), unsigned(status));
}

void QEMU_VM::dump_hypervisor_status_reports() {}

bool QEMU_VM::is_logged_failure_vm_extensions_disabled() {
    return qemu_failure_class(stderr_text()) == QEMU_FAILURE::kvm_disabled;
}

bool QEMU_VM::is_logged_failure_vm_extensions_in_use() {
    return qemu_failure_class(stderr_text()) == QEMU_FAILURE::kvm_in_use;
}

bool QEMU_VM::is_logged_failure_vm_extensions_not_supported() {
    return qemu_failure_class(stderr_text()) == QEMU_FAILURE::kvm_missing;
}

bool QEMU_VM::is_logged_failure_host_out_of_memory() {
    // At the start QEMU says so; at run time the host's out-of-memory
    // killer ends it with a SIGKILL and no word at all.
    if (reaped && qemu_ending(exit_facts) == QEMU_ENDING::killed_outside) return true;
    return qemu_failure_class(stderr_text()) == QEMU_FAILURE::host_out_of_memory;
}

bool QEMU_VM::is_logged_failure_guest_job_out_of_memory() {
    return guest_out_of_memory;
}

bool QEMU_VM::is_logged_failure_driver_missing() {
    // KVM's module missing reads as no hardware support (not_supported).
    return false;
}

bool QEMU_VM::is_error_recoverable(int code) {
    if (code == ERR_TIMEOUT) return true;
    if (code == ERR_IO && paused_on_disk_error) return true;
    return code == ERR_EXEC &&
           (start_failure == QEMU_FAILURE::image_locked ||
            start_failure == QEMU_FAILURE::port_taken || start_failure == QEMU_FAILURE::disk_full);
}

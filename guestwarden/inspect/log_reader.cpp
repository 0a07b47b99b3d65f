// The log is read line by line. A line with a prefix ("YYYY-MM-DD HH:MM:SS
// (PID): " of the driver, "HH:MM:SS (PID): " of the runtime) belongs to the
// run of its process id; a line without one (notes, VBoxManage output,
// the log dump, the crash report) to the run of the last prefixed line.
// Once every line is placed, each run's ending is matched against the
// table of endings.h.
#include "log_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "endings.h"
#include "util.h"

namespace {

struct KNOWN_CODE {
    unsigned int value;
    const char* name;
};

// VirtualBox's result codes as VBoxManage names them (Linux names where
// the two hosts differ).
const KNOWN_CODE KNOWN_CODES[] = {
    {0x80bb0001u, "VBOX_E_OBJECT_NOT_FOUND"},
    {0x80bb0002u, "VBOX_E_INVALID_VM_STATE"},
    {0x80bb0003u, "VBOX_E_VM_ERROR"},
    {0x80bb0004u, "VBOX_E_FILE_ERROR"},
    {0x80bb0005u, "VBOX_E_IPRT_ERROR"},
    {0x80bb0006u, "VBOX_E_PDM_ERROR"},
    {0x80bb0007u, "VBOX_E_INVALID_OBJECT_STATE"},
    {0x80bb0008u, "VBOX_E_HOST_ERROR"},
    {0x80bb0009u, "VBOX_E_NOT_SUPPORTED"},
    {0x80bb000au, "VBOX_E_XML_ERROR"},
    {0x80bb000bu, "VBOX_E_INVALID_SESSION_STATE"},
    {0x80bb000cu, "VBOX_E_OBJECT_IN_USE"},
    {0x80bb000du, "VBOX_E_PASSWORD_INCORRECT"},
    {0x80bb000eu, "VBOX_E_MAXIMUM_REACHED"},
    {0x80bb000fu, "VBOX_E_GSTCTL_GUEST_ERROR"},
    {0x80bb0010u, "VBOX_E_TIMEOUT"},
    {0x80bb0011u, "VBOX_E_DND_ERROR"},
    {0x80bb0012u, "VBOX_E_PLATFORM_ARCH_NOT_SUPPORTED"},
    {0x80bb0013u, "VBOX_E_RECORDING_ERROR"},
    {0x80004005u, "NS_ERROR_FAILURE"},
    {0x80070057u, "NS_ERROR_INVALID_ARG"},
    {0x80070005u, "E_ACCESSDENIED"},
    {0x80004001u, "NS_ERROR_NOT_IMPLEMENTED"},
    {0x80004002u, "NS_ERROR_NO_INTERFACE"},
    {0x80004003u, "NS_ERROR_INVALID_POINTER"},
    {0x80004004u, "NS_ERROR_ABORT"},
    {0x8000ffffu, "NS_ERROR_UNEXPECTED"},
    {0x8007000eu, "NS_ERROR_OUT_OF_MEMORY"},
    {0x80040154u, "NS_ERROR_FACTORY_NOT_REGISTERED"},
    {0x800706beu, "NS_ERROR_CALL_FAILED"},
    {0x80520015u, "NS_ERROR_FILE_ACCESS_DENIED"},
    {0x80080005u, "CO_E_SERVER_EXEC_FAILURE"},
    {0x800706bau, "RPC_S_SERVER_UNAVAILABLE"},
};

constexpr int SESSION_LOCKED = static_cast<int>(0x80bb0007u);
constexpr int SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
constexpr int SERVICE_GONE = static_cast<int>(0x800706bau);
constexpr size_t VM_LOG_TAIL_LINES = 8;
constexpr size_t GUEST_FAULT_LIMIT = 8;
constexpr size_t VBOX_ERROR_LIMIT = 10000;
constexpr size_t INFER_WINDOW = 40;  // last lines of a run searched for an old-style ending
// The ERROR lines that name an ending's cause come just before it; the
// clean-up between them logs a dozen lines or so.
constexpr size_t ERROR_WINDOW = 60;  // prefixed lines before the ending searched
constexpr size_t ERROR_LINES_SHOWN = 4;

bool starts_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}
bool contains(std::string_view s, std::string_view p) {
    return s.find(p) != std::string_view::npos;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// The digits of s[pos, pos + n) as a number, or -1.
int digits(std::string_view s, size_t pos, size_t n) {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(s[i])) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::string format_stamp(long long seconds) {
    long long tod = seconds % 86400;
    CIVIL_DATE date = civil_from_days(seconds / 86400);
    long long y = date.year, m = date.month, d = date.day;
    char buf[64];
    snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, tod / 3600,
             tod / 60 % 60, tod % 60);
    return buf;
}

// The line of `text` at `pos` (without its line end and a carriage return
// before it, cut at LOG_LINE_LIMIT bytes); `pos` moves past it.
std::string_view next_line(std::string_view text, size_t& pos) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, std::min(end - pos, LOG_LINE_LIMIT));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A line's prefix: the driver's (with the date) or the runtime's.
struct PREFIX {
    bool ok = false;
    bool dated = false;
    long long seconds = 0;  // dated: since the epoch; else: time of day
    int pid = 0;
    std::string_view message;
};

// "HH:MM:SS" at `pos` as seconds of the day, or -1.
int time_of_day(std::string_view s, size_t pos) {
    int h = digits(s, pos, 2), m = digits(s, pos + 3, 2), sec = digits(s, pos + 6, 2);
    if (h < 0 || m < 0 || sec < 0 || s[pos + 2] != ':' || s[pos + 5] != ':') return -1;
    if (h > 23 || m > 59 || sec > 60) return -1;
    return h * 3600 + m * 60 + sec;
}

// " (PID):" at `pos`, then the message after one blank.
bool read_pid(std::string_view s, size_t pos, PREFIX& p) {
    if (pos + 2 > s.size() || s[pos] != ' ' || s[pos + 1] != '(') return false;
    size_t i = pos + 2;
    long long pid = 0;
    size_t start = i;
    while (i < s.size() && is_digit(s[i]) && i - start < 10) pid = pid * 10 + (s[i++] - '0');
    if (i == start || pid <= 0 || pid > 0x7fffffff) return false;
    if (i + 1 >= s.size() + 1 || i + 2 > s.size() || s[i] != ')' || s[i + 1] != ':') return false;
    p.pid = static_cast<int>(pid);
    i += 2;
    if (i < s.size() && s[i] == ' ') ++i;
    p.message = s.substr(i);
    p.ok = true;
    return true;
}

PREFIX read_prefix(std::string_view s) {
    PREFIX p;
    if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && s[10] == ' ') {
        int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
        int tod = time_of_day(s, 11);
        if (y >= 0 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && tod >= 0 && read_pid(s, 19, p)) {
            p.dated = true;
            p.seconds = days_from_civil(y, mo, d) * 86400 + tod;
            return p;
        }
        return PREFIX{};
    }
    if (s.size() >= 8) {
        int tod = time_of_day(s, 0);
        if (tod >= 0 && read_pid(s, 8, p)) {
            p.seconds = tod;
            return p;
        }
    }
    return PREFIX{};
}

// A number after `marker` in `s` (strtod from there, quotes skipped).
bool number_after(std::string_view s, std::string_view marker, double& out) {
    size_t at = s.find(marker);
    if (at == std::string_view::npos) return false;
    std::string rest(s.substr(at + marker.size(), 64));
    size_t i = 0;
    while (i < rest.size() && (rest[i] == '\'' || rest[i] == ' ' || rest[i] == '(')) ++i;
    const char* begin = rest.c_str() + i;
    char* end = nullptr;
    double v = strtod(begin, &end);
    if (end == begin || !(v == v) || v < 0 || v > 1e15) return false;
    out = v;
    return true;
}

bool int_after(std::string_view s, std::string_view marker, int& out) {
    double v = 0;
    size_t at = s.find(marker);
    if (at == std::string_view::npos) return false;
    std::string rest(s.substr(at + marker.size(), 24));
    const char* begin = rest.c_str();
    char* end = nullptr;
    long long n = strtoll(begin, &end, 10);
    (void)v;
    if (end == begin || n < -2147483648LL || n > 2147483647LL) return false;
    out = static_cast<int>(n);
    return true;
}

// Everything known about one run while the lines are read.
struct RUN_STATE {
    LOG_RUN run;
    bool started = false;             // its "starting" line was seen
    bool ended = false;               // its ending line was seen
    long long date = -1;              // seconds of the day's start of its last dated line
    long long first = -1, last = -1;  // full stamps, seconds
    long long last_tod_only = -1;     // time-only stamps before any dated line
    std::vector<std::string_view> lines;
    bool in_vm_log = false;
    bool in_error = false;
    bool expect_command = false;
    std::vector<std::string_view> vm_log;
    size_t crash_line = 0;
    bool crash_seen = false;
    long long paused_since = -1;  // stamp of the change into 'paused', -1: not paused
    // The prefixed lines' indexes in `lines` and, of those, the ERROR ones.
    std::vector<size_t> prefixed;
    std::vector<size_t> errors;
};

void stamp(RUN_STATE& r, const PREFIX& p) {
    long long full;
    if (p.dated) {
        full = p.seconds;
        r.date = p.seconds - p.seconds % 86400;
    } else if (r.date >= 0) {
        full = r.date + p.seconds;
        if (r.last >= 0 && full < r.last - 43200) full += 86400;  // past midnight
    } else {
        r.last_tod_only = p.seconds;
        return;
    }
    if (r.first < 0) r.first = full;
    if (full >= r.last) r.last = full;
}

void parse_error_output(RUN_STATE& r, std::string_view line) {
    if (r.run.vbox_errors.empty()) return;
    LOG_VBOX_ERROR& e = r.run.vbox_errors.back();
    if (r.expect_command) {
        r.expect_command = false;
        std::string_view cmd = line;
        if (starts_with(cmd, "VBoxManage -q ")) cmd.remove_prefix(14);
        e.command = std::string(cmd.substr(0, cmd.find(' ')));
        return;
    }
    if (line == "Command:") {
        r.expect_command = true;
        return;
    }
    size_t at = line.find("error: ");
    if (at == std::string_view::npos) return;
    std::string_view text = line.substr(at + 7);
    if (starts_with(text, "Details: code ")) {
        std::string_view name = text.substr(14);
        name = name.substr(0, name.find(' '));
        if (e.code_name.empty() && !name.empty()) e.code_name = std::string(name.substr(0, 64));
    } else if (!starts_with(text, "Context: ") && e.message.empty() && text != "--------") {
        e.message = std::string(text.substr(0, 512));
    }
}

void note_guest_fault(RUN_STATE& r, std::string_view line) {
    // A guest's kernel panic comes to the VM log from its console (QEMU's
    // serial console, VirtualBox's guest log lines).
    if (!(contains(line, "Guru Meditation") || contains(line, "EXIT_OUT_OF_MEMORY") ||
          contains(line, "Out of memory:") || contains(line, "gurumeditation") ||
          contains(line, "Kernel panic - not syncing"))) {
        return;
    }
    if (r.run.guest_faults.size() >= GUEST_FAULT_LIMIT) return;
    std::string s(line.substr(0, 512));
    if (std::find(r.run.guest_faults.begin(), r.run.guest_faults.end(), s) ==
        r.run.guest_faults.end()) {
        r.run.guest_faults.push_back(s);
    }
}

// A line without a prefix, in the run of the last prefixed line.
void unprefixed_line(RUN_STATE& r, std::string_view line) {
    r.lines.push_back(line);
    if (line == "    VM Execution Log:") {
        r.in_vm_log = true;
        r.in_error = false;
        r.vm_log.clear();
        return;
    }
    if (line == "    VM Trace Log:" || line == "    Hypervisor System Log:") {
        r.in_vm_log = false;
        return;
    }
    if (r.in_vm_log) {
        if (!line.empty()) r.vm_log.push_back(line);
        if (r.vm_log.size() > 4 * VM_LOG_TAIL_LINES) {
            r.vm_log.erase(r.vm_log.begin(), r.vm_log.end() - VM_LOG_TAIL_LINES);
        }
        note_guest_fault(r, line);
        return;
    }
    if (r.in_error) parse_error_output(r, line);
    note_guest_fault(r, line);
    if (line == "Exiting...") {
        r.crash_seen = true;
        r.crash_line = r.lines.size() - 1;
    }
}

// A name in "(NAME, slot#N)" after `marker`.
std::string vm_name_after(std::string_view msg, std::string_view marker) {
    std::string_view rest = msg.substr(marker.size());
    size_t end = rest.find(',');
    return std::string(
        rest.substr(0, std::min<size_t>(end == std::string_view::npos ? 0 : end, 128)));
}

void prefixed_line(RUN_STATE& r, std::string_view line, std::string_view msg) {
    r.prefixed.push_back(r.lines.size());
    if (starts_with(msg, "ERROR:")) r.errors.push_back(r.lines.size());
    r.lines.push_back(line);
    r.in_vm_log = false;
    r.in_error = false;
    r.expect_command = false;
    note_guest_fault(r, msg);
    int n = 0;
    double v = 0;
    if (starts_with(msg, "called kelvo_finish(") && int_after(msg, "called kelvo_finish(", n)) {
        r.ended = true;
        r.run.has_status = true;
        r.run.status = n;
        r.run.how = n == 0 ? RUN_END::completed : RUN_END::fatal;
        r.run.deciding_lines.assign(1, std::string(line));
    } else if (starts_with(msg, "called kelvo_temporary_exit(")) {
        r.ended = true;
        r.run.how = RUN_END::temporary_exit;
        size_t colon = msg.find("): ");
        r.run.has_reason = colon != std::string_view::npos;
        r.run.reason = r.run.has_reason ? std::string(msg.substr(colon + 3)) : "";
        r.run.deciding_lines.assign(1, std::string(line));
    } else if (starts_with(msg, "Job duration already exceeded")) {
        r.ended = true;
        r.run.has_status = true;
        r.run.status = 197;
        r.run.how = RUN_END::fatal;
        r.run.deciding_lines.assign(1, std::string(line));
    } else if (starts_with(msg, "Checkpoint written: Elapsed Time: ") &&
               number_after(msg, "Elapsed Time:", v)) {
        r.run.checkpoint = v;
    } else if (msg == "Checkpoint completed.") {
        r.run.checkpoints++;
    } else if (starts_with(msg, "Feature: Checkpoint interval offset (") &&
               number_after(msg, "offset", v)) {
        r.run.checkpoint_offset = v;
    } else if (starts_with(msg, "Detected: Minimum checkpoint interval (") &&
               number_after(msg, "interval", v)) {
        r.run.checkpoint_interval = v;
    } else if (starts_with(msg, "VM state change detected. (")) {
        // The client's suspension shows as the VM's time in 'paused' (a
        // snapshot's own short pause is not reported as a state change).
        bool into = contains(msg, "new = 'paused'");
        if (r.paused_since >= 0 && !into) {
            if (r.last >= r.paused_since) r.run.suspended += double(r.last - r.paused_since);
            r.paused_since = -1;
        } else if (into && r.paused_since < 0 && r.last >= 0) {
            r.paused_since = r.last;
        }
    } else if (msg == "Restore from previously saved snapshot.") {
        r.run.restored = true;
    } else if (starts_with(msg, "Create VM. (")) {
        r.run.vm_name = vm_name_after(msg, "Create VM. (");
    } else if (starts_with(msg, "Register VM. (")) {
        r.run.vm_name = vm_name_after(msg, "Register VM. (");
    } else if (starts_with(msg, "NOTE: the VM or its disk is still registered after the removal")) {
        r.run.still_registered_notes++;
    } else if (starts_with(msg, "WARNING: the VM or its disk is still registered after ") &&
               contains(msg, "left behind")) {
        r.run.left_registered = true;
    } else if (msg == "VM was NOT successfully terminated.") {
        r.run.poweroff_failed = true;
    } else if (starts_with(msg, "Status Report: Elapsed Time: ") &&
               number_after(msg, "Elapsed Time:", v)) {
        r.run.elapsed = v;
    } else if (starts_with(msg, "Error in ") && contains(msg, " for VM: ") &&
               r.run.vbox_errors.size() < VBOX_ERROR_LIMIT) {
        LOG_VBOX_ERROR e;
        size_t for_at = msg.find(" for VM: ");
        e.item = std::string(msg.substr(9, std::min<size_t>(for_at - 9, 128)));
        int_after(msg, " for VM: ", e.code);
        e.code_name = vbox_result_name(e.code);
        r.run.vbox_errors.push_back(e);
        r.in_error = true;
    }
}

bool marker_in(const RUN_STATE& r, const char* marker, size_t from, std::string* found) {
    for (size_t i = r.lines.size(); i > from; --i) {
        std::string_view l = r.lines[i - 1];
        if (contains(l, marker)) {
            if (found) *found = std::string(l);
            return true;
        }
    }
    return false;
}

bool status_fits(const ENDING& e, int status, bool exact) {
    if (e.kind == ENDING_KIND::temporary_exit) return false;
    return exact ? e.status == status : e.status == ENDING_STATUS_VARIES;
}

bool reason_fits(const ENDING& e, const LOG_RUN& run) {
    if (e.kind != ENDING_KIND::temporary_exit) return false;
    if (!run.has_reason) return e.reason == nullptr;
    return e.reason && run.reason == e.reason;
}

// The first row that `fits` and, with `with_marker`, whose log line is
// found from line `from` on (added to the deciding lines), or, without,
// that has no log line of its own.
template <class FITS>
const ENDING* match(RUN_STATE& r, FITS fits, bool with_marker, size_t from) {
    for (size_t i = 0; i < ENDINGS_COUNT; ++i) {
        const ENDING& e = ENDINGS[i];
        if (!fits(e) || with_marker != (*e.log_line != '\0')) continue;
        if (!with_marker) return &e;
        std::string found;
        if (marker_in(r, e.log_line, from, &found)) {
            if (std::find(r.run.deciding_lines.begin(), r.run.deciding_lines.end(), found) ==
                r.run.deciding_lines.end()) {
                r.run.deciding_lines.insert(r.run.deciding_lines.begin(), found);
            }
            return &e;
        }
    }
    return nullptr;
}

// In this order: a row of the status with its log line found, one whose
// status varies with its log line found, a row of the status without a log
// line, one whose status varies without one.
const ENDING* match_status(RUN_STATE& r, int status) {
    auto exact = [&](const ENDING& e) { return status_fits(e, status, true); };
    auto varies = [&](const ENDING& e) { return status_fits(e, status, false); };
    if (const ENDING* e = match(r, exact, true, 0)) return e;
    if (const ENDING* e = match(r, varies, true, 0)) return e;
    if (const ENDING* e = match(r, exact, false, 0)) return e;
    return match(r, varies, false, 0);
}

void decide_ending(RUN_STATE& r) {
    LOG_RUN& run = r.run;
    if (r.ended && run.how == RUN_END::temporary_exit) {
        auto fits = [&](const ENDING& e) { return reason_fits(e, run); };
        run.ending = match(r, fits, true, 0);
        if (!run.ending) run.ending = match(r, fits, false, 0);
        return;
    }
    if (r.ended) {
        if (run.status == 197 && !run.deciding_lines.empty() &&
            contains(run.deciding_lines[0], "Job duration already exceeded")) {
            run.ending = find_ending("job_duration_exceeded");
            return;
        }
        run.ending = match_status(r, run.status);
        return;
    }
    if (r.crash_seen) {
        run.how = RUN_END::crashed;
        run.ending = find_ending("crashed");
        if (run.ending) {
            run.has_status = true;
            run.status = run.ending->status;
        }
        size_t from = r.crash_line >= 3 ? r.crash_line - 3 : 0;
        for (size_t i = from; i <= r.crash_line && i < r.lines.size(); ++i) {
            run.deciding_lines.emplace_back(r.lines[i]);
        }
        return;
    }
    // No ending line: a temporary exit of a version that did not log one is
    // known by its own line near the end; anything else was killed.
    size_t from = r.lines.size() > INFER_WINDOW ? r.lines.size() - INFER_WINDOW : 0;
    const ENDING* e = match(
        r, [](const ENDING& row) { return row.kind == ENDING_KIND::temporary_exit; }, true, from);
    if (e) {
        run.how = RUN_END::temporary_exit;
        run.inferred = true;
        run.ending = e;
        run.has_reason = e->reason != nullptr;
        run.reason = e->reason ? e->reason : "";
        return;
    }
    if (!r.lines.empty()) run.deciding_lines.assign(1, std::string(r.lines.back()));
}

// The ERROR lines just before a run's ending (within the last
// ERROR_WINDOW prefixed lines, the last ERROR_LINES_SHOWN of them) join the
// lines that decided it, first: they name the cause the ending's own line
// only sums up (a missing medium, a 64-bit guest without acceleration).
void add_error_lines(RUN_STATE& r) {
    LOG_RUN& run = r.run;
    if (run.how == RUN_END::killed || r.errors.empty()) return;
    size_t window_start =
        r.prefixed.size() > ERROR_WINDOW ? r.prefixed[r.prefixed.size() - ERROR_WINDOW] : 0;
    std::vector<std::string> found;
    for (size_t k = r.errors.size(); k-- > 0 && found.size() < ERROR_LINES_SHOWN;) {
        if (r.errors[k] < window_start) break;
        std::string l(r.lines[r.errors[k]]);
        if (std::find(run.deciding_lines.begin(), run.deciding_lines.end(), l) ==
            run.deciding_lines.end()) {
            found.push_back(std::move(l));
        }
    }
    run.deciding_lines.insert(run.deciding_lines.begin(), found.rbegin(), found.rend());
}

void finish_run(RUN_STATE& r) {
    LOG_RUN& run = r.run;
    if (r.first >= 0) {
        run.start = format_stamp(r.first);
        run.end = format_stamp(r.last);
        run.duration = static_cast<double>(r.last - r.first);
    }
    decide_ending(r);
    if (r.paused_since >= 0 && r.last >= r.paused_since) {
        run.suspended += double(r.last - r.paused_since);  // paused until the end
    }
    add_error_lines(r);
    size_t keep = std::min(r.vm_log.size(), VM_LOG_TAIL_LINES);
    for (size_t i = r.vm_log.size() - keep; i < r.vm_log.size(); ++i) {
        run.vm_log_tail.emplace_back(r.vm_log[i]);
    }
}

}  // namespace

const char* vbox_result_name(int code) {
    for (const KNOWN_CODE& k : KNOWN_CODES) {
        if (static_cast<int>(k.value) == code) return k.name;
    }
    return "";
}

const char* run_end_word(RUN_END how) {
    switch (how) {
        case RUN_END::completed:
            return "completed";
        case RUN_END::temporary_exit:
            return "temporary exit";
        case RUN_END::fatal:
            return "fatal";
        case RUN_END::crashed:
            return "crashed";
        case RUN_END::killed:
            return "killed";
    }
    return "";
}

LOG_READING read_guestwarden_log(std::string_view text) {
    LOG_READING out;
    // Runs by number since the first; the oldest are dropped beyond the
    // limit, so runs[n - base] is run n.
    std::deque<RUN_STATE> runs;
    size_t base = 0;
    std::map<int, size_t> open_run;  // pid -> number of its run
    long long current = -1;          // the number of the run of the last prefixed line
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line = next_line(text, pos);
        out.lines++;
        PREFIX p = read_prefix(line);
        if (!p.ok) {
            if (current >= 0 && static_cast<size_t>(current) >= base) {
                unprefixed_line(runs[static_cast<size_t>(current) - base], line);
            } else if (!line.empty()) {
                out.unreadable_lines++;
            }
            continue;
        }
        bool starting = starts_with(p.message, "guestwarden (") && contains(p.message, "starting");
        auto it = open_run.find(p.pid);
        if (it != open_run.end() && it->second < base) {
            open_run.erase(it);  // its run was dropped
            it = open_run.end();
        }
        if (it == open_run.end() ||
            (starting && (runs[it->second - base].started || runs[it->second - base].ended))) {
            if (runs.size() >= LOG_RUN_LIMIT) {
                runs.pop_front();
                base++;
                out.problem = "only the last " + std::to_string(LOG_RUN_LIMIT) + " runs are shown";
            }
            runs.emplace_back();
            runs.back().run.pid = p.pid;
            open_run[p.pid] = base + runs.size() - 1;
            it = open_run.find(p.pid);
        }
        RUN_STATE& r = runs[it->second - base];
        current = static_cast<long long>(it->second);
        if (starting) r.started = true;
        stamp(r, p);
        prefixed_line(r, line, p.message);
    }
    if (runs.empty()) {
        out.problem = out.lines == 0 ? "the log is empty"
                                     : "no line of it is a guestwarden log line "
                                       "(\"YYYY-MM-DD HH:MM:SS (PID): ...\")";
        return out;
    }
    out.readable = true;
    std::map<std::pair<std::string, int>, size_t> repeat_index;
    for (RUN_STATE& r : runs) {
        finish_run(r);
        for (const std::string_view l : r.lines) {
            if (contains(l, "Can't acquire lockfile")) out.lock_errors++;
        }
        for (const LOG_VBOX_ERROR& e : r.run.vbox_errors) {
            if (e.code == SESSION_LOCKED) out.lock_errors++;
            if (e.code == SERVICE_UNREACHABLE || e.code == SERVICE_GONE) out.service_errors++;
            auto key = std::make_pair(e.item, e.code);
            auto found = repeat_index.find(key);
            if (found == repeat_index.end()) {
                repeat_index[key] = out.failed_commands.size();
                out.failed_commands.push_back({e.item, e.command, e.code, e.code_name, 1});
            } else {
                out.failed_commands[found->second].count++;
            }
        }
        out.runs.push_back(std::move(r.run));
    }
    std::stable_sort(out.failed_commands.begin(), out.failed_commands.end(),
                     [](const LOG_REPEAT& a, const LOG_REPEAT& b) { return a.count > b.count; });
    out.restarts = static_cast<int>(out.runs.size()) - 1;
    return out;
}

double first_checkpoint_due(const LOG_RUN& run) {
    if (run.checkpoint_interval < 0 || run.checkpoint_offset < 0 || run.restored) return -1;
    return run.checkpoint_interval + run.checkpoint_offset;
}

namespace {

// Whether a traced command ("VBoxManage -q SUB ...") is one of the
// clean-up's, and under which name it is counted.
const char* cleanup_command(std::string_view command) {
    if (starts_with(command, "VBoxManage -q ")) command.remove_prefix(14);
    std::string_view sub = command.substr(0, command.find(' '));
    if (sub == "unregistervm") return "unregistervm";
    if (sub == "closemedium") return "closemedium";
    if (sub == "storagectl" && contains(command, " --remove")) return "storagectl --remove";
    if (sub == "bandwidthctl" && contains(command, " remove ")) return "bandwidthctl remove";
    if (sub == "controlvm" && contains(command, " poweroff")) return "controlvm poweroff";
    return nullptr;
}

}  // namespace

void add_trace_facts(LOG_READING& reading, std::string_view trace) {
    std::map<int, LOG_RUN*> by_pid;  // the last run of each process id
    for (LOG_RUN& run : reading.runs) by_pid[run.pid] = &run;
    LOG_RUN* run = nullptr;
    const char* command = nullptr;
    size_t pos = 0;
    while (pos < trace.size()) {
        std::string_view line = next_line(trace, pos);
        PREFIX p = read_prefix(line);
        if (p.ok && p.message.empty()) {
            auto it = by_pid.find(p.pid);
            run = it == by_pid.end() ? nullptr : it->second;
            command = nullptr;
        } else if (starts_with(line, "Command: ")) {
            command = run ? cleanup_command(line.substr(9)) : nullptr;
        } else if (starts_with(line, "Exit Code: ") && command) {
            int code = 0;
            if (int_after(line, "Exit Code: ", code) && code != 0) {
                run->cleanup_failures++;
                auto& counts = run->cleanup_failed_commands;
                auto c = std::find_if(counts.begin(), counts.end(),
                                      [&](const auto& e) { return e.first == command; });
                if (c == counts.end()) {
                    counts.emplace_back(command, 1);
                } else {
                    c->second++;
                }
            }
            command = nullptr;
        }
    }
}

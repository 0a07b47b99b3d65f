// Fault injection and the call log (see faults.h).
#include "faults.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os_util.h"
#include "text_util.h"

namespace vboxsim {

namespace {

// The signals a crash can end the tool with: those whose default action
// ends the process (stop, continue and ignore are not deaths).
struct SignalName {
    // Without the "SIG" prefix, which parse_deadly_signal() strips before it compares.
    const char* name;
    int number;
};
// The numbers come from signal.h because some differ between platforms. A signal that is not
// listed here is refused, by name and by number.
constexpr SignalName kDeadlySignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL}, {"USR1", SIGUSR1},
    {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
};

// Accepts 0 to 3600 inclusive, so one rule cannot hold a command up for more than an hour.
std::optional<double> parse_seconds(const std::string& word) {
    auto s = parse_double(word);
    if (!s || *s < 0 || *s > 3600) return std::nullopt;
    return s;
}

// The upper limit is 2^50 inclusive; `lo` lets each action decide whether zero makes sense.
std::optional<long long> parse_bytes(const std::string& word, long long lo) {
    auto b = parse_int(word);
    if (!b || *b < lo || *b > (1ll << 50)) return std::nullopt;
    return b;
}

std::optional<Fault> parse_action(const std::string& action) {
    Fault f;
    f.description = action;
    auto words = split_words(action);
    if (words.empty()) return std::nullopt;
    const std::string& kind = words[0];
    if (kind == "fail") {
        if (words.size() < 2) return std::nullopt;
        auto code = parse_hex32(words[1]);
        if (!code) return std::nullopt;
        f.kind = FaultKind::Fail;
        f.code = *code;
        f.text = text_after_words(action, 2);
    } else if (kind == "rpc") {
        f.kind = FaultKind::Rpc;
    } else if (kind == "silent") {
        f.kind = FaultKind::Silent;
    } else if (kind == "hang" || kind == "svcdown" || kind == "grandchild") {
        if (words.size() != 2) return std::nullopt;
        auto s = parse_seconds(words[1]);
        if (!s) return std::nullopt;
        f.kind = kind == "hang"      ? FaultKind::Hang
                 : kind == "svcdown" ? FaultKind::ServiceDown
                                     : FaultKind::Grandchild;
        f.seconds = *s;
    } else if (kind == "partial") {
        if (words.size() != 3) return std::nullopt;
        auto b = parse_bytes(words[1], 0);
        auto s = parse_seconds(words[2]);
        if (!b || !s) return std::nullopt;
        f.kind = FaultKind::Partial;
        f.bytes = *b;
        f.seconds = *s;
    } else if (kind == "flood") {
        if (words.size() != 2) return std::nullopt;
        auto b = parse_bytes(words[1], 1);
        if (!b) return std::nullopt;
        f.kind = FaultKind::Flood;
        f.bytes = *b;
    } else if (kind == "signal") {
        if (words.size() != 2) return std::nullopt;
        auto sig = parse_signal_name(words[1]);
        if (!sig) return std::nullopt;
        f.kind = FaultKind::Signal;
        f.signal = *sig;
    } else if (kind == "exit") {
        f.kind = FaultKind::Exit;
        if (words.size() > 2) return std::nullopt;
        if (words.size() == 2) {
            auto c = parse_int(words[1]);
            if (!c || *c < 0 || *c > 255) return std::nullopt;
            f.exit_code = static_cast<int>(*c);
        }
    } else if (kind == "vmlog") {
        f.kind = FaultKind::VmLog;
        f.text = text_after_words(action, 1);
    } else {
        return std::nullopt;
    }
    return f;
}

}  // namespace

std::optional<int> parse_signal_name(std::string word) {
    if (word.rfind("SIG", 0) == 0) word = word.substr(3);
    auto number = parse_int(word);
    for (const auto& s : kDeadlySignals)
        if (word == s.name || (number && *number == s.number)) return s.number;
    return std::nullopt;
}

namespace {

struct RuleLine {
    std::string pattern;
    long count = 0;  // -1: unlimited
    std::string action;
};

std::optional<RuleLine> parse_rule_line(const std::string& line) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') return std::nullopt;
    size_t p1 = t.find('|');
    if (p1 == std::string::npos) return std::nullopt;
    size_t p2 = t.find('|', p1 + 1);
    if (p2 == std::string::npos) return std::nullopt;
    RuleLine r;
    r.pattern = trim(t.substr(0, p1));
    std::string count = trim(t.substr(p1 + 1, p2 - p1 - 1));
    if (count == "*") {
        r.count = -1;
    } else {
        auto c = parse_int(count);
        if (!c || *c < 0) return std::nullopt;
        r.count = static_cast<long>(*c);
    }
    r.action = trim(t.substr(p2 + 1));
    if (r.pattern.empty()) return std::nullopt;
    return r;
}

bool is_vbox_action(const std::string& action) {
    return parse_action(action).has_value();
}

}  // namespace

std::optional<FaultRule> parse_fault_rule(const std::string& line) {
    auto r = parse_rule_line(line);
    if (!r) return std::nullopt;
    auto f = parse_action(r->action);
    if (!f) return std::nullopt;
    return FaultRule{r->pattern, r->count, *f};
}

std::optional<std::string> take_rule(const std::string& path, const std::string& text,
                                     bool (*usable)(const std::string& action)) {
    if (!path_exists(path)) return std::nullopt;
    FileLock lock;
    if (lock.acquire(path + ".lock", 10.0) != 0) return std::nullopt;
    auto file = read_file_prefix(path, 1 << 20);
    if (!file) return std::nullopt;
    std::vector<std::string> lines = split(*file, '\n');
    for (auto& line : lines) {
        auto rule = parse_rule_line(line);
        if (!rule || rule->count == 0 || !glob_match(rule->pattern, text) || !usable(rule->action))
            continue;
        if (rule->count > 0) {
            line = rule->pattern + " | " + std::to_string(rule->count - 1) + " | " + rule->action;
            std::string joined;
            for (size_t i = 0; i < lines.size(); ++i) {
                if (i) joined += '\n';
                joined += lines[i];
            }
            write_file_atomic(path, joined);
        }
        return rule->action;
    }
    return std::nullopt;
}

std::optional<Fault> take_fault(const HomePaths& home, const std::string& command_text) {
    auto action = take_rule(home.faults(), command_text, is_vbox_action);
    return action ? parse_action(*action) : std::nullopt;
}

// The file holds the wall-clock time at which the outage ends, so it expires by itself and nobody
// has to delete the file. A missing file or one without a number means the service is up.
bool service_down(const HomePaths& home) {
    auto text = read_file_prefix(home.svc_down(), 64);
    if (!text) return false;
    auto until = parse_double(trim(*text));
    return until && wall_now() < *until;
}

// Stores an absolute end time, which later processes can compare with their own clock: 5 seconds
// from 1000 is written as "1005.000000". A new call replaces the old end time, even with an
// earlier one.
void set_service_down(const HomePaths& home, double seconds) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.6f\n", wall_now() + seconds);
    write_file_atomic(home.svc_down(), buf);
}

// Returns one object without a line feed; append_call_log() adds it, giving one record per line.
// An empty fault is written as null, and the duration is turned into milliseconds, so 1.2345 s
// becomes 1234.500.
std::string call_record_json(const CallRecord& rec) {
    std::string j = "{\"time\":" + json_quote(iso_time_nanos_z(rec.started));
    j += ",\"pid\":" + std::to_string(getpid());
    j += ",\"argv\":[";
    for (size_t i = 0; i < rec.argv.size(); ++i) {
        if (i) j += ',';
        j += json_quote(rec.argv[i]);
    }
    j += "],\"stdout\":" + json_quote(rec.out);
    j += ",\"stderr\":" + json_quote(rec.err);
    j += ",\"exit\":" + std::to_string(rec.exit_code);
    j += ",\"fault\":" + (rec.fault.empty() ? std::string("null") : json_quote(rec.fault));
    char d[32];
    snprintf(d, sizeof d, "%.3f", rec.duration_s * 1000);
    j += ",\"duration_ms\":";
    j += d;
    j += "}";
    return j;
}

void die_by_signal(int sig) {
    // A crash of the tool leaves no core file in the caller's directory.
    struct rlimit no_core = {0, 0};
    // Has to come before the signal, since QUIT, ABRT, SEGV and others dump core by default.
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    // Restores the default action in case the signal is handled or ignored, a state that can be
    // inherited. For SIGKILL this call fails, which does no harm, as its action cannot be changed
    // anyway.
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // A blocked signal would stay pending and the process would live on. The default action is set
    // first, so a signal already pending also ends the process here.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
    // Only reached if the signal could not be delivered.
    _exit(128 + sig);
}

// Writes straight to standard output, so the filler is not recorded by the Console. The chunk
// holds at least 65536 bytes, which covers the largest single write: 70000 bytes go out as 65536
// and then 4464.
void flood_output(long long bytes) {
    std::string chunk;
    while (chunk.size() < 65536) chunk += "VBoxManage: flooding the output with filler text\n";
    while (bytes > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(bytes, 65536));
        if (write_all(1, chunk.data(), n) != 0) return;  // the reader went away
        bytes -= static_cast<long long>(n);
    }
}

// The child inherits the open output descriptors and the parent does not wait for it, so a caller
// that reads a pipe to its end keeps waiting until the child exits. If fork() fails, nothing is
// left behind.
void leave_grandchild(double seconds) {
    pid_t pid = fork();
    if (pid == 0) {
        sleep_seconds(seconds);
        // Leaves without exit handlers or flushing stdio buffers copied from the parent.
        _exit(0);
    }
}

// Failures to open or write are ignored, so a log problem does not change the command's result.
void append_call_log(const HomePaths& home, const CallRecord& rec, long long max_bytes) {
    std::string line = call_record_json(rec) + "\n";
    std::string path = home.call_log();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st;
    // Rotation needs a positive limit and a file that is not empty, so a single record larger than
    // the limit is still written. With a limit of 1000, a file of 900 bytes and a line of 200,
    // 1100 exceeds it and the file is moved aside.
    if (max_bytes > 0 && fstat(fd, &st) == 0 && st.st_size > 0 &&
        st.st_size + static_cast<long long>(line.size()) > max_bytes) {
        // Rotate once under the lock: a writer that finds the name already
        // pointing at a newer file leaves it alone and writes there.
        flock(fd, LOCK_EX);
        struct stat now;
        // Device and inode tell whether the path still names the file opened above. The rename
        // replaces an earlier ".1", so one old log is kept.
        if (stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
            rename(path.c_str(), (path + ".1").c_str());
        close(fd);  // also drops the lock
        // Opens whatever the path names now, creating the file if this process has just moved the
        // old one away.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
    }
    // The record goes out as one buffer on an O_APPEND descriptor, so it is added at the current
    // end even when other processes are logging.
    write_all(fd, line.data(), line.size());
    close(fd);
}

}  // namespace vboxsim

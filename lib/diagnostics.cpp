// Diagnostics: standard-stream logs, client settings for crash reports,
// fatal-signal handlers and trace lines. See diagnostics.h.
#include "diagnostics.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crash_report.h"
#include "error.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"

// Manages where a program's diagnostic output goes and what happens when a signal hits it.
// diagnostics_init works out the log and archive names, archives old logs, redirects the standard
// streams, installs the signal handlers and then, for client applications, reads settings from
// init_data.xml. Traces add to a byte counter for each stream, which diagnostics_cycle_logs
// compares with a limit to decide when to archive and restart a log. A fatal signal goes through
// handle_signal, which writes the crash report to descriptor 2 and ends the process. The parts
// share file-level state, chiefly diag_flags, the log names and the counters.
const char* const KELVO_LIBRARY_VERSION = "1.0.0";

namespace {

// Where the per-user client directory lives, below $HOME.
const char* const PER_USER_DIR = "/.kelvo";

// Set by diagnostics_init and cleared by diagnostics_finish; while it is set, another
// diagnostics_init is refused.
bool diagnostics_initialized = false;
int diag_flags = 0;
char stdout_log[1024];
char stdout_archive[1024];
char stderr_log[1024];
char stderr_archive[1024];
char kelvo_dir[1024];
char kelvo_install_dir[1024];
bool kelvo_proxy_enabled = false;
char kelvo_proxy[256];
char symstore[256];
FILE* stderr_file = nullptr;
FILE* stdout_file = nullptr;
// Sizes in bytes. They start from the existing log when appending, grow with each trace, and are
// raised to the real file size in cycle_log.
double stderr_file_size = 0;
double stdout_file_size = 0;
double max_stderr_file_size = 2097152;
double max_stdout_file_size = 2097152;
// Atomic because handle_signal reads it in signal context while another thread may be storing a
// new code.
std::atomic<int> signal_exit_code{KELVO_SIGNAL_EXIT_CODE};
std::atomic<bool> aborted_via_gui{false};

// snprintf that cuts to the buffer on purpose: paths and the proxy text are
// limited by their buffers, and an over-long value is cut, not an error.
void cut_format(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void cut_format(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, size, format, ap);
    va_end(ap);
}

// Reads kelvo_dir, symstore and the HTTP proxy from "init_data.xml".
void read_client_settings() {
    FILE* f = kelvo_fopen("init_data.xml", "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    char line[256];
    char proxy_server[256] = "";
    int proxy_port = 0;
    // Each line is matched against one tag at a time, so a setting is found when its tag and value
    // share a line. Tags may come in any order.
    while (mf.fgets(line, sizeof line)) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<kelvo_dir>", kelvo_dir, sizeof kelvo_dir)) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof symstore)) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            kelvo_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", proxy_server, sizeof proxy_server)) continue;
        const char* tag = "<http_server_port>";
        if (const char* p = strstr(line, tag)) {
            // strtol sets errno on overflow but does not clear it on success, so an old ERANGE
            // would wrongly reject a good port.
            errno = 0;
            // Base 0 also accepts prefixed numbers: "0x50" reads as 80, and so does the octal
            // "0120".
            long port = strtol(p + strlen(tag), nullptr, 0);
            if (errno != ERANGE && port >= INT_MIN && port <= INT_MAX) {
                proxy_port = static_cast<int>(port);
            }
        }
    }
    fclose(f);
    // Joined after the loop because the server, the port and the enabling tag may arrive in any
    // order. Server "host" and port 3128 give "host:3128"; without the enabling tag both are
    // discarded.
    if (kelvo_proxy_enabled) {
        cut_format(kelvo_proxy, sizeof kelvo_proxy, "%s:%d", proxy_server, proxy_port);
    }
}

// Returns either a string literal or `other`, so the result must not be used after the caller's
// buffer is gone.
const char* signal_message(int sig, char* other, size_t size) {
    switch (sig) {
        case SIGHUP:
            return "SIGHUP: terminal line hangup\n";
        case SIGINT:
            return "SIGINT: interrupt program\n";
        case SIGILL:
            return "SIGILL: illegal instruction\n";
        case SIGABRT:
            return "SIGABRT: abort called\n";
        case SIGBUS:
            return "SIGBUS: bus error\n";
        case SIGSEGV:
            return "SIGSEGV: segmentation violation\n";
        case SIGSYS:
            return "SIGSYS: system call given invalid argument\n";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no reader\n";
        default:
            break;
    }
    // "unknown signal %d\n", formatted by hand (async-signal-safe).
    const char* head = "unknown signal ";
    size_t n = strlen(head);
    // Copied without a check: `other` must have room for these 15 characters plus the sign,
    // digits, newline and NUL.
    memcpy(other, head, n);
    char digits[12];
    int k = 0;
    // Negating as unsigned avoids the overflow that -sig would have for INT_MIN; -5 becomes 5.
    unsigned v = sig < 0 ? 0u - static_cast<unsigned>(sig) : static_cast<unsigned>(sig);
    do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    // The digits were stored lowest first and are copied in reverse, so 64 is held as '4', '6'.
    // The copy stops two bytes short of `size` to leave room for the newline and NUL.
    if (sig < 0) other[n++] = '-';
    while (k && n < size - 2) other[n++] = digits[--k];
    other[n++] = '\n';
    other[n] = 0;
    return other;
}

void handle_signal(int sig, void* ucontext) {
    // The interrupted code may be about to test errno, which the writes below can change; it is
    // put back on the path that returns.
    int saved_errno = errno;
    // The longest message takes 15 + 1 + 10 characters plus newline and NUL, 28 bytes in all.
    char other[40];
    write_all(STDERR_FILENO, signal_message(sig, other, sizeof other));
    // These two are reported and the program carries on; any other signal that arrives here ends
    // it.
    if (sig == SIGHUP || sig == SIGPIPE) {
        errno = saved_errno;
        return;
    }
    crash_report_write(STDERR_FILENO, ucontext);
    write_all(STDERR_FILENO, "\nExiting...\n");
    // Unlike exit, _exit runs no atexit handlers or static destructors and flushes no stdio
    // buffers, none of which may be relied on in signal context.
    _exit(signal_exit_code.load());
}

// Has the three-argument form that SA_SIGINFO requires, so the report can show the registers at
// the moment of the signal.
void catch_signal_with_context(int sig, siginfo_t*, void* ucontext) {
    handle_signal(sig, ucontext);
}

// Gives the calling thread an alternate signal stack unless it has one, so
// that a crash from a stack overflow still gets its report. The first thread
// uses a static area; later threads get a mapping that lives as long as the
// process.
void ensure_alternate_stack() {
    constexpr size_t size = 256 * 1024;
    alignas(16) static char first_stack[size];
    static std::atomic<bool> first_used{false};
    stack_t current;
    // An alternate stack belongs to one thread. Keeping an existing one lets this run repeatedly
    // on a thread without mapping another area.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    stack_t ss = {};
    // The exchange returns the old value, so just one thread sees false and gets the static area,
    // even when several arrive together.
    if (!first_used.exchange(true)) {
        ss.ss_sp = first_stack;
    } else {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Without a mapping the thread goes on with no alternate stack, and its handlers run on
        // the normal one.
        if (p == MAP_FAILED) return;
        ss.ss_sp = p;
    }
    ss.ss_size = size;
    sigaltstack(&ss, nullptr);
}

void install_handler(int sig, kelvo_signal_handler_t handler, bool force) {
    struct sigaction sa;
    // Starting from the current action keeps its signal mask and the flags not changed below.
    if (sigaction(sig, nullptr, &sa) != 0) return;
    // A signal set to be ignored, perhaps by the parent process, stays ignored unless forced.
    // SA_SIGINFO is checked first because sa_handler and sa_sigaction may share storage.
    if (!force && !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) return;
    // kelvo_catch_signal also acts as a marker: asking for it installs the variant that receives
    // the signal context. SA_ONSTACK makes it run on the stack from ensure_alternate_stack.
    if (handler == kelvo_catch_signal) {
        sa.sa_sigaction = catch_signal_with_context;
        sa.sa_flags |= SA_SIGINFO | SA_ONSTACK;
    } else {
        sa.sa_handler = handler;
        // If the flag were left over from an earlier action, the system would treat this
        // one-argument handler as a three-argument one.
        sa.sa_flags &= ~SA_SIGINFO;
    }
    sigaction(sig, &sa, nullptr);
}

// Reopens `stream` on `path` for appending or truncating. The stream keeps
// its descriptor number (glibc's freopen), so children still inherit it as
// their standard stream. Null when the file cannot be opened.
// When the log cannot be opened, the stream is pointed at /dev/null instead
// of being left closed: a closed descriptor 2 would be handed to the next
// file opened, and every later message would land in that file.
FILE* reopen(const char* path, bool append, FILE* stream) {
    FILE* f = freopen(path, append ? "a" : "w", stream);
    if (!f) freopen("/dev/null", "w", stream);
    // Still null after falling back to /dev/null, so the caller learns that there is no log.
    return f;
}

// Cycles one log when it exceeds `limit`: copies it over its archive and
// reopens `stream` on it truncated (standard error unbuffered). The counter
// knows only of traces; every other write to the stream counts as well, so
// the file's own size is taken when it is larger.
int cycle_log(FILE* stream, FILE*& file, double& size, double limit, const char* log,
              const char* archive) {
    struct stat sb;
    if (file && fstat(fileno(file), &sb) == 0 && static_cast<double>(sb.st_size) > size) {
        size = static_cast<double>(sb.st_size);
    }
    // A log exactly at its limit is left alone; it has to be larger to be cycled.
    if (size <= limit) return 0;
    if (!file) return ERR_FOPEN;
    // Buffered text must reach the file before the copy, or the archive would lack the newest
    // lines.
    fflush(file);
    kelvo_copy(log, archive);
    // Counting restarts because the reopen truncates the log; the archive now holds the old
    // content.
    size = 0;
    file = reopen(log, false, stream);
    if (!file) return ERR_FOPEN;
    // Buffering is set anew after the reopen and before any output, so error messages reach the
    // file at once.
    if (stream == stderr) setvbuf(file, nullptr, _IONBF, 0);
    return 0;
}

int trace_write(FILE* stream, double& counter, const char* time_text, const char* message) {
    int n = fprintf(stream, "[%s] TRACE: %s\n", time_text, message);
    // fprintf returns a negative value on failure, which must not reduce the counter.
    if (n > 0) counter += n;
    return n;
}

}  // namespace

int kelvo_init_diagnostics(int flags) {
    // The added flag makes diagnostics_init read the client settings.
    return diagnostics_init(flags | KELVO_DIAG_CLIENT_APP, "stdout", "stderr");
}

int kelvo_init_graphics_diagnostics(int flags) {
    // Separate prefixes keep a graphics program from sharing log files with a main program in the
    // same directory.
    return diagnostics_init(flags | KELVO_DIAG_CLIENT_APP, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    diag_flags = flags;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    kelvo_dir[0] = kelvo_install_dir[0] = 0;
    kelvo_proxy_enabled = false;
    kelvo_proxy[0] = 0;
    symstore[0] = 0;

    // Appending and overwriting exclude each other for one stream. This is checked before any file
    // is touched.
    if ((flags & KELVO_DIAG_REDIRECT_STDERR) && (flags & KELVO_DIAG_REDIRECT_STDERR_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }
    if ((flags & KELVO_DIAG_REDIRECT_STDOUT) && (flags & KELVO_DIAG_REDIRECT_STDOUT_OVERWRITE)) {
        return ERR_INVALID_PARAM;
    }

    if (flags & KELVO_DIAG_PER_USER_DIR) {
        char dir[1024];
        const char* home = getenv("HOME");
        cut_format(dir, sizeof dir, "%s%s", home ? home : "", PER_USER_DIR);
        if (!is_dir(dir)) kelvo_mkdir(dir);
        cut_format(stdout_log, sizeof stdout_log, "%s/%s.txt", dir, stdout_prefix);
        cut_format(stdout_archive, sizeof stdout_archive, "%s/%s.old", dir, stdout_prefix);
        cut_format(stderr_log, sizeof stderr_log, "%s/%s.txt", dir, stderr_prefix);
        cut_format(stderr_archive, sizeof stderr_archive, "%s/%s.old", dir, stderr_prefix);
    } else {
        // Without the per-user directory the names are relative, so they depend on the working
        // directory.
        cut_format(stdout_log, sizeof stdout_log, "%s.txt", stdout_prefix);
        cut_format(stdout_archive, sizeof stdout_archive, "%s.old", stdout_prefix);
        cut_format(stderr_log, sizeof stderr_log, "%s.txt", stderr_prefix);
        cut_format(stderr_archive, sizeof stderr_archive, "%s.old", stderr_prefix);
    }

    // Archiving must precede the redirection below, since opening in overwrite mode empties the
    // log.
    if (flags & KELVO_DIAG_ARCHIVE_STDERR) kelvo_copy(stderr_log, stderr_archive);
    if (flags & KELVO_DIAG_ARCHIVE_STDOUT) kelvo_copy(stdout_log, stdout_archive);

    if (flags & (KELVO_DIAG_REDIRECT_STDERR | KELVO_DIAG_REDIRECT_STDERR_OVERWRITE)) {
        // Append mode keeps earlier content, so the counter starts from the existing size and the
        // limit covers the whole file, not just this run.
        bool append = flags & KELVO_DIAG_REDIRECT_STDERR;
        if (append) file_size(stderr_log, stderr_file_size);
        stderr_file = reopen(stderr_log, append, stderr);
        if (!stderr_file) return ERR_FOPEN;
        // Unbuffered output is on disk even if the process ends abruptly; setvbuf has to come
        // before the first write to the reopened stream.
        setvbuf(stderr_file, nullptr, _IONBF, 0);
    }
    if (flags & (KELVO_DIAG_REDIRECT_STDOUT | KELVO_DIAG_REDIRECT_STDOUT_OVERWRITE)) {
        bool append = flags & KELVO_DIAG_REDIRECT_STDOUT;
        if (append) file_size(stdout_log, stdout_file_size);
        stdout_file = reopen(stdout_log, append, stdout);
        if (!stdout_file) return ERR_FOPEN;
    }

    // Installed after the redirection, so a report written to descriptor 2 lands in the log if
    // standard error was redirected.
    kelvo_install_signal_handlers();

    if (flags & KELVO_DIAG_CLIENT_APP) read_client_settings();
    return 0;
}

bool diagnostics_is_initialized() {
    return diagnostics_initialized;
}

int diagnostics_finish() {
    // Clears the guard and nothing else: redirected streams and installed handlers stay as they
    // are.
    diagnostics_initialized = false;
    return 0;
}

int kelvo_finish_diag() {
    return diagnostics_finish();
}

int kelvo_install_signal_handlers() {
    // The report text and the alternate stack are prepared first, because a signal can arrive as
    // soon as the first handler is in place.
    crash_report_prepare();
    ensure_alternate_stack();
    // SIGHUP and SIGINT have messages in signal_message but are not caught by default; a program
    // must set handlers for them itself.
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
        kelvo_set_signal_handler(sig, kelvo_catch_signal);
    }
    return 0;
}

int diagnostics_thread_init() {
    // Handlers apply to the whole process, but the alternate stack does not, so a new thread has
    // to call this for its own.
    return kelvo_install_signal_handlers();
}

void kelvo_set_signal_handler(int signal, kelvo_signal_handler_t handler) {
    install_handler(signal, handler, false);
}

void kelvo_set_signal_handler_force(int signal, kelvo_signal_handler_t handler) {
    install_handler(signal, handler, true);
}

void kelvo_catch_signal(int signal) {
    // A direct call carries no signal context, so the report shows the registers as they are
    // during the report.
    handle_signal(signal, nullptr);
}

void set_signal_exit_code(int code) {
    signal_exit_code.store(code);
}

void kelvo_backtrace() {
    crash_report_write(STDERR_FILENO, nullptr);
}

void kelvo_trace(const char* format, ...) {
    // Leaves before any formatting when neither trace flag is set.
    if (!(diag_flags & (KELVO_DIAG_TRACE_TO_STDERR | KELVO_DIAG_TRACE_TO_STDOUT))) return;
    static char message[4096];
    static char time_text[64];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    time_t now = time(nullptr);
    tm local;
    // Left empty if the conversion fails, which prints as "[]". On success asctime_r ends its text
    // with a newline, cut off below to keep the trace on one line.
    time_text[0] = 0;
    if (localtime_r(&now, &local) && asctime_r(&local, time_text)) {
        time_text[strcspn(time_text, "\r\n")] = 0;
    }
    // Both flags may be set, in which case the message goes to both streams and each counter grows
    // separately.
    if (diag_flags & KELVO_DIAG_TRACE_TO_STDERR) {
        trace_write(stderr, stderr_file_size, time_text, message);
    }
    if (diag_flags & KELVO_DIAG_TRACE_TO_STDOUT) {
        trace_write(stdout, stdout_file_size, time_text, message);
    }
}

void kelvo_info(const char*, ...) {}

int diagnostics_cycle_logs() {
    int rc = 0;
    // Cycling applies to logs opened in append mode; those opened with the overwrite flags are not
    // checked.
    if (diag_flags & KELVO_DIAG_REDIRECT_STDERR) {
        rc = cycle_log(stderr, stderr_file, stderr_file_size, max_stderr_file_size, stderr_log,
                       stderr_archive);
        // A failure here returns at once, so standard output is not cycled in that call.
        if (rc) return rc;
    }
    if (diag_flags & KELVO_DIAG_REDIRECT_STDOUT) {
        rc = cycle_log(stdout, stdout_file, stdout_file_size, max_stdout_file_size, stdout_log,
                       stdout_archive);
    }
    return rc;
}

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    // Zero means keep the current limit.
    if (stdout_max) max_stdout_file_size = stdout_max;
    if (stderr_max) max_stderr_file_size = stderr_max;
}

int diagnostics_is_flag_set(int bits) {
    // Gives the matching bits, not 0 or 1: with flags 5 and bits 4 the result is 4. Test it
    // against zero.
    return diag_flags & bits;
}
char* diagnostics_get_kelvo_dir() {
    return kelvo_dir;
}
char* diagnostics_get_kelvo_install_dir() {
    return kelvo_install_dir;
}
char* diagnostics_get_symstore() {
    return symstore;
}

int diagnostics_set_symstore(const char* value) {
    // The first value wins, so a symstore read from init_data.xml is not replaced by a later call.
    if (!symstore[0] && value) cut_format(symstore, sizeof symstore, "%s", value);
    return 0;
}

bool diagnostics_is_proxy_enabled() {
    return kelvo_proxy_enabled;
}
char* diagnostics_get_proxy() {
    return kelvo_proxy;
}
void diagnostics_set_aborted_via_gui() {
    aborted_via_gui.store(true);
}
bool diagnostics_is_aborted_via_gui() {
    return aborted_via_gui.load();
}
int diagnostics_trace_to_debugger() {
    return 0;
}
double diagnostics_get_stderr_file_size() {
    return stderr_file_size;
}
double diagnostics_get_stdout_file_size() {
    return stdout_file_size;
}
const char* diagnostics_get_stderr_log() {
    return stderr_log;
}
const char* diagnostics_get_stdout_log() {
    return stdout_log;
}

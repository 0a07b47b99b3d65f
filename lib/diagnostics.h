// Diagnostics: standard error (and optionally standard output) redirected
// into log files in the slot directory, a few client settings kept for crash
// reports, handlers for fatal signals that write a crash report and end the
// process, and a time-stamped trace call.
//
// Lifecycle: not initialised -> initialised (streams redirected, handlers
// installed) -> finished (mark cleared; the redirection stays until the
// process ends). diagnostics_init runs once, on the main thread, before any
// other thread exists. The state is process-wide and owned here.
//
// Signal handlers: kelvo_catch_signal and the crash report it writes use only
// async-signal-safe calls (write, open, read, close, time, _exit) and no heap.
// Everything that is not async-signal-safe (uname, the program's command
// name, loading the unwinder) is done ahead, when the handlers are installed.
#pragma once

#include <cstddef>

// Bits of the flag word of diagnostics_init.
enum : int {
    KELVO_DIAG_NO_EFFECT_MASK = 0x7,  // 0x1, 0x2, 0x4: accepted, no effect here
    KELVO_DIAG_ARCHIVE_STDERR = 0x8,  // copy the stderr log over its archive first
    KELVO_DIAG_ARCHIVE_STDOUT = 0x10,
    KELVO_DIAG_REDIRECT_STDERR = 0x20,  // append, unbuffered
    KELVO_DIAG_REDIRECT_STDOUT = 0x40,  // append
    KELVO_DIAG_REDIRECT_STDERR_OVERWRITE = 0x80,
    KELVO_DIAG_REDIRECT_STDOUT_OVERWRITE = 0x100,
    KELVO_DIAG_TRACE_TO_STDERR = 0x200,
    KELVO_DIAG_TRACE_TO_STDOUT = 0x400,
    KELVO_DIAG_CLIENT_APP = 0x1000,    // read client settings from "init_data.xml"
    KELVO_DIAG_PER_USER_DIR = 0x2000,  // logs in the per-user client directory
    KELVO_DIAG_DEFAULTS = 0x227,       // the runtime's set: 551
};

// Exit status after a fatal signal unless set_signal_exit_code changes it.
constexpr int KELVO_SIGNAL_EXIT_CODE = 193;

// The support library's version text, printed in crash reports.
extern const char* const KELVO_LIBRARY_VERSION;

// diagnostics_init(flags | KELVO_DIAG_CLIENT_APP, "stdout", "stderr").
int kelvo_init_diagnostics(int flags);
// The same with the names "stdoutgfx" and "stderrgfx" (graphics programs).
int kelvo_init_graphics_diagnostics(int flags);

// Starts the diagnostics:
//  - -178 (ERR_INVALID_PARAM) when already initialised (nothing changes);
//    otherwise marks them initialised and clears the stored paths and client
//    settings;
//  - -178 for 0x20 with 0x80, or 0x40 with 0x100 (the mark stays set, so a
//    corrected second call also fails);
//  - logs are "<prefix>.txt" with archives "<prefix>.old" in the current
//    directory, or with 0x2000 in $HOME/.kelvo (created 0771 when missing);
//  - 0x8 / 0x10 copy a log over its archive (failures ignored);
//  - 0x20 / 0x80 reopen standard error on its log (append / truncate),
//    unbuffered; 0x40 / 0x100 the same for standard output, buffered. When
//    appending, the size counter starts at the file's current size.
//    -108 (ERR_FOPEN) when a reopen fails; that stream then writes to
//    /dev/null (never left closed, so its descriptor is not handed to the
//    next file opened), and later messages to it are lost;
//  - installs the signal handlers;
//  - with 0x1000 reads kelvo_dir, symstore and the HTTP proxy settings from
//    "init_data.xml" in the current directory (a missing file is no error).
// Returns 0 on success.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);

bool diagnostics_is_initialized();
// Both clear the initialised mark and return 0; the files stay open.
int diagnostics_finish();
int kelvo_finish_diag();

// Installs kelvo_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS
// and SIGPIPE through kelvo_set_signal_handler, and prepares the crash
// report's fixed lines. Returns 0.
int kelvo_install_signal_handlers();
// The same, for a thread that starts later. Returns 0.
int diagnostics_thread_init();

using kelvo_signal_handler_t = void (*)(int);
// Replaces only the handler of `signal`, keeping its mask and flags; a signal
// whose disposition is "ignore" stays ignored. For kelvo_catch_signal the
// handler is installed with SA_SIGINFO so that the crash report can show the
// faulting thread's registers.
void kelvo_set_signal_handler(int signal, kelvo_signal_handler_t handler);
// Replaces the handler whatever the current disposition.
void kelvo_set_signal_handler_force(int signal, kelvo_signal_handler_t handler);

// The fatal-signal handler: writes the signal's message line to standard
// error; for SIGHUP and SIGPIPE then returns; for every other signal writes
// the crash report and "\nExiting...\n" and ends the process at once with the
// signal exit code (no exit handlers). Async-signal-safe.
void kelvo_catch_signal(int signal);
void set_signal_exit_code(int code);

// Writes the crash report (executable name, library version, machine type,
// system version, date and time, call stack, thread state, loaded images) of
// the running program to standard error without ending it. Async-signal-safe
// once the handlers have been installed (before that, the first call may load
// the unwinder). Used by the runtime when the client aborts the job.
void kelvo_backtrace();

// A trace line "[<asctime without line feed>] TRACE: <message>\n" (message cut
// to 4095 bytes) to standard error with 0x200 and/or standard output with
// 0x400, counted into that stream's size; nothing without either bit. Not
// safe to call from two threads at once.
void kelvo_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Informational messages: no output here.
void kelvo_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Cycles a log that has grown past its limit: for standard error with 0x20
// (standard output with 0x40) whose size exceeds the limit (the counter, or
// the file's size when that is larger: every write counts), closes
// the log, copies it over its archive, resets the counter and reopens the
// stream on the log truncated. -108 when a stream is missing or cannot be
// reopened, else 0.
int diagnostics_cycle_logs();
// Replaces each limit given as non-zero (both 2 MiB by default).
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);

// Accessors. The returned texts live as long as the process and change only
// in diagnostics_init and diagnostics_set_symstore.
int diagnostics_is_flag_set(int bits);  // the flag word masked by `bits`
char* diagnostics_get_kelvo_dir();
char* diagnostics_get_kelvo_install_dir();  // always empty here
char* diagnostics_get_symstore();
// Sets the symbol store only while it is empty, cut to 255 characters.
int diagnostics_set_symstore(const char* symstore);
bool diagnostics_is_proxy_enabled();
char* diagnostics_get_proxy();  // "host:port" when a proxy is in use
void diagnostics_set_aborted_via_gui();
bool diagnostics_is_aborted_via_gui();
int diagnostics_trace_to_debugger();  // returns 0
// Bytes counted for each log (size when opened for appending plus traces).
double diagnostics_get_stderr_file_size();
double diagnostics_get_stdout_file_size();
// Paths of the logs as chosen by diagnostics_init (empty before).
const char* diagnostics_get_stderr_log();
const char* diagnostics_get_stdout_log();

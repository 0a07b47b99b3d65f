// The crash report written when a fatal signal ends the program (and on
// request, when the client aborts the job): executable name, library version,
// machine type, operating system, date and time, the call stack of the
// current thread, its register state, the process's threads and the loaded
// executable images.
//
// Writing is async-signal-safe: only write, open, read, close, time, syscall
// and glibc's backtrace (whose unwinder is loaded in crash_report_prepare),
// all output formatted on the stack, no heap. What cannot be had that way
// (uname, the command name) is gathered by crash_report_prepare.
#pragma once

// Gathers the report's fixed lines and loads the unwinder. Call outside
// signal context, before a report may be needed; calling again refreshes the
// lines. Not thread-safe against a concurrent crash_report_write.
void crash_report_prepare();

// Writes the report to `fd`. `ucontext` is the signal's ucontext_t (from an
// SA_SIGINFO handler) whose registers are shown, or null to show the
// registers at this call. Without crash_report_prepare the fixed lines are
// empty. Async-signal-safe.
void crash_report_write(int fd, void* ucontext);

// Writes `text` (NUL-terminated) to `fd` with write(2), retrying partial
// writes and EINTR. Async-signal-safe.
void write_all(int fd, const char* text);

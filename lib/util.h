// Small helpers shared across the system: the wall, monotonic and boot-time
// clocks and sleeping,
// whitespace trimming, reading a whole file (or its tail) into memory, MD5
// digests as hexadecimal text (md5.h, included here), a free TCP port, a
// finiteness test, turning a project URL into a directory-name-safe string,
// an overlap-safe copy, and the shape of the log lines.
//
// Thread-safety: every function here may be called from any thread; none
// keeps state between calls. Nothing here throws.
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "md5.h"  // the MD5 digests are part of this toolbox

// ---- time -----------------------------------------------------------------

// Seconds since the epoch, with microsecond resolution (gettimeofday). The
// wall clock: for log stamps, file times and what the client counts in
// calendar time, never for a duration, since NTP's first step at boot or an
// administrator's change moves it by any amount in either direction.
double dtime();

// Seconds on the monotonic clock (CLOCK_MONOTONIC) from an arbitrary origin:
// every duration, deadline and gap is measured on it. It does not follow
// steps of the wall clock and does not advance while the host sleeps.
double monotonic_time();

// Seconds since boot on the boot-time clock (CLOCK_BOOTTIME): the monotonic
// clock plus the time the host spent asleep. A process's start in
// /proc/PID/stat (clock ticks after boot) counts on this clock, so it is
// what a start time noted here is compared with.
double boot_clock_time();

// Test seam: every later dtime() reads `seconds` later than the system's
// clock (negative: earlier), as after a step of the wall clock; 0 undoes
// it. Nothing but a test calls it. Thread-safe.
void shift_wall_clock_for_testing(double seconds);

// Blocks the calling thread for about `seconds` seconds (fractions allowed;
// zero, negative or NaN returns at once). It aims 0.01 s short of the
// requested time and sleeps again for what is left whenever a signal wakes it
// early, so it returns after [seconds - 0.01, seconds + a scheduling delay].
// Time is measured on the monotonic clock: steps of the wall clock do not
// change the length of the sleep.
void kelvo_sleep(double seconds);

// ---- text -----------------------------------------------------------------

// Removes leading and trailing white space in place and returns the new
// length. White space is what isspace() accepts in the current locale, but a
// byte with the high bit set never counts as white space (so UTF-8 text is
// never cut inside a character).
int strip_whitespace(char* str);
void strip_whitespace(std::string& str);

// Copies the NUL-terminated `src` to `dst` forwards, byte by byte, NUL
// included. Safe when `src` lies inside `dst` further on (shifting text left
// in place); not safe for a shift to the right.
void strcpy_overlap(char* dst, const char* src);

// ---- files ----------------------------------------------------------------

// Reads the file at `path` into a newly malloc'ed, NUL-terminated buffer that
// the caller frees. With `max_len` non-zero and the file larger, only
// `max_len` bytes are read: the last ones with `tail`, else the first ones.
// The text may hold NUL bytes of its own; the buffer holds every byte read.
// The length comes from the file's size as the file system reports it
// first: a file that reports 0 (such as those under /proc) reads as empty,
// and bytes appended meanwhile are not read.
// Results: 0; the error of file_size() (-161) when the file cannot be
// examined; -108 when it cannot be opened; -101 when memory runs out. On
// failure `buf` is left untouched.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);

// As read_file_malloc, into `result`, which is emptied first (and stays
// empty on failure). The string holds every byte read, NULs included.
int read_file_string(const char* path, std::string& result, size_t max_len = 0, bool tail = false);

// ---- network ----------------------------------------------------------------

// Creates a stream socket of address family `af`, close-on-exec, into `fd`
// (the caller closes it). Returns 0; on failure prints the system error with
// the label "socket" (perror) and returns -153, `fd` untouched.
int kelvo_socket(int& fd, int af = AF_INET);

// Asks the system for a free TCP port by binding an IPv4 stream socket to
// port 0: on all interfaces with `is_remote`, else on 127.0.0.1 only. Stores
// the port (host byte order) in `port` and closes the socket. Results: 0; the
// error of kelvo_socket (-153); -180 when bind or getsockname fails. The port
// is free only at the moment of the call.
int kelvo_get_port(bool is_remote, int& port);

// ---- numbers ----------------------------------------------------------------

// True for a finite value, false for infinities and NaN.
bool kelvo_is_finite(double x);

// ---- URLs -------------------------------------------------------------------

// Copies `in` into `out` (a buffer of `out_size` bytes, always terminated,
// cut when too small) starting after the first "://" when there is one,
// replacing every character other than a letter, a digit, "-", "." or "_"
// with "_". Bytes with the high bit set are replaced too.
void escape_url_readable(const char* in, char* out, size_t out_size = 1024);

// As escape_url_readable, then one trailing "_" is removed: the name of a
// project's directory under the client's "projects" directory.
void escape_project_url(const char* in, char* out, size_t out_size = 1024);

// ---- log lines --------------------------------------------------------------

// Writes "<local time as time_format> (<pid>):" into `buf`, bounded by `len`,
// always NUL-terminated when `len` > 0. On failure the text says which call
// failed ("time() failed", "localtime() failed", "strftime() failed",
// "sprintf() failed"). Returns `buf`. The log calls of the runtime
// (kelvo_msg_prefix) and of the driver (guestwarden_msg_prefix) differ only
// in `time_format`.
char* format_msg_prefix(char* buf, int len, const char* time_format);

// Writes the prefix `make_prefix` makes (kelvo_msg_prefix, say) and a blank
// when `make_prefix` is not null, then `fmt` formatted with `ap`, to standard
// error in one write, so that lines of concurrent writers do not mix.
// Nothing is added: the caller ends the message with its own "\n". Messages
// of any length are written whole, their control characters escaped
// (escape_outside_text, line breaks kept).
void write_log_message(char* (*make_prefix)(char* buf, int len), const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// The civil date (proleptic Gregorian calendar) of a count of days since
// 1970-01-01. Pure arithmetic, so async-signal-safe (the crash report uses it).
struct CIVIL_DATE {
    long long year;
    long long month;  // 1..12
    long long day;    // 1..31
};
inline CIVIL_DATE civil_from_days(long long days) {
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

// Small helpers shared by every part of the system: wall-clock time,
// sleeping, whitespace trimming, reading a whole file or its tail, MD5 digests
// as hex text, free TCP ports, a finiteness test and project-URL escaping.
//
// None of these keeps state between calls; all are safe to call from the main
// thread and the runtime's timer thread at once.
#pragma once

#include <cstddef>
#include <string>

// Seconds since the epoch, with microseconds, from gettimeofday.
double dtime();

// Blocks the calling thread for about `seconds` seconds (fractions allowed).
// Early wake-ups by signals are absorbed: the remaining time is recomputed
// from the clock after every wait. Returns 10 ms early by design.
void kelvo_sleep(double seconds);

// Removes leading and trailing white space in place (bytes with the high bit
// set are never white space). The buffer form returns the new length.
int strip_whitespace(char* str);
void strip_whitespace(std::string& str);

// Reads the file at `path` into a newly allocated NUL-terminated buffer that
// the caller frees with free(). With `max_len` non-zero only that many bytes
// are read: the last ones when `tail` is set, else the first ones.
// Returns 0; -161 when the file cannot be examined; -108 when it cannot be
// opened; -101 when memory runs out. `buf` is untouched on failure.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);

// As read_file_malloc, into `result` (emptied first).
int read_file_string(const char* path, std::string& result, size_t max_len = 0, bool tail = false);

// The MD5 digest (RFC 1321) of `len` bytes as 32 lower-case hex digits.
// `out` holds at least 33 bytes. Returns 0.
int md5_block(const unsigned char* data, int len, char* out);
std::string md5_string(const unsigned char* data, int len);
inline std::string md5_string(const std::string& s) {
    return md5_string(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
}

// Creates a close-on-exec stream socket of family `af` into `fd`.
// Returns 0, or -153 (after printing the system error as "socket").
int kelvo_socket(int& fd, int af);

// Asks the system for a free TCP port: bound on all interfaces when
// `is_remote`, else on 127.0.0.1 only. The port is free only at the moment of
// the call. Returns 0; the error of kelvo_socket; -180 when bind fails.
int kelvo_get_port(bool is_remote, int& port);

// True for finite values, false for infinities and NaN.
bool kelvo_is_finite(double x);

// Copies `url` into `out` (which must hold as many bytes as `url`), starting
// after "://" when present, with every byte that is not a letter, digit, "-",
// "." or "_" replaced by "_". escape_project_url also removes one trailing "_".
void escape_url_readable(const char* url, char* out);
void escape_project_url(const char* url, char* out);

// Copies the NUL-terminated `src` to `dst` forwards, byte by byte; safe when
// `src` lies inside `dst` further on (shifting text left in place).
void strcpy_overlap(char* dst, const char* src);

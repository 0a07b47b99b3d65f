// Small shared helpers: the clocks and sleeping, whitespace trimming, whole-file
// reads, a free TCP port, finiteness, URL-to-directory-name escaping, and
// the log lines' prefix and write.
#include "util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "error.h"
#include "filesys.h"
#include "text_escape.h"

namespace {

// Microseconds added to the wall clock by the test seam.
std::atomic<long long> wall_clock_shift_us{0};

double seconds_of(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1000000.0 +
           double(wall_clock_shift_us.load(std::memory_order_relaxed)) / 1e6;
}

double monotonic_time() {
    return seconds_of(CLOCK_MONOTONIC);
}

double boot_clock_time() {
    return seconds_of(CLOCK_BOOTTIME);
}

void shift_wall_clock_for_testing(double seconds) {
    wall_clock_shift_us.store(std::llround(seconds * 1e6), std::memory_order_relaxed);
}

namespace {

// One wait of the sleep loop: whole seconds when `t` is a second or more,
// else its fraction in microseconds. A signal may end it early.
void wait_once(double t) {
    struct timespec ts;
    if (t >= 1) {
        // Far beyond any wait this system asks for, and keeps the cast defined.
        ts.tv_sec = time_t(t < 1e9 ? t : 1e9);
        // The fraction is dropped here and left to the caller's loop: a 2.3 s sleep waits 2 s
        // first, then about 0.29 s on the next pass.
        ts.tv_nsec = 0;
    } else {
        // A `t` of 0.25 gives 250000 microseconds. The fmod keeps the result under one second,
        // because nanosleep rejects a tv_nsec of 1000000000 or more.
        long usec = long(std::fmod(t * 1000000.0, 1000000.0));
        ts.tv_sec = 0;
        ts.tv_nsec = usec * 1000;
    }
    nanosleep(&ts, nullptr);
}

inline bool is_blank(char c) {
    // isspace() is undefined for a negative char, so the byte is made unsigned before the range
    // test and the call.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && isspace(u);
}

}  // namespace

void kelvo_sleep(double seconds) {
    if (!(seconds > 0)) return;  // also rejects NaN
    // On the monotonic clock, so a step of the wall clock neither stretches
    // nor cuts a wait.
    double end = monotonic_time() + seconds - 0.01;
    double to_sleep = seconds;
    while (to_sleep > 0) {
        wait_once(to_sleep);
        to_sleep = end - monotonic_time();
    }
}

int strip_whitespace(char* str) {
    char* start = str;
    while (is_blank(*start)) ++start;
    // The scan above stops at the NUL, which is not blank, so all-blank text gives 0 here. For "
    // a b \n" this is 5, and trimming the end leaves 3.
    size_t n = strlen(start);
    while (n > 0 && is_blank(start[n - 1])) --n;
    // Source and destination overlap, hence memmove. The terminator is not moved with the text and
    // is written separately.
    if (start != str) memmove(str, start, n);
    str[n] = '\0';
    return int(n);
}

void strip_whitespace(std::string& str) {
    // The end is trimmed first, so `n` bounds the scan from the front and `n - start` cannot wrap
    // around; an all-blank string ends with both at 0.
    size_t n = str.size();
    while (n > 0 && is_blank(str[n - 1])) --n;
    size_t start = 0;
    while (start < n && is_blank(str[start])) ++start;
    str = str.substr(start, n - start);
}

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != '\0') {
    }
}

namespace {

// read_file_malloc, also reporting how many bytes were read.
int read_file_counted(const char* path, char*& buf, size_t& nread, size_t max_len, bool tail) {
    double fsize;
    int retval = file_size(path, fsize);
    if (retval) return retval;
    FILE* f = kelvo_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t size = fsize > 0 ? size_t(fsize) : 0;
    if (max_len && size > max_len) {
        // With 10000 bytes and a `max_len` of 4096, reading starts at offset 5904.
        if (tail) fseeko(f, -off_t(max_len), SEEK_END);
        size = max_len;
    }
    // The extra byte holds the terminator and keeps the request above zero for an empty file.
    char* p = static_cast<char*>(malloc(size + 1));
    if (!p) {
        fclose(f);
        return ERR_MALLOC;
    }
    // The file may have shrunk since its size was taken, so the count actually read places the
    // terminator and is what gets reported.
    size_t n = fread(p, 1, size, f);
    p[n] = '\0';
    fclose(f);
    // The outputs are set only after every failure exit, so callers must not use or free `buf` on
    // an error.
    buf = p;
    nread = n;
    return 0;
}

}  // namespace

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    size_t n;
    return read_file_counted(path, buf, n, max_len, tail);
}

int read_file_string(const char* path, std::string& result, size_t max_len, bool tail) {
    result.clear();
    char* buf;
    size_t n;
    int retval = read_file_counted(path, buf, n, max_len, tail);
    if (retval) return retval;
    result.assign(buf, n);
    free(buf);
    return 0;
}

int kelvo_socket(int& fd, int af) {
    int s = socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    fd = s;
    return 0;
}

int kelvo_get_port(bool is_remote, int& port) {
    int sock;
    int retval = kelvo_socket(sock, AF_INET);
    if (retval) return retval;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(sock);
        return ERR_BIND;
    }
    socklen_t len = sizeof addr;
    // This overwrites `addr` with the bound address, which now holds the port the system chose in
    // place of 0.
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        close(sock);
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    close(sock);
    return 0;
}

bool kelvo_is_finite(double x) {
    return std::isfinite(x);
}

void escape_url_readable(const char* in, char* out, size_t out_size) {
    if (out_size == 0) return;
    const char* p = strstr(in, "://");
    p = p ? p + 3 : in;
    size_t n = 0;
    // One byte stays reserved for the terminator: an `out_size` of 5 takes at most 4 characters.
    for (; *p && n + 1 < out_size; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
        out[n++] = keep ? char(c) : '_';
    }
    out[n] = '\0';
}

void escape_project_url(const char* in, char* out, size_t out_size) {
    escape_url_readable(in, out, out_size);
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '_') out[n - 1] = '\0';
}

char* format_msg_prefix(char* buf, int len, const char* time_format) {
    if (!buf || len <= 0) return buf;
    char tbuf[256];
    time_t now = time(nullptr);
    struct tm tm;
    const char* err = nullptr;
    if (now == static_cast<time_t>(-1)) {
        err = "time() failed";
    } else if (!localtime_r(&now, &tm)) {
        // strftime returns 0 when the text does not fit, and also when it is empty, so an empty
        // `time_format` ends up here too.
        err = "localtime() failed";
    } else if (strftime(tbuf, sizeof tbuf - 1, time_format, &tm) == 0) {
        // Only a negative result counts as failure; a prefix too long for `len` is cut and kept.
        err = "strftime() failed";
    } else if (snprintf(buf, len, "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
        err = "sprintf() failed";
    }
    if (err) snprintf(buf, len, "%s", err);
    return buf;
}

void write_log_message(char* (*make_prefix)(char* buf, int len), const char* fmt, va_list ap) {
    std::string line;
    if (make_prefix) {
        char prefix[256];
        line = make_prefix(prefix, sizeof prefix);
        line += ' ';
    }
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        std::string message(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(message.data(), message.size(), fmt, ap);
        message.resize(static_cast<size_t>(n));
        // Messages carry outside text (guest lines, VirtualBox output, file
        // names); none of it may act on the terminal of someone reading the
        // log. The message's own line layout stays.
        line += escape_outside_text(message, TEXT_LINES::kept);
    }
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

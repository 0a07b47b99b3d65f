/*
 * Writes printf-style messages to stderr, either behind a local timestamp and process id or bare.
 * Both forms share one formatter, which builds the whole message in memory, writes it with one
 * call and adds no newline.
 */
#include "gw_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

char* guestwarden_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    char tbuf[256];
    time_t now = time(nullptr);
    struct tm tm;
    const char* err = nullptr;
    if (!localtime_r(&now, &tm)) {
        err = "localtime() failed";
    } else if (strftime(tbuf, sizeof tbuf - 1, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        err = "strftime() failed";
    } else if (snprintf(buf, len, "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
        err = "sprintf() failed";
    }
    // On failure the reason takes the place of the prefix, cut to fit len.
    if (err) snprintf(buf, len, "%s", err);
    buf[len - 1] = '\0';
    return buf;
}

namespace {

void write_formatted(const char* prefix, const char* fmt, va_list ap) {
    std::string line;
    if (prefix) {
        line = prefix;
        line += ' ';
    }
    // The measuring pass uses up its va_list, so it gets a copy and ap stays fresh for the second
    // pass.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // An empty or failed format leaves just the prefix, if there is one.
    if (n > 0) {
        size_t start = line.size();
        // Room for the NUL vsnprintf adds: "hello" needs 6 bytes, then shrinks back to 5.
        line.resize(start + static_cast<size_t>(n) + 1);
        vsnprintf(&line[start], static_cast<size_t>(n) + 1, fmt, ap);
        line.resize(start + static_cast<size_t>(n));
    }
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

}  // namespace

void gw_log(const char* fmt, ...) {
    char prefix[256];
    guestwarden_msg_prefix(prefix, sizeof prefix);
    va_list ap;
    va_start(ap, fmt);
    write_formatted(prefix, fmt, ap);
    va_end(ap);
}

void gw_log_raw(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_formatted(nullptr, fmt, ap);
    va_end(ap);
}

// Text helpers of the VBoxManage stand-in (see text_util.h).
#include "text_util.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace vboxsim {

// Turns text into values and back for the simulator: trimming and splitting, escaping, strict
// number parsing, UUIDs and time stamps. Views come in and new strings go out, so no result points
// into its input. The parsers return nullopt instead of a partial value. The state-file encoding
// is a pair of layers: join_fields escapes each field before it puts tabs between them, and
// split_fields cuts at tabs before it unescapes. That order must stay matched on both sides.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view x) {
    // The size test comes first because the subtraction is unsigned: with a longer `x` it would
    // wrap and substr would throw.
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string to_lower(std::string_view s) {
    std::string r(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes from 0x80 up are where char is signed.
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    return to_lower(a) == to_lower(b);
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            // The rest is added even when empty, so "a," gives "a" and "", and the result has at
            // least one element. Callers may index [0] without a check.
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + 1;
    }
}

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t b = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // After trailing blanks no word follows and b equals i; the test keeps an empty word out.
        if (i > b) out.emplace_back(s.substr(b, i - b));
    }
    return out;
}

std::string escape_field(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\':
                r += "\\\\";
                break;
            case '\t':
                r += "\\t";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            default:
                r += c;
        }
    }
    return r;
}

std::string unescape_field(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        char n = s[++i];
        switch (n) {
            case 't':
                r += '\t';
                break;
            case 'n':
                r += '\n';
                break;
            case 'r':
                r += '\r';
                break;
            default:
                // Covers the escaped backslash, and any other character simply loses its
                // backslash. Taking both characters in one step matters: an escaped backslash
                // followed by 'n' must give a backslash and an 'n', not a line feed.
                r += n;
        }
    }
    return r;
}

// An empty list and a list of one empty field both give an empty line, which split_fields reads
// back as one empty field.
std::string join_fields(const std::vector<std::string>& fields) {
    std::string r;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) r += '\t';
        r += escape_field(fields[i]);
    }
    return r;
}

std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> out = split(line, '\t');
    for (auto& f : out) f = unescape_field(f);
    return out;
}

// Each round skips blanks and then one word, leaving `pos` just behind it. For "a  b c" and n = 1,
// pos is 1 and the trimmed rest is "b c". Running out of text sets npos, which ends the loop and
// gives "".
std::string text_after_words(std::string_view s, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos != std::string_view::npos; ++i) {
        pos = s.find_first_not_of(" \t", pos);
        if (pos != std::string_view::npos) pos = s.find_first_of(" \t", pos);
    }
    return pos == std::string_view::npos ? std::string() : trim(s.substr(pos));
}

std::string unescape_c(std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == 'n' || n == 't' || n == '\\') {
                r += n == 'n' ? '\n' : n == 't' ? '\t' : '\\';
                ++i;
                continue;
            }
        }
        r += s[i];
    }
    return r;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
static size_t utf8_len(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte tell the length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte such as 0x80 fits no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

std::string json_quote(std::string_view s) {
    std::string r = "\"";
    char buf[8];
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c == '\n') {
            r += "\\n";
        } else if (c == '\r') {
            r += "\\r";
        } else if (c == '\t') {
            r += "\\t";
        } else if (c < 0x20) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            r += buf;
        } else if (c >= 0x80) {
            size_t n = utf8_len(s, i);
            if (n == 0) {
                snprintf(buf, sizeof buf, "\\u%04x", c);
                r += buf;
            } else {
                r.append(s.substr(i, n));
                i += n;
                // `i` is already past the whole sequence, so the increment at the loop's end must
                // be skipped.
                continue;
            }
        } else {
            r += static_cast<char>(c);
        }
        ++i;
    }
    r += '"';
    return r;
}

std::string mr_quote(std::string_view s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    r += '"';
    return r;
}

std::optional<long long> parse_int(std::string_view s) {
    if (s.empty() || s.size() > 30) return std::nullopt;
    std::string t(s);
    // strtoll would skip leading blanks itself, so they are refused here; trailing ones are caught
    // by the test of *end.
    if (std::isspace(static_cast<unsigned char>(t[0]))) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno || *end) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    if (s.empty() || s.size() > 60) return std::nullopt;
    std::string t(s);
    if (std::isspace(static_cast<unsigned char>(t[0]))) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // "nan" and "inf" are no numbers of a file: NaN would pass every range
    // check of the callers.
    if (errno || *end || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<uint32_t> parse_hex32(std::string_view s) {
    if (starts_with(s, "0x") || starts_with(s, "0X")) s.remove_prefix(2);
    // Eight digits are what 32 bits hold, so the sum below cannot overflow. The prefix is already
    // gone and does not count; "0x" alone is empty and refused.
    if (s.empty() || s.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

std::string new_uuid() {
    unsigned char b[16];
    bool ok = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ok = read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
        close(fd);
    }
    // Also reached after a short read; all sixteen bytes are then drawn afresh.
    if (!ok) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // Sets the version digit to 4 and keeps the random low half: 0xAB becomes 0x4B. The next line
    // sets the top two bits to the variant 10, so 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    snprintf(out, sizeof out,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return out;
}

bool looks_like_uuid(std::string_view s) {
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        // Places of the dashes in the 36 characters, counted after any braces are removed.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Does not check the shape: any text comes back in lower case, so use looks_like_uuid where that
// matters.
std::string normalize_uuid(std::string_view s) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    return to_lower(s);
}

double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Use this for durations: setting the system clock makes wall_now jump, but not this. Its zero
// point is not the epoch, so the two must not be mixed.
double mono_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string iso_time_nanos(double t) {
    time_t secs = static_cast<time_t>(t);
    long nanos = static_cast<long>((t - static_cast<double>(secs)) * 1e9);
    // The cast above cuts toward zero, so a time before the epoch can leave a negative fraction:
    // -0.5 gives second 0 and a fraction that is set to 0 here.
    if (nanos < 0) nanos = 0;
    if (nanos > 999999999) nanos = 999999999;
    tm parts;
    gmtime_r(&secs, &parts);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, nanos);
    return buf;
}

std::string iso_time_nanos_z(double t) {
    return iso_time_nanos(t) + "Z";
}

std::string log_elapsed(double seconds, bool millis) {
    if (seconds < 0) seconds = 0;
    // Whole microseconds make the parts exact integer divisions, cut and not rounded: 3661.5 gives
    // 3661500000 and prints 01:01:01.500000. Hours are not wrapped at 24 and may grow past two
    // digits.
    long long us = static_cast<long long>(seconds * 1e6);
    char buf[48];
    if (millis)
        snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", us / 3600000000LL,
                 us / 60000000LL % 60, us / 1000000LL % 60, us / 1000LL % 1000LL);
    else
        snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL,
                 us / 60000000LL % 60, us / 1000000LL % 60, us % 1000000LL);
    return buf;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // With flags 0, `*` also matches slashes and a leading dot. fnmatch needs terminated strings,
    // hence the copies.
    return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace vboxsim

// JSON-lines event log.
#include "event_log.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace clientsim {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n = 0;
    unsigned min = 0;
    unsigned cp = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards only code points past
    // 0x10FFFF, so none of them counts as a lead byte; a stray continuation byte such as 0x82 also
    // falls through to the 0 result.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Has to come before the loop, which would otherwise read past the end of s when a sequence is
    // cut short.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // min catches overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, below
    // 0x800. ED A0 80 decodes to 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    char buf[8];
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = utf8_length(s, i); n > 0) {
            out.append(s.substr(i, n));
            // The loop's own ++i steps over the last byte of the sequence.
            i += n - 1;
        } else {
            // Consumes just this one byte, so the scan resumes at the next one: a cut E2 82
            // becomes two escapes.
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out;
}

void JsonLine::key(std::string_view k) {
    // An empty body_ marks the first member, so the separator goes in front and no trailing comma
    // has to be removed.
    if (!body_.empty()) body_ += ',';
    body_ += '"';
    body_ += json_escape(k);
    body_ += "\":";
}

JsonLine& JsonLine::str(std::string_view k, std::string_view value) {
    key(k);
    body_ += '"';
    body_ += json_escape(value);
    body_ += '"';
    return *this;
}

JsonLine& JsonLine::num(std::string_view k, double value) {
    key(k);
    if (!std::isfinite(value)) {
        body_ += "null";
        return *this;
    }
    char buf[64];
    // Below 1e15 a double holds whole numbers exactly. Without this branch 1000 would come out as
    // 1e+03, since one digit already reads back equal.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", value);  // whole numbers without exponent
    } else {
        // The shortest text that reads back as the same value.
        for (int prec = 1; prec <= 17; ++prec) {
            // 17 significant digits identify any double, so the loop ends with an exact text; 0.1
            // stops at one digit, -2.25 at three.
            std::snprintf(buf, sizeof buf, "%.*g", prec, value);
            if (std::strtod(buf, nullptr) == value) break;
        }
    }
    body_ += buf;
    return *this;
}

JsonLine& JsonLine::integer(std::string_view k, std::int64_t value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::boolean(std::string_view k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::null(std::string_view k) {
    key(k);
    body_ += "null";
    return *this;
}

JsonLine& JsonLine::raw(std::string_view k, std::string_view json) {
    key(k);
    body_ += json;
    return *this;
}

JsonLine& JsonLine::merge(const JsonLine& other) {
    // The comma is needed only between two non-empty bodies; merging an empty line on either side
    // adds none.
    if (!body_.empty() && !other.body_.empty()) body_ += ',';
    body_ += other.body_;
    return *this;
}

EventLog::~EventLog() {
    if (f_) std::fclose(f_);
}

bool EventLog::open(const std::string& path, std::string* err) {
    if (f_) std::fclose(f_);
    // The "e" flag sets close-on-exec, so a program started later does not inherit the log's
    // descriptor.
    f_ = std::fopen(path.c_str(), "we");
    if (!f_) {
        *err = "cannot create event log " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    return true;
}

void EventLog::write(const JsonLine& line) {
    if (!f_) return;
    const std::string t = line.text();
    // Cleared so that a stale errno from an earlier call is not reported as the reason. fprintf
    // may only fill the buffer, so a full disk often shows up at fflush.
    errno = 0;
    if (std::fprintf(f_, "%s\n", t.c_str()) >= 0 && std::fflush(f_) == 0) return;
    // The post-increment lets only the first failure set the message; later ones just raise the
    // count.
    if (write_errors_++ == 0) {
        first_error_ = "cannot write event log " + path_ + ": " +
                       (errno ? std::strerror(errno) : "write failed");
    }
}

}  // namespace clientsim

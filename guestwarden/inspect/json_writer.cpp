// JSON string literals. See json_writer.h.
#include "json_writer.h"

#include <cstdio>

namespace {

// Appends `c` (one byte, or a valid UTF-8 sequence starting at s[i]) to
// `out`; returns how many bytes of `s` were used.
size_t append_utf8(std::string_view s, size_t i, std::string& out) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5) len = 0;
    bool valid = len && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
        valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len >= 3) {
        // No overlong forms, no surrogates, nothing beyond U+10FFFF.
        unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if (c == 0xE0 && d < 0xA0) valid = false;
        if (c == 0xED && d > 0x9F) valid = false;
        if (c == 0xF0 && d < 0x90) valid = false;
        if (c == 0xF4 && d > 0x8F) valid = false;
    }
    if (!valid) {
        out += "\\ufffd";
        return 1;
    }
    out.append(s.substr(i, len));
    return len;
}

}  // namespace

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            i += append_utf8(s, i, out);
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

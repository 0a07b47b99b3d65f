// JSON string literals. See json_writer.h.
#include "json_writer.h"

#include <cstdio>

#include "text_escape.h"

namespace {

// Appends `c` (one byte, or a valid UTF-8 sequence starting at s[i]) to
// `out`; returns how many bytes of `s` were used.
size_t append_utf8(std::string_view s, size_t i, std::string& out) {
    const size_t len = utf8_sequence_length(s, i);
    if (!len) {
        out += "\\ufffd";
        return 1;
    }
    if (len == 2 && static_cast<unsigned char>(s[i]) == 0xC2 &&
        static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        // A C1 control (U+0080 to U+009F): escaped, so a reader that prints
        // the string does not hand it to a terminal.
        char buf[8];
        snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
        out += buf;
        return len;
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

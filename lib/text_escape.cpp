/*
 * Walks outside text from front to back, copying or escaping it piece by piece. At each position
 * the sequence check tells whether a well-formed character starts there; the escaper then takes a
 * multi-byte one whole, and otherwise handles a single byte.
 */
#include "text_escape.h"

#include <cstdio>

size_t utf8_sequence_length(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t len = c >= 0xF0 && c <= 0xF4   ? 4
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xC2 && c <= 0xDF ? 2
                                          : 0;
    // Has to come before the reads of later bytes: E2 at the end with only 82 after it asks for 3
    // bytes where 2 are left, so the result is 0.
    if (!len || i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    // No overlong forms, no surrogates, nothing beyond U+10FFFF.
    const unsigned char d = static_cast<unsigned char>(s[i + 1]);
    // The second byte alone settles each case: E0 80 AF would spell U+002F in three bytes.
    if (c == 0xE0 && d < 0xA0) return 0;
    if (c == 0xED && d > 0x9F) return 0;
    if (c == 0xF0 && d < 0x90) return 0;
    if (c == 0xF4 && d > 0x8F) return 0;
    return len;
}

std::string escape_outside_text(std::string_view in, TEXT_LINES lines) {
    std::string out;
    out.reserve(in.size());
    char buf[8];
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        const size_t len = utf8_sequence_length(in, i);
        if (len > 1) {
            // U+0080 to U+009F: C2 80 to C2 9F, the C1 controls that
            // terminals reading UTF-8 act on (U+009B is a CSI).
            if (c == 0xC2 && static_cast<unsigned char>(in[i + 1]) < 0xA0) {
                snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(in[i + 1]));
                out += buf;
            } else {
                out.append(in.substr(i, len));
            }
            i += len;
            continue;
        }
        const bool keep_line =
            lines == TEXT_LINES::kept &&
            (c == '\n' || c == '\t' || (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n'));
        if (len == 1 && ((c >= 0x20 && c < 0x7f) || keep_line)) {
            out += static_cast<char>(c);
        } else {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
        // A bad lead byte costs one step only, so C3 28 gives \xc3 and then a plain "(".
        ++i;
    }
    return out;
}

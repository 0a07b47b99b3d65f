// XML_PARSER: the pull parser (items, typed element readers, skipping and
// copying elements). The free functions on texts and streams are in
// parse_text.cpp.
#include "parse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "error.h"
#include "text_escape.h"
#include "util.h"

namespace {

// White space as the default locale classes it; bytes above 127 never are.
inline bool is_space(int c) {
    return c >= 0 && c <= 127 && isspace(c);
}

// A NUL byte from a stream ends the input like the end of the stream does.
inline bool is_end(int c) {
    return c == EOF || c == 0;
}

inline bool is_end_tag_of(const char* item, const char* name) {
    return item[0] == '/' && strcmp(item + 1, name) == 0;
}

bool is_empty_tag_of(const char* item, const char* name) {
    size_t n = strlen(name);
    return strncmp(item, name, n) == 0 && item[n] == '/' && item[n + 1] == 0;
}

// What the item after a start tag turned out to be.
enum ValueKind { VALUE_NONE, VALUE_EMPTY, VALUE_TEXT, VALUE_CDATA };

// Fetches the value item of element `name` into buf. VALUE_EMPTY when it is
// the element's end tag, VALUE_NONE when it is any other tag, the end of
// input or an overflow.
ValueKind fetch_value(XML_PARSER& xp, const char* name, char* buf, int len) {
    int r = xp.get_aux(buf, len, nullptr, 0);
    xp.item_is_tag = (r == ITEM_TAG);
    switch (r) {
        case ITEM_TAG:
            return is_end_tag_of(buf, name) ? VALUE_EMPTY : VALUE_NONE;
        case ITEM_TEXT:
            return VALUE_TEXT;
        case ITEM_CDATA:
            return VALUE_CDATA;
        default:
            return VALUE_NONE;
    }
}

// Consumes the item after a value; true when it is the end tag of `name`.
bool fetch_end_tag(XML_PARSER& xp, const char* name) {
    char tag[XML_TAG_LEN];
    int r = xp.get_aux(tag, sizeof tag, nullptr, 0);
    xp.item_is_tag = (r == ITEM_TAG);
    return r == ITEM_TAG && is_end_tag_of(tag, name);
}

// Reads a text value of element `name` (current_item already matched) into
// buf, which may hold anything afterwards when this returns false.
bool read_text_value(XML_PARSER& xp, const char* name, char* buf, int len) {
    switch (fetch_value(xp, name, buf, len)) {
        case VALUE_EMPTY:
            buf[0] = 0;
            return true;
        case VALUE_TEXT:
            if (!fetch_end_tag(xp, name)) return false;
            xml_unescape(buf);
            return true;
        case VALUE_CDATA:
            return fetch_end_tag(xp, name);
        default:
            return false;
    }
}

// The shared shape of the numeric readers: `convert` turns the whole text
// into T or fails. "<name></name>" is 0.
template <class T, class Convert>
bool parse_number(XML_PARSER& xp, const char* name, T& x, Convert convert) {
    if (strcmp(xp.current_item, name) != 0) return false;
    char buf[XML_TAG_LEN];
    T value{};
    switch (fetch_value(xp, name, buf, sizeof buf)) {
        case VALUE_EMPTY:
            x = T{};
            return true;
        case VALUE_TEXT:
        case VALUE_CDATA:
            if (!convert(buf, value)) return false;
            if (!fetch_end_tag(xp, name)) return false;
            x = value;
            return true;
        default:
            return false;
    }
}

// strtoX over the whole text, with no range error.
template <class T, class F>
bool convert_whole(const char* text, T& out, F f) {
    char* end = nullptr;
    errno = 0;
    T v = f(text, &end);
    if (errno != 0 || end == text || *end != 0) return false;
    out = v;
    return true;
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* src) : item_is_tag(false), source(src) {
    current_item[0] = 0;
}

int XML_PARSER::scan_comment() {
    // Only the last few characters matter; the window is shifted left well
    // before it fills.
    char window[256];
    int n = 0;
    for (;;) {
        int c = source->next_char();
        if (is_end(c)) return ITEM_END;
        window[n++] = static_cast<char>(c);
        window[n] = 0;
        if (n >= 3 && memcmp(window + n - 3, "-->", 3) == 0) return ITEM_COMMENT;
        if (n >= 33) {
            strcpy_overlap(window, window + 16);
            n -= 16;
        }
    }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
    // Content beyond len - 1 characters is dropped, but the last three
    // characters read are always known, so the section still ends at its
    // "]]>" however long it is.
    int n = 0;
    long seen = 0;
    char last[3] = {0, 0, 0};
    for (;;) {
        int c = source->next_char();
        if (is_end(c)) {
            if (len > 0) buf[n] = 0;
            return ITEM_END;
        }
        if (n < len - 1) buf[n++] = static_cast<char>(c);
        last[0] = last[1];
        last[1] = last[2];
        last[2] = static_cast<char>(c);
        seen++;
        if (c == '>' && seen >= 3 && last[0] == ']' && last[1] == ']') {
            if (seen - 3 < n) n = static_cast<int>(seen - 3);
            if (len > 0) buf[n] = 0;
            return ITEM_CDATA;
        }
    }
}

int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
    if (attr_len < 1) attr_buf = nullptr;
    if (attr_buf) attr_buf[0] = 0;
    if (len < 1) return ITEM_OVERFLOW;
    int n = 0;
    int an = 0;
    bool in_attr = false;
    auto finish = [&](int code) {
        buf[n] = 0;
        if (attr_buf) attr_buf[an] = 0;
        return code;
    };
    for (;;) {
        int c = source->next_char();
        if (is_end(c)) return finish(ITEM_END);
        if (c == '>') return finish(ITEM_TAG);
        if (!in_attr && is_space(c)) {
            in_attr = true;  // the white space ending the name is not kept
            continue;
        }
        if (in_attr && c != '/') {
            if (attr_buf && an < attr_len - 1) attr_buf[an++] = static_cast<char>(c);
            continue;
        }
        if (n >= len - 1) return finish(ITEM_OVERFLOW);
        buf[n++] = static_cast<char>(c);
        if (n == 3 && memcmp(buf, "!--", 3) == 0) {
            finish(0);
            return scan_comment();
        }
        if (n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
            if (attr_buf) attr_buf[0] = 0;
            return scan_cdata(buf, len);
        }
    }
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (attr_buf && attr_len > 0) attr_buf[0] = 0;
    if (!buf || len < 1) return ITEM_OVERFLOW;
    buf[0] = 0;
    for (;;) {
        int c = source->next_char();
        if (is_end(c)) return ITEM_END;
        if (is_space(c)) continue;
        if (c == '<') {
            int r = scan_tag(buf, len, attr_buf, attr_len);
            if (r == ITEM_COMMENT) continue;
            if (r == ITEM_END || r == ITEM_OVERFLOW) return r;
            strip_whitespace(buf);
            return r;
        }
        int n = 0;
        for (;;) {
            if (n >= len - 1) {
                buf[n] = 0;
                return ITEM_OVERFLOW;
            }
            buf[n++] = static_cast<char>(c);
            c = source->next_char();
            if (is_end(c)) {
                buf[n] = 0;
                return ITEM_END;
            }
            if (c == '<') {
                source->_ungetc(c);
                buf[n] = 0;
                strip_whitespace(buf);
                return ITEM_TEXT;
            }
        }
    }
}

bool XML_PARSER::next_item(char* attr_buf, int attr_len) {
    int r = get_aux(current_item, XML_ITEM_LEN, attr_buf, attr_len);
    item_is_tag = (r == ITEM_TAG);
    if (strlen(current_item) > static_cast<size_t>(XML_ITEM_CUT)) current_item[XML_ITEM_CUT] = 0;
    return r == ITEM_END || r == ITEM_OVERFLOW;
}

bool XML_PARSER::parse_start(const char* name) {
    int r = get_aux(current_item, XML_TAG_LEN, nullptr, 0);
    item_is_tag = (r == ITEM_TAG);
    if (r == ITEM_TAG && strstr(current_item, "?xml")) {
        r = get_aux(current_item, XML_TAG_LEN, nullptr, 0);
        item_is_tag = (r == ITEM_TAG);
    }
    return r == ITEM_TAG && strcmp(current_item, name) == 0;
}

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    if (!buf || len < 1) return false;
    // Nothing is stored on failure, so the value is read into scratch space.
    char small[XML_TAG_LEN];
    std::unique_ptr<char[]> big;
    char* tmp = small;
    if (len > XML_TAG_LEN) {
        big.reset(new (std::nothrow) char[len]);
        if (!big) return false;
        tmp = big.get();
    }
    if (!read_text_value(*this, name, tmp, len)) return false;
    strcpy(buf, tmp);
    return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (is_empty_tag_of(current_item, name)) {
        if (!buf || len < 1) return false;
        buf[0] = 0;
        return true;
    }
    if (strcmp(current_item, name) != 0) return false;
    return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& str) {
    if (is_empty_tag_of(current_item, name)) {
        str.clear();
        return true;
    }
    if (strcmp(current_item, name) != 0) return false;
    std::unique_ptr<char[]> tmp(new (std::nothrow) char[XML_STRING_LEN]);
    if (!tmp) return false;
    if (!read_text_value(*this, name, tmp.get(), XML_STRING_LEN)) return false;
    str = tmp.get();
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& x) {
    return parse_number(*this, name, x, [](const char* t, int& out) {
        long v = 0;
        if (!convert_whole(t, v, [](const char* s, char** e) { return strtol(s, e, 0); }))
            return false;
        if (v < INT_MIN || v > INT_MAX) return false;
        out = static_cast<int>(v);
        return true;
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(*this, name, x, [](const char* t, double& out) {
        return convert_whole(t, out, [](const char* s, char** e) { return strtod(s, e); });
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& x) {
    return parse_number(*this, name, x, [](const char* t, unsigned long& out) {
        return convert_whole(t, out, [](const char* s, char** e) { return strtoul(s, e, 0); });
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, uint64_t& x) {
    return parse_number(*this, name, x, [](const char* t, uint64_t& out) {
        unsigned long long v = 0;
        if (!convert_whole(t, v, [](const char* s, char** e) { return strtoull(s, e, 0); }))
            return false;
        out = static_cast<uint64_t>(v);
        return true;
    });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (is_empty_tag_of(current_item, name)) {
        b = true;
        return true;
    }
    if (strcmp(current_item, name) != 0) return false;
    char buf[XML_TAG_LEN];
    ValueKind k = fetch_value(*this, name, buf, sizeof buf);
    if (k != VALUE_TEXT && k != VALUE_CDATA) return false;
    char* end = nullptr;
    long v = strtol(buf, &end, 0);
    if (end == buf || *end != 0) return false;
    if (!fetch_end_tag(*this, name)) return false;
    b = (v != 0);
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n",
                escape_outside_text(tag).c_str(), where);
    }
    if (strchr(tag, '/')) return;
    // The elements being skipped, innermost last, kept on the heap: nesting
    // costs memory in proportion to the input read, never stack depth.
    std::string names(tag);
    std::vector<size_t> starts{0};
    char buf[XML_TAG_LEN];
    for (;;) {
        int c = source->next_char();
        if (is_end(c)) return;
        if (c != '<') continue;
        int r = scan_tag(buf, sizeof buf);
        if (r == ITEM_END) return;
        if (r != ITEM_TAG) continue;
        if (is_end_tag_of(buf, names.c_str() + starts.back())) {
            names.resize(starts.back());
            starts.pop_back();
            if (starts.empty()) return;
            names.pop_back();  // the separator before the closed name
        } else if (!strchr(buf, '/')) {
            names.push_back(0);
            starts.push_back(names.size());
            names.append(buf);
        }
    }
}

int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(current_item);
    if (n && current_item[n - 1] == '/') {
        out = std::string("<") + current_item + ">";
        return 0;
    }
    if (strchr(current_item, '/')) return ERR_XML_PARSE;
    const std::string end_tag = std::string("</") + current_item + ">";
    // The body may hold at most 1022 characters; while the end tag has not
    // been seen, its last end_tag.size() - 1 characters may yet be the start
    // of it.
    const size_t limit = 1023 + end_tag.size() - 1;
    std::string text;
    for (;;) {
        int c = source->next_char();
        if (is_end(c)) return ERR_XML_PARSE;
        text.push_back(static_cast<char>(c));
        if (text.size() >= end_tag.size() &&
            text.compare(text.size() - end_tag.size(), end_tag.size(), end_tag) == 0) {
            break;
        }
        if (text.size() >= limit) return ERR_XML_PARSE;
    }
    text.resize(text.size() - end_tag.size());
    strip_whitespace(text);
    out = std::string("<") + current_item + ">" + text + end_tag;
    return 0;
}

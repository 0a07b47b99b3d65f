// The JSON reader: a recursive-descent parser over the text with an explicit
// depth bound, so that hostile nesting ends in an error before the stack
// can.
#include "qmp_json.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "error.h"

namespace {

struct READER {
    explicit READER(const std::string& t) : text(t) {}

    const std::string& text;
    size_t pos = 0;
    std::string problem;  // the first error, empty while there is none

    bool fail(const char* what) {
        if (problem.empty()) problem = std::string(what) + " at byte " + std::to_string(pos);
        return false;
    }
    bool at_end() const { return pos >= text.size(); }
    char peek() const { return at_end() ? '\0' : text[pos]; }
    void skip_space() {
        while (!at_end() &&
               (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            ++pos;
    }
    // Takes `word` when the text goes on with it.
    bool take(const char* word) {
        size_t n = strlen(word);
        if (text.compare(pos, n, word) != 0) return false;
        pos += n;
        return true;
    }

    bool value(JSON_VALUE& v, int depth);
    bool string(std::string& out);
    bool number(JSON_VALUE& v);
    bool container(JSON_VALUE& v, int depth, char close);
    bool hex4(unsigned& code);
};

void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool READER::hex4(unsigned& code) {
    code = 0;
    for (int i = 0; i < 4; ++i, ++pos) {
        char c = peek();
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return fail("expected four hexadecimal digits");
        }
        code = code * 16 + d;
    }
    return true;
}

bool READER::string(std::string& out) {
    ++pos;  // the opening quote
    for (;;) {
        if (at_end()) return fail("unterminated string");
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c < 0x20) return fail("control character in string");
        if (c != '\\') {
            out += static_cast<char>(c);
            ++pos;
            continue;
        }
        ++pos;
        char e = peek();
        ++pos;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone low surrogate");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low = 0;
                    if (!take("\\u")) return fail("high surrogate without its low half");
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("high surrogate without its low half");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                --pos;
                return fail("unknown escape");
        }
    }
}

bool READER::number(JSON_VALUE& v) {
    size_t start = pos;
    if (peek() == '-') ++pos;
    if (peek() == '0') {
        ++pos;
    } else if (peek() >= '1' && peek() <= '9') {
        while (peek() >= '0' && peek() <= '9') ++pos;
    } else {
        return fail("expected a digit");
    }
    bool integral = true;
    if (peek() == '.') {
        integral = false;
        ++pos;
        if (!(peek() >= '0' && peek() <= '9')) return fail("expected a digit after '.'");
        while (peek() >= '0' && peek() <= '9') ++pos;
    }
    if (peek() == 'e' || peek() == 'E') {
        integral = false;
        ++pos;
        if (peek() == '+' || peek() == '-') ++pos;
        if (!(peek() >= '0' && peek() <= '9')) return fail("expected a digit in the exponent");
        while (peek() >= '0' && peek() <= '9') ++pos;
    }
    // The grammar checked above is stricter than strtod's, so strtod reads
    // exactly these bytes; a copy gives it its terminating NUL.
    std::string literal = text.substr(start, pos - start);
    v.kind = JSON_VALUE::KIND::number;
    v.number = strtod(literal.c_str(), nullptr);
    if (!std::isfinite(v.number)) return fail("number out of range");
    if (integral) {
        errno = 0;
        long long n = strtoll(literal.c_str(), nullptr, 10);
        if (errno == 0) {
            v.is_integer = true;
            v.integer = n;
        }
    }
    return true;
}

// An array's items or an object's members, from the opening bracket to
// `close`, the closing one.
bool READER::container(JSON_VALUE& v, int depth, char close) {
    bool named = close == '}';
    v.kind = named ? JSON_VALUE::KIND::object : JSON_VALUE::KIND::array;
    ++pos;
    skip_space();
    if (peek() == close) {
        ++pos;
        return true;
    }
    for (;;) {
        if (named) {
            skip_space();
            if (peek() != '"') return fail("expected a member name");
            v.keys.emplace_back();
            if (!string(v.keys.back())) return false;
            skip_space();
            if (peek() != ':') return fail("expected ':'");
            ++pos;
        }
        v.items.emplace_back();
        if (!value(v.items.back(), depth + 1)) return false;
        skip_space();
        if (peek() == ',') {
            ++pos;
            continue;
        }
        if (peek() == close) {
            ++pos;
            return true;
        }
        return fail(named ? "expected ',' or '}'" : "expected ',' or ']'");
    }
}

bool READER::value(JSON_VALUE& v, int depth) {
    if (depth > JSON_MAX_DEPTH) return fail("nested too deep");
    skip_space();
    char c = peek();
    if (c == '{') return container(v, depth, '}');
    if (c == '[') return container(v, depth, ']');
    if (c == '"') {
        v.kind = JSON_VALUE::KIND::string;
        return string(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (take("true")) {
        v.kind = JSON_VALUE::KIND::boolean;
        v.boolean = true;
        return true;
    }
    if (take("false")) {
        v.kind = JSON_VALUE::KIND::boolean;
        return true;
    }
    if (take("null")) return true;
    return fail(at_end() ? "unexpected end" : "unexpected character");
}

}  // namespace

const JSON_VALUE* JSON_VALUE::get(const char* key) const {
    if (kind != KIND::object) return nullptr;
    for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
        if (keys[i] == key) return &items[i];
    }
    return nullptr;
}

const std::string* JSON_VALUE::string_of(const char* key) const {
    const JSON_VALUE* v = get(key);
    return v && v->kind == KIND::string ? &v->text : nullptr;
}

const JSON_VALUE* JSON_VALUE::object_of(const char* key) const {
    const JSON_VALUE* v = get(key);
    return v && v->kind == KIND::object ? v : nullptr;
}

const JSON_VALUE* JSON_VALUE::array_of(const char* key) const {
    const JSON_VALUE* v = get(key);
    return v && v->kind == KIND::array ? v : nullptr;
}

bool JSON_VALUE::integer_of(const char* key, int64_t& value) const {
    const JSON_VALUE* v = get(key);
    if (!v || v->kind != KIND::number || !v->is_integer) return false;
    value = v->integer;
    return true;
}

bool JSON_VALUE::boolean_of(const char* key, bool& value) const {
    const JSON_VALUE* v = get(key);
    if (!v || v->kind != KIND::boolean) return false;
    value = v->boolean;
    return true;
}

int parse_json(const std::string& text, JSON_VALUE& value, std::string* error) {
    READER r(text);
    JSON_VALUE v;
    bool ok = r.value(v, 1);
    if (ok) {
        r.skip_space();
        if (!r.at_end()) ok = r.fail("text after the value");
    }
    if (!ok) {
        value = JSON_VALUE();
        if (error) *error = r.problem;
        return ERR_BAD_FORMAT;
    }
    value = std::move(v);
    if (error) error->clear();
    return 0;
}

// The XML helpers outside the pull parser: finders, escaping and in-place
// editing on texts in memory, and element copiers over streams read line by
// line. Declared in parse.h.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "parse.h"
#include "util.h"

namespace {

// The size counts the terminating NUL, so one stdio fgets call delivers at most 255 bytes and a
// longer line arrives in several pieces. The lambdas handed to copy_lines pass this same constant
// as the limit for its buffer, so the two must stay equal.
constexpr int LINE_LEN = 256;  // line buffer of the element copiers

inline bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Copies at most min(n, len - 1) bytes of s to out and terminates it.
// Returns the number copied. len must be at least 1.
size_t copy_bounded(char* out, int len, const char* s, size_t n) {
    // One byte is kept back for the NUL. With len 0 the subtraction would wrap to a huge room,
    // which is why the callers check len < 1 first.
    size_t room = static_cast<size_t>(len) - 1;
    if (n > room) n = room;
    memcpy(out, s, n);
    out[n] = 0;
    return n;
}

// Replaces the `cut` bytes at `at` (inside text) with `replacement`, moving
// the rest of the text; false, text unchanged, when it would not fit in size.
bool splice(char* text, size_t size, char* at, size_t cut, const char* replacement) {
    size_t total = strlen(text);
    size_t rl = strlen(replacement);
    // The length after the edit plus its NUL must fit. For "hello , world" (13 bytes) in 32 bytes,
    // swapping one byte for 18 needs 13 - 1 + 18 + 1 = 31 and passes; swapping it for 21 needs 34
    // and is refused before anything has moved.
    if (total - cut + rl + 1 > size) return false;
    size_t tail = total - static_cast<size_t>(at - text) - cut + 1;  // NUL included
    // The tail moves first, because a longer replacement would otherwise overwrite its beginning.
    // Source and destination overlap, so this has to be memmove. The replacement must not point
    // into text, since its bytes may have shifted by the time they are copied.
    memmove(at + rl, at + cut, tail);
    memcpy(at, replacement, rl);
    return true;
}

// A malloc'ed text that grows by doubling, for the element duplicators.
struct GrowingText {
    // Sole owner of the block until release(). Keep the object as a local and do not copy it: both
    // copies would free the same block. Null means that the first allocation failed or that the
    // text was handed over.
    char* p = nullptr;
    size_t len = 0;
    size_t cap = 0;

    // initial must be at least 1: the terminator is written at once, and append() could double a
    // capacity of 0 forever without growing it.
    explicit GrowingText(size_t initial) {
        p = static_cast<char*>(malloc(initial));
        if (p) {
            p[0] = 0;
            cap = initial;
        }
    }
    ~GrowingText() { free(p); }
    bool append(const char* s) {
        if (!p) return false;
        size_t n = strlen(s);
        // The extra byte is for the NUL, which len does not count. With 264 bytes allocated and
        // len 8, a line of 255 bytes still fits exactly; one byte more doubles the block to 528.
        if (len + n + 1 > cap) {
            size_t c = cap;
            while (len + n + 1 > c) c *= 2;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // alive. The text so far then stays valid and the destructor still frees it.
            char* q = static_cast<char*>(realloc(p, c));
            if (!q) return false;
            p = q;
            cap = c;
        }
        memcpy(p + len, s, n + 1);
        len += n;
        return true;
    }
    // Hands the block to the caller, who must free() it. Clearing p turns the destructor's free
    // into a no-op and makes a later append() return false.
    char* release() {
        char* q = p;
        p = nullptr;
        return q;
    }
};

// The line-by-line copy into a fixed buffer shared by the stream and
// MIOFILE forms.
template <class ReadLine>
int copy_lines(ReadLine read_line, const char* end_tag, char* p, size_t len,
               bool stop_at_overflow) {
    if (!p || len < 1) return ERR_XML_PARSE;
    p[0] = 0;
    size_t used = 0;
    int result = 0;
    char line[LINE_LEN];
    while (read_line(line)) {
        // The end tag is looked for before the line is stored, so the whole line holding it is
        // consumed and left out, including text in front of the tag.
        if (strstr(line, end_tag)) return result;
        size_t n = strlen(line);
        // Using >= keeps room for the NUL. In a buffer of 8 with "ab\n" stored, a line of 9 bytes
        // gives 3 + 9 >= 8 and does not fit, while a later line of 2 bytes gives 5 and does.
        if (used + n >= len) {
            if (stop_at_overflow) return ERR_XML_PARSE;
            // The error is remembered while reading goes on, so the stream ends up behind the end
            // tag and the caller can continue from there. Later lines that fit are still stored.
            result = ERR_XML_PARSE;
            continue;
        }
        memcpy(p + used, line, n + 1);
        used += n;
    }
    return ERR_XML_PARSE;
}

}  // namespace

// Finds the element anywhere in buf. The self-closing forms are tried first and win over a form
// with a value. b is written only when the result is true, so a caller can preset its default.
bool parse_bool(const char* buf, const char* name, bool& b) {
    if (!strstr(buf, name)) return false;
    const std::string n(name);
    if (strstr(buf, ("<" + n + "/>").c_str()) || strstr(buf, ("<" + n + " />").c_str())) {
        b = true;
        return true;
    }
    const std::string start = "<" + n + ">";
    const char* p = strstr(buf, start.c_str());
    if (!p) return false;
    // strtol reports overflow only through errno and does not reset it, so an old error would
    // otherwise be taken for this one.
    errno = 0;
    // Base 0 also accepts hexadecimal, so "0x10" gives 16 and true. Text without a leading number
    // converts to 0, which makes "<x>word</x>" a found element with the value false.
    long v = strtol(p + start.size(), nullptr, 0);
    if (errno != 0) return false;
    b = (v != 0);
    return true;
}

// Takes the text between the first '>' at or after the tag and the next '<'. The tag may therefore
// be given as "<a" to match an element with attributes. Each failing return comes before the first
// write, so out keeps its old content.
bool parse_str(const char* buf, const char* tag, char* out, int len) {
    if (!out || len < 1) return false;
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    copy_bounded(out, len, p, static_cast<size_t>(q - p));
    // Stripping precedes unescaping, so white space written as a character reference survives. The
    // limit len applies to the still escaped text.
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

// The text passes through a fixed buffer, so at most 1023 bytes of the escaped value reach out;
// the rest is cut without an error.
bool parse_str(const char* buf, const char* tag, std::string& out) {
    char tmp[1024];
    if (!parse_str(buf, tag, tmp, sizeof tmp)) return false;
    out = tmp;
    return true;
}

// Unlike parse_str it empties out at the start, so a missing attribute and an empty one both give
// "". The value is what stands between the next two double quotes; entities in it are left as they
// are.
void parse_attr(const char* buf, const char* name, char* out, int len) {
    if (!out || len < 1) return;
    out[0] = 0;
    const char* p = strstr(buf, name);
    if (!p) return;
    const char* q = strchr(p, '"');
    if (!q) return;
    q++;
    const char* r = strchr(q, '"');
    if (!r) return;
    copy_bounded(out, len, q, static_cast<size_t>(r - q));
}

void xml_unescape(char* buf) {
    static const struct {
        const char* entity;
        char c;
    } entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    // The output never runs ahead of the input, so this works in place.
    const char* in = buf;
    char* out = buf;
    // A single pass that does not look again at what it wrote: "&amp;lt;" becomes "&lt;" and stays
    // so. An '&' that begins no known form is copied as an ordinary character.
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        for (const auto& e : entities) {
            if (starts_with(in, e.entity)) {
                *out++ = e.c;
                in += strlen(e.entity);
                done = true;
                break;
            }
        }
        if (done) continue;
        // The test stops at the first mismatch, so in[2] is not read when the text ends after '&'.
        // Hexadecimal references such as "&#x41;" fail the digit test and pass through unchanged.
        if (in[1] == '#' && isdigit(static_cast<unsigned char>(in[2]))) {
            unsigned v = 0;
            const char* p = in + 2;
            while (isdigit(static_cast<unsigned char>(*p))) {
                // Masking at each step keeps the low byte without overflow, however many digits
                // follow: 321 gives 321 - 256 = 65, the letter A.
                v = (v * 10 + static_cast<unsigned>(*p - '0')) & 0xff;
                p++;
            }
            *out++ = static_cast<char>(v);
            // Whatever lies between the digits and the next ';' is swallowed, so "&#65 b;c" yields
            // "Ac". Without a ';' in the rest of the text, reading resumes right after the digits.
            const char* semi = strchr(p, ';');
            in = semi ? semi + 1 : p;
            continue;
        }
        *out++ = *in++;
    }
    *out = 0;
}

void xml_unescape(std::string& str) {
    std::string tmp(str);
    tmp.append(17, '\0');
    xml_unescape(tmp.data());
    // Assigning from c_str() ends the string at the first NUL, which drops the padding and also
    // whatever follows a decoded "&#0;".
    str = tmp.c_str();
}

namespace {
void escape(const char* in, char* out, int len, bool full) {
    if (!out || len < 1) return;
    int pos = 0;
    // The longest output for one character is "&#255;", 6 bytes, so stopping at len - 8 leaves
    // room for it and the NUL. With len 10 a character is taken while pos <= 2, giving "aaa" for a
    // run of a's; with len below 8 the result is empty.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && pos <= len - 8;
         ++p) {
        unsigned c = *p;
        // Tab, line feed and carriage return are handled here, ahead of the branch that drops
        // control characters; in the other order they would be lost in full mode.
        if (c >= 128 || (full && (c == 9 || c == 10 || c == 13))) {
            pos += snprintf(out + pos, static_cast<size_t>(len - pos), "&#%u;", c);
        } else if (full && c == '&') {
            memcpy(out + pos, "&amp;", 5);
            pos += 5;
        } else if (full && c == '<') {
            memcpy(out + pos, "&lt;", 4);
            pos += 4;
        } else if (full && c < 32) {
            // other control characters have no place in XML text
        } else {
            out[pos++] = static_cast<char>(c);
        }
    }
    out[pos] = 0;
}
}  // namespace

// '>' and both kinds of quotes pass unchanged. Unescaping the result does not always restore the
// input, as control characters other than tab, line feed and carriage return are dropped.
void xml_escape(const char* in, char* out, int len) {
    escape(in, out, len, true);
}

// Touches only bytes from 128 up, so markup and existing entities in the input survive.
void non_ascii_escape(const char* in, char* out, int len) {
    escape(in, out, len, false);
}

void extract_venue(const char* in, const char* venue_name, char* out, int len) {
    if (!out || len < 1) return;
    // The opening tag must match byte for byte, with double quotes and no further attributes.
    const std::string tag = std::string("<venue name=\"") + venue_name + "\">";
    const char* p = strstr(in, tag.c_str());
    if (p) {
        p += tag.size();
        copy_bounded(out, len, p, strlen(p));
        char* q = strstr(out, "</venue");
        if (q) *q = 0;
        return;
    }
    // No such venue: everything outside the venue sections.
    out[0] = 0;
    size_t used = 0;
    const char* cur = in;
    for (;;) {
        const char* v = strstr(cur, "<venue");
        size_t n = v ? static_cast<size_t>(v - cur) : strlen(cur);
        // The copy holds used below len, so the remaining length passed stays at least 1 as
        // copy_bounded requires. With len 6, "abc" leaves 3, and "defgh" is cut to "de".
        used += copy_bounded(out + used, len - static_cast<int>(used), cur, n);
        if (!v) return;
        const char* e = strstr(v, "</venue>");
        // A section that is not closed hides the rest of the text; what was gathered before it is
        // the result.
        if (!e) return;
        cur = e + strlen("</venue>");
    }
}

// Hands out one line without its newline and moves the cursor behind it. A line too long for buf
// is cut and its rest skipped. Text after the last newline is not returned, and the cursor stays
// at its start.
char* sgets(char* buf, int len, const char*& cursor) {
    if (!buf || len < 1 || !cursor) return nullptr;
    const char* nl = strchr(cursor, '\n');
    if (!nl) return nullptr;
    copy_bounded(buf, len, cursor, static_cast<size_t>(nl - cursor));
    cursor = nl + 1;
    return buf;
}

char* sgets(char* buf, int len, char*& cursor) {
    // A char* cannot bind to the const char*& of the other form, so a copy travels through it and
    // the distance it moved is applied to the caller's pointer.
    const char* c = cursor;
    char* r = sgets(buf, len, c);
    cursor += c - cursor;
    return r;
}

bool str_replace(char* text, size_t size, const char* part, const char* replacement) {
    // strstr finds an empty part at the start of any text, which would turn the call into an
    // insertion.
    if (!*part) return false;
    char* p = strstr(text, part);
    if (!p) return false;
    return splice(text, size, p, strlen(part), replacement);
}

// Only the first element is changed. When a tag is missing or the result would exceed size, the
// text stays as it was and the caller gets no sign of it.
void replace_element_contents(char* text, size_t size, const char* start, const char* end,
                              const char* replacement) {
    char* p = strstr(text, start);
    if (!p) return;
    p += strlen(start);
    char* q = strstr(p, end);
    if (!q) return;
    splice(text, size, p, static_cast<size_t>(q - p), replacement);
}

bool remove_element(char* text, const char* start, const char* end) {
    char* p = strstr(text, start);
    if (!p) return false;
    // The search for the end begins behind the start tag, so an earlier end tag, or one
    // overlapping the start, is not taken.
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    strcpy_overlap(p, q + strlen(end));
    return true;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        // A short read ends the loop. Input whose length is a multiple of 1024 takes one more
        // read, which returns 0 and writes nothing.
        if (n < sizeof buf) return 0;
    }
}

int strcatdup(char*& p, const char* s) {
    size_t a = p ? strlen(p) : 0;
    size_t b = strlen(s);
    // p must be null or come from malloc, and s must not point into it, because realloc may move
    // the block. On failure p keeps the old text, which the caller still owns.
    char* q = static_cast<char*>(realloc(p, a + b + 1));
    if (!q) return ERR_MALLOC;
    memcpy(q + a, s, b + 1);
    p = q;
    return 0;
}

int dup_element_contents(FILE* in, const char* end_tag, char** pp) {
    GrowingText text(4000000);
    if (!text.p) return ERR_XML_PARSE;
    char line[LINE_LEN];
    while (fgets(line, sizeof line, in)) {
        if (strstr(line, end_tag)) {
            // The caller gets a block of just the needed size instead of the working buffer of
            // 4000000 bytes or more, and must free() it. *pp is assigned only on success.
            char* copy = strdup(text.p);
            if (!copy) return ERR_XML_PARSE;
            *pp = copy;
            return 0;
        }
        if (!text.append(line)) return ERR_XML_PARSE;
    }
    return ERR_XML_PARSE;
}

// The caller has already read the opening tag, so it is written anew here. The line with the end
// tag is likewise replaced by the bare tag, without its indentation or other text.
int dup_element(FILE* in, const char* name, char** pp) {
    const std::string start = std::string("<") + name + ">\n";
    const std::string end = std::string("</") + name + ">";
    GrowingText text(start.size() + LINE_LEN);
    if (!text.append(start.c_str())) return ERR_MALLOC;
    char line[LINE_LEN];
    while (fgets(line, sizeof line, in)) {
        if (strstr(line, end.c_str())) {
            if (!text.append((end + "\n").c_str())) return ERR_MALLOC;
            *pp = text.release();
            return 0;
        }
        if (!text.append(line)) return ERR_MALLOC;
    }
    return ERR_XML_PARSE;
}

// On overflow the rest of the element is still consumed before the error returns, while the
// MIOFILE form below stops at the line that did not fit.
int copy_element_contents(FILE* in, const char* end_tag, char* p, size_t len) {
    return copy_lines([in](char* line) { return fgets(line, LINE_LEN, in) != nullptr; }, end_tag, p,
                      len, false);
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* p, size_t len) {
    return copy_lines([&in](char* line) { return in.fgets(line, LINE_LEN) != nullptr; }, end_tag, p,
                      len, true);
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& out) {
    out.clear();
    const size_t n = strlen(end_tag);
    int c;
    // Reading byte by byte stops exactly behind the end tag, so text after it on the same line is
    // left in the stream. Without an end tag, out holds everything that was read.
    while ((c = fgetc(in)) != EOF) {
        out.push_back(static_cast<char>(c));
        if (out.size() >= n && out.compare(out.size() - n, n, end_tag) == 0) {
            out.resize(out.size() - n);
            return 0;
        }
    }
    return ERR_XML_PARSE;
}

// Works on lines, unlike the FILE form: the whole line with the end tag is consumed, and text
// before the tag on that line does not reach out.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    out.clear();
    char line[LINE_LEN];
    while (in.fgets(line, sizeof line)) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}

int skip_unrecognized(const char* line, MIOFILE& in) {
    const char* p = strchr(line, '<');
    if (!p) return ERR_XML_PARSE;
    const char* q = strchr(p, '>');
    if (!q) return ERR_XML_PARSE;
    // A second '<' means that the element closes on this line, as in "<foo>x</foo>", so nothing
    // more is read. This and the "/>" test must come first, or the loop below would search later
    // lines for an end tag already passed.
    if (strchr(p + 1, '<')) return 0;
    if (q[-1] == '/') return 0;
    // The name ends at white space or '>', so "<foo attr=\"1\">" leads to a search for "</foo>".
    const char* name_end = p + 1;
    while (name_end < q && !isspace(static_cast<unsigned char>(*name_end))) name_end++;
    const std::string end_tag = "</" + std::string(p + 1, name_end) + ">";
    char buf[LINE_LEN];
    while (in.fgets(buf, sizeof buf)) {
        if (strstr(buf, end_tag.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}

// Fuzz target for the XML reader: arbitrary bytes go through the item loop
// with every typed reader, the skip and copy operations, and the helpers that
// work on texts and streams. The input is read both as a NUL-terminated text
// (cut at its first NUL) and as a stream (where NUL bytes stay in).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "miofile.h"
#include "parse.h"

namespace {

// The record readers' loop: fetch items, hand each tag to a reader. `seed`
// varies which reader meets which tag.
void read_items(MIOFILE& in, unsigned seed) {
    XML_PARSER xp(&in);
    if (seed & 1) xp.parse_start("app_init_data");
    char small[16];
    char attr[64];
    std::string s;
    int i;
    double d;
    bool b;
    unsigned long ul;
    uint64_t ull;
    for (unsigned n = seed;; n++) {
        bool stop = (n % 5 == 0) ? xp.next_item(attr, sizeof attr) : xp.next_item();
        if (stop) break;
        if (!xp.item_is_tag) continue;
        // The element name a reader looks for: the tag itself, or with an
        // empty-element tag's "/" removed so that those paths are taken too.
        std::string name = xp.current_item;
        if (n & 8 && !name.empty() && name.back() == '/') name.pop_back();
        switch (n % 11) {
            case 0:
                xp.parse_int(name.c_str(), i);
                break;
            case 1:
                xp.parse_double(name.c_str(), d);
                break;
            case 2:
                xp.parse_bool(name.c_str(), b);
                break;
            case 3:
                xp.parse_str(name.c_str(), small, sizeof small);
                break;
            case 4:
                xp.parse_string(name.c_str(), s);
                break;
            case 5:
                xp.parse_ulong(name.c_str(), ul);
                break;
            case 6:
                xp.parse_ulonglong(name.c_str(), ull);
                break;
            case 7:
                xp.copy_element(s);
                break;
            case 8:
                xp.skip_unexpected(false, "fuzz");
                break;
            case 9:
                xp.parse_str_aux(name.c_str(), small, 1 + static_cast<int>(n % 7));
                break;
            case 10:
                xp.parse_str(name.c_str(), small, 1);
                break;
        }
    }
}

void text_helpers(const char* t, unsigned seed) {
    char out[64];
    std::string s;
    bool b;
    parse_bool(t, "a", b);
    parse_str(t, "<a>", out, sizeof out);
    parse_str(t, "<a", s);
    parse_attr(t, "name", out, sizeof out);
    extract_venue(t, "home", out, sizeof out);
    extract_venue(t, "", out, 1 + seed % 64);

    size_t n = strlen(t);
    std::vector<char> copy(t, t + n + 1);
    xml_unescape(copy.data());
    s = t;
    xml_unescape(s);

    std::vector<char> escaped(n * 6 + 16);
    xml_escape(t, escaped.data(), static_cast<int>(escaped.size()));
    non_ascii_escape(t, escaped.data(), static_cast<int>(escaped.size()));
    xml_escape(t, out, 1 + static_cast<int>(seed % 64));

    const char* cursor = t;
    char line[32];
    while (sgets(line, sizeof line, cursor)) {
    }

    MIOFILE lines;
    lines.init_buf_read(t);
    char buf[256];
    while (lines.fgets(buf, sizeof buf)) skip_unrecognized(buf, lines);

    MIOFILE m;
    m.init_buf_read(t);
    copy_element_contents(m, "</a>", out, sizeof out);
    // Its failure is reported on standard error; take it only where the end
    // tag stands on a terminated line, to keep the fuzzer's output readable.
    const char* end_b = strstr(t, "</b>");
    if (end_b && strchr(end_b, '\n')) {
        MIOFILE m2;
        m2.init_buf_read(t);
        copy_element_contents(m2, "</b>", s);
    }

    std::vector<char> edit(n + 1 + seed % 16);
    memcpy(edit.data(), t, n + 1);
    str_replace(edit.data(), edit.size(), "a", "<bb>");
    replace_element_contents(edit.data(), edit.size(), "<a>", "</a>", "xyz");
    remove_element(edit.data(), "<", ">");
}

void stream_helpers(const uint8_t* data, size_t size, unsigned seed) {
    auto open = [&]() { return fmemopen(const_cast<uint8_t*>(data), size, "r"); };
    char out[64];
    std::string s;
    char* p = nullptr;
    if (FILE* f = open()) {
        MIOFILE in;
        in.init_file(f);
        read_items(in, seed + 1);
        fclose(f);
    }
    if (FILE* f = open()) {
        copy_element_contents(f, "</a>", out, sizeof out);
        copy_element_contents(f, "</b>", s);
        fclose(f);
    }
    if (FILE* f = open()) {
        if (dup_element(f, "a", &p) == 0) free(p);
        fclose(f);
    }
    // Its 4 MB working buffer makes this one slow; take it now and then.
    if (seed % 16 == 0) {
        if (FILE* f = open()) {
            if (dup_element_contents(f, "</a>", &p) == 0) free(p);
            fclose(f);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const unsigned seed = size ? data[0] : 0;
    MIOFILE in;
    in.init_buf_read(text.c_str());
    read_items(in, seed);
    text_helpers(text.c_str(), seed);
    if (size) stream_helpers(data, size, seed);
    return 0;
}

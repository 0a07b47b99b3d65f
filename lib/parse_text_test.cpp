// Tests of the XML helpers on texts in memory and on streams: finders,
// escaping, in-place editing and the element copiers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"
#include "parse.h"

namespace {

// A read stream over a copy of `text` (NUL bytes allowed); closed by the
// destructor.
struct Stream {
    // fmemopen reads straight from this string's memory, so it has to be declared before f,
    // outlive it and stay unmodified. Moving or copying a Stream would break that and close f
    // twice.
    std::string text;
    FILE* f;
    explicit Stream(std::string t) : text(std::move(t)) {
        // fmemopen may refuse a size of 0, so an empty text reads from the null device, which
        // gives end of file at once.
        f = text.empty() ? fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
    }
    // The body runs before the members are destroyed, so the stream is closed while its memory
    // still exists.
    ~Stream() { fclose(f); }
};

TEST(FindBool, Table) {
    struct Case {
        const char* text;
        bool result;
        // Kept apart from result because "<x>0</x>" is found and yet gives false, while a value
        // too large for long is not accepted at all.
        bool flag;  // the flag after the call, starting from false
    } cases[] = {
        {"<x/>", true, true},
        {"<m><x /></m>", true, true},
        {"<x>1</x>", true, true},
        {"<x>0x10 and more</x>", true, true},
        {"<x>0</x>", true, false},
        {"<x>word</x>", true, false},
        {"<x>99999999999999999999</x>", false, false},
        {"<y/>", false, false},
        {"x is mentioned", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // Reset for each row; otherwise a true left by one row could hide a call that wrote
        // nothing.
        bool flag = false;
        EXPECT_EQ(parse_bool(c.text, "x", flag), c.result) << c.text;
        EXPECT_EQ(flag, c.flag) << c.text;
    }
}

TEST(FindStr, Table) {
    struct Case {
        const char* text;
        const char* tag;
        // The limit passed to parse_str, not the size of the real buffer, so the row with 4 shows
        // the cut to 3 characters and the NUL.
        int len;
        bool result;
        const char* out;
    } cases[] = {
        {"<m><a> x &amp; y </a></m>", "<a>", 64, true, "x & y"},
        {"<a x=\"1\">v</a>", "<a", 64, true, "v"},
        {"<a>abcdef</a>", "<a>", 4, true, "abc"},
        {"<a></a>", "<a>", 64, true, ""},
        {"<b>v</b>", "<a>", 64, false, "untouched"},
        {"<a>no end", "<a>", 64, false, "untouched"},
        {"<a", "<a", 64, false, "untouched"},
    };
    for (const auto& c : cases) {
        // The preset text shows that a failed search leaves the caller's buffer alone.
        char out[64] = "untouched";
        EXPECT_EQ(parse_str(c.text, c.tag, out, c.len), c.result) << c.text;
        EXPECT_STREQ(out, c.out) << c.text;
    }
    std::string s;
    EXPECT_TRUE(parse_str("<a>&lt;b&gt;</a>", "<a>", s));
    EXPECT_EQ(s, "<b>");
    std::string long_text = "<a>" + std::string(2000, 'l') + "</a>";
    // s still holds "<b>" here, so the check below also shows that the string is replaced rather
    // than extended. Of the 2000 characters, 1023 fit into the inner buffer next to the NUL.
    EXPECT_TRUE(parse_str(long_text.c_str(), "<a>", s));
    EXPECT_EQ(s, std::string(1023, 'l'));
}

TEST(FindAttr, Table) {
    struct Case {
        const char* text;
        int len;
        const char* out;
    } cases[] = {
        {"<venue name=\"home\">", 64, "home"}, {"<venue name=\"\">", 64, ""},
        {"<venue name=\"abcdef\">", 4, "abc"}, {"<venue id=\"1\">", 64, ""},
        {"<venue name=\"open>", 64, ""},
    };
    for (const auto& c : cases) {
        // The opposite rule from parse_str: the stale text must be gone even when the attribute is
        // missing or its closing quote is absent.
        char out[64] = "stale";
        parse_attr(c.text, "name", out, c.len);
        EXPECT_STREQ(out, c.out) << c.text;
    }
}

TEST(Unescape, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#65;", "A"},
        {"&quox", "&quox"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"a & b", "a & b"},
        {"&#65 b;c", "Ac"},
        {"&#65", "A"},
        {"&#321;", "A"},
        {"&#99999999999999999999999;x",
         "\xff"
         "x"},  // 10^23 - 1 has low byte 0xff
        {"&#x41;", "&#x41;"},
        {"&#;", "&#;"},
        {"x&#48;&#49;y", "x01y"},
        {"&#0;gone", ""},
        {"&", "&"},
        {"&l", "&l"},
    };
    for (const auto& c : cases) {
        // The vector holds exactly the text and its NUL, which leaves no slack for an in-place
        // result longer than its input.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        xml_unescape(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
        // The string form must agree with the buffer form on each row, including the one where
        // "&#0;" ends the text early.
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(Escape, Table) {
    struct Case {
        const char* in;
        // The two columns differ in '&', '<' and control characters. Bytes from 128 up come out
        // the same in both.
        const char* full;   // xml_escape
        const char* ascii;  // non_ascii_escape
    } cases[] = {
        {"a\tb\xe9", "a&#9;b&#233;", "a\tb&#233;"},
        {"x & y < z > w", "x &amp; y &lt; z > w", "x & y < z > w"},
        {"\"q\" 'a'", "\"q\" 'a'", "\"q\" 'a'"},
        {"l1\nl2\r", "l1&#10;l2&#13;", "l1\nl2\r"},
        {"bell\x07\x1f.", "bell.", "bell\x07\x1f."},
        {"\xff\x80", "&#255;&#128;", "&#255;&#128;"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        char out[256];
        xml_escape(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.full) << c.in;
        // Uses the buffer that still holds the first result, so a missing terminator would show as
        // leftover text.
        non_ascii_escape(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.ascii) << c.in;
    }
}

TEST(Escape, StopsWithinTheOutputBuffer) {
    char out[32];
    // With len 10 a character is accepted while the position is at most 2, so three a's pass
    // although nine would fit.
    xml_escape("aaaaaaaaaaaa", out, 10);
    EXPECT_STREQ(out, "aaa");
    // The first byte takes 6 places, and position 6 is beyond the limit of 2, so the second one is
    // not started. An escape is written whole or not at all.
    xml_escape("\xe9\xe9", out, 10);
    EXPECT_STREQ(out, "&#233;");
    // 7 is below the reserve of 8 bytes, so not even the first character is taken.
    xml_escape("abc", out, 7);
    EXPECT_STREQ(out, "");
    // Every output length: nothing past the buffer, always terminated.
    const std::string in = "&<\xe9\t" + std::string(40, 'z') + "\xff&";
    // Fully escaped, the input takes 70 bytes and its last '&' begins at position 65. From len 73
    // on everything is written, so the range covers empty, cut and complete results.
    for (int len = 1; len <= 80; len++) {
        // The 16 bytes behind the permitted length serve as a guard area; a '#' that changes there
        // reveals a write past len.
        std::vector<char> buf(len + 16, '#');
        xml_escape(in.c_str(), buf.data(), len);
        EXPECT_LT(strlen(buf.data()), static_cast<size_t>(len));
        for (size_t i = len; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << len;
        // Restores the guard and removes the first terminator, so that the second function is
        // judged by its own output.
        std::fill(buf.begin(), buf.end(), '#');
        non_ascii_escape(in.c_str(), buf.data(), len);
        EXPECT_LT(strlen(buf.data()), static_cast<size_t>(len));
        for (size_t i = len; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << len;
    }
}

TEST(ExtractVenue, Table) {
    struct Case {
        const char* in;
        // Small values here cut inside a section as well as across the joined outer parts: 6
        // leaves "abc" whole and takes "de" from the part that follows.
        int len;
        const char* out;
    } cases[] = {
        {"<p>1</p><venue name=\"home\"><p>2</p></venue><q/>", 64, "<p>2</p>"},
        {"<venue name=\"home\"><p>2</p>", 64, "<p>2</p>"},
        {"<venue name=\"home\">abcdefgh</venue>", 5, "abcd"},
        {"a<venue name=\"work\">w</venue>b<venue name=\"school\">s</venue>c", 64, "abc"},
        {"a<venue name=\"work\">w", 64, "a"},
        {"abc<venue name=\"work\">w</venue>defgh", 6, "abcde"},
        {"plain", 64, "plain"},
    };
    for (const auto& c : cases) {
        char out[64] = "stale";
        // The venue asked for is "home" in every row. Rows without such a section expect the text
        // outside the venue sections, and the whole text when there are none.
        extract_venue(c.in, "home", out, c.len);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(Sgets, ReturnsEveryTerminatedLine) {
    const char* text = "first\n\nthird is long\nlast";
    const char* cursor = text;
    // Seven characters fit, so "third is long" comes back as "third i" and the next call starts
    // behind its newline, not at the remainder.
    char buf[8];
    std::vector<std::string> lines;
    while (sgets(buf, sizeof buf, cursor)) lines.push_back(buf);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third i"}));
    // "last" has no newline, so it ends the loop unread and the cursor shows where the leftover
    // begins.
    EXPECT_STREQ(cursor, "last");
    char mutable_text[] = "x\ny";
    // The non-const overload takes this pointer by reference, so it needs a variable of its own
    // rather than the array.
    char* c2 = mutable_text;
    EXPECT_NE(sgets(buf, sizeof buf, c2), nullptr);
    EXPECT_STREQ(buf, "x");
    EXPECT_EQ(c2, mutable_text + 2);
}

TEST(InPlaceEdits, StrReplace) {
    char text[32] = "hello world, world";
    EXPECT_TRUE(str_replace(text, sizeof text, "world", "there"));
    // Only the first of the two matches changes.
    EXPECT_STREQ(text, "hello there, world");
    EXPECT_TRUE(str_replace(text, sizeof text, "there", ""));
    EXPECT_STREQ(text, "hello , world");
    EXPECT_FALSE(str_replace(text, sizeof text, "absent", "x"));
    // 13 - 1 + 21 + 1 = 34 bytes would be needed and 32 are there. The next check proves that the
    // refused edit left the text whole; 18 characters need 31 and go in.
    EXPECT_FALSE(str_replace(text, sizeof text, "o", "0123456789abcdefghijk"));
    EXPECT_STREQ(text, "hello , world");
    EXPECT_TRUE(str_replace(text, sizeof text, "o", "0123456789abcdefgh"));
    EXPECT_STREQ(text, "hell0123456789abcdefgh , world");
    // The text after the replaced part is carried over whole, however long.
    std::vector<char> big(10000, 0);
    // 6000 bytes behind the replaced part are far more than any small fixed scratch buffer would
    // carry.
    std::string tail(6000, 't');
    snprintf(big.data(), big.size(), "<a>x</a>%s", tail.c_str());
    EXPECT_TRUE(str_replace(big.data(), big.size(), "x", "longer"));
    EXPECT_EQ(std::string(big.data()), "<a>longer</a>" + tail);
}

TEST(InPlaceEdits, ReplaceAndRemoveElements) {
    char text[64] = "<p><a>old</a><a>second</a></p>";
    replace_element_contents(text, sizeof text, "<a>", "</a>", "new value");
    EXPECT_STREQ(text, "<p><a>new value</a><a>second</a></p>");
    replace_element_contents(text, sizeof text, "<b>", "</b>", "x");
    EXPECT_STREQ(text, "<p><a>new value</a><a>second</a></p>");
    // The size argument decides, not the array: 36 - 9 + 28 + 1 = 56 bytes would fit in 64 but not
    // in the 40 stated here.
    replace_element_contents(text, 40, "<a>", "</a>", "far too long for forty bytes");
    EXPECT_STREQ(text, "<p><a>new value</a><a>second</a></p>");
    EXPECT_TRUE(remove_element(text, "<a>", "</a>"));
    EXPECT_STREQ(text, "<p><a>second</a></p>");
    // The start tag is present but its end is not, and the next line has it the other way round.
    // Neither may remove anything.
    EXPECT_FALSE(remove_element(text, "<a>", "</b>"));
    EXPECT_FALSE(remove_element(text, "<c>", "</a>"));
    EXPECT_STREQ(text, "<p><a>second</a></p>");
}

TEST(Streams, CopyStream) {
    std::string data;
    // 3000 bytes need two full reads of 1024 and a short one of 952. The values include NUL, and
    // their period of 251 does not divide the block size, so a repeated or lost block would show.
    for (int i = 0; i < 3000; i++) data.push_back(static_cast<char>(i % 251));
    Stream in(data);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(copy_stream(in.f, out), 0);
    rewind(out);
    // Larger than the data, so surplus output would be read back too and fail the comparison.
    std::string back(4000, 0);
    back.resize(fread(back.data(), 1, back.size(), out));
    EXPECT_EQ(back, data);
    fclose(out);
    Stream in2("abc");
    // Opened for reading only, which makes the write fail.
    FILE* ro = fopen("/dev/null", "r");
    EXPECT_EQ(copy_stream(in2.f, ro), ERR_FWRITE);
    fclose(ro);
}

TEST(Streams, Strcatdup) {
    char* p = nullptr;
    // Starting from null covers the first allocation; appending "" must keep the text and its
    // terminator.
    EXPECT_EQ(strcatdup(p, "ab"), 0);
    EXPECT_EQ(strcatdup(p, ""), 0);
    EXPECT_EQ(strcatdup(p, "cd"), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

TEST(ElementCopiers, DupElement) {
    Stream in("  <x>1</x>\n</prefs>\nafter\n");
    char* p = nullptr;
    EXPECT_EQ(dup_element(in.f, "prefs", &p), 0);
    // The opening tag is not in the stream: dup_element adds it, while the indentation of the
    // inner line is kept.
    EXPECT_STREQ(p, "<prefs>\n  <x>1</x>\n</prefs>\n");
    free(p);
    char line[16];
    // Shows that reading stopped right behind the line with the end tag.
    EXPECT_STREQ(fgets(line, sizeof line, in.f), "after\n");
    Stream open_ended("<x>1</x>\n");
    p = nullptr;
    EXPECT_EQ(dup_element(open_ended.f, "prefs", &p), ERR_XML_PARSE);
    // On failure the partial text is freed inside, and the caller's pointer is not touched.
    EXPECT_EQ(p, nullptr);
}

TEST(ElementCopiers, DupElementContents) {
    std::string body;
    for (int i = 0; i < 100; i++) body += "line " + std::to_string(i) + "\n";
    Stream in(body + "</x>\n");
    char* p = nullptr;
    EXPECT_EQ(dup_element_contents(in.f, "</x>", &p), 0);
    EXPECT_EQ(std::string(p), body);
    free(p);
    Stream open_ended("a\n");
    EXPECT_EQ(dup_element_contents(open_ended.f, "</x>", &p), ERR_XML_PARSE);
}

TEST(ElementCopiers, IntoABuffer) {
    const std::string text = "ab\ncdefghij\nk\n</e>\nafter\n";
    // "ab\n" takes 3 bytes, the next line of 9 cannot fit, and "k\n" brings the total to 5, still
    // below 8. The same buffer therefore shows how the two forms part after an overflow.
    char buf[8];
    {
        // From a stream a line that does not fit is left out; reading goes on.
        Stream in(text);
        EXPECT_EQ(copy_element_contents(in.f, "</e>", buf, sizeof buf), ERR_XML_PARSE);
        EXPECT_STREQ(buf, "ab\nk\n");
        char line[16];
        EXPECT_STREQ(fgets(line, sizeof line, in.f), "after\n");
    }
    {
        // From a MIOFILE the copy ends at once.
        MIOFILE in;
        in.init_buf_read(text.c_str());
        EXPECT_EQ(copy_element_contents(in, "</e>", buf, sizeof buf), ERR_XML_PARSE);
        EXPECT_STREQ(buf, "ab\n");
        // The line that did not fit has been consumed, but the rest of the element is still
        // unread.
        EXPECT_STREQ(in.read_cursor, "k\n</e>\nafter\n");
    }
    {
        char big[64];
        Stream in(text);
        EXPECT_EQ(copy_element_contents(in.f, "</e>", big, sizeof big), 0);
        EXPECT_STREQ(big, "ab\ncdefghij\nk\n");
        MIOFILE m;
        m.init_buf_read(text.c_str());
        EXPECT_EQ(copy_element_contents(m, "</e>", big, sizeof big), 0);
        EXPECT_STREQ(big, "ab\ncdefghij\nk\n");
        Stream open_ended("ab\n");
        // Here everything fits, so the error comes from the missing end tag alone.
        EXPECT_EQ(copy_element_contents(open_ended.f, "</e>", big, sizeof big), ERR_XML_PARSE);
    }
}

TEST(ElementCopiers, IntoAString) {
    Stream in("body <b/> text</e>rest");
    std::string out;
    EXPECT_EQ(copy_element_contents(in.f, "</e>", out), 0);
    EXPECT_EQ(out, "body <b/> text");
    // The end tag stands in the middle of a line, and the very next byte must still be available.
    EXPECT_EQ(fgetc(in.f), 'r');
    Stream open_ended("body");
    EXPECT_EQ(copy_element_contents(open_ended.f, "</e>", out), ERR_XML_PARSE);

    MIOFILE m;
    m.init_buf_read("l1\nl2\n</e>\nl3\n");
    EXPECT_EQ(copy_element_contents(m, "</e>", out), 0);
    EXPECT_EQ(out, "l1\nl2\n");
    // The line with the end tag is consumed together with its newline, as this form reads whole
    // lines.
    EXPECT_STREQ(m.read_cursor, "l3\n");
    MIOFILE m2;
    m2.init_buf_read("l1\n");
    // The capture must start before the call that prints, and fetching the text ends it, so the
    // message is compared exactly and stays out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(m2, "</e>", out), ERR_XML_PARSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");
}

TEST(SkipUnrecognized, Table) {
    struct Case {
        const char* line;
        const char* rest;
        int result;
        const char* left;  // what is still unread afterwards
    } cases[] = {
        {"<foo>\n", "a\n</foo>\nnext\n", 0, "next\n"},
        {"  <foo attr=\"1\">\n", "</foo>\nnext\n", 0, "next\n"},
        {"<foo>x</foo>\n", "next\n", 0, "next\n"},
        {"<foo/>\n", "next\n", 0, "next\n"},
        {"<foo>\n", "a\n", ERR_XML_PARSE, ""},
        {"no tag\n", "next\n", ERR_XML_PARSE, "next\n"},
        {"<foo\n", "next\n", ERR_XML_PARSE, "next\n"},
    };
    for (const auto& c : cases) {
        MIOFILE in;
        // Reading starts behind the line given as c.line, which is where a caller stands when it
        // meets an unknown element.
        in.init_buf_read(c.rest);
        EXPECT_EQ(skip_unrecognized(c.line, in), c.result) << c.line;
        // An element complete on its own line, or a line without a usable tag, must not consume
        // input; a missing end tag consumes all of it.
        EXPECT_STREQ(in.read_cursor, c.left) << c.line;
    }
}

}  // namespace

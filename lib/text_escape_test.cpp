/*
 * Checks the escaper and the UTF-8 length check in two ways. Tables pin exact results for chosen
 * inputs, while a sweep over byte pairs tests properties that hold whatever the exact output is:
 * no control character left, and no change on a second pass. Both line modes run on every escaper
 * input.
 */
#include "text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The texts are std::string so that they can hold a NUL; such a row must pass its length, as "NUL
// inside" does, because construction from a plain literal stops at the first NUL.
struct Case {
    const char* what;
    std::string in;
    std::string one;   // TEXT_LINES::one
    std::string kept;  // TEXT_LINES::kept
};

// Some literals are split after a hex escape because \x takes every hex digit that follows:
// "\x9b2J" in one piece would read 9b2 as one value.
const Case cases[] = {
    {"plain ASCII", "Guest Log: ok 42", "Guest Log: ok 42", "Guest Log: ok 42"},
    {"empty", "", "", ""},
    {"backslash stays", "C:\\x1b", "C:\\x1b", "C:\\x1b"},
    {"ESC of a CSI", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
    {"OSC ended by BEL", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\x1b]0;owned\\x07"},
    {"NUL inside", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
    {"DEL", "a\x7f", "a\\x7f", "a\\x7f"},
    {"backspace", "abc\b\b", "abc\\x08\\x08", "abc\\x08\\x08"},
    {"raw one-byte CSI (C1)",
     "a\x9b"
     "2J",
     "a\\x9b2J", "a\\x9b2J"},
    {"raw C1 range ends", "\x80\x9f", "\\x80\\x9f", "\\x80\\x9f"},
    {"UTF-8 CSI U+009B",
     "a\xc2\x9b"
     "2J",
     "a\\u009b2J", "a\\u009b2J"},
    {"UTF-8 C1 first and last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f", "\\u0080\\u009f"},
    {"no-break space U+00A0 stays", "\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
    {"valid UTF-8 stays", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
     "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
     "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"overlong 3-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\\xe0\\x80\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"cut sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82", "ok\\xe2\\x82"},
    {"lead byte then ASCII",
     "\xc3("
     "x",
     "\\xc3(x", "\\xc3(x"},
    {"line feed and tab", "a\tb\nc", "a\\x09b\\x0ac", "a\tb\nc"},
    {"CR before LF", "a\r\nb", "a\\x0d\\x0ab", "a\r\nb"},
    {"CR alone", "100%\rowned", "100%\\x0downed", "100%\\x0downed"},
    {"CR at the end", "a\r", "a\\x0d", "a\\x0d"},
};

TEST(EscapeOutsideText, Table) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape_outside_text(c.in, TEXT_LINES::one), c.one);
        EXPECT_EQ(escape_outside_text(c.in, TEXT_LINES::kept), c.kept);
    }
}

// Over every byte value and every two-byte sequence: no control survives
// (but the kept line breaks), and a second escape changes nothing.
TEST(EscapeOutsideText, NoControlSurvivesAndEscapingIsStable) {
    auto has_control = [](const std::string& s, bool lines_kept) {
        for (size_t i = 0; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            // Accepts a carriage return anywhere in kept mode, even a lone one; the "CR alone" and
            // "CR at the end" rows of the table cover that case.
            bool line = lines_kept && (c == '\n' || c == '\t' || c == '\r');
            if ((c < 0x20 && !line) || c == 0x7f) return true;
            // Looking one byte back is enough for two-byte sequences such as C3 9F. It would not
            // do for longer ones: in F0 9F 98 80 the 98 follows 9F and would be reported.
            if (c >= 0x80 && c <= 0x9f && (i == 0 || static_cast<unsigned char>(s[i - 1]) < 0xc2))
                return true;  // a C1 byte that is no continuation byte
            if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0)
                return true;
        }
        return false;
    };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The closing 'z' leaves three-byte and four-byte leads short of continuation bytes,
            // so two-byte sequences are the only multi-byte ones that pass whole. The brace list
            // keeps a zero byte as a character.
            const std::string in{static_cast<char>(a), static_cast<char>(b), 'z'};
            for (TEXT_LINES lines : {TEXT_LINES::one, TEXT_LINES::kept}) {
                const std::string once = escape_outside_text(in, lines);
                ASSERT_FALSE(has_control(once, lines == TEXT_LINES::kept)) << a << " " << b;
                // Holds because an escape is printable ASCII and the backslash is left alone: 1B
                // becomes \x1b, which the second pass copies as it is.
                ASSERT_EQ(escape_outside_text(once, lines), once) << a << " " << b;
            }
        }
    }
}

TEST(Utf8SequenceLength, Table) {
    // The zero rows each fail for their own reason, among them C1 BF (overlong U+007F), ED BF BF
    // (U+DFFF, the last surrogate) and F5, a lead byte past the Unicode range.
    struct L {
        std::string s;
        size_t len;
    } cases[] = {
        {"a", 1},
        {"\xc3\xa9", 2},
        {"\xe2\x82\xac", 3},
        {"\xf0\x9f\x98\x80", 4},
        {"\x80", 0},
        {"\xc1\xbf", 0},
        {"\xc3", 0},
        {"\xe2\x82", 0},
        {"\xed\xbf\xbf", 0},
        {"\xf4\x90\x80\x80", 0},
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
    };
    for (const L& c : cases)
        EXPECT_EQ(utf8_sequence_length(c.s, 0), c.len) << testing::PrintToString(c.s);
}

}  // namespace

// Tests of the XML pull parser: items, typed readers, skipping and copying
// elements, and its behaviour on hostile input.
#include "parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "error.h"

namespace {

// A parser over a text held in memory (the text is kept alive here).
struct Doc {
    // The stream gets a pointer into this string's own buffer, so the string has to live unchanged
    // for as long as the parser reads. As a member declared before `in`, it is destroyed after it.
    std::string text;
    MIOFILE in;
    // Stores the address of this object's own `in`. A copied Doc would have a parser still
    // pointing at the first object's stream, so each test builds its Doc in place.
    XML_PARSER xp{&in};
    // By the time the body runs, `t` has been moved from, so the pointer must be taken from the
    // member `text`.
    explicit Doc(std::string t) : text(std::move(t)) { in.init_buf_read(text.c_str()); }
};

// One get_aux result. The defaulted equality lets a whole document be checked with a single vector
// comparison.
struct Item {
    int code;
    std::string text;
    bool operator==(const Item&) const = default;
};

// Found by gtest through the namespace of Item, so a failed comparison prints codes and texts
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Item& i) {
    return os << "{" << i.code << ", \"" << i.text << "\"}";
}

// Every item of a document up to and including the first END or OVERFLOW.
std::vector<Item> items_of(const std::string& text, int len = XML_ITEM_LEN) {
    Doc d(text);
    std::vector<Item> out;
    // At least one byte is allocated even for a len of 0, so that there is an element behind
    // data().
    std::vector<char> buf(len > 0 ? len : 1);
    // The bound turns a parser that never reports the end into a failed comparison instead of a
    // hang.
    for (int guard = 0; guard < 1000; guard++) {
        int r = d.xp.get_aux(buf.data(), len, nullptr, 0);
        // At END or OVERFLOW the buffer may hold a partial item: "text without a tag" leaves its
        // whole text there together with ITEM_END. It is blanked here so that expectations depend
        // on the code alone.
        out.push_back({r, r == ITEM_END || r == ITEM_OVERFLOW ? "" : buf.data()});
        if (r == ITEM_END || r == ITEM_OVERFLOW) break;
    }
    return out;
}

// The 10000-character comment is far longer than scan_comment's 256-byte window, so it only passes
// if the window is shifted properly: at 33 characters the first 16 are dropped and 17 stay, enough
// to recognise a "-->" that straddles a shift.
TEST(XmlItems, Table) {
    const std::string long_comment = "<!--" + std::string(10000, 'c') + "-->";
    struct Case {
        std::string text;
        std::vector<Item> items;
    } cases[] = {
        {"  <a>  12 </a>", {{ITEM_TAG, "a"}, {ITEM_TEXT, "12"}, {ITEM_TAG, "/a"}, {ITEM_END, ""}}},
        {"<a/><b x=\"1\"/>", {{ITEM_TAG, "a/"}, {ITEM_TAG, "b/"}, {ITEM_END, ""}}},
        {"<a>one\n two\t</a>",
         {{ITEM_TAG, "a"}, {ITEM_TEXT, "one\n two"}, {ITEM_TAG, "/a"}, {ITEM_END, ""}}},
        {"<a/>" + long_comment + "<b/>", {{ITEM_TAG, "a/"}, {ITEM_TAG, "b/"}, {ITEM_END, ""}}},
        {"<a/><!-- - -- ->--><b/>", {{ITEM_TAG, "a/"}, {ITEM_TAG, "b/"}, {ITEM_END, ""}}},
        {"<a/><!-- never closed <b/>", {{ITEM_TAG, "a/"}, {ITEM_END, ""}}},
        {"<![CDATA[ x<y>&lt; ]]>", {{ITEM_CDATA, "x<y>&lt;"}, {ITEM_END, ""}}},
        {"<![CDATA[a]]b]>c]]><z/>", {{ITEM_CDATA, "a]]b]>c"}, {ITEM_TAG, "z/"}, {ITEM_END, ""}}},
        {"<![CDATA[]]>", {{ITEM_CDATA, ""}, {ITEM_END, ""}}},
        {"<![CDATA[ never closed", {{ITEM_END, ""}}},
        {"<abc def", {{ITEM_END, ""}}},
        {"text without a tag", {{ITEM_END, ""}}},
        {"<?xml version=\"1.0\"?><r/>", {{ITEM_TAG, "?xml"}, {ITEM_TAG, "r/"}, {ITEM_END, ""}}},
        // Every "/" of a tag goes into the name.
        {"<a href=\"x/y\">", {{ITEM_TAG, "a/"}, {ITEM_END, ""}}},
        // Bytes above 127 are data, never white space.
        {"<a>\xa0x\xa0</a>",
         {{ITEM_TAG, "a"}, {ITEM_TEXT, "\xa0x\xa0"}, {ITEM_TAG, "/a"}, {ITEM_END, ""}}},
        {"", {{ITEM_END, ""}}},
        {" \n\t ", {{ITEM_END, ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(items_of(c.text), c.items) << c.text;
}

TEST(XmlItems, AttributesAreCapturedRawAndCut) {
    Doc d("<b x=\"1\"><c  y='2' z=3 /><d x=\"12345\">");
    char name[64], attr[64];
    ASSERT_EQ(d.xp.get_aux(name, sizeof name, attr, sizeof attr), ITEM_TAG);
    EXPECT_STREQ(name, "b");
    EXPECT_STREQ(attr, "x=\"1\"");
    ASSERT_EQ(d.xp.get_aux(name, sizeof name, attr, sizeof attr), ITEM_TAG);
    EXPECT_STREQ(name, "c/");
    // The first of the two spaces ends the name and is dropped, while the second is kept. The "/"
    // goes to the name, and the space before it stays because only the name is stripped.
    EXPECT_STREQ(attr, " y='2' z=3 ");
    ASSERT_EQ(d.xp.get_aux(name, sizeof name, attr, 5), ITEM_TAG);
    EXPECT_STREQ(name, "d");
    // With attr_len 5 only four characters are kept, and the rest of the attribute is read and
    // dropped, so the tag itself still ends normally.
    EXPECT_STREQ(attr, "x=\"1");
}

// Pairs on either side of the limit: with len 4, "abc" fits beside its NUL and "abcd" does not.
// The texts end in "<" because a text is only returned as ITEM_TEXT once the next tag starts;
// without it the result would be ITEM_END.
TEST(XmlItems, OverflowAtBufferLength) {
    struct Case {
        std::string text;
        int len;
        int code;
    } cases[] = {
        {std::string(4095, 'x') + "<", 4096, ITEM_TEXT},
        {std::string(4096, 'x') + "<", 4096, ITEM_OVERFLOW},
        {"<" + std::string(4095, 't') + ">", 4096, ITEM_TAG},
        {"<" + std::string(4096, 't') + ">", 4096, ITEM_OVERFLOW},
        {"<abc>", 4, ITEM_TAG},
        {"<abcd>", 4, ITEM_OVERFLOW},
        {"abc<", 4, ITEM_TEXT},
        {"abcd<", 4, ITEM_OVERFLOW},
        {"<a>", 1, ITEM_OVERFLOW},
        {"<a>", 0, ITEM_OVERFLOW},
    };
    for (const auto& c : cases) {
        Doc d(c.text);
        // A guard area after the buffer shows that nothing is written past it.
        std::vector<char> buf(c.len + 64, '#');
        EXPECT_EQ(d.xp.get_aux(buf.data(), c.len, nullptr, 0), c.code) << c.text.size();
        // For len 0 this covers the whole buffer, since get_aux then returns before it stores even
        // the first NUL.
        for (size_t i = c.len; i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << c.text.size();
    }
}

// With a 4-byte buffer a, b and c are stored, d is read before the room is found to be used up,
// and reading can resume at e. Callers that carry on after an overflow depend on this position.
TEST(XmlItems, OverflowConsumesOneCharacterPastTheRoom) {
    struct Case {
        const char* text;
        const char* left;
    } cases[] = {
        {"abcdef<a/>", "ef<a/>"},
        {"<abcdef>", "ef>"},
    };
    for (const auto& c : cases) {
        Doc d(c.text);
        char buf[4];
        EXPECT_EQ(d.xp.get_aux(buf, sizeof buf, nullptr, 0), ITEM_OVERFLOW) << c.text;
        EXPECT_STREQ(d.in.read_cursor, c.left) << c.text;
    }
}

TEST(XmlItems, OverlongCdataIsCutAndTheDocumentGoesOn) {
    Doc d("<![CDATA[abcdefghijklmnop]]><next/>");
    char buf[12];
    ASSERT_EQ(d.xp.get_aux(buf, sizeof buf, nullptr, 0), ITEM_CDATA);
    // Eleven characters fit beside the NUL. The remaining five and the end mark are still
    // consumed, which is why the next fetch finds the following tag.
    EXPECT_STREQ(buf, "abcdefghijk");
    ASSERT_EQ(d.xp.get_aux(buf, sizeof buf, nullptr, 0), ITEM_TAG);
    EXPECT_STREQ(buf, "next/");
    // The end mark straddling the cut is not part of the content.
    Doc e("<![CDATA[abcdefghij]]>");
    // Ten content characters plus the first "]" fill the eleven places. At the ">" 13 characters
    // have been seen, so the length is brought back to 13 - 3 = 10 and the stray "]" goes.
    ASSERT_EQ(e.xp.get_aux(buf, sizeof buf, nullptr, 0), ITEM_CDATA);
    EXPECT_STREQ(buf, "abcdefghij");
    Doc f("<![CDATA[abcdefghijk]]>");
    // Here the content fills the buffer exactly: 14 - 3 = 11 is not below the 11 stored, so
    // nothing is trimmed.
    ASSERT_EQ(f.xp.get_aux(buf, sizeof buf, nullptr, 0), ITEM_CDATA);
    EXPECT_STREQ(buf, "abcdefghijk");
}

// scan_cdata is called directly because get_aux rejects a length below 1 before it reads anything,
// so this case can't be reached through it.
TEST(XmlItems, CdataIntoABufferWithNoRoomWritesNothing) {
    // Called directly (after "<![CDATA["), with a buffer of length 0: the
    // section is still read to its end mark, and not one byte is stored.
    Doc d("abc]]><z/>");
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(d.xp.scan_cdata(buf, 0), ITEM_CDATA);
    EXPECT_EQ(std::string(buf, 4), "####");
    EXPECT_STREQ(d.in.read_cursor, "<z/>");
    Doc e("abc");
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(e.xp.scan_cdata(buf, 0), ITEM_END);
    EXPECT_EQ(std::string(buf, 4), "####");
    // With room for the NUL only, the content is empty.
    Doc f("abc]]>");
    // With len 1 the test n < len - 1 is false from the start, so the terminating NUL is the only
    // byte written.
    EXPECT_EQ(f.xp.scan_cdata(buf, 1), ITEM_CDATA);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], '#');
}

TEST(XmlItems, NulByteFromAStreamEndsTheInput) {
    const char data[] = "<a>x\0y</a>";
    // The size leaves out the literal's own terminator but keeps the NUL in the middle, so the
    // bytes after it are really present in the stream and the parser must stop before them.
    FILE* f = fmemopen(const_cast<char*>(data), sizeof data - 1, "r");
    ASSERT_NE(f, nullptr);
    MIOFILE in;
    in.init_file(f);
    XML_PARSER xp(&in);
    EXPECT_FALSE(xp.next_item());
    EXPECT_STREQ(xp.current_item, "a");
    // The "x" has been read when the NUL arrives, but a text that is not followed by "<" is
    // reported as the end of input.
    EXPECT_TRUE(xp.next_item());
    fclose(f);
}

// Both 300-character items fit the 4096-byte buffer and are consumed whole. The cut to 246 happens
// afterwards, so the following item is found at its proper start.
TEST(XmlNextItem, MarksTagsAndCutsLongItems) {
    Doc d("<" + std::string(300, 'n') + ">" + std::string(300, 't') + "<x/>");
    ASSERT_FALSE(d.xp.next_item());
    EXPECT_TRUE(d.xp.item_is_tag);
    EXPECT_EQ(std::string(d.xp.current_item), std::string(246, 'n'));
    ASSERT_FALSE(d.xp.next_item());
    EXPECT_FALSE(d.xp.item_is_tag);
    EXPECT_EQ(strlen(d.xp.current_item), 246u);
    ASSERT_FALSE(d.xp.next_item());
    EXPECT_STREQ(d.xp.current_item, "x/");
    EXPECT_TRUE(d.xp.next_item());
}

TEST(XmlNextItem, StopsOnOverflow) {
    Doc d(std::string(5000, 'x') + "<a/>");
    EXPECT_TRUE(d.xp.next_item());
    // The overflow leaves 4095 characters in current_item. The cut is applied whatever the item
    // code, so a caller sees at most 246 here too.
    EXPECT_EQ(strlen(d.xp.current_item), 246u);
}

TEST(XmlNextItem, WithAttributes) {
    Doc d("<venue name=\"home\">");
    char attr[256];
    ASSERT_FALSE(d.xp.next_item(attr, sizeof attr));
    EXPECT_STREQ(d.xp.current_item, "venue");
    EXPECT_STREQ(attr, "name=\"home\"");
}

// "<vbox_job/>" fails because the "/" becomes part of the name, and a lone declaration fails
// because the second fetch meets the end of input.
TEST(XmlParseStart, Table) {
    struct Case {
        const char* text;
        bool result;
    } cases[] = {
        {"<vbox_job>", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>\n", true},
        {"<!-- made by hand -->\n<vbox_job>", true},
        {"  \n<vbox_job >", true},
        {"<other>", false},
        {"<vbox_job/>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"vbox_job", false},
        {"", false},
        {"<vbox_job", false},
    };
    for (const auto& c : cases) {
        Doc d(c.text);
        EXPECT_EQ(d.xp.parse_start("vbox_job"), c.result) << c.text;
    }
    // parse_start fetches with a 256-byte limit, although current_item is larger, so a
    // 300-character name overflows.
    Doc over("<" + std::string(300, 'v') + ">");
    EXPECT_FALSE(over.xp.parse_start("v"));
}

// Runs one typed reader on the first element of `text`.
enum Reader { INT, DOUBLE, ULONG, ULONGLONG, BOOL, STR, STRING };

// Holding the destination as text lets one table cover readers of different types, and shows both
// the return value and whether anything was stored.
struct ReadResult {
    bool ok;
    std::string value;  // the destination after the call, printed
    bool operator==(const ReadResult&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReadResult& r) {
    return os << "{" << r.ok << ", \"" << r.value << "\"}";
}

ReadResult read_first(Reader reader, const std::string& text, int str_len = 64) {
    Doc d(text);
    // An EXPECT is needed here: gtest's ASSERT macros return without a value and can't be used in
    // a function that returns one.
    EXPECT_FALSE(d.xp.next_item()) << text;
    // Destinations start from sentinels so that an untouched one shows.
    int i = 7;
    double x = 7.5;
    unsigned long ul = 7;
    uint64_t ull = 7;
    // A bool has no spare value to act as a sentinel, so a failed read and a stored false look the
    // same here. The separate test for "0" starts from true for that reason.
    bool b = false;
    std::vector<char> buf(str_len > 0 ? str_len : 1);
    // The vector starts zeroed and its last byte is left alone, so the text is terminated at any
    // size: a str_len of 4 gives "unt", and 0 gives an empty text.
    strncpy(buf.data(), "untouched", buf.size() - 1);
    std::string s = "untouched";
    switch (reader) {
        case INT: {
            bool ok = d.xp.parse_int("a", i);
            return {ok, std::to_string(i)};
        }
        case DOUBLE: {
            bool ok = d.xp.parse_double("a", x);
            char tmp[64];
            snprintf(tmp, sizeof tmp, "%g", x);
            return {ok, tmp};
        }
        case ULONG: {
            bool ok = d.xp.parse_ulong("a", ul);
            return {ok, std::to_string(ul)};
        }
        case ULONGLONG: {
            bool ok = d.xp.parse_ulonglong("a", ull);
            return {ok, std::to_string(ull)};
        }
        case BOOL: {
            bool ok = d.xp.parse_bool("a", b);
            return {ok, b ? "true" : "false"};
        }
        case STR: {
            bool ok = d.xp.parse_str("a", buf.data(), str_len);
            return {ok, buf.data()};
        }
        case STRING: {
            bool ok = d.xp.parse_string("a", s);
            return {ok, s};
        }
    }
    return {false, ""};
}

// The two overlong INT values fail differently where long has 64 bits: 99999999999 converts and is
// then rejected by the int range check, while the 20-digit one is already a range error in strtol.
// BOOL accepts that same number because strtol returns its largest value, which is nonzero, and
// parse_bool does not look at errno. A wrong or missing end tag leaves the destination alone
// because storing comes last.
TEST(XmlTypedReaders, Table) {
    struct Case {
        Reader reader;
        const char* text;
        ReadResult expected;
    } cases[] = {
        {INT, "  <a>  12 </a>", {true, "12"}},
        {INT, "<a>12x</a>", {false, "7"}},
        {INT, "<a>0x1f</a>", {true, "31"}},
        {INT, "<a>010</a>", {true, "8"}},
        {INT, "<a>-5</a>", {true, "-5"}},
        {INT, "<a><![CDATA[ 42 ]]></a>", {true, "42"}},
        {INT, "<a></a>", {true, "0"}},
        {INT, "<a/>", {false, "7"}},
        {INT, "<a>99999999999</a>", {false, "7"}},
        {INT, "<a>99999999999999999999</a>", {false, "7"}},
        {INT, "<a>12</b>", {false, "7"}},
        {INT, "<a><b>12</b></a>", {false, "7"}},
        {INT, "<a>12", {false, "7"}},
        {INT, "<a>1 2</a>", {false, "7"}},
        {INT, "<b>12</b>", {false, "7"}},
        {INT, "<a>", {false, "7"}},
        {DOUBLE, "<a>1.5</a>", {true, "1.5"}},
        {DOUBLE, "<a>-2e3</a>", {true, "-2000"}},
        {DOUBLE, "<a>1e400</a>", {false, "7.5"}},
        {DOUBLE, "<a>1.5.</a>", {false, "7.5"}},
        {DOUBLE, "<a></a>", {true, "0"}},
        {DOUBLE, "<a/>", {false, "7.5"}},
        {ULONG, "<a>0x10</a>", {true, "16"}},
        {ULONG, "<a>4000000000</a>", {true, "4000000000"}},
        {ULONG, "<a>z</a>", {false, "7"}},
        {ULONGLONG, "<a>18446744073709551615</a>", {true, "18446744073709551615"}},
        {ULONGLONG, "<a>18446744073709551616</a>", {false, "7"}},
        {ULONGLONG, "<a>017</a>", {true, "15"}},
        {BOOL, "<a>1</a>", {true, "true"}},
        {BOOL, "<a>0x1</a>", {true, "true"}},
        {BOOL, "<a>99999999999999999999</a>", {true, "true"}},
        {BOOL, "<a/>", {true, "true"}},
        {BOOL, "<a></a>", {false, "false"}},
        {BOOL, "<a>true</a>", {false, "false"}},
        {BOOL, "<a>1</a", {false, "false"}},
        {STR, "<a>x &lt; y</a>", {true, "x < y"}},
        {STR, "<a><![CDATA[&lt;]]></a>", {true, "&lt;"}},
        {STR, "<a/>", {true, ""}},
        {STR, "<a></a>", {true, ""}},
        {STR, "<a>  padded  </a>", {true, "padded"}},
        {STR, "<a>text<b/></a>", {false, "untouched"}},
        {STRING, "<a>x &amp; y</a>", {true, "x & y"}},
        {STRING, "<a/>", {true, ""}},
        {STRING, "<a><![CDATA[<b>]]></a>", {true, "<b>"}},
        {STRING, "<a>no end", {false, "untouched"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_first(c.reader, c.text), c.expected) << c.text;
}

TEST(XmlTypedReaders, BoolZeroIsStoredAsFalse) {
    Doc d("<a>0</a>");
    ASSERT_FALSE(d.xp.next_item());
    bool b = true;
    EXPECT_TRUE(d.xp.parse_bool("a", b));
    EXPECT_FALSE(b);
}

TEST(XmlTypedReaders, TextLimits) {
    // parse_str: the value must fit in len - 1 characters.
    EXPECT_EQ(read_first(STR, "<a>abc</a>", 4), (ReadResult{true, "abc"}));
    // The value overflows the scratch buffer, so the destination keeps its shortened sentinel.
    EXPECT_EQ(read_first(STR, "<a>abcd</a>", 4), (ReadResult{false, "unt"}));
    EXPECT_EQ(read_first(STR, "<a>abc</a>", 0), (ReadResult{false, ""}));
    std::string v63(63, 'g'), v64(64, 'g');
    EXPECT_EQ(read_first(STR, "<a>" + v63 + "</a>", 64), (ReadResult{true, v63}));
    EXPECT_FALSE(read_first(STR, "<a>" + v64 + "</a>", 64).ok);
    // References are resolved after the value was fetched, so the limit is on
    // the escaped form.
    EXPECT_FALSE(read_first(STR, "<a>&lt;&lt;</a>", 4).ok);
    // parse_string: 262143 characters.
    std::string big(262143, 's');
    EXPECT_EQ(read_first(STRING, "<a>" + big + "</a>"), (ReadResult{true, big}));
    // One more "s" makes 262144 characters, which leaves no place for the NUL in the
    // XML_STRING_LEN buffer.
    EXPECT_FALSE(read_first(STRING, "<a>" + big + "s</a>").ok);
    // Numbers: 255 characters.
    std::string zeros(254, '0');
    // 254 zeros and a 1 make exactly 255 characters, the most a 256-byte buffer holds. Base 0
    // reads the leading zero as octal, which still gives 1.
    EXPECT_EQ(read_first(INT, "<a>" + zeros + "1</a>"), (ReadResult{true, "1"}));
    EXPECT_FALSE(read_first(INT, "<a>" + zeros + "01</a>").ok);
}

TEST(XmlTypedReaders, ReaderLeavesParserAfterTheElement) {
    Doc d("<r><n>3</n><s>x</s><z/></r>");
    int n = 0;
    char s[8];
    ASSERT_FALSE(d.xp.next_item());
    ASSERT_FALSE(d.xp.next_item());
    ASSERT_TRUE(d.xp.parse_int("n", n));
    // The reader's last fetch was the end tag "/n", which sets this flag. current_item itself
    // still holds "n", because the typed readers fetch into buffers of their own.
    EXPECT_TRUE(d.xp.item_is_tag);
    ASSERT_FALSE(d.xp.next_item());
    ASSERT_TRUE(d.xp.parse_str("s", s, sizeof s));
    ASSERT_FALSE(d.xp.next_item());
    EXPECT_STREQ(d.xp.current_item, "z/");
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(s, "x");
}

// The open names go from a to a,b, back to a, then a,a and back to a. The "</a>" inside the
// comment closes nothing because scan_tag swallows the comment whole, and "c/" opens nothing
// because it contains a "/".
TEST(XmlSkipUnexpected, SkipsNestedElements) {
    Doc d("<r><a><b>x</b><a>y<!-- </a> --></a><c/></a><after/></r>");
    ASSERT_FALSE(d.xp.next_item());
    ASSERT_FALSE(d.xp.next_item());
    ASSERT_STREQ(d.xp.current_item, "a");
    d.xp.skip_unexpected(false, "test");
    ASSERT_FALSE(d.xp.next_item());
    EXPECT_STREQ(d.xp.current_item, "after/");
}

TEST(XmlSkipUnexpected, ReportsWhenVerbose) {
    Doc d("<a>1</a><b/>");
    ASSERT_FALSE(d.xp.next_item());
    // Capturing has to start before the skip, which writes its report before it reads any input.
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected(d.xp.current_item, true, "READER::parse");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<a>' in READER::parse; skipping\n");
    ASSERT_FALSE(d.xp.next_item());
    EXPECT_STREQ(d.xp.current_item, "b/");
}

// The tag contains "/", so the skip returns before touching the input and the next element must
// still be there.
TEST(XmlSkipUnexpected, NothingToSkipForEndAndEmptyTags) {
    for (const char* tag : {"/a", "a/"}) {
        Doc d("<next/>");
        d.xp.skip_unexpected(tag, false, "test");
        ASSERT_FALSE(d.xp.next_item());
        EXPECT_STREQ(d.xp.current_item, "next/");
    }
}

// None of the 200000 elements is closed, so the list of open names grows by two bytes and one
// offset per level until the input ends. A skip that called itself for each level would use stack
// in the same proportion.
TEST(XmlSkipUnexpected, DeepNestingAndEndOfInput) {
    std::string deep;
    for (int i = 0; i < 200000; i++) deep += "<a>";
    Doc d(deep);
    ASSERT_FALSE(d.xp.next_item());
    d.xp.skip_unexpected(false, "test");
    EXPECT_TRUE(d.xp.next_item());
}

// The limits follow from the end tag's length: for "</a>" reading stops at 1023 + 4 - 1 = 1026
// characters. A body of 1022 completes its end tag at exactly 1026, and the match is tested before
// the limit; a body of 1023 has only "</a" by then and fails.
TEST(XmlCopyElement, Table) {
    struct Case {
        std::string text;
        int result;
        std::string out;
    } cases[] = {
        {"<a> <b>1</b>\n</a><c/>", 0, "<a><b>1</b></a>"},
        {"<a/>", 0, "<a/>"},
        {"<a></a>", 0, "<a></a>"},
        {"</a>", ERR_XML_PARSE, "unchanged"},
        {"<a><b>", ERR_XML_PARSE, "unchanged"},
        {"<a>" + std::string(1022, 'x') + "</a>", 0, "<a>" + std::string(1022, 'x') + "</a>"},
        {"<a>" + std::string(1023, 'x') + "</a>", ERR_XML_PARSE, "unchanged"},
    };
    for (const auto& c : cases) {
        Doc d(c.text);
        ASSERT_FALSE(d.xp.next_item());
        // Shows that `out` is assigned only on success.
        std::string out = "unchanged";
        EXPECT_EQ(d.xp.copy_element(out), c.result) << c.text.substr(0, 40);
        EXPECT_EQ(out, c.out) << c.text.substr(0, 40);
    }
}

// The leading tab and trailing line feed survive because they are written as character references:
// the parser strips white space from the raw text first and resolves references afterwards.
// "&amp;" in the source text must come back as those five characters, not as "&".
TEST(XmlRoundTrip, EscapedTextReadsBackUnchanged) {
    const char* texts[] = {"x < y & z > w",    "\tpadded\n",        "caf\xe9 \xff",
                           "\"quoted\" 'too'", "&amp; stays &amp;", "]]> and <!-- look alike"};
    for (const char* t : texts) {
        char escaped[256];
        xml_escape(t, escaped, sizeof escaped);
        MFILE mf;
        MIOFILE out;
        out.init_mfile(&mf);
        out.printf("<r>\n  <s>%s</s>\n  <n>%d</n>\n</r>\n", escaped, 5);
        // Doc takes a std::string, so the parser reads a copy of the written text and not the
        // memory file's buffer.
        Doc d(mf.data);
        ASSERT_TRUE(d.xp.parse_start("r")) << t;
        ASSERT_FALSE(d.xp.next_item());
        std::string back;
        EXPECT_TRUE(d.xp.parse_string("s", back));
        EXPECT_EQ(back, t);
        ASSERT_FALSE(d.xp.next_item());
        int n = 0;
        EXPECT_TRUE(d.xp.parse_int("n", n));
        EXPECT_EQ(n, 5);
        ASSERT_FALSE(d.xp.next_item());
        EXPECT_STREQ(d.xp.current_item, "/r");
    }
}

// Drives the item loop and, on every tag, one of the typed readers, as the
// record readers do. Must end on any input.
void read_everything(MIOFILE& in) {
    XML_PARSER xp(&in);
    // Kept small so that parse_str often runs into its overflow path.
    char buf[16];
    std::string s;
    int i;
    double x;
    bool b;
    unsigned long ul;
    uint64_t ull;
    // Texts are counted too, because `continue` still runs n++, so which reader a tag gets depends
    // on its position among all items.
    for (int n = 0; !xp.next_item(); n++) {
        if (!xp.item_is_tag) continue;
        // Points at current_item itself, so the name comparison in each reader succeeds and it
        // goes on to fetch a value, even for end tags. The readers don't write to current_item, so
        // the name holds during the call.
        const char* name = xp.current_item;
        switch (n % 9) {
            case 0:
                xp.parse_int(name, i);
                break;
            case 1:
                xp.parse_double(name, x);
                break;
            case 2:
                xp.parse_bool(name, b);
                break;
            case 3:
                xp.parse_str(name, buf, sizeof buf);
                break;
            case 4:
                xp.parse_string(name, s);
                break;
            case 5:
                xp.parse_ulong(name, ul);
                break;
            case 6:
                xp.parse_ulonglong(name, ull);
                break;
            case 7:
                xp.copy_element(s);
                break;
            case 8:
                xp.skip_unexpected(false, "test");
                break;
        }
    }
}

// Each fetch consumes 4096 characters, 4095 stored and one that did not fit, so 10485760
// characters take 2560 fetches. The last one brings the cursor to the NUL and is not counted,
// leaving reads at 2559.
TEST(XmlHostileInput, TenMegabytesWithoutATag) {
    std::string text(10 * 1024 * 1024, 'x');
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    EXPECT_TRUE(xp.next_item());  // overflow at 4096 characters
    int reads = 1;
    while (xp.next_item() && *in.read_cursor) reads++;
    EXPECT_EQ(*in.read_cursor, 0);
    EXPECT_GT(reads, 2000);
}

TEST(XmlHostileInput, EveryReaderEndsOnAnEndlessValue) {
    // The value has neither an end tag nor another "<", so a reader can stop only at its own limit
    // or at the end of the input.
    const std::string doc = "<a>" + std::string(10 * 1024 * 1024, 'v');
    struct Case {
        const char* what;
        std::function<bool(XML_PARSER&)> read;  // true when the reader succeeded
    } cases[] = {
        {"parse_int",
         [](XML_PARSER& xp) {
             int x;
             return xp.parse_int("a", x);
         }},
        {"parse_double",
         [](XML_PARSER& xp) {
             double x;
             return xp.parse_double("a", x);
         }},
        {"parse_ulong",
         [](XML_PARSER& xp) {
             unsigned long x;
             return xp.parse_ulong("a", x);
         }},
        {"parse_ulonglong",
         [](XML_PARSER& xp) {
             uint64_t x;
             return xp.parse_ulonglong("a", x);
         }},
        {"parse_bool",
         [](XML_PARSER& xp) {
             bool x;
             return xp.parse_bool("a", x);
         }},
        {"parse_str",
         [](XML_PARSER& xp) {
             char x[64];
             return xp.parse_str("a", x, sizeof x);
         }},
        {"parse_string",
         [](XML_PARSER& xp) {
             std::string x;
             return xp.parse_string("a", x);
         }},
        {"copy_element",
         [](XML_PARSER& xp) {
             std::string x;
             // Fails after 1026 characters, the limit for a four-character end tag, without
             // collecting the rest of the value.
             return xp.copy_element(x) == 0;
         }},
        {"skip_unexpected",
         [](XML_PARSER& xp) {
             xp.skip_unexpected(false, "test");
             // The skip returns nothing and simply runs to the end of the input; false is given
             // only to fit the shared expectation below.
             return false;
         }},
    };
    for (const auto& c : cases) {
        Doc d(doc);
        ASSERT_FALSE(d.xp.next_item());
        EXPECT_FALSE(c.read(d.xp)) << c.what;
        // Whatever is left still reads to the end, 4096 bytes at a time at most.
        for (int fetches = 0; *d.in.read_cursor && fetches < 100000; fetches++) d.xp.next_item();
        EXPECT_EQ(*d.in.read_cursor, 0) << c.what;
    }
}

// parse_str consumes 64 of the 100 characters and fails, with current_item still "gpu_type". No
// other reader matches, so the skip passes the remaining 36, stops at "</gpu_type>", and the loop
// reaches <slot> as usual.
TEST(XmlRecordLoop, OverlongValueIsSkippedAndLaterElementsAreRead) {
    // The loop every record reader runs: typed readers first, then the skip.
    Doc d("<rec>\n<gpu_type>" + std::string(100, 'g') + "</gpu_type>\n<slot>3</slot>\n</rec>\n");
    ASSERT_TRUE(d.xp.parse_start("rec"));
    char gpu_type[64] = "";
    int slot = -1;
    bool ended = false;
    while (!d.xp.next_item()) {
        if (!d.xp.item_is_tag) continue;
        // The closing tag must be recognised before the readers and the skip: the skip ignores a
        // tag with "/", and the loop would run on to the end of the input with `ended` still
        // false.
        if (!strcmp(d.xp.current_item, "/rec")) {
            ended = true;
            break;
        }
        if (d.xp.parse_str("gpu_type", gpu_type, sizeof gpu_type)) continue;
        if (d.xp.parse_int("slot", slot)) continue;
        // Has to come last, since it consumes the element that a typed reader might otherwise have
        // taken.
        d.xp.skip_unexpected(false, "test");
    }
    EXPECT_TRUE(ended);
    EXPECT_STREQ(gpu_type, "");
    EXPECT_EQ(slot, 3);
}

TEST(XmlHostileInput, RandomBytesEndEveryReader) {
    // Bytes drawn mostly from XML's own alphabet, so that tags, comments and
    // CDATA sections start and break off in every way.
    const std::string alphabet = "<>/!-[]CDATa =\"'&#;0x1\n\xff";
    // The fixed seed gives the same 3000 texts in each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; round++) {
        std::string text(rng() % 200, ' ');
        // The alphabet contains no NUL, so the terminator is the only zero byte and a cursor
        // standing on zero means that the whole text was read.
        for (char& c : text) c = alphabet[rng() % alphabet.size()];
        MIOFILE in;
        in.init_buf_read(text.c_str());
        read_everything(in);
        // Texts have at most 199 characters and can't overflow the 4096-byte current_item, so the
        // item loop ends only when the input does.
        EXPECT_EQ(*in.read_cursor, 0) << text;
    }
}

}  // namespace

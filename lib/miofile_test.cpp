// Tests of MIOFILE over a text in memory, a fixed write buffer, an MFILE and
// a stream.
#include "miofile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(MiofileRead, NextCharGivesEveryByteUntilTheNul) {
    // 0xff has to come back as 255; read as a signed char it would be -1 and look like EOF.
    const char text[] = "a\x01\xff";
    MIOFILE in;
    in.init_buf_read(text);
    EXPECT_EQ(in.next_char(), 'a');
    EXPECT_EQ(in.next_char(), 1);
    EXPECT_EQ(in.next_char(), 255);
    EXPECT_EQ(in.next_char(), EOF);
    EXPECT_EQ(in.next_char(), EOF);
    // Reading at the end twice has not moved the cursor off the NUL.
    EXPECT_EQ(in.read_cursor, text + 3);
}

TEST(MiofileRead, UnsetSourceReadsAsEmpty) {
    MIOFILE in;
    EXPECT_EQ(in.next_char(), EOF);
    char buf[8];
    EXPECT_EQ(in.fgets(buf, sizeof buf), nullptr);
    // An explicit null text must behave like a source that was never set.
    in.init_buf_read(nullptr);
    EXPECT_EQ(in.next_char(), EOF);
}

TEST(MiofileRead, UngetcMovesTheCursorBack) {
    MIOFILE in;
    in.init_buf_read("<a>");
    EXPECT_EQ(in.next_char(), '<');
    EXPECT_EQ(in._ungetc('<'), '<');
    EXPECT_EQ(in.next_char(), '<');
    EXPECT_EQ(in.next_char(), 'a');
    EXPECT_EQ(in.next_char(), '>');
    EXPECT_EQ(in.next_char(), EOF);
    // Reading EOF did not advance the cursor, so pushing it back must not move it either;
    // otherwise the next read would give '>' again.
    EXPECT_EQ(in._ungetc(EOF), EOF);
    EXPECT_EQ(in.next_char(), EOF);
}

TEST(MiofileRead, FgetsFromMemory) {
    MIOFILE in;
    in.init_buf_read("one\nlonger line\n\nlast");
    // Room for 7 characters and the NUL, so "longer line" does not fit.
    char buf[8];
    std::vector<std::string> lines;
    while (in.fgets(buf, sizeof buf)) lines.push_back(buf);
    // The long line is cut but consumed; the unterminated last line is never
    // returned.
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "longer ", "\n"}));
    // A null result leaves the cursor where it was, at the start of the unterminated line.
    EXPECT_STREQ(in.read_cursor, "last");
    EXPECT_EQ(in.fgets(buf, 0), nullptr);
}

TEST(MiofileRead, EofIsTrueForMemoryAndTracksStreams) {
    MIOFILE mem;
    mem.init_buf_read("<a/>");
    EXPECT_TRUE(mem.eof());
    MIOFILE none;
    EXPECT_TRUE(none.eof());

    char data[] = "x";
    // A size of 1 leaves out the string's NUL, so the stream holds just the 'x'.
    FILE* f = fmemopen(data, 1, "r");
    ASSERT_NE(f, nullptr);
    MIOFILE in;
    in.init_file(f);
    // A stream reports its end only after a read has run into it, not merely because nothing is
    // left.
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(in.next_char(), 'x');
    EXPECT_EQ(in.next_char(), EOF);
    EXPECT_TRUE(in.eof());
    fclose(f);
}

TEST(MiofileRead, StreamTakesPriorityOverMemory) {
    char data[] = "s";
    FILE* f = fmemopen(data, 1, "r");
    ASSERT_NE(f, nullptr);
    MIOFILE in;
    in.init_buf_read("m");
    in.init_file(f);
    EXPECT_EQ(in.next_char(), 's');
    // With both sources set, the pushback must go to the stream as well, or the next read would
    // not return 's'.
    EXPECT_EQ(in._ungetc('s'), 's');
    EXPECT_EQ(in.next_char(), 's');
    fclose(f);
}

TEST(MiofileWrite, FixedBufferIsAppendedAndCut) {
    char buf[12];
    memset(buf, '#', sizeof buf);
    MIOFILE out;
    // The buffer is declared as 8 bytes although it has 12; the last four '#' reveal any write
    // past the stated length.
    out.init_buf_write(buf, 8);
    EXPECT_EQ(buf[0], 0);
    out.printf("%d-", 12);
    out.printf("%s", "ab");
    EXPECT_STREQ(buf, "12-ab");
    // Five bytes are in use, so only "cd" and the NUL still fit.
    out.printf("%s", "cdefgh");
    EXPECT_STREQ(buf, "12-abcd");
    // A full buffer takes nothing more and stays terminated.
    out.printf("more");
    EXPECT_STREQ(buf, "12-abcd");
    for (size_t i = 8; i < sizeof buf; i++) EXPECT_EQ(buf[i], '#');
}

TEST(MiofileWrite, MfileThenStreamThenBuffer) {
    MFILE mf;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    char buf[16];
    MIOFILE out;
    out.init_buf_write(buf, sizeof buf);
    out.init_file(f);
    out.init_mfile(&mf);
    out.printf("<a>%d</a>\n", 1);
    EXPECT_STREQ(mf.data, "<a>1</a>\n");
    // Position 0 shows that the stream received nothing while the MFILE was set.
    EXPECT_EQ(ftell(f), 0);

    // Clearing a member by hand brings the next target in the order into use.
    out.mfile = nullptr;
    out.printf("x%s", "y");
    EXPECT_EQ(ftell(f), 2);
    // Still empty from init_buf_write(), which stored a NUL at the start.
    EXPECT_STREQ(buf, "");

    out.file = nullptr;
    out.printf("z");
    EXPECT_STREQ(buf, "z");
    fclose(f);
}

}  // namespace

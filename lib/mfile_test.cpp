// Tests of MFILE: appending, the formatting limit, handing the text over,
// and flushing it into a file.
#include "mfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "test_dir.h"

namespace {

// Returns "<missing>" when the file cannot be opened, so that a test can tell this from an empty
// file.
std::string read_all(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "<missing>";
    // An int, so that EOF stays distinct from the byte 0xff.
    int c;
    while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    fclose(f);
    return s;
}

TEST(Mfile, AppendsEveryKindOfWrite) {
    MFILE mf;
    ASSERT_NE(mf.data, nullptr);
    EXPECT_EQ(mf.data_len, 0);
    EXPECT_STREQ(mf.data, "");
    EXPECT_EQ(mf.printf("<%s>%d", "n", 42), 5);
    EXPECT_EQ(mf._putchar('|'), '|');
    EXPECT_EQ(mf.puts("text"), 4);
    // The NUL inside counts as data: 5 + 1 + 4 + 5 gives the 15 bytes checked below. The expected
    // string needs an explicit length for the same reason.
    EXPECT_EQ(mf.write("ab\0cd", 1, 5), 5u);
    EXPECT_EQ(mf.data_len, 15);
    EXPECT_EQ(std::string(mf.data, mf.data_len), std::string("<n>42|textab\0cd", 15));
    EXPECT_EQ(mf.data[mf.data_len], 0);
    // Zero items append nothing, whatever the item size.
    EXPECT_EQ(mf.write("xy", 2, 0), 0u);
    EXPECT_EQ(mf.data_len, 15);
}

TEST(Mfile, GrowsPastItsFirstBlock) {
    MFILE mf;
    std::string expected;
    // The lines add up to 248890 bytes, so the buffer has to double twice, from 65536 to 262144,
    // without losing text.
    for (int i = 0; i < 20000; i++) {
        mf.printf("<i>%d</i>\n", i);
        expected += "<i>" + std::to_string(i) + "</i>\n";
    }
    ASSERT_GT(expected.size(), 65536u);
    EXPECT_EQ(mf.data_len, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(mf.data), expected);
}

TEST(Mfile, FormattedTextOf100000CharactersIsRefused) {
    MFILE mf;
    // One below the limit, and also longer than the first block, so this single call has to
    // enlarge the buffer.
    std::string fits(99999, 'f');
    EXPECT_EQ(mf.printf("%s", fits.c_str()), 99999);
    std::string too_long(100000, 't');
    testing::internal::CaptureStderr();
    EXPECT_EQ(mf.printf("%s", too_long.c_str()), -1);
    // The report shows the format as given, not the expanded text, and k is the length that was
    // refused.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    // The refused call must leave the earlier text in place.
    EXPECT_EQ(mf.data_len, 99999);
}

TEST(Mfile, GetBufHandsTheTextOver) {
    MFILE mf;
    mf.puts("first");
    char* p = nullptr;
    int n = -1;
    mf.get_buf(p, n);
    EXPECT_STREQ(p, "first");
    EXPECT_EQ(n, 5);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(mf.data_len, 0);
    mf.printf("%s", "second");
    EXPECT_STREQ(mf.data, "second");
    // The second text went into a new block, so the one handed over is unchanged; the test owns it
    // and frees it.
    EXPECT_STREQ(p, "first");
    free(p);
}

TEST(Mfile, OpenFlushAndClose) {
    TestDir dir;
    const std::string path = dir.path + "/out.xml";
    MFILE mf;
    // Without a stream, tell() gives -1 and flush() fails rather than doing nothing.
    EXPECT_EQ(mf.tell(), -1);
    EXPECT_EQ(mf.flush(), ERR_FWRITE);
    ASSERT_EQ(mf.open(path.c_str(), "w"), 0);
    mf.printf("<a>%d</a>\n", 1);
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.data_len, 0);
    // "<a>1</a>" and its line feed are 9 bytes, all of them in the file after the flush.
    EXPECT_EQ(mf.tell(), 9);
    // Left unflushed on purpose: close() has to write it, as the file's final content shows.
    mf.puts("<b/>\n");
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.file, nullptr);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(read_all(path), "<a>1</a>\n<b/>\n");
}

TEST(Mfile, OpenFailureIsFopenError) {
    MFILE mf;
    // Mode "w" creates a file but not its directories, so this open fails.
    EXPECT_EQ(mf.open("/nonexistent-dir/for/sure/out.xml", "w"), ERR_FOPEN);
    EXPECT_EQ(mf.file, nullptr);
}

}  // namespace

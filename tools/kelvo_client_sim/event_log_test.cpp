// JSON text of the event log for arbitrary bytes and numbers.
#include "event_log.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace clientsim {
namespace {

// Covers both sides of json_escape: valid sequences of two, three and four bytes pass unchanged,
// while control bytes and malformed bytes become one escape each.
TEST(JsonEscape, Table) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"<heartbeat/>", "<heartbeat/>"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"l1\nl2\tx\r", "l1\\nl2\\tx\\r"},
        {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\\u007f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xff\xfe", "\\u00ff\\u00fe"},
        {"\xc3", "\\u00c3"},                        // cut sequence
        {"\xc0\xaf", "\\u00c0\\u00af"},             // overlong form
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},  // surrogate
        {"\xe2\x82", "\\u00e2\\u0082"},
    };
    // The inputs are std::string so that the case starting with a NUL byte keeps its full length
    // of four.
    for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out);
}

TEST(JsonLine, MembersAndNumbers) {
    JsonLine j;
    // Picks one value for each path through num: 1000 takes the whole-number format, 1.5, 0.1 and
    // -2.25 the precision search, and infinity becomes null.
    j.num("t", 1.5)
        .num("whole", 1000)
        .num("small", 0.1)
        .num("neg", -2.25)
        .num("inf", INFINITY)
        .integer("i", -7)
        .boolean("b", false)
        .null("n")
        .str("s", "x")
        .raw("o", "{\"k\":1}");
    EXPECT_EQ(j.text(),
              "{\"t\":1.5,\"whole\":1000,\"small\":0.1,\"neg\":-2.25,\"inf\":null,\"i\":-7,"
              "\"b\":false,\"n\":null,\"s\":\"x\",\"o\":{\"k\":1}}");
    // Merging an empty line must leave no stray comma, and the next merge must still add exactly
    // one.
    EXPECT_EQ(JsonLine().num("a", 1).merge(JsonLine()).merge(JsonLine().num("b", 2)).text(),
              "{\"a\":1,\"b\":2}");
}

TEST(EventLog, OneLinePerEventFlushedAtOnce) {
    testing::TempDir dir;
    EventLog log;
    std::string err;
    ASSERT_TRUE(log.open(dir.file("e.jsonl"), &err)) << err;
    log.write(JsonLine().str("event", "a"));
    // Readable before the log is closed.
    EXPECT_EQ(testing::read_lines(dir.file("e.jsonl")),
              (std::vector<std::string>{"{\"event\":\"a\"}"}));
    // The newline inside the value has to be escaped, or this event would take up two lines of the
    // file.
    log.write(JsonLine().str("event", "b\nc"));
    EXPECT_EQ(testing::read_lines(dir.file("e.jsonl")),
              (std::vector<std::string>{"{\"event\":\"a\"}", "{\"event\":\"b\\nc\"}"}));
    EXPECT_EQ(log.write_errors(), 0);
    EXPECT_EQ(log.first_error(), "");
    // fopen does not create directories, so a path below a missing one fails.
    EventLog bad;
    EXPECT_FALSE(bad.open(dir.file("missing/e.jsonl"), &err));
}

// Linux lets /dev/full be opened but fails writes to it with ENOSPC, so open succeeds and the
// error surfaces when write flushes.
TEST(EventLog, WriteErrorsAreCountedAndTheFirstIsNamed) {
    EventLog log;
    std::string err;
    ASSERT_TRUE(log.open("/dev/full", &err)) << err;
    // Two failing writes show that the count goes on rising while the message stays that of the
    // first.
    log.write(JsonLine().str("event", "a"));
    log.write(JsonLine().str("event", "b"));
    EXPECT_EQ(log.write_errors(), 2);
    EXPECT_EQ(log.first_error(), "cannot write event log /dev/full: No space left on device");
}

}  // namespace
}  // namespace clientsim

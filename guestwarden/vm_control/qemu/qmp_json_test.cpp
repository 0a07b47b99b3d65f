// The JSON reader against QMP's own texts (as QEMU 7.2 sent them), the
// grammar's corner cases, and the inputs it must refuse.
#include "qmp_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using KIND = JSON_VALUE::KIND;

TEST(QmpJson, ReadsTheGreetingAndItsNestedVersion) {
    JSON_VALUE v;
    ASSERT_EQ(parse_json(R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7},)"
                         R"( "package": "Debian 1:7.2+dfsg-7+deb12u18"}, "capabilities": ["oob"]}})"
                         "\r\n",
                         v),
              0);
    const JSON_VALUE* qemu = v.object_of("QMP");
    ASSERT_NE(qemu, nullptr);
    qemu = qemu->object_of("version");
    ASSERT_NE(qemu, nullptr);
    ASSERT_NE(qemu->string_of("package"), nullptr);
    EXPECT_EQ(*qemu->string_of("package"), "Debian 1:7.2+dfsg-7+deb12u18");
    qemu = qemu->object_of("qemu");
    ASSERT_NE(qemu, nullptr);
    int64_t major = 0, minor = 0, micro = 0;
    EXPECT_TRUE(qemu->integer_of("major", major));
    EXPECT_TRUE(qemu->integer_of("minor", minor));
    EXPECT_TRUE(qemu->integer_of("micro", micro));
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(micro, 22);
    const JSON_VALUE* caps = v.object_of("QMP")->array_of("capabilities");
    ASSERT_NE(caps, nullptr);
    ASSERT_EQ(caps->items.size(), 1u);
    EXPECT_EQ(caps->items[0].text, "oob");
}

TEST(QmpJson, ReadsAnEventWithItsTimestampAndData) {
    JSON_VALUE v;
    ASSERT_EQ(
        parse_json(R"({"timestamp": {"seconds": 1767400000, "microseconds": 123456},)"
                   R"( "event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})",
                   v),
        0);
    ASSERT_NE(v.string_of("event"), nullptr);
    EXPECT_EQ(*v.string_of("event"), "SHUTDOWN");
    bool guest = false;
    ASSERT_NE(v.object_of("data"), nullptr);
    EXPECT_TRUE(v.object_of("data")->boolean_of("guest", guest));
    EXPECT_TRUE(guest);
    int64_t seconds = 0;
    EXPECT_TRUE(v.object_of("timestamp")->integer_of("seconds", seconds));
    EXPECT_EQ(seconds, 1767400000);
    // The typed lookups refuse a member of another kind, and leave the
    // output alone then.
    int64_t untouched = 99;
    EXPECT_FALSE(v.integer_of("event", untouched));
    EXPECT_EQ(untouched, 99);
    EXPECT_EQ(v.string_of("data"), nullptr);
    EXPECT_EQ(v.object_of("event"), nullptr);
    EXPECT_EQ(v.get("missing"), nullptr);
    EXPECT_EQ(v.object_of("data")->object_of("guest"), nullptr);
}

TEST(QmpJson, ScalarsAndNumbers) {
    struct CASE {
        const char* text;
        KIND kind;
        double number;
        bool is_integer;
        int64_t integer;
    } cases[] = {
        {"0", KIND::number, 0, true, 0},
        {"-0", KIND::number, 0, true, 0},
        {" 42 ", KIND::number, 42, true, 42},
        {"-17", KIND::number, -17, true, -17},
        {"9007199254740993", KIND::number, 9007199254740992.0, true, 9007199254740993LL},
        {"9223372036854775807", KIND::number, 9223372036854775807.0, true, INT64_MAX},
        // Past int64_t: still a number, no longer an exact integer.
        {"9223372036854775808", KIND::number, 9223372036854775808.0, false, 0},
        {"1.5", KIND::number, 1.5, false, 0},
        {"-2.5e3", KIND::number, -2500, false, 0},
        {"1E+2", KIND::number, 100, false, 0},
        {"true", KIND::boolean, 0, false, 0},
        {"false", KIND::boolean, 0, false, 0},
        {"null", KIND::null_value, 0, false, 0},
    };
    for (const CASE& c : cases) {
        JSON_VALUE v;
        ASSERT_EQ(parse_json(c.text, v), 0) << c.text;
        EXPECT_EQ(v.kind, c.kind) << c.text;
        if (c.kind != KIND::number) continue;
        EXPECT_DOUBLE_EQ(v.number, c.number) << c.text;
        EXPECT_EQ(v.is_integer, c.is_integer) << c.text;
        if (c.is_integer) {
            EXPECT_EQ(v.integer, c.integer) << c.text;
        }
    }
    JSON_VALUE t;
    ASSERT_EQ(parse_json("true", t), 0);
    EXPECT_TRUE(t.boolean);
}

TEST(QmpJson, StringEscapes) {
    struct CASE {
        const char* text;
        std::string value;
    } cases[] = {
        {R"("")", ""},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000")", std::string("\0", 1)},
        // Bytes above 0x7f pass as they stand (QEMU sends UTF-8).
        {"\"caf\xC3\xA9 \xFF\"", "caf\xC3\xA9 \xFF"},
    };
    for (const CASE& c : cases) {
        JSON_VALUE v;
        ASSERT_EQ(parse_json(c.text, v), 0) << c.text;
        EXPECT_EQ(v.kind, KIND::string) << c.text;
        EXPECT_EQ(v.text, c.value) << c.text;
    }
}

TEST(QmpJson, ArraysAndObjectsKeepOrderAndRepeatedNames) {
    JSON_VALUE v;
    ASSERT_EQ(parse_json(R"({"return": [{"name": "kelvo_1", "id": "1"}, [], {}, [1, [2]]],)"
                         R"( "a": 1, "a": 2})",
                         v),
              0);
    const JSON_VALUE* r = v.array_of("return");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->items.size(), 4u);
    EXPECT_EQ(*r->items[0].string_of("name"), "kelvo_1");
    EXPECT_EQ(r->items[1].kind, KIND::array);
    EXPECT_TRUE(r->items[1].items.empty());
    EXPECT_EQ(r->items[2].kind, KIND::object);
    EXPECT_EQ(r->items[3].items[1].items[0].integer, 2);
    // The first of two members with one name is the one looked up.
    int64_t a = 0;
    EXPECT_TRUE(v.integer_of("a", a));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(v.keys.size(), v.items.size());
}

TEST(QmpJson, RefusesWhatIsNotOneJsonValue) {
    const char* cases[] = {
        "",
        "   ",
        "{",
        "}",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{\"a\":}",
        "{a:1}",
        "{\"a\":1,}",
        "{\"a\":1}{\"b\":2}",  // two values on one line
        "{\"a\":1} x",
        "\"unterminated",
        "\"bad \\x escape\"",
        "\"raw \n newline\"",
        "\"\\u12G4\"",
        "\"\\udc00\"",         // a low surrogate alone
        "\"\\ud800\"",         // a high surrogate alone
        "\"\\ud800\\u0041\"",  // a high surrogate with no low half
        "01",
        "-",
        "1.",
        ".5",
        "1e",
        "+1",
        "1e999",  // beyond a double
        "tru",
        "nul",
        "True",
        "NaN",
        "'single'",
    };
    for (const char* text : cases) {
        JSON_VALUE v;
        v.kind = KIND::array;  // overwritten with null on failure
        std::string error;
        EXPECT_NE(parse_json(text, v, &error), 0) << "accepted: " << text;
        EXPECT_EQ(v.kind, KIND::null_value) << text;
        EXPECT_NE(error.find(" at byte "), std::string::npos) << text << ": " << error;
    }
}

TEST(QmpJson, NamesWhereAndWhatWasExpected) {
    JSON_VALUE v;
    std::string error;
    EXPECT_NE(parse_json(R"({"event" "STOP"})", v, &error), 0);
    EXPECT_EQ(error, "expected ':' at byte 9");
    EXPECT_NE(parse_json("[1,", v, &error), 0);
    EXPECT_EQ(error, "unexpected end at byte 3");
    EXPECT_EQ(parse_json("[]", v, &error), 0);
    EXPECT_EQ(error, "");
}

TEST(QmpJson, NestingIsBoundedNotLimitedByTheStack) {
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') +
               std::string(static_cast<size_t>(depth), ']');
    };
    JSON_VALUE v;
    EXPECT_EQ(parse_json(nested(JSON_MAX_DEPTH), v), 0);
    std::string error;
    EXPECT_NE(parse_json(nested(JSON_MAX_DEPTH + 1), v, &error), 0);
    EXPECT_NE(error.find("nested too deep"), std::string::npos) << error;
    // Far beyond: refused just as quickly, no deep recursion.
    EXPECT_NE(parse_json(std::string(1000000, '['), v), 0);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    EXPECT_NE(parse_json(objects, v, &error), 0);
    EXPECT_NE(error.find("nested too deep"), std::string::npos) << error;
}

}  // namespace

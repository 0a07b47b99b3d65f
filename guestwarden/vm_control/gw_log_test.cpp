// Tests of the driver's log calls: the prefix's shape and bounds, and one
// whole line per call on standard error (captured into a file), also from
// concurrent writers.
#include "gw_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_stderr.h"

namespace {

const std::string PREFIX_PATTERN =
    R"((\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d) \()" + std::to_string(getpid()) + R"(\):)";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// A logged line split after its prefix and blank: true with the message in
// `rest` when the line starts with a well-formed prefix. (The message is
// compared as text: long texts are too much for a regular expression.)
bool split_logged(const std::string& line, std::string& rest) {
    const size_t end = line.find("): ");
    if (end == std::string::npos) return false;
    rest = line.substr(end + 3);
    return std::regex_match(line.substr(0, end + 2), std::regex(PREFIX_PATTERN));
}

// The prefix holds this process's id and the local time of the call.
TEST(GwLogPrefix, DateTimeAndPid) {
    const time_t before = time(nullptr);
    char buf[64];
    const std::string prefix = guestwarden_msg_prefix(buf, sizeof buf);
    const time_t after = time(nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, std::regex(PREFIX_PATTERN))) << prefix;
    struct tm tm = {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    tm.tm_isdst = -1;
    const time_t stamped = mktime(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

// Every buffer size gives a terminated prefix within the buffer, cut when
// the buffer is small; nothing is written beyond it.
TEST(GwLogPrefix, BoundedByTheBuffer) {
    char full[64];
    const std::string whole = guestwarden_msg_prefix(full, sizeof full);
    for (int len : {1, 2, 10, 19, static_cast<int>(whole.size()),
                    static_cast<int>(whole.size()) + 1, static_cast<int>(whole.size()) + 2}) {
        SCOPED_TRACE(len);
        char buf[80];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(guestwarden_msg_prefix(buf, len), buf);
        const size_t expected = std::min(whole.size(), static_cast<size_t>(len - 1));
        ASSERT_EQ(strlen(buf), expected);
        // Same second or the next: the date part may differ only at the end.
        EXPECT_EQ(std::string(buf).substr(0, std::min<size_t>(expected, 10)),
                  whole.substr(0, std::min<size_t>(expected, 10)));
        for (size_t i = static_cast<size_t>(len); i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << i;
    }
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(guestwarden_msg_prefix(untouched, 0), untouched);
    EXPECT_EQ(memcmp(untouched, "abcd", 4), 0);
    EXPECT_EQ(guestwarden_msg_prefix(nullptr, 10), nullptr);
}

// gw_log: the prefix, one blank, the message as given (its own line feeds,
// nothing added, no length limit); gw_log_raw: the message alone.
TEST(GwLog, OneLinePerCallWithThePrefix) {
    const std::string long_text(5000, 'v');
    CapturedStderr captured;
    gw_log("Detected: VirtualBox %s\n", "7.0.14r161095");
    gw_log("%d%% done\n", 50);
    gw_log_raw("raw %s\n", "note");
    gw_log("%s\n", long_text.c_str());
    gw_log("first\nsecond\n");
    gw_log("no line feed;");
    gw_log_raw(" continued\n");
    const std::string text = captured.text();
    captured.restore();
    const std::vector<std::string> lines = lines_of(text);
    struct Line {
        bool prefixed;
        std::string message;
    } expected[] = {
        {true, "Detected: VirtualBox 7.0.14r161095"},
        {true, "50% done"},
        {false, "raw note"},
        {true, long_text},
        {true, "first"},
        {false, "second"},
        {true, "no line feed; continued"},
    };
    ASSERT_EQ(lines.size(), std::size(expected)) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        std::string rest;
        if (expected[i].prefixed) {
            ASSERT_TRUE(split_logged(lines[i], rest)) << lines[i].substr(0, 80);
            EXPECT_EQ(rest, expected[i].message);
        } else {
            EXPECT_EQ(lines[i], expected[i].message);
        }
    }
    EXPECT_EQ(text.back(), '\n');
}

// Lines of threads logging at once come out whole, none lost.
TEST(GwLog, ConcurrentWritersDoNotMix) {
    constexpr int THREADS = 4, CALLS = 100;
    const std::string padding(3000, 'p');  // longer than one pipe buffer unit
    CapturedStderr captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < CALLS; ++i) gw_log("thread %d call %d %s\n", t, i, padding.c_str());
        });
    }
    for (std::thread& t : threads) t.join();
    const std::string text = captured.text();
    captured.restore();
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), size_t(THREADS * CALLS));
    std::vector<int> next(THREADS, 0);
    for (const std::string& l : lines) {
        std::string rest;
        ASSERT_TRUE(split_logged(l, rest)) << l.substr(0, 80);
        int t = -1, i = -1, used = 0;
        ASSERT_EQ(sscanf(rest.c_str(), "thread %d call %d %n", &t, &i, &used), 2)
            << rest.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < THREADS) << t;
        EXPECT_EQ(rest.substr(static_cast<size_t>(used)), padding);
        // Each thread's lines in its own order.
        EXPECT_EQ(i, next[t]++);
    }
}

}  // namespace

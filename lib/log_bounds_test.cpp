#include "log_bounds.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RepeatBound, TheFirstFewThenACount) {
    REPEAT_BOUND b;
    b.shown = 3;
    int taken = 0;
    for (int i = 0; i < 10; ++i) taken += b.take();
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(b.more(), 7);
    REPEAT_BOUND few;
    few.take();
    EXPECT_EQ(few.more(), 0);
}

// Against a model: the times let through, checked so that no window of the
// bound's length (wherever it starts) holds more than the limit, and every
// held line is in exactly one summary.
TEST(RateBound, NoWindowHoldsMoreThanTheLimitAndEveryHeldLineIsCounted) {
    struct Case {
        const char* what;
        double step;  // seconds between lines
        int lines;
        long expected_passed;
    } cases[] = {
        // Steps that are exact binary fractions, so the times are exact.
        {"a flood: 8 per second for 5 minutes", 0.125, 2400, 5 * 300},
        {"just within: 4 per second", 0.25, 1200, 1200},
        {"a burst then quiet", 0.0, 1000, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RATE_BOUND b;
        std::vector<double> passed;
        long summarised = 0, summaries = 0;
        double last_summary = -1e9;
        double now = 1000;
        for (int i = 0; i < c.lines; ++i) {
            now = 1000 + i * c.step;
            if (b.allow(now)) passed.push_back(now);
            if (long n = b.summary_due(now)) {
                summarised += n;
                ++summaries;
                EXPECT_GE(now - last_summary, 60) << "two summaries within a minute";
                last_summary = now;
            }
        }
        summarised += b.summary_due(now + 1, true);
        EXPECT_EQ(static_cast<long>(passed.size()), c.expected_passed);
        EXPECT_EQ(static_cast<long>(passed.size()) + summarised, c.lines);
        for (size_t i = 0; i + 300 < passed.size(); ++i) {
            ASSERT_GE(passed[i + 300] - passed[i], 60) << "301 lines within a minute at " << i;
        }
        EXPECT_EQ(b.summary_due(now + 1000, true), 0);
    }
}

TEST(RateBound, ASummaryWaitsForTheWindowUnlessFinal) {
    RATE_BOUND b;
    b.limit = 1;
    EXPECT_TRUE(b.allow(0));
    EXPECT_FALSE(b.allow(1));
    EXPECT_FALSE(b.allow(2));
    EXPECT_EQ(b.summary_due(30), 0);
    EXPECT_EQ(b.summary_due(61), 2);
    EXPECT_EQ(b.summary_due(200), 0);
    EXPECT_TRUE(b.allow(200));
    EXPECT_FALSE(b.allow(201));
    EXPECT_EQ(b.summary_due(202, true), 1);
}

}  // namespace

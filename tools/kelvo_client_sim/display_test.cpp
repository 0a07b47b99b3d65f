// Formatting of the live status line and the event lines.
#include "display.h"

#include <gtest/gtest.h>

#include <cmath>

namespace clientsim {
namespace {

// Checks the pure formatting functions against exact expected text, without creating a display or
// needing a terminal. The cases concentrate on the edges: unknown, negative, oversized and NaN
// values, rounding down, and cutting to a width.
TEST(ProgressBar, Table) {
    const struct {
        std::optional<double> f;
        int width;
        const char* bar;
    } cases[] = {
        {std::nullopt, 10, "[----------]"},
        {0.0, 10, "[----------]"},
        {0.05, 10, "[----------]"},
        {0.1, 10, "[#---------]"},
        {0.55, 10, "[#####-----]"},
        {1.0, 10, "[##########]"},
        {1.7, 4, "[####]"},
        {-0.3, 4, "[----]"},
        {NAN, 4, "[----]"},
        {0.5, 0, "[-]"},
    };
    // Partly filled cells stay empty: 0.55 of 10 cells is 5.5 and shows 5. A width of 0 is raised
    // to 1.
    for (const auto& c : cases) EXPECT_EQ(progress_bar(c.f, c.width), c.bar);
}

TEST(Duration, Table) {
    EXPECT_EQ(format_duration(0), "0:00");
    EXPECT_EQ(format_duration(7.9), "0:07");
    EXPECT_EQ(format_duration(754), "12:34");
    EXPECT_EQ(format_duration(3723), "1:02:03");
    EXPECT_EQ(format_duration(-5), "0:00");
    EXPECT_EQ(format_duration(NAN), "0:00");
}

TEST(StatusLine, ShowsProgressTimesAndState) {
    LiveState s;
    s.fraction_done = 0.425;
    s.cpu_time = 61;
    s.state = "suspended";
    s.messages_received = 12;
    // 0.425 of 20 cells is 8.5, shown as 8. A column limit of 0 leaves the line uncut.
    EXPECT_EQ(format_status_line(s, 75, 0),
              "[########------------]  42.5%  elapsed 1:15  cpu 1:01  suspended  msgs 12");
    LiveState fresh;
    fresh.heartbeat_on = false;
    EXPECT_EQ(format_status_line(fresh, 0, 0),
              "[--------------------]   ?.?%  elapsed 0:00  cpu -  running (no heartbeat)  msgs 0");
    // Cut at 20 characters: the bracket, 8 filled cells and 11 empty ones.
    EXPECT_EQ(format_status_line(s, 75, 20), "[########-----------");
}

TEST(EventLine, TimeSinceStartAndText) {
    const std::string line = format_event_line(1700000000.25, 12.5, "sent <suspend/>");
    // The wall clock part depends on the local time zone; the rest does not.
    ASSERT_EQ(line.size(), 12 + 1 + 9 + 1 + 15u);
    // The fraction .25 becomes 250 ms; the offset is then padded to nine characters including its
    // sign.
    EXPECT_EQ(line.substr(8, 4), ".250");
    EXPECT_EQ(line.substr(12), "   +12.500 sent <suspend/>");
}

}  // namespace
}  // namespace clientsim

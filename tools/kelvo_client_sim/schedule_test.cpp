// The schedule's line syntax: accepted entries and rejected lines.
#include "schedule.h"

#include <gtest/gtest.h>

namespace clientsim {
namespace {

// Checks the schedule parser from single lines up to whole scripts and sorting. Tables hold the
// accepted and rejected lines, and each row is parsed into fresh objects so that nothing carries
// over between rows. The return value is checked along with the fields or the message, since 1, 0
// and -1 separate an entry, an empty line and an error. Backslashes are doubled in the literals:
// the parser sees "\n" as two characters and has to decode them itself.
TEST(ScheduleLine, AcceptedEntries) {
    const struct {
        const char* line;
        // Time of the entry before, which matters only for rows whose time starts with '+'.
        double previous;
        double at;
        ActionKind kind;
        const char* name;
        const char* text;
    } cases[] = {
        {"0 suspend", 0, 0, ActionKind::suspend, "", ""},
        {"2.5 resume", 0, 2.5, ActionKind::resume, "", ""},
        {"  3s   quit   ", 0, 3, ActionKind::quit, "", ""},
        {"+1.5 abort", 2, 3.5, ActionKind::abort, "", ""},
        {".5 network_available # the network is back", 0, 0.5, ActionKind::network_available, "",
         ""},
        {"4 upload_status", 0, 4, ActionKind::upload_status, "", ""},
        {"1 heartbeat off", 0, 1, ActionKind::heartbeat_off, "", ""},
        {"1\theartbeat\ton", 0, 1, ActionKind::heartbeat_on, "", ""},
        {"5 trickle_down trickle_down_1 <msg>hi</msg>\\n", 0, 5, ActionKind::trickle_down,
         "trickle_down_1", "<msg>hi</msg>\n"},
        {"5 trickle_down td_empty", 0, 5, ActionKind::trickle_down, "td_empty", ""},
        {"6 send control_request <suspend/><quit/>", 0, 6, ActionKind::send_raw, "",
         "<suspend/><quit/>"},
        {"6 send heartbeat <wss>1e400</wss> \\# \\x41 # comment", 0, 6, ActionKind::send_raw, "",
         "<wss>1e400</wss> # A"},
        {"7 reread", 0, 7, ActionKind::reread, "", ""},
    };
    for (const auto& c : cases) {
        ScheduledAction a;
        std::string err;
        // ASSERT ends the test here, as the fields of an entry that failed to parse say nothing;
        // the EXPECT checks below go on to show all differences of a row.
        ASSERT_EQ(parse_schedule_line(c.line, c.previous, &a, &err), 1) << c.line << ": " << err;
        EXPECT_DOUBLE_EQ(a.at, c.at) << c.line;
        EXPECT_EQ(a.kind, c.kind) << c.line;
        EXPECT_EQ(a.name, c.name) << c.line;
        EXPECT_EQ(a.text, c.text) << c.line;
    }
}

// Covers bytes that C string handling would lose or alter: a zero byte in the middle and one above
// 0x7f.
TEST(ScheduleLine, RawTextKeepsEveryByte) {
    ScheduledAction a;
    std::string err;
    ASSERT_EQ(parse_schedule_line("1 send trickle_down a\\x00b\\xff", 0, &a, &err), 1) << err;
    EXPECT_EQ(a.channel, Channel::trickle_down);
    // The length 4 is given because a string built from the bare literal would stop at the zero
    // byte and hold just "a".
    EXPECT_EQ(a.text, std::string("a\0b\xff", 4));
}

TEST(ScheduleLine, RereadSettingsInOrder) {
    ScheduledAction a;
    std::string err;
    ASSERT_EQ(parse_schedule_line("3 reread checkpoint_period=120 pref.cpu_usage_limit=50 "
                                  "result_name=a\\x20b",
                                  0, &a, &err),
              1)
        << err;
    // Guards the indexing below; with fewer settings, reading a.settings[2] would be out of
    // bounds.
    ASSERT_EQ(a.settings.size(), 3u);
    EXPECT_EQ(a.settings[0], (std::pair<std::string, std::string>("checkpoint_period", "120")));
    EXPECT_EQ(a.settings[1], (std::pair<std::string, std::string>("pref.cpu_usage_limit", "50")));
    // The blank came in as "\x20": a literal one would have ended the word and left "b" as a
    // separate setting without '='.
    EXPECT_EQ(a.settings[2], (std::pair<std::string, std::string>("result_name", "a b")));
}

TEST(ScheduleLine, BlankAndCommentLinesAreNoEntries) {
    // The tab row shows that leading blanks are skipped before the parser decides that a line is
    // empty.
    for (const char* line : {"", "   ", "# only a comment", "\t# indented comment"}) {
        ScheduledAction a;
        std::string err;
        EXPECT_EQ(parse_schedule_line(line, 0, &a, &err), 0) << "'" << line << "'";
    }
}

TEST(ScheduleLine, RejectedLines) {
    const struct {
        const char* line;
        // A fragment of the message, so its wording around the fragment can change without
        // breaking the row.
        const char* message_part;
    } cases[] = {
        {"suspend", "bad time 'suspend'"},
        {"-1 suspend", "bad time '-1'"},
        {"1x suspend", "bad time '1x'"},
        {"inf quit", "bad time 'inf'"},
        {"nan quit", "bad time 'nan'"},
        {"+ quit", "bad time '+'"},
        {"1e999 quit", "bad time '1e999'"},
        {"3", "missing action"},
        {"3 suspnd", "unknown action 'suspnd'"},
        {"3 suspend now", "'suspend' takes no arguments"},
        {"3 heartbeat", "heartbeat takes 'off' or 'on'"},
        {"3 heartbeat maybe", "heartbeat takes 'off' or 'on', not 'maybe'"},
        {"3 heartbeat off now", "'heartbeat' takes no arguments"},
        {"3 trickle_down", "plain file name"},
        {"3 trickle_down ../escape text", "plain file name"},
        {"3 trickle_down sub/file text", "plain file name"},
        {"3 trickle_down .. text", "plain file name"},
        {"3 trickle_down f bad\\q", "bad escape"},
        {"3 trickle_down f bad\\x4", "bad escape"},
        {"3 trickle_down f end\\", "bad escape"},
        {"3 send status_report <x/>", "client-to-application channel"},
        {"3 send reserved_1 <x/>", "client-to-application channel"},
        {"3 send nowhere <x/>", "not 'nowhere'"},
        {"3 send heartbeat", "send needs a message text"},
        {"3 reread checkpoint_period", "NAME=VALUE"},
        {"3 reread =5", "NAME=VALUE"},
        {"3 reread no_such_thing=1", "unknown init data setting 'no_such_thing'"},
        {"3 reread ncpus=many", "bad value 'many' for ncpus"},
        {"3 reread result_name=a<b", "bad value 'a<b' for result_name"},
    };
    for (const auto& c : cases) {
        ScheduledAction a;
        std::string err;
        // Must be exactly -1: a 0 here would mean that a bad line had been passed over silently as
        // blank.
        EXPECT_EQ(parse_schedule_line(c.line, 0, &a, &err), -1) << c.line;
        EXPECT_NE(err.find(c.message_part), std::string::npos)
            << c.line << " gave: " << err << " (wanted " << c.message_part << ")";
    }
}

// The script mixes a comment and an empty line with three entries, so entry numbers and line
// numbers differ.
TEST(ScheduleText, RelativeTimesFollowTheEntryBeforeAndLinesAreNamed) {
    std::vector<ScheduledAction> out;
    std::string err;
    ASSERT_TRUE(parse_schedule_text("# test script\n1 suspend\n\n+2 resume\n+0.5 quit\n", "run.txt",
                                    &out, &err))
        << err;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_DOUBLE_EQ(out[0].at, 1);
    // 1 + 2 = 3, across the empty line; the next entry adds 0.5 to this result and not to the
    // first time.
    EXPECT_DOUBLE_EQ(out[1].at, 3);
    EXPECT_DOUBLE_EQ(out[2].at, 3.5);
    EXPECT_EQ(out[0].origin, "run.txt:2");
    // The third entry stands on the fifth line, since the comment and the empty line are counted.
    EXPECT_EQ(out[2].origin, "run.txt:5");
}

TEST(ScheduleText, FirstBadLineIsReportedWithItsNumber) {
    std::vector<ScheduledAction> out;
    std::string err;
    EXPECT_FALSE(parse_schedule_text("1 suspend\r\n2 resume\r\n3 explode\n", "s.txt", &out, &err));
    EXPECT_EQ(err, "s.txt:3: unknown action 'explode'");
}

TEST(ScheduleSort, ByTimeKeepingTheOrderOfEqualTimes) {
    std::vector<ScheduledAction> v(4);
    // Entries 0 and 2 share time 2 and differ in kind, so the result shows whether their order was
    // kept.
    v[0].at = 2, v[0].kind = ActionKind::resume;
    v[1].at = 1, v[1].kind = ActionKind::suspend;
    v[2].at = 2, v[2].kind = ActionKind::quit;
    v[3].at = 0.5, v[3].kind = ActionKind::network_available;
    sort_schedule(&v);
    EXPECT_EQ(v[0].kind, ActionKind::network_available);
    EXPECT_EQ(v[1].kind, ActionKind::suspend);
    // Resume was given before quit at the same time; a sort that is not stable could swap them.
    EXPECT_EQ(v[2].kind, ActionKind::resume);
    EXPECT_EQ(v[3].kind, ActionKind::quit);
}

}  // namespace
}  // namespace clientsim

// The client's side of a run without processes: a plain 8192-byte buffer
// plays the block, a temporary directory the slot, and the test plays the
// application by writing and taking messages at the slot offsets.
#include "session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "test_support.h"

namespace clientsim {
namespace {

using testing::events;
using testing::json_field;
using testing::json_number;
using testing::read_lines;
using testing::TempDir;

// Drives a session through chosen times against a plain buffer and a temporary directory, with the
// test acting as the application. A test sets the configuration, builds the session from schedule
// lines, then alternates passes with taking or posting slot messages. Results are checked in the
// slots, the files, the live state and the event log read back from disk. The session holds
// pointers to the fixture's buffer and log, and its sink fills the fixture's list of summaries, so
// it must not outlive the fixture.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(slot.path().empty());
        std::string err;
        ASSERT_TRUE(log.open(slot.file("events.jsonl"), &err)) << err;
        cfg.slot_dir = slot.path();
    }

    // Takes the configuration as it is at the call, so a test must change `cfg` first. Lines go
    // through the real parser, which returns 1 for an entry.
    Session make(const std::vector<std::string>& lines) {
        std::vector<ScheduledAction> sched;
        for (const std::string& l : lines) {
            ScheduledAction a;
            std::string err;
            EXPECT_EQ(parse_schedule_line(l, 0, &a, &err), 1) << l << ": " << err;
            sched.push_back(a);
        }
        // The sink ignores time and the routine flag and keeps only the texts, in order.
        return Session(cfg, sched, block.data(), &log,
                       [this](double, const std::string& s, bool) { summaries.push_back(s); });
    }

    // The application's side of a slot.
    std::string app_take(Channel c) {
        // Taking empties the slot, as the application would, and so lets the next queued message
        // in. The word "(empty)" makes a failed comparison readable.
        std::string m;
        return channel_at(block.data(), c).take(&m) ? m : "(empty)";
    }
    void app_send(Channel c, const std::string& text) {
        // Fails if the slot is still full, so a test cannot overwrite a message the session has
        // not yet read.
        ASSERT_TRUE(channel_at(block.data(), c).send(text));
    }
    std::vector<std::string> logged() { return read_lines(slot.file("events.jsonl")); }

    TempDir slot;
    EventLog log;
    SessionConfig cfg;
    // All zero means every slot starts out empty, since a slot's first byte marks it as full.
    std::vector<unsigned char> block = std::vector<unsigned char>(kBlockSize, 0);
    std::vector<std::string> summaries;
};

// With an interval of 1, passes at 0 and 1 send and the one at 0.5 does not. The heartbeat of 1 is
// left in its slot, so the one due at 2 is refused and goes out at 2.1, after the slot has been
// emptied.
TEST_F(SessionTest, HeartbeatsKeepTheirIntervalAndWaitForAnEmptySlot) {
    cfg.heartbeat_interval = 1.0;
    Session s = make({});
    s.step(0.0);
    EXPECT_EQ(app_take(Channel::heartbeat), "<heartbeat/>");
    s.step(0.5);
    EXPECT_EQ(app_take(Channel::heartbeat), "(empty)");
    s.step(1.0);
    // Not taken by the application: the next one waits until the slot is empty.
    s.step(2.0);
    // Still two: a refused heartbeat is neither counted nor logged.
    EXPECT_EQ(s.live().heartbeats_sent, 2);
    EXPECT_EQ(app_take(Channel::heartbeat), "<heartbeat/>");
    s.step(2.1);
    EXPECT_EQ(app_take(Channel::heartbeat), "<heartbeat/>");
    EXPECT_EQ(s.live().heartbeats_sent, 3);
    const auto sent = events(logged(), "sent", "heartbeat");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_DOUBLE_EQ(json_number(sent[0], "t"), 0.0);
    EXPECT_DOUBLE_EQ(json_number(sent[1], "t"), 1.0);
    EXPECT_DOUBLE_EQ(json_number(sent[2], "t"), 2.1);
}

// Fixes the order of the extra tags and the plain six-decimal form: 2e9 must appear as
// 2000000000.000000, without an exponent.
TEST_F(SessionTest, HeartbeatCarriesSizesAndNetworkFlag) {
    cfg.wss = 1048576;
    cfg.max_wss = 2e9;
    cfg.suspend_network = true;
    Session s = make({});
    s.step(0);
    EXPECT_EQ(app_take(Channel::heartbeat),
              "<heartbeat/><wss>1048576.000000</wss><max_wss>2000000000.000000</max_wss>"
              "<suspend_network/>");
}

// Each change falls exactly on a pass at which a heartbeat is due. The one at 1 must not go out,
// because schedule entries run first; for the same reason the one at 3 goes out at once.
TEST_F(SessionTest, HeartbeatsStopAndRestartOnSchedule) {
    Session s = make({"1 heartbeat off", "3 heartbeat on"});
    s.step(0);
    app_take(Channel::heartbeat);
    s.step(1.0);
    EXPECT_FALSE(s.live().heartbeat_on);
    s.step(2.0);
    EXPECT_EQ(app_take(Channel::heartbeat), "(empty)");
    s.step(3.0);
    EXPECT_EQ(app_take(Channel::heartbeat), "<heartbeat/>");
    EXPECT_EQ(events(logged(), "heartbeat_state").size(), 2u);
}

// Fifty or so passes without a single heartbeat, so the switch holds over time and not just for
// the first pass.
TEST_F(SessionTest, NoHeartbeatsWhenTurnedOff) {
    cfg.heartbeat = false;
    Session s = make({});
    for (double t = 0; t < 5; t += 0.1) s.step(t);
    EXPECT_EQ(app_take(Channel::heartbeat), "(empty)");
}

// Suspend and resume share time 1 and one slot, so they must go in schedule order and the second
// must wait for the first to be taken.
TEST_F(SessionTest, ControlRequestsGoOutAtTheirTimesOneAtATime) {
    cfg.heartbeat = false;
    Session s = make({"1 suspend", "1 resume", "2 quit"});
    s.step(0.9);
    EXPECT_EQ(app_take(Channel::control_request), "(empty)");
    s.step(1.0);
    s.step(1.1);  // the slot still holds the suspend: the resume waits
    // The resume has been queued by now, yet the state still tells what was last sent.
    EXPECT_EQ(s.live().state, "suspended");
    EXPECT_EQ(app_take(Channel::control_request), "<suspend/>");
    s.step(1.2);
    EXPECT_EQ(app_take(Channel::control_request), "<resume/>");
    EXPECT_EQ(s.live().state, "running");
    // The quit at 2 has not been reached, although no message is waiting.
    EXPECT_FALSE(s.schedule_done());
    s.step(2.0);
    EXPECT_EQ(app_take(Channel::control_request), "<quit/>");
    EXPECT_EQ(s.live().state, "quitting");
    EXPECT_TRUE(s.schedule_done());

    const auto sent = events(logged(), "sent", "control_request");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(json_field(sent[0], "text"), "<suspend/>");
    EXPECT_DOUBLE_EQ(json_number(sent[0], "t"), 1.0);
    EXPECT_EQ(json_field(sent[1], "reason"), "resume");
    EXPECT_DOUBLE_EQ(json_number(sent[1], "t"), 1.2);
    // The resume left at 1.2 but keeps its planned time of 1, so the log shows the wait.
    EXPECT_DOUBLE_EQ(json_number(sent[1], "scheduled_at"), 1.0);
    EXPECT_EQ(json_field(sent[2], "text"), "<quit/>");
}

// Leaves one item in each stage: the resume queued behind a full slot, and the quit not yet due at
// 1.5. The queued message is reported first, with its text and channel; the schedule entry has
// only its kind as the reason.
TEST_F(SessionTest, WhatWasNotSentIsReportedAtTheEnd) {
    cfg.heartbeat = false;
    Session s = make({"1 suspend", "1 resume", "5 quit"});
    s.step(1.0);  // suspend sent, resume waits for the slot
    s.report_unsent(1.5);
    const auto unsent = events(logged(), "unsent");
    ASSERT_EQ(unsent.size(), 2u);
    EXPECT_EQ(json_field(unsent[0], "text"), "<resume/>");
    EXPECT_EQ(json_field(unsent[0], "channel"), "control_request");
    EXPECT_EQ(json_field(unsent[1], "reason"), "quit");
    EXPECT_DOUBLE_EQ(json_number(unsent[1], "scheduled_at"), 5);
}

// Both schedule entries are past due at 3, so a normal pass would carry them out; the drain must
// not. It must still read the last report and answer the upload request on disk.
TEST_F(SessionTest, AfterTheEndOnlyWhatTheApplicationPostedIsTaken) {
    Session s = make({"1 suspend", "2 trickle_down trickle_down_9 late"});
    s.step(0.0);
    app_take(Channel::heartbeat);
    // The application has ended; its last report and notice are still in the slots.
    app_send(Channel::status_report, "<fraction_done>1.000000e+00</fraction_done>\n");
    std::string err;
    // Only the request file is created, not "out.dat" itself, so the answer is -161.
    ASSERT_TRUE(write_file(slot.file("kelvo_ufr_out.dat"), "", &err)) << err;
    app_send(Channel::trickle_up, "<have_new_upload_file/>\n");
    s.drain(3.0);
    s.report_unsent(3.0);

    EXPECT_EQ(app_take(Channel::heartbeat), "(empty)");
    EXPECT_EQ(app_take(Channel::control_request), "(empty)");
    EXPECT_EQ(app_take(Channel::trickle_down), "(empty)");
    struct stat st {};
    // The late trickle-down entry must not write its file either, not just keep its notice back.
    EXPECT_NE(stat(slot.file("trickle_down_9").c_str(), &st), 0);
    ASSERT_EQ(events(logged(), "message", "status_report").size(), 1u);
    std::string answer;
    ASSERT_TRUE(read_file(slot.file("kelvo_ufs_out.dat"), &answer));
    EXPECT_EQ(answer, "<status>-161</status>\n");
    EXPECT_EQ(events(logged(), "sent").size(), 1u);  // the heartbeat at 0 only
    const auto unsent = events(logged(), "unsent");
    // The undelivered upload answer from the outbox comes first, then the two schedule entries in
    // time order.
    ASSERT_EQ(unsent.size(), 3u);
    EXPECT_EQ(json_field(unsent[0], "channel"), "trickle_down");
    EXPECT_EQ(json_field(unsent[0], "text"), "<upload_file_status/>");
    EXPECT_EQ(json_field(unsent[1], "reason"), "suspend");
    EXPECT_EQ(json_field(unsent[2], "reason"), "trickle_down");
}

// Seven entries due at 0 all compete for one slot. Each pass sends one and the test empties the
// slot, so seven passes collect them all in schedule order. This relies on entries of equal time
// keeping their order when sorted.
TEST_F(SessionTest, EveryControlWordHasItsMessage) {
    cfg.heartbeat = false;
    Session s = make({"0 suspend", "0 resume", "0 quit", "0 abort", "0 network_available",
                      "0 reread", "0 send control_request <suspend/><quit/>"});
    std::vector<std::string> got;
    for (int i = 0; i < 7; ++i) {
        s.step(i * 0.1);
        got.push_back(app_take(Channel::control_request));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"<suspend/>", "<resume/>", "<quit/>", "<abort/>",
                                             "<network_available/>", "<reread_app_info/>",
                                             "<suspend/><quit/>"}));
}

// Checks a top-level setting and one with the "pref." prefix, which lands in an indented element.
// The starting value of 60 shows that 120 came from the schedule line.
TEST_F(SessionTest, RereadRewritesInitDataBeforeTheRequest) {
    cfg.heartbeat = false;
    cfg.init.checkpoint_period = 60;
    Session s = make({"1 reread checkpoint_period=120 pref.cpu_usage_limit=50"});
    s.step(1.0);
    std::string init;
    ASSERT_TRUE(read_file(slot.file("init_data.xml"), &init));
    EXPECT_NE(init.find("<checkpoint_period>120.000000</checkpoint_period>\n"), std::string::npos);
    EXPECT_NE(init.find("   <cpu_usage_limit>50.000000</cpu_usage_limit>\n"), std::string::npos);
    EXPECT_EQ(app_take(Channel::control_request), "<reread_app_info/>");
    EXPECT_EQ(events(logged(), "init_data_rewritten").size(), 1u);
}

// The report has no received bytes, so that field must be absent from the logged status rather
// than appear as 0. Exponent notation in the message comes out as plain numbers.
TEST_F(SessionTest, StatusReportIsLoggedWithItsValuesAndEmptied) {
    cfg.heartbeat = false;
    Session s = make({});
    app_send(Channel::status_report,
             "<current_cpu_time>1.234560e+03</current_cpu_time>\n"
             "<checkpoint_cpu_time>1.000000e+03</checkpoint_cpu_time>\n"
             "<fraction_done>4.000000e-01</fraction_done>\n<other_pid>4242</other_pid>\n"
             "<bytes_sent>10.000000</bytes_sent>\n<want_network>1</want_network>\n");
    s.step(0.1);
    // The session must empty the slot, or the application could not post its next report.
    EXPECT_FALSE(channel_at(block.data(), Channel::status_report).full());
    ASSERT_TRUE(s.live().fraction_done.has_value());
    EXPECT_DOUBLE_EQ(*s.live().fraction_done, 0.4);
    EXPECT_DOUBLE_EQ(*s.live().cpu_time, 1234.56);
    const auto msgs = events(logged(), "message", "status_report");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(json_field(msgs[0], "status"),
              "{\"current_cpu_time\":1234.56,\"checkpoint_cpu_time\":1000,\"fraction_done\":0.4,"
              "\"other_pid\":4242,\"bytes_sent\":10,\"want_network\":true}");
    EXPECT_DOUBLE_EQ(json_number(msgs[0], "t"), 0.1);
}

// The status slot is filled by hand, past what `send` would write: the flag at 5120 and 1023 text
// bytes from 5121, with no terminator among them. The reader must stop at the slot's end, and the
// log line must still be valid JSON.
TEST_F(SessionTest, ArbitraryBytesFromTheApplicationStayValidJson) {
    cfg.heartbeat = false;
    Session s = make({});
    // No NUL within the slot, quotes, control bytes, invalid UTF-8, a huge number.
    std::memset(&block[5121], '\xff', 1023);
    // The 38 bytes leave out the literal's closing NUL, so the 0xff bytes follow on directly.
    std::memcpy(&block[5121], "\"<fraction_done>1e999</fraction_done>\x01", 38);
    block[5120] = 1;
    s.step(0.1);
    const auto msgs = events(logged(), "message", "status_report");
    ASSERT_EQ(msgs.size(), 1u);
    // 1e999 is too large for a double. The value must be dropped, as JSON has no way to write
    // infinity, and the live state must stay unset.
    EXPECT_EQ(json_field(msgs[0], "status"), "{}");
    EXPECT_NE(msgs[0].find("\"text\":\"\\\"<fraction_done>1e999</fraction_done>\\u0001\\u00ff"),
              std::string::npos)
        << msgs[0];
    EXPECT_FALSE(s.live().fraction_done.has_value());
}

// With the default delay of 0, a single pass reads the notice, logs the content and removes the
// file.
TEST_F(SessionTest, TrickleUpFileIsTakenAfterTheNotice) {
    cfg.heartbeat = false;
    Session s = make({});
    std::string err;
    ASSERT_TRUE(write_file(slot.file("trickle_up.xml"), "<variety>v</variety>\nbody", &err));
    app_send(Channel::trickle_up, "<have_new_trickle_up/>\n");
    s.step(0.1);
    struct stat st {};
    EXPECT_NE(stat(slot.file("trickle_up.xml").c_str(), &st), 0);  // taken
    const auto files = events(logged(), "trickle_up_file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(json_field(files[0], "content"), "<variety>v</variety>\nbody");
    EXPECT_EQ(json_field(files[0], "found"), "true");
    EXPECT_EQ(s.live().trickles_taken, 1);
}

// The notice is read at 0.1, so with a delay of 3 the file is due at 3.1. The pass at 3.0 shows
// that the delay counts from the notice and not from the start of the run.
TEST_F(SessionTest, ALateClientTakesTheTrickleUpFileItsDelayAfterTheNotice) {
    cfg.heartbeat = false;
    cfg.trickle_take_delay = 3;
    Session s = make({});
    std::string err;
    ASSERT_TRUE(write_file(slot.file("trickle_up.xml"), "<variety>v</variety>\none", &err));
    app_send(Channel::trickle_up, "<have_new_trickle_up/>\n");
    struct stat st {};
    for (double t : {0.1, 1.0, 3.0}) {
        s.step(t);
        EXPECT_EQ(stat(slot.file("trickle_up.xml").c_str(), &st), 0) << "still there at " << t;
    }
    s.step(3.1);
    EXPECT_NE(stat(slot.file("trickle_up.xml").c_str(), &st), 0) << "taken 3 s after the notice";
    const auto files = events(logged(), "trickle_up_file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_DOUBLE_EQ(json_number(files[0], "t"), 3.1);
    EXPECT_EQ(json_field(files[0], "content"), "<variety>v</variety>\none");
}

// The notice sets the take for 5.1, but the drain at 0.5 must not wait for that.
TEST_F(SessionTest, ATrickleUpFileLeftAtTheEndIsTakenWithoutANotice) {
    cfg.heartbeat = false;
    cfg.trickle_take_delay = 5;  // its notice came, but the application ended first
    Session s = make({});
    std::string err;
    ASSERT_TRUE(write_file(slot.file("trickle_up.xml"), "<variety>v</variety>\nlast", &err));
    app_send(Channel::trickle_up, "<have_new_trickle_up/>\n");
    s.step(0.1);
    s.drain(0.5);
    struct stat st {};
    EXPECT_NE(stat(slot.file("trickle_up.xml").c_str(), &st), 0);
    const auto files = events(logged(), "trickle_up_file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(json_field(files[0], "content"), "<variety>v</variety>\nlast");
    EXPECT_EQ(json_field(files[0], "at_exit"), "true");
    EXPECT_EQ(s.live().trickles_taken, 1);
    // Also shows that the earlier wait was dropped: a second look finds nothing and stays silent,
    // where a notice without a file would give a warning event.
    s.drain(0.6);  // nothing left: no event
    EXPECT_EQ(events(logged(), "trickle_up_file").size(), 1u);
}

// The file exceeds the bound by the 21 bytes of its first line. It must stay in place unchanged,
// count as not taken and be logged without content.
TEST_F(SessionTest, TrickleUpFileOverTheSizeBoundIsLeftInPlace) {
    cfg.heartbeat = false;
    Session s = make({});
    std::string err;
    const std::string big = "<variety>v</variety>\n" + std::string(kMaxInputFile, 'x');
    ASSERT_TRUE(write_file(slot.file("trickle_up.xml"), big, &err));
    app_send(Channel::trickle_up, "<have_new_trickle_up/>\n");
    s.step(0.1);
    std::string still;
    // Needs a higher limit than the bound under test to read the whole file back.
    ASSERT_TRUE(read_file(slot.file("trickle_up.xml"), &still, 2 * kMaxInputFile));
    EXPECT_EQ(still, big);  // not read whole: not taken
    const auto files = events(logged(), "trickle_up_file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(json_field(files[0], "error"), "larger than 1048576 bytes");
    EXPECT_FALSE(json_field(files[0], "content").has_value());
    EXPECT_EQ(s.live().trickles_taken, 0);
    ASSERT_FALSE(summaries.empty());
    EXPECT_NE(summaries.back().find("WARNING: trickle_up.xml is larger"), std::string::npos);
}

// A slot has 1024 bytes, of which one is the flag and one the terminator, leaving 1022 for text.
// The log must show these 1022 bytes and record the original 1500 as "cut_from".
TEST_F(SessionTest, AnOverLongMessageIsLoggedAsItWentIn) {
    cfg.heartbeat = false;
    const std::string text(1500, 'm');
    Session s = make({"0 send trickle_down " + text});
    s.step(0.1);
    EXPECT_EQ(app_take(Channel::trickle_down), text.substr(0, 1022));
    const auto sent = events(logged(), "sent", "trickle_down");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json_field(sent[0], "text"), text.substr(0, 1022));
    EXPECT_EQ(json_field(sent[0], "cut_from"), "1500");
    ASSERT_FALSE(summaries.empty());
    EXPECT_NE(summaries.back().find("cut from 1500 to 1022 bytes"), std::string::npos)
        << summaries.back();
}

// Covers the three ways to a status: "out.dat" exists and gives 0, "missing.dat" does not and
// gives -161, and "forced.dat" exists but its configured -127 wins.
TEST_F(SessionTest, UploadRequestsAreAnsweredWithStatusFilesAndANotice) {
    cfg.heartbeat = false;
    cfg.upload_results["forced.dat"] = -127;
    Session s = make({});
    std::string err;
    for (const char* f : {"out.dat", "kelvo_ufr_out.dat", "kelvo_ufr_missing.dat", "forced.dat",
                          "kelvo_ufr_forced.dat"}) {
        ASSERT_TRUE(write_file(slot.file(f), "", &err)) << err;
    }
    // Both notices come in one message, with no trickle file present, so the warning for the one
    // must not prevent the answers to the other.
    app_send(Channel::trickle_up, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    s.step(0.1);
    std::string st;
    ASSERT_TRUE(read_file(slot.file("kelvo_ufs_out.dat"), &st));
    EXPECT_EQ(st, "<status>0</status>\n");
    ASSERT_TRUE(read_file(slot.file("kelvo_ufs_missing.dat"), &st));
    EXPECT_EQ(st, "<status>-161</status>\n");
    ASSERT_TRUE(read_file(slot.file("kelvo_ufs_forced.dat"), &st));
    EXPECT_EQ(st, "<status>-127</status>\n");
    EXPECT_FALSE(read_file(slot.file("kelvo_ufr_out.dat"), &st));  // request consumed
    // A single pass is enough for the answer to arrive, thanks to the flush after polling. One
    // message stands for all three uploads.
    EXPECT_EQ(app_take(Channel::trickle_down), "<upload_file_status/>");
    EXPECT_EQ(events(logged(), "upload").size(), 3u);
    // The trickle notice without a file is reported, not fatal.
    const auto files = events(logged(), "trickle_up_file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(json_field(files[0], "found"), "false");
}

// Two notices at 0.5 share the trickle-down slot. The file is in place when the first arrives; the
// second waits for the slot and goes out at 0.6.
TEST_F(SessionTest, TrickleDownFileThenNotice) {
    cfg.heartbeat = false;
    Session s = make({"0.5 trickle_down trickle_down_7 <msg>x</msg>", "0.5 upload_status"});
    s.step(0.5);
    std::string content;
    ASSERT_TRUE(read_file(slot.file("trickle_down_7"), &content));
    EXPECT_EQ(content, "<msg>x</msg>");
    EXPECT_EQ(app_take(Channel::trickle_down), "<have_trickle_down/>");
    s.step(0.6);
    EXPECT_EQ(app_take(Channel::trickle_down), "<upload_file_status/>");
}

// The address is logged as a field of its own beside the raw text, so a log reader need not parse
// the message.
TEST_F(SessionTest, GraphicsAnnouncementIsLogged) {
    cfg.heartbeat = false;
    Session s = make({});
    app_send(Channel::graphics_info, "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    s.step(0.1);
    const auto msgs = events(logged(), "message", "graphics_info");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(json_field(msgs[0], "remote_desktop_addr"), "localhost:5901");
}

// Writes flag and text directly at 2048, the start of the second reserved slot. The 13 bytes
// include the terminator.
TEST_F(SessionTest, WritingAReservedSlotIsReportedOnce) {
    cfg.heartbeat = false;
    Session s = make({});
    block[2048] = 1;
    std::memcpy(&block[2049], "<misplaced/>", 13);
    s.step(0.1);
    // Raises the flag again, which the first pass had cleared by taking the message; the second
    // write must give no further event.
    block[2048] = 1;
    s.step(0.2);
    const auto bad = events(logged(), "unexpected", "reserved_2");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(json_field(bad[0], "text"), "<misplaced/>");
}

// Passes neither block nor sink. Heartbeats are on, so both passes reach the heartbeat code, which
// must return without touching a slot or counting anything.
TEST_F(SessionTest, WithoutABlockOnlyFileEffectsHappen) {
    cfg.heartbeat = true;
    Session s(cfg, {}, nullptr, &log, nullptr);
    s.step(0);
    s.step(1);
    EXPECT_EQ(s.live().heartbeats_sent, 0);
}

}  // namespace
}  // namespace clientsim

// What passes between the guest and the project through the whole program,
// under the client stand-in and the VirtualBox stand-in: trigger files the
// guest leaves in the shared folder (and what a hostile guest plants in
// their place), the context in the floppy image, the periodic trickle.
// Cases of up to about 25 s each; the planted trigger files and the
// completion trigger (a minute) are in guest_e2e_long_test.cpp.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "guest_e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::trickles;

struct FloppyCase {
    const char* name;
    bool line_format;
};

void PrintTo(const FloppyCase& c, std::ostream* os) {
    *os << c.name;
}

class GuestContextE2E : public ::testing::TestWithParam<FloppyCase> {};

TEST_P(GuestContextE2E, TheGuestReadsItsContextFromTheFloppy) {
    const FloppyCase& c = GetParam();
    E2E_JOB job;
    // The guest copies what it finds on the floppy into the shared folder.
    job.guest("cpu 0.05\nat 2 floppy-read context.txt\n");
    job.job(std::string("<job_duration>3</job_duration>\n<enable_shared_directory/>\n"
                        "<enable_floppyio/>\n") +
            (c.line_format ? "<enable_tarn_dataformat/>\n" : ""));
    E2E_RUN r = job.run({"--set", "user_name=alice", "--set", "userid=42"});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    std::string context = job.read("shared/context.txt");
    if (c.line_format) {
        EXPECT_EQ(context.rfind("KELVO_USERNAME=alice\nKELVO_AUTHENTICATOR=", 0), 0u) << context;
        EXPECT_NE(context.find("\nKELVO_USERID=42\nKELVO_HOSTID="), std::string::npos) << context;
        EXPECT_EQ(job.read("output"), "Work Unit completed!\n");
    } else {
        EXPECT_EQ(context, job.read("init_data.xml"));
        EXPECT_FALSE(job.exists("output"));
    }
    EXPECT_NE(job.log().find("Guest Log: floppy: "), std::string::npos) << job.log();
}

INSTANTIATE_TEST_SUITE_P(Formats, GuestContextE2E,
                         ::testing::Values(FloppyCase{"init_data", false},
                                           FloppyCase{"name_value_lines", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart that finds the ending's marker only tears down and finishes, so
// the "output" file must be there before the teardown: here the teardown's
// unregistervm is held up, and the file is looked for while it is.
TEST(GuestContextE2E, TheOutputFileIsWrittenBeforeTheTeardown) {
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    job.job("<job_duration>3</job_duration>\n<enable_tarn_dataformat/>\n");
    job.faults("unregistervm * | * | hang 6\n");
    job.start({});
    ASSERT_TRUE(wait_for([&] { return job.ended() || job.exists("vbox_job_ended.txt"); }, 60))
        << job.log();
    // Written just after the marker; the teardown cannot end within these 3 s
    // (the hold-up of 6 s, then its 5 s wait).
    EXPECT_TRUE(wait_for([&] { return job.exists("output"); }, 3));
    EXPECT_FALSE(job.ended()) << job.log();
    EXPECT_EQ(job.read("output"), "Work Unit completed!\n");
    E2E_RUN r = job.finish();
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
}

// The index of the first trace line holding all of `parts`, or the count.
size_t trace_line(const std::vector<std::string>& lines, std::initializer_list<const char*> parts) {
    for (size_t i = 0; i < lines.size(); ++i) {
        bool all = true;
        for (const char* p : parts) all = all && lines[i].find(p) != std::string::npos;
        if (all) return i;
    }
    return lines.size();
}

// A kill just after the ending's marker leaves a restart that only
// finishes: the "output" file must be on the disk before the marker is.
// Seen through strace: the file is synced and renamed into place before
// the marker is renamed into place.
TEST(GuestContextE2E, TheOutputFileIsOnTheDiskBeforeTheEndingsMarker) {
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    job.job("<job_duration>3</job_duration>\n<enable_tarn_dataformat/>\n");
    const std::string trace = job.root + "/trace.txt";
    // LeakSanitizer cannot run under ptrace: in a sanitizer build each traced
    // program (the stand-in's VBoxManage among them) would end with its fatal
    // error and exit 1, a failed command, at its exit.
    job.wrapper = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                   "strace",       "-f",
                   "-qq",          "-y",
                   "-o",           trace.c_str(),
                   "-e",           "trace=fsync,fdatasync,rename,renameat,renameat2"};
    E2E_RUN r = job.run({});
    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_EQ(job.read("output"), "Work Unit completed!\n");
    std::vector<std::string> lines = gw_e2e::split_lines(gw_e2e::read_text(trace));
    size_t synced = trace_line(lines, {"fsync(", "/output.new>)"});
    size_t output = trace_line(lines, {"rename", "\"output.new\", ", "\"output\")"});
    size_t marker = trace_line(lines, {"rename", "\"vbox_job_ended.txt\")"});
    ASSERT_LT(marker, lines.size()) << "the marker is never renamed into place";
    EXPECT_LT(synced, output) << "output is not synced before it is in place";
    EXPECT_LT(output, marker) << "output is not in place before the marker";
}

TEST(GuestFilesE2E, ThePeriodicTrickleCarriesTheElapsedTime) {
    E2E_JOB job;
    job.guest("cpu 0.05\n");
    job.job("<job_duration>5</job_duration>");
    E2E_RUN r = job.run({}, {"--trickle", "2"});
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_NE(log.find("Feature: Enabling trickle-ups (Interval: 2.000000)"), std::string::npos)
        << log;
    std::vector<std::string> t = trickles(r);
    ASSERT_GE(t.size(), 2u) << log;
    EXPECT_EQ(t[0], "<variety>cpu_time</variety>\n<cpu_time>2.000000</cpu_time>");
    EXPECT_EQ(t[1], "<variety>cpu_time</variety>\n<cpu_time>4.000000</cpu_time>");
    EXPECT_NE(log.find("Status Report: Trickle-Up Event.\n"), std::string::npos);
}

// Whether each event of the client stand-in's log that took a trickle came
// at least `gap` seconds after the one before (the late client's delay).
std::vector<double> trickle_times(const E2E_RUN& r) {
    std::vector<double> times;
    for (const auto& l : r.of("trickle_up_file")) {
        times.push_back(atof(gw_e2e::json_field(l, "t").value_or("0").c_str()));
    }
    return times;
}

// Three trickles written within one second, for a client that takes each
// trickle 3 s after its notice: none overwrites another, all arrive whole,
// in the order the guest wrote them, the last ones while the ending waits.
TEST(GuestFilesE2E, ThreeTricklesInOneSecondReachALateClientWholeAndInOrder) {
    E2E_JOB job;
    job.guest(
        "cpu 0.05\n"
        "at 6 write b.xml <n>1</n>\\n\n"
        "at 6.4 write c.xml <n>2</n>\\n\n"
        "at 6.8 write a.xml <n>3</n>\\n\n");
    job.job(
        "<job_duration>12</job_duration>\n"
        "<enable_shared_directory/>\n"
        "<trickle_trigger_file>a.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>b.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>c.xml</trickle_trigger_file>\n");
    E2E_RUN r = job.run({"--trickle-take-delay", "3"});
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_TRUE(r.finish_called);
    EXPECT_EQ(trickles(r), (std::vector<std::string>{"<variety>b.xml</variety>\n<n>1</n>\n",
                                                     "<variety>c.xml</variety>\n<n>2</n>\n",
                                                     "<variety>a.xml</variety>\n<n>3</n>\n"}))
        << log;
    std::vector<double> t = trickle_times(r);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GE(t[1] - t[0], 3) << "the second waited for the client to take the first";
    EXPECT_GE(t[2] - t[1], 3);
    for (const char* name : {"a.xml", "b.xml", "c.xml"})
        EXPECT_FALSE(job.exists("shared/" + std::string(name)));
}

// A guest that writes its trickle a line every 0.4 s (the relay looks at
// every pass meanwhile) sends it once, whole.
TEST(GuestFilesE2E, ATrickleWrittenSlowlyArrivesWhole) {
    E2E_JOB job;
    std::ostringstream guest;
    guest << "cpu 0.05\n";
    std::string expected = "<variety>slow.xml</variety>\n";
    for (int i = 0; i < 15; ++i) {
        char at[16];
        snprintf(at, sizeof at, "%.1f", 8 + 0.4 * i);
        guest << "at " << at << (i == 0 ? " write" : " append") << " slow.xml <line>" << i
              << "</line>\\n\n";
        expected += "<line>" + std::to_string(i) + "</line>\n";
    }
    job.guest(guest.str());
    job.job(
        "<job_duration>17</job_duration>\n"
        "<enable_shared_directory/>\n"
        "<trickle_trigger_file>slow.xml</trickle_trigger_file>\n");
    E2E_RUN r = job.run({});
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_EQ(trickles(r), std::vector<std::string>{expected}) << log;
}

// Endings that finish the job once the guest wrote a trickle in its last
// second: the VM powering off by itself (with the client taking at once,
// or late, so that the file is still in the slot when the program ends),
// and the job duration reached.
TEST(GuestFilesE2E, ATrickleWrittenInTheGuestsLastSecondIsRelayed) {
    const struct {
        const char* what;
        const char* guest;
        const char* duration;
        std::vector<std::string> sim;
    } cases[] = {
        {"powers off", "cpu 0.05\nat 4.6 write last.xml <last/>\nat 5 poweroff\n", "", {}},
        {"powers off, late client",
         "cpu 0.05\nat 4.6 write last.xml <last/>\nat 5 poweroff\n",
         "",
         {"--trickle-take-delay", "5"}},
        {"job duration",
         "cpu 0.05\nat 4.6 write last.xml <last/>\n",
         "<job_duration>5</job_duration>\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        E2E_JOB job;
        job.guest(c.guest);
        job.job(std::string(c.duration) +
                "<enable_shared_directory/>\n"
                "<trickle_trigger_file>last.xml</trickle_trigger_file>\n");
        E2E_RUN r = job.run(c.sim);
        std::string log = job.log();
        EXPECT_EQ(r.exit_status, 0) << log;
        EXPECT_TRUE(r.finish_called);
        EXPECT_EQ(trickles(r), std::vector<std::string>{"<variety>last.xml</variety>\n<last/>"})
            << log;
        EXPECT_FALSE(job.exists("shared/last.xml"));
        EXPECT_FALSE(job.exists("trickle_up.xml")) << "the client took it";
    }
}

// A temporary exit deletes nothing the guest left unsent: the quit comes
// while the client has not taken the first of two trickles; the first is
// taken when the program has ended, the second stays queued in the slot and
// the restart (whose guest writes nothing more) sends it.
TEST(GuestFilesE2E, TricklesLeftAtATemporaryExitAreSentByTheRestart) {
    E2E_JOB job;
    job.guest("cpu 0.05\nat 1 write a.xml <a/>\nat 1.5 write b.xml <b/>\n");
    job.job(
        "<enable_shared_directory/>\n"
        "<trickle_trigger_file>a.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>b.xml</trickle_trigger_file>\n");
    E2E_RUN first = job.run({"--at", "5 quit", "--trickle-take-delay", "30"});
    EXPECT_TRUE(first.temporary_exit) << job.log();
    EXPECT_EQ(trickles(first), std::vector<std::string>{"<variety>a.xml</variety>\n<a/>"})
        << job.log();
    EXPECT_TRUE(job.exists("vbox_trickles/000000000002-1")) << "b.xml kept for the restart";
    job.guest("cpu 0.05\n");
    E2E_RUN second = job.run({"--at", "14 quit"});
    EXPECT_EQ(trickles(second), std::vector<std::string>{"<variety>b.xml</variety>\n<b/>"})
        << job.log();
    EXPECT_FALSE(job.exists("vbox_trickles/000000000002-1"));
}

}  // namespace

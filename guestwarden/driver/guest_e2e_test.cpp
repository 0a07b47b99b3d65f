// What passes between the guest and the project through the whole program,
// under the client stand-in and the VirtualBox stand-in: trigger files the
// guest leaves in the shared folder (and what a hostile guest plants in
// their place), the context in the floppy image, the periodic trickle.
// Cases of up to about 15 s each; the trigger files (checked every 10th
// pass) and the completion trigger (a minute) are in guest_e2e_long_test.cpp.
#include <gtest/gtest.h>

#include <ostream>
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

}  // namespace

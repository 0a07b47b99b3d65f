// What passes between the guest and the project through the whole program,
// under the client stand-in and the VirtualBox stand-in: trigger files the
// guest leaves in the shared folder (and what a hostile guest plants in
// their place), the context in the floppy image, the periodic trickle.
// Cases of up to about 20 s each; the completion trigger, which waits a
// minute, is in guest_e2e_long_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;

// The contents of the trickle files the client took, in order.
std::vector<std::string> trickles(const E2E_RUN& r) {
    std::vector<std::string> out;
    for (const auto& l : r.of("trickle_up_file")) {
        if (json_field(l, "found") == "true") out.push_back(json_field(l, "content").value_or(""));
    }
    return out;
}

bool in_shared(const E2E_JOB& job, const std::string& name) {
    return job.exists("shared/" + name);
}

TEST(GuestFilesE2E, ATriggerFileIsRelayedOnceAndWhatIsPlantedInsteadIsRemovedUnsent) {
    E2E_JOB job;
    const std::string secret = job.root + "/id_rsa";  // outside the slot
    gw_e2e::write_text(secret, "PRIVATE KEY\n");
    // Everything is in place before the first check of the triggers (the
    // 10th pass); the job ends two passes later.
    job.guest(
        "cpu 0.05\n"
        "at 1 write result.xml <result>42</result>\\n\n"
        "at 1 symlink leak.xml " +
        secret +
        "\n"
        "at 1 fifo stuck.xml\n"
        "at 1 bigfile huge.xml 10737418240\n"
        "at 1 mkdir folder.xml/inner\n");
    job.job(
        "<job_duration>10.5</job_duration>\n"
        "<enable_shared_directory/>\n"
        "<trickle_trigger_file>result.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>leak.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>stuck.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>huge.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>folder.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>../vbox_job.xml</trickle_trigger_file>\n");
    E2E_RUN r = job.run({});
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_TRUE(r.finish_called);
    EXPECT_EQ(trickles(r),
              std::vector<std::string>{"<variety>result.xml</variety>\n<result>42</result>\n"});
    for (const char* line : {
             "sent trickle-up of variety result.xml\n",
             "NOTE: trickle trigger file shared/leak.xml is a symbolic link",
             "NOTE: trickle trigger file shared/stuck.xml is a FIFO",
             "NOTE: trickle trigger file shared/huge.xml holds 10737418240 bytes",
             "NOTE: trickle trigger file shared/folder.xml is a directory",
             "NOTE: ignoring trickle_trigger_file '../vbox_job.xml'",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    for (const char* name : {"result.xml", "leak.xml", "stuck.xml", "huge.xml", "folder.xml"}) {
        EXPECT_FALSE(in_shared(job, name)) << name;
    }
    EXPECT_EQ(gw_e2e::read_text(secret), "PRIVATE KEY\n");
    for (const auto& l : r.events) EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;
}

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

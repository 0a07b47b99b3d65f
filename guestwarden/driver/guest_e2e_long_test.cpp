// The guest's trigger files through the whole program, under the client
// stand-in and the VirtualBox stand-in: the trickle triggers (looked at every
// 10th pass, about 20 s) and the completion file (it ends the job a minute
// after it is seen, about 95 s).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "guest_e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;
using gw_e2e::trickles;

bool in_shared(const E2E_JOB& job, const std::string& name) {
    return job.exists("shared/" + name);
}

TEST(GuestFilesE2ELong, ATriggerFileIsRelayedOnceAndWhatIsPlantedInsteadIsRemovedUnsent) {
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

TEST(GuestFilesE2ELong, TheCompletionFileEndsTheJobAMinuteAfterItIsSeen) {
    E2E_JOB job;
    // First a link under the completion file's name, which must not count;
    // then the real file, seen at the 20th pass; the guest runs on.
    job.guest(
        "cpu 0.05\n"
        "at 1 symlink done.txt /etc/hostname\n"
        "at 12 write done.txt finished\\n\n");
    job.job(
        "<enable_shared_directory/>\n"
        "<completion_trigger_file>done.txt</completion_trigger_file>\n");
    E2E_RUN r = job.run({}, {}, 240);
    std::string log = job.log();
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_TRUE(r.finish_called);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_NE(log.find("NOTE: completion trigger file shared/done.txt is a symbolic link"),
              std::string::npos)
        << log;
    EXPECT_FALSE(job.vm_listed());
    EXPECT_FALSE(job.disk_listed());
    // Seen no earlier than 12 s, ended more than 60 s after that.
    auto exits = r.of("exit");
    ASSERT_EQ(exits.size(), 1u);
    double ended = atof(json_field(exits[0], "t").value_or("0").c_str());
    EXPECT_GT(ended, 72) << log;
}

// A job that ends while the client has not taken all the guest's trickles
// does not finish and lose them with the slot: the VM is removed, the job
// leaves for a restart, and the restart sends the rest, then finishes with
// the ending's status.
TEST(GuestFilesE2ELong, TricklesNotTakenAtTheEndAreSentByARestartBeforeTheJobFinishes) {
    E2E_JOB job;
    job.guest(
        "cpu 0.05\nat 1 write a.xml <a/>\nat 1.2 write b.xml <b/>\nat 1.4 write c.xml "
        "<c/>\nat 3 poweroff\n");
    job.job(
        "<enable_shared_directory/>\n"
        "<trickle_trigger_file>a.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>b.xml</trickle_trigger_file>\n"
        "<trickle_trigger_file>c.xml</trickle_trigger_file>\n");
    // Each trickle is taken 20 s after its notice: the 30 s drain sees the
    // first two go, not the third.
    E2E_RUN first = job.run({"--trickle-take-delay", "20"});
    EXPECT_EQ(first.exit_status, 0) << job.log();
    EXPECT_FALSE(first.finish_called) << job.log();
    ASSERT_TRUE(first.temporary_exit) << job.log();
    EXPECT_EQ(first.temporary_exit_reason(),
              "Trickles of the job not yet taken, sending them later.");
    EXPECT_FALSE(job.vm_listed());
    EXPECT_EQ(job.read("vbox_trickle_restarts.txt"), "1\n");

    E2E_RUN second = job.run({});
    EXPECT_EQ(second.exit_status, 0) << job.log();
    EXPECT_TRUE(second.finish_called) << job.log();
    std::vector<std::string> all = trickles(first);
    for (const std::string& t : trickles(second)) all.push_back(t);
    EXPECT_EQ(all, (std::vector<std::string>{"<variety>a.xml</variety>\n<a/>",
                                             "<variety>b.xml</variety>\n<b/>",
                                             "<variety>c.xml</variety>\n<c/>"}))
        << job.log();
}

}  // namespace

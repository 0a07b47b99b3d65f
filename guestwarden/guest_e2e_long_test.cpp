// The guest's completion trigger through the whole program (it ends the job
// a minute after the file appears, so this case takes about 90 s).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e_support.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;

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

}  // namespace

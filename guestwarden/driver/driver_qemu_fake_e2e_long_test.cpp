// The QEMU backend against the fake QEMU (see driver_qemu_fake_e2e_test.cpp)
// in the cases that wait out the backend's own bounds: a guest that keeps
// its share mounted for good, so that every checkpoint is refused for the
// whole of the backend's retry time.
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"
#include "qemu_fake_e2e.h"

namespace {

using gw_qemufake::FAKE_CASE;

// Every snapshot refused: each checkpoint is "not now", none is recorded,
// and the job still runs to its end; never the restart of a failed
// checkpoint.
TEST(QemuFakeE2ELong, SnapshotsRefusedForGoodNeverStopTheJob) {
    FAKE_CASE c{"refused_always",
                "cpu 0.05\nprogress fraction_done.txt 12\n",
                "<job_duration>12</job_duration>\n"
                "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>",
                "",
                "snapshot-save* | * | refuse\n",
                FAKE_CASE::NONE,
                0,
                "",
                "",
                false,
                240};
    gw_qemufake::run_fake_case(c, [](const gw_e2e::E2E_JOB& job, const gw_e2e::E2E_RUN& r) {
        std::string log = job.log();
        EXPECT_TRUE(r.finish_called) << log;
        EXPECT_EQ(log.find("Checkpoint maintenance failed"), std::string::npos) << log;
        EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;
        EXPECT_EQ(atof(job.read("vbox_checkpoint.txt").c_str()), 0)
            << job.read("vbox_checkpoint.txt");
    });
}

}  // namespace

// The registration check against a VirtualBox that does not answer: the
// runner ends the query at its 45-second time-out and the check passes -182
// on for run() to turn into its own result. Takes about 45 s (label "long").
#include <gtest/gtest.h>

#include "error.h"
#include "vbox.h"
#include "vbox_job_test_support.h"

using namespace vbox_test;

TEST(RegistrationCheckLong, QueryPastItsTimeOutIsPassedOnUnlogged) {
    VBoxTestHome home;
    VBOX_VM vm;
    configure_job(vm, home);
    home.faults("showvminfo * | 1 | hang 120\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_TIMEOUT, vm.is_registered());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "Error in registration")) << log;
    EXPECT_TRUE(recorded_waits().empty());  // not retried

    // The next query answers normally.
    EXPECT_EQ(ERR_NOT_FOUND, vm.is_registered());
}

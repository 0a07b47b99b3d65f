// The registration check against a VirtualBox that does not answer: the
// runner ends the query at its 45-second time-out and the check passes -182
// on for run() to turn into its own result. Takes about 45 s (label "long").
#include <gtest/gtest.h>

#include "error.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

TEST(RegistrationCheckLong, QueryPastItsTimeOutIsPassedOnUnlogged) {
    VmUnderTest t;
    configure_job(t.vm, t.home);
    t.home.faults("showvminfo * | 1 | hang 120\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_TIMEOUT, t.vm.is_registered());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(has(log, "Error in registration")) << log;
    EXPECT_TRUE(recorded_waits().empty());  // not retried

    // The next query answers normally.
    EXPECT_EQ(ERR_NOT_FOUND, t.vm.is_registered());
}

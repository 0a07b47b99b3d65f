// Run-state cases that take the runner's real 45-second time-out.
#include <gtest/gtest.h>

#include <string>

#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

// A registration check that times out means the VirtualBox environment is
// wedged: run gives -1000 and neither registers, creates nor starts anything.
TEST(RunLong, RegistrationCheckTimeOutIsMinus1000) {
    VmUnderTest t;
    t.home.write_image(IDLE_GUEST, t.vm.image_filename);
    t.home.faults("showvminfo * | 1 | hang 120\n");
    EXPECT_EQ(t.vm.run(false), -1000);
    // The hung check was ended, so it may not have logged its own call.
    for (auto& a : t.home.call_args()) EXPECT_EQ(a.at(0), "showvminfo");
}

// The stand-in's QEMU mode with the real guest (label "qemu"; skipped
// without QEMU or the built guest): pause, savestate and snapshot restore
// act on the guest itself, whose own clock and progress file show it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "os_util.h"
#include "qemu_guest.h"
#include "qemu_guest_files.h"
#include "vboxsim_testing.h"

namespace vboxsim {
namespace {

using simtest::has;
using simtest::TempHome;

double fraction(const TempHome& h) {
    return parse_double(trim(h.shared("fraction_done.txt"))).value_or(-1);
}

// The first value the guest writes after `before` was there (a restarted
// guest's first write), or -1 when none comes in `timeout_s`.
double next_fraction(const TempHome& h, double before, double timeout_s) {
    double got = -1;
    wait_for(
        [&] {
            double f = fraction(h);
            if (f < 0 || f == before) return false;
            got = f;
            return true;
        },
        timeout_s);
    return got;
}

TEST(VBoxManageQemu, PauseSaveStateAndSnapshotRestoreActOnTheRealGuest) {
    gw_qemu::QemuGuestFiles files = gw_qemu::qemu_guest_files(simtest::bin_dir());
    if (!files.missing.empty()) GTEST_SKIP() << files.missing;
    TempHome h;
    // 60 s of work, no floppy: the guest writes its fraction every 0.25 s.
    h.create_vm("vm1", "qemu " + files.kernel + " " + files.initrd +
                           " -- --seconds 60 --interval 0.25 --context-file \"\"\n");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_TRUE(wait_for([&] { return fraction(h) > 0.02; }, 60)) << h.vm_log("vm1");
    EXPECT_TRUE(has(h.vm_log("vm1"), "Guest Log: init: starting guestwarden-guest"));

    // Paused, the guest writes nothing. The change is in the log as the
    // command returns, as with the simulated guest.
    size_t logged = h.vm_log("vm1").size();
    h.must({"-q", "controlvm", "vm1", "pause"});
    std::string missing;
    EXPECT_TRUE(simtest::has_in_order(
        h.vm_log("vm1"), logged,
        {simtest::vmm_change("RUNNING", "SUSPENDED"), simtest::console_state("Paused")}, missing))
        << missing;
    sleep_seconds(0.5);
    double paused = fraction(h);
    sleep_seconds(1.5);
    EXPECT_EQ(fraction(h), paused);
    h.must({"-q", "controlvm", "vm1", "resume"});

    // A snapshot, more work, then the restore rolls the guest back to it.
    ASSERT_TRUE(wait_for([&] { return fraction(h) > paused; }, 10));
    double at_snapshot = fraction(h);
    logged = h.vm_log("vm1").size();
    h.must({"-q", "snapshot", "vm1", "take", "s1", "--live"});
    EXPECT_TRUE(simtest::has_in_order(
        h.vm_log("vm1"), logged,
        {simtest::console_state("LiveSnapshotting"), simtest::console_state("Running")}, missing))
        << missing;
    ASSERT_TRUE(wait_for([&] { return fraction(h) > at_snapshot + 0.05; }, 30));
    h.must({"-q", "controlvm", "vm1", "poweroff"});
    double before_restore = fraction(h);
    h.must({"-q", "snapshot", "vm1", "restorecurrent"});
    EXPECT_EQ(h.state("vm1"), "saved");
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    double restored = next_fraction(h, before_restore, 20);
    EXPECT_GE(restored, at_snapshot) << h.vm_log("vm1");
    EXPECT_LT(restored, before_restore) << "the guest went on from the snapshot";
    std::string log = h.vm_log("vm1");
    EXPECT_TRUE(has(log, "from snapshot ")) << log;
    EXPECT_FALSE(has(log, "init: starting")) << "a restored guest does not boot again";

    // A saved state: the guest continues where it stood.
    ASSERT_TRUE(wait_for([&] { return fraction(h) > restored; }, 10));
    h.must({"-q", "controlvm", "vm1", "savestate"});
    EXPECT_EQ(h.state("vm1"), "saved");
    double saved = fraction(h);
    h.must({"-q", "startvm", "vm1", "--type", "headless"});
    double resumed = next_fraction(h, saved, 20);
    EXPECT_GT(resumed, saved);
    EXPECT_LT(resumed, saved + 0.05);
    EXPECT_TRUE(has(h.vm_log("vm1"), std::string("from snapshot ") + kQemuSavedTag));
    h.must({"-q", "controlvm", "vm1", "poweroff"});
    EXPECT_EQ(h.state("vm1"), "poweroff");
}

}  // namespace
}  // namespace vboxsim

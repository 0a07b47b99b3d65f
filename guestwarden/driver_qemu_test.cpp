// One whole guestwarden job with a real Linux guest: the VirtualBox
// stand-in's VM process boots the QEMU guest (tools/vboxmanage/qemu) that
// runs the reference guest program guestwarden-guest. Labelled "qemu"; skipped
// when QEMU or the built guest (target qemu_guest_image) is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "floppyio.h"
#include "qemu_guest_files.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;

double event_time(const std::string& line) {
    auto t = json_field(line, "t");
    return t ? atof(t->c_str()) : -1;
}

TEST(GuestwardenQemu, WholeJobWithTheReferenceGuest) {
    gw_qemu::QemuGuestFiles files = gw_qemu::qemu_guest_files(gw_e2e::bin_dir());
    if (!files.missing.empty()) GTEST_SKIP() << files.missing;
    E2E_JOB job;
    // 12 s of work, a trickle every 3 s (once the last is taken); the guest waits for the context
    // the program writes once the VM runs.
    job.guest("qemu " + files.kernel + " " + files.initrd +
              " -- --seconds 12 --interval 0.5 --trickle guest_trickle.xml --trickle-every 3"
              " --context-wait 60\n");
    job.job(
        "<enable_floppyio/>\n<enable_shared_directory/>\n"
        "<fraction_done_filename>shared/fraction_done.txt</fraction_done_filename>\n"
        "<trickle_trigger_file>guest_trickle.xml</trickle_trigger_file>\n"
        "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>");
    job.start({"--checkpoint-period", "1", "--at", "9 suspend", "--at", "+3 resume"},
              {"--checkpoint_offset", "0"});
    // The guest answers the context before it starts its work; the floppy
    // image is closed and deleted with the VM, so it is looked at now.
    ASSERT_TRUE(wait_for([&] { return job.ended() || job.exists("shared/fraction_done.txt"); }, 60))
        << job.log();
    std::string image;
    for (const char* name : {"vm_floppy.img", "vm_floppy_0.img"})
        if (job.exists(name)) image = job.read(name);
    std::string context = job.read("shared/context.txt");
    // While suspended the guest stands still: its progress file does not
    // change. (Checkpoints pause the VM too, briefly: the suspension is the
    // pause that follows the client's request.)
    auto suspend_sent = [&] {
        for (const auto& l : job.events_so_far())
            if (l.find("\"<suspend/>\"") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(wait_for([&] { return job.ended() || suspend_sent(); }, 60)) << job.log();
    sleep(1);
    ASSERT_TRUE(wait_for([&] { return job.ended() || job.vm_state() == "paused"; }, 10))
        << job.log();
    ASSERT_FALSE(job.ended()) << job.log();
    sleep(1);  // a write under way when the pause came has landed
    std::string paused_progress = job.read("shared/fraction_done.txt");
    sleep(1);
    EXPECT_EQ(job.read("shared/fraction_done.txt"), paused_progress)
        << job.read(E2E_JOB::vm_name() + "/Logs/VBox.log");
    E2E_RUN r = job.finish();
    const std::string log = job.log();

    // The job completed: the guest powered off and the VM is gone.
    EXPECT_EQ(r.exit_status, 0) << log;
    EXPECT_TRUE(r.finish_called) << log;
    EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
    EXPECT_FALSE(job.vm_listed());

    // The context went through the floppy drive and came back: the guest
    // copied it into the shared folder and echoed it in its area.
    EXPECT_FALSE(context.empty()) << log;
    EXPECT_NE(context.find("<app_init_data>"), std::string::npos) << context;
    ASSERT_EQ(image.size(), static_cast<size_t>(FLOPPY_IMAGE_SIZE));
    std::string echoed = image.substr(FLOPPY_GUEST_AREA, FLOPPY_AREA_SIZE);
    EXPECT_EQ(echoed.substr(0, echoed.find('\0')), context);
    EXPECT_EQ(image[FLOPPY_GUEST_FLAG], 1);
    EXPECT_EQ(image[FLOPPY_HOST_FLAG], 0) << "the guest lowered the host's flag";

    // Progress from the guest's file drove the fraction done: it rose
    // through values between 0 and 1 (the last file the guest writes, 1, may
    // come after the last status report).
    std::vector<double> f = r.fractions();
    int between = 0;
    double highest = 0;
    for (double x : f) {
        between += x > 0 && x < 1;
        highest = std::max(highest, x);
    }
    EXPECT_GE(between, 3) << "fractions from the guest's file";
    EXPECT_GT(highest, 0.5);

    // A trickle the guest wrote reached the client (the program looks for
    // them every tenth pass, so a 12 s job relays one or two).
    int trickles = 0;
    for (const auto& e : r.of("trickle_up_file"))
        trickles += e.find("guest_trickle.xml") != std::string::npos;
    EXPECT_GE(trickles, 1) << log;
    EXPECT_NE(log.find("sent trickle-up of variety guest_trickle.xml"), std::string::npos);

    // The checkpoints were QEMU snapshots; no status report came while
    // the job was suspended.
    EXPECT_NE(log.find("Checkpoint completed."), std::string::npos) << log;
    double suspend = -1, resume = -1;
    for (const auto& l : r.of("sent", "control_request")) {
        if (json_field(l, "text") == "<suspend/>") suspend = event_time(l);
        if (json_field(l, "text") == "<resume/>") resume = event_time(l);
    }
    ASSERT_GT(resume, suspend);
    int during = 0;
    for (const auto& l : r.of("message", "status_report")) {
        double t = event_time(l);
        during += t > suspend + 2.5 && t < resume;
    }
    EXPECT_EQ(during, 0);
}

}  // namespace

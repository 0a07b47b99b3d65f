// One whole guestwarden job with a real Linux guest: the VirtualBox
// stand-in's VM process boots the QEMU guest (tools/vboxmanage/qemu) that
// runs the reference guest program guestwarden-guest. Labelled "qemu"; skipped
// when QEMU or the built guest (target qemu_guest_image) is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

// The first "sent" control request carrying `text`, -1 without one.
double sent_at(const E2E_RUN& r, const std::string& text) {
    for (const auto& l : r.of("sent", "control_request"))
        if (json_field(l, "text") == text) return event_time(l);
    return -1;
}

// The job runs twice: the client quits it after 22 s (the program powers
// the VM off and keeps it), and the restart restores the last checkpoint's
// snapshot, from which the guest goes on to its end. (The program restores
// a checkpoint only once it holds CPU time, which it measures every tenth
// running pass: the quit comes a few checkpoints after that. A snapshot of
// the real guest can take seconds, which count as elapsed time but as one
// pass only, so checkpoints are 3 s apart: enough passes come between them.)
TEST(GuestwardenQemu, WholeJobWithTheReferenceGuestAcrossARestart) {
    gw_qemu::QemuGuestFiles files = gw_qemu::qemu_guest_files(gw_e2e::bin_dir());
    if (!files.missing.empty()) GTEST_SKIP() << files.missing;
    E2E_JOB job;
    // 24 s of work, a trickle every 3 s (once the last is taken); the guest
    // waits for the context the program writes once the VM runs.
    job.guest("qemu " + files.kernel + " " + files.initrd +
              " -- --seconds 24 --interval 0.5 --trickle guest_trickle.xml --trickle-every 3"
              " --context-wait 30\n");
    job.job(
        "<enable_floppyio/>\n<enable_shared_directory/>\n"
        "<fraction_done_filename>shared/fraction_done.txt</fraction_done_filename>\n"
        "<trickle_trigger_file>guest_trickle.xml</trickle_trigger_file>\n"
        "<minimum_checkpoint_interval>3</minimum_checkpoint_interval>");
    const std::vector<std::string> program = {"--checkpoint_offset", "0"};
    job.start(
        {"--checkpoint-period", "1", "--at", "9 suspend", "--at", "+3 resume", "--at", "22 quit"},
        program);
    // The guest answers the context before it starts its work; the floppy
    // image is looked at now, before anything else is written to it.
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
    EXPECT_EQ(job.read("shared/fraction_done.txt"), paused_progress);
    E2E_RUN first = job.finish();
    EXPECT_EQ(first.exit_status, 0) << job.log();
    ASSERT_TRUE(first.temporary_exit) << job.log();
    EXPECT_EQ(job.vm_state(), "poweroff");
    double elapsed = 0, cpu = 0;
    ASSERT_EQ(sscanf(job.read("vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu), 2);
    ASSERT_GT(cpu, 0) << "a checkpoint with CPU time, which a restart restores";
    double before_quit = atof(job.read("shared/fraction_done.txt").c_str());
    EXPECT_GT(before_quit, 0.2);
    EXPECT_LT(before_quit, 1);

    // The context went through the floppy drive and came back: the guest
    // copied it into the shared folder and echoed it in its area.
    EXPECT_NE(context.find("<app_init_data>"), std::string::npos) << context;
    ASSERT_EQ(image.size(), static_cast<size_t>(FLOPPY_IMAGE_SIZE));
    std::string echoed = image.substr(FLOPPY_GUEST_AREA, FLOPPY_AREA_SIZE);
    EXPECT_EQ(echoed.substr(0, echoed.find('\0')), context);
    EXPECT_EQ(image[FLOPPY_GUEST_FLAG], 1);
    EXPECT_EQ(image[FLOPPY_HOST_FLAG], 0) << "the guest lowered the host's flag";
    // No status report came while the job was suspended.
    double suspend = sent_at(first, "<suspend/>"), resume = sent_at(first, "<resume/>");
    ASSERT_GT(resume, suspend);
    for (const auto& l : first.of("message", "status_report")) {
        double t = event_time(l);
        EXPECT_FALSE(t > suspend + 2.5 && t < resume) << l;
    }
    EXPECT_NE(job.log().find("Checkpoint completed."), std::string::npos);

    // The restart: the checkpoint's snapshot is restored, not a new VM
    // made, and the guest goes on from it without booting again.
    const size_t first_calls = job.vbox_commands().size();
    E2E_RUN second = job.run({"--checkpoint-period", "1"}, program, 90);
    const std::string log = job.log();
    auto [creates, restores] = job.vbox_calls_since(first_calls, "createvm", "restorecurrent");
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(creates, 0);
    std::string vm_log = job.read("VBox.log");
    EXPECT_NE(vm_log.find("QEMU: booting"), std::string::npos) << vm_log;
    EXPECT_NE(vm_log.find(" from snapshot "), std::string::npos) << vm_log;
    EXPECT_EQ(vm_log.find("init: starting"), std::string::npos) << "no second boot";

    // The job completed: the guest powered off and the VM is gone.
    EXPECT_EQ(second.exit_status, 0) << log;
    EXPECT_TRUE(second.finish_called) << log << job.read(E2E_JOB::vm_name() + "/Logs/VBox.log");
    EXPECT_NE(log.find("Virtual machine exited."), std::string::npos) << log;
    EXPECT_FALSE(job.vm_listed());
    EXPECT_EQ(job.read("shared/fraction_done.txt"), "1.000000\n");

    // Progress from the guest's file drove the fraction done: reports
    // between 0 and 1 in both runs.
    for (const E2E_RUN* r : {&first, &second}) {
        int between = 0;
        for (double x : r->fractions()) between += x > 0 && x < 1;
        EXPECT_GE(between, 3) << "fractions from the guest's file";
    }

    // Trickles the guest wrote reached the client (the program looks for
    // them every tenth pass).
    int trickles = 0;
    for (const E2E_RUN* r : {&first, &second})
        for (const auto& e : r->of("trickle_up_file"))
            trickles += e.find("guest_trickle.xml") != std::string::npos;
    EXPECT_GE(trickles, 1) << log;
}

}  // namespace

// The whole program on the QEMU backend with the fake QEMU
// (tools/qemufake), as one table of faults and the ending each must give:
// snapshots QEMU refuses, a socket that closes, late answers, each start
// error, a full disk, the guest's own endings and an outside SIGKILL or SIGTERM. The
// program runs with --hypervisor qemu and GUESTWARDEN_QEMU at the fake; the
// fake's set-up and fault rules sit in the fixture's folder, its process
// ends with this test's. Cases of up to about 20 s each (the ones that wait
// out the backend's bounds are in driver_qemu_fake_e2e_long_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "e2e_support.h"
#include "qemu_fake_e2e.h"

namespace {

using gw_qemufake::FAKE_CASE;
using gw_qemufake::run_fake_case;

class QemuFakeE2E : public ::testing::TestWithParam<FAKE_CASE> {};

TEST_P(QemuFakeE2E, EndsAsTheFaultMust) {
    run_fake_case(GetParam());
}

// A guest that writes its progress and idles at a small CPU share.
const char* const GUEST = "cpu 0.05\nat 0 log guest booting\n";
// A short job that checkpoints every 2 s (the runtime allows one a second).
const char* const JOB =
    "<job_duration>8</job_duration>\n<minimum_checkpoint_interval>2</minimum_checkpoint_interval>";
const char* const LONG_JOB = "<job_duration>3600</job_duration>";

constexpr int TEMPORARY = FAKE_CASE::TEMPORARY;

INSTANTIATE_TEST_SUITE_P(
    Cases, QemuFakeE2E,
    ::testing::Values(
        // Checkpoints and answers: the job completes with its checkpoints.
        FAKE_CASE{"clean", GUEST, JOB, "", "", FAKE_CASE::NONE, 0, "", "", true},
        FAKE_CASE{"late_answers", GUEST, JOB, "answer_delay = 0.2\ngreeting_delay = 0.5\n", "",
                  FAKE_CASE::NONE, 0, "", "", true},
        // Refused while the guest has its share mounted: tried again at once.
        FAKE_CASE{"refused_three_times", GUEST, JOB, "answer_delay = 0.02\n",
                  "snapshot-save* | 3 | refuse\n", FAKE_CASE::NONE, 0, "", "", true},
        // The connection lost at a checkpoint's pause: QEMU is ended, the
        // job restarts later from what it has.
        FAKE_CASE{"socket_closed", GUEST, JOB, "close_at_command = 6\n", "", FAKE_CASE::NONE,
                  TEMPORARY, "VM job unmanageable, restarting later.",
                  "QMP stop (pause VM) got no answer", false},
        // A QEMU that stops answering (its monitor hangs) is ended within
        // the backend's answer bound.
        FAKE_CASE{"stops_answering", GUEST, JOB, "", "stop | * | never\n", FAKE_CASE::NONE,
                  TEMPORARY, "VM job unmanageable, restarting later.",
                  "QMP stop (pause VM) got no answer (-182)", false},
        // Start errors: each a temporary exit with its reason.
        FAKE_CASE{"kvm_busy", GUEST, LONG_JOB, "", "start | * | kvm-busy\n", FAKE_CASE::NONE,
                  TEMPORARY, "Forign VM Hypervisor locked hardware acceleration features.",
                  "KVM is in use by another hypervisor", false},
        FAKE_CASE{"host_memory", GUEST, LONG_JOB, "host_memory_mb = 32\n", "", FAKE_CASE::NONE,
                  TEMPORARY, "VM Hypervisor was unable to allocate enough memory to start VM.",
                  "cannot set up guest memory 'pc.ram'", false},
        FAKE_CASE{"port_taken", GUEST, LONG_JOB, "", "", FAKE_CASE::PORT_TAKEN, TEMPORARY,
                  "VM environment needed to be cleaned up.", "Could not set up host forwarding",
                  false},
        FAKE_CASE{"image_locked", GUEST, LONG_JOB, "", "", FAKE_CASE::IMAGE_HELD, TEMPORARY,
                  "VM environment needed to be cleaned up.", "Failed to get \"write\" lock", false},
        // While it runs.
        // QEMU pauses the VM at every write while the disk is full: not
        // resumed for ever, tried again later.
        FAKE_CASE{"disk_full", GUEST, LONG_JOB, "disk_full_at = 2\n", "", FAKE_CASE::NONE,
                  TEMPORARY, "VM job unmanageable, restarting later.",
                  "QEMU keeps the VM paused on a disk error", false},
        // A termination signal from outside (the host shutting down): no
        // failure of the job, which goes on later from its checkpoint.
        FAKE_CASE{"outside_sigterm", GUEST, LONG_JOB, "signal_at = 2 TERM\n", "", FAKE_CASE::NONE,
                  TEMPORARY, "VM saved from outside, resuming it later.",
                  "NOTE: QEMU was stopped from outside", false},
        FAKE_CASE{"guest_poweroff", "cpu 0.05\nat 2 poweroff\n", LONG_JOB, "", "", FAKE_CASE::NONE,
                  194, "", "VM Premature Shutdown Detected.", false},
        FAKE_CASE{"guest_panic", "cpu 0.05\nat 2 guru\n", LONG_JOB, "", "", FAKE_CASE::NONE, 194,
                  "", "QEMU ended: guest panic", false},
        FAKE_CASE{"guest_out_of_memory", "cpu 0.05\nat 2 oom\n", LONG_JOB, "", "", FAKE_CASE::NONE,
                  205, "", "ERROR: VM reports there is not enough memory to finish the task.",
                  false},
        // A SIGKILL nobody here sent: the host's out-of-memory killer.
        FAKE_CASE{"outside_sigkill", "cpu 0.05\nat 2 abort\n", LONG_JOB, "", "", FAKE_CASE::NONE,
                  TEMPORARY, "VM Hypervisor was unable to allocate enough memory.",
                  "killed from outside (host out of memory)", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Finding QEMU on the host: the emulator program, its version, and whether
// its accelerator runs guest code. Opening /dev/kvm proves nothing (on some
// hosts KVM opens and then hangs the first guest), so the probe boots the
// emulator's own BIOS with no disk: SeaBIOS writes its banner to a debug
// port, finds nothing to boot and reboots, which -no-reboot turns into
// QEMU's exit. Under TCG that takes about 0.2 s; a hanging accelerator is
// ended at the probe's deadline.
//
// Each run is one bounded child process (run_subprocess): no shell, its own
// process group, ended at its deadline.
#pragma once

#include <string>

#include "qemu_output.h"

// The emulator the backend runs: `override_path` (GUESTWARDEN_QEMU, for
// tests) when it is not empty, whatever it names; otherwise the first
// executable regular file "qemu-system-x86_64" in the folders of `path_env`
// (PATH; empty entries are skipped). Empty when there is none.
std::string find_qemu_emulator(const char* override_path, const char* path_env);

// The image tool the backend converts disks with: "qemu-img" in the
// emulator's folder when it is an executable file there (the same
// installation), else the first one in the folders of `path_env`. Empty
// when there is none.
std::string find_qemu_img(const std::string& emulator, const char* path_env);

// Runs "<emulator> --version" (at most 10 s) and reads its version. 0, -147
// (ERR_FORK) when it cannot be run, -182 when it ran past its time, -126
// (ERR_BAD_FORMAT) when it exited non-zero or printed no version.
int qemu_emulator_version(const std::string& emulator, QEMU_VERSION& version);

// How long the probe before a start may run. It takes a fraction of a
// second under TCG and under a plain KVM, but about 3.5 s under a nested
// KVM seen on a build host; an accelerator that hangs is ended at this.
inline constexpr double QEMU_PROBE_TIMEOUT = 10;

// What one probe found.
struct QEMU_PROBE {
    bool passed = false;                        // the BIOS ran to its end and QEMU exited 0
    bool timed_out = false;                     // ended at the deadline: the accelerator hangs
    std::string output;                         // QEMU's own output (its error text on a failure)
    QEMU_FAILURE failure = QEMU_FAILURE::none;  // that text's class
};
// Boots the BIOS with accelerator `accel` ("kvm"; "tcg" in tests) in `dir`,
// a folder of the caller's where the probe's file "qemu_probe.log" is
// written (and removed after), for at most `timeout` seconds. 0 when the
// probe ran (see `probe`), -147 when QEMU could not be started.
int run_qemu_probe(const std::string& emulator, const std::string& accel, const std::string& dir,
                   double timeout, QEMU_PROBE& probe);

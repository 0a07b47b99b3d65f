// The VM process: what `startvm` leaves running in the background. It owns
// one machine's run state while it lives: it writes <machine>/Logs/VBox.log
// (rotating older logs to VBox.log.1 ... .3), runs the simulated guest of the
// machine's port-0 disk image on a guest clock that only advances while the
// VM runs, burns real CPU time for the guest's share limited by the CPU
// execution cap (duty cycle over 100 ms slices), and answers the control
// requests of vm_link.h, recording every state change in the registry.
#pragma once

#include <string>

namespace vboxsim {

// Runs the VM process for machine `uuid` of `home`. `ready_fd` receives
// "ok <pid>" once the machine runs, or "err <VERR status>\t<text>" when it
// cannot be powered on. Returns the process exit code.
int vm_process_main(const std::string& uuid, const std::string& home, int ready_fd);

}  // namespace vboxsim

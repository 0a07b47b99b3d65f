// The record's construction and destruction, and what the driver asks of
// any VM in terms of the operations: the wait for it to come online, the
// stop request. Every member's initial value is given where vm_control.h
// declares it.
#include "vm_control.h"

#include <poll.h>

#include "floppyio.h"

VM_CONTROL::VM_CONTROL() = default;

VM_CONTROL::~VM_CONTROL() {
    delete floppy_io;  // through FloppyIO's virtual destructor
    floppy_io = nullptr;
}

bool VM_CONTROL::wait_until_online(double limit) {
    // The limit counts both the clock and the waits taken, as the power-off
    // wait does, so that a replaced (recording) sleep still ends the loop.
    double started = monotonic_time();
    double waited = 0;
    for (;;) {
        if (stop_request && stop_request->load(std::memory_order_relaxed)) return false;
        poll(false);
        if ((online && !restoring) || crashed) return true;
        if (monotonic_time() - started >= limit || waited >= limit) return false;
        runner_sleep(1);
        waited += 1;
    }
}

bool VM_CONTROL::stop_pending() const {
    if (stop_fd < 0) return false;
    pollfd p = {stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// The record's construction and destruction, and what the driver asks of
// any VM in terms of the operations: the wait for it to come online, the
// stop request. Every member's initial value is given where vm_control.h
// declares it.
#include "vm_control.h"

#include <poll.h>

#include <cmath>
#include <cstdio>

#include "error.h"
#include "floppyio.h"
#include "gw_log.h"

VM_CONTROL::VM_CONTROL() = default;

VM_CONTROL::~VM_CONTROL() {
    delete floppy_io;  // through FloppyIO's virtual destructor
    floppy_io = nullptr;
}

int VM_CONTROL::create_floppy_image() {
    delete floppy_io;
    floppy_io = nullptr;
    floppy_io = new FloppyIO(floppy_image_filename.c_str(), 0);
    if (floppy_io->ready()) return 0;
    char prefix[128];
    gw_log("Creating virtual floppy image failed.\n%s Error Code '%d' Error Message '%s'\n",
           guestwarden_msg_prefix(prefix, sizeof prefix), floppy_io->error_code,
           floppy_io->error_text.c_str());
    return ERR_FWRITE;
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

std::string checkpoint_snapshot_name(double elapsed_seconds) {
    double whole = std::trunc(elapsed_seconds);
    if (!std::isfinite(whole)) whole = 0;
    char buf[400];  // the largest double printed whole fits in 310 digits
    snprintf(buf, sizeof buf, "kelvo_%.0f", whole + 0.0);  // + 0.0 turns -0 into 0
    return buf;
}

// The VM record's construction and destruction. Every member's initial
// value is given where vbox.h declares it.
#include "vbox.h"

namespace {

// The one place the floppy channel is released.
void release_floppy(FloppyIO*& floppy) {
    // The channel's class lands with the floppy unit; until then no code
    // creates one, so there is nothing to delete.
    floppy = nullptr;
}

}  // namespace

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() {
    release_floppy(floppy_io);
}

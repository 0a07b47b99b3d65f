// The VM record's construction and destruction. Every member's initial
// value is given where vbox.h declares it.
#include "floppyio.h"
#include "vbox.h"

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() {
    delete floppy_io;  // through FloppyIO's virtual destructor
    floppy_io = nullptr;
}

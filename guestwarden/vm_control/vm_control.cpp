// The record's construction and destruction. Every member's initial value
// is given where vm_control.h declares it.
#include "vm_control.h"

#include "floppyio.h"

VM_CONTROL::VM_CONTROL() = default;

VM_CONTROL::~VM_CONTROL() {
    delete floppy_io;  // through FloppyIO's virtual destructor
    floppy_io = nullptr;
}

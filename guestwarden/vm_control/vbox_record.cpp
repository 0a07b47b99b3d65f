// The VirtualBox VM record's construction and destruction. Every member's
// initial value is given where vbox.h (and vm_control.h) declare it.
#include "vbox.h"

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

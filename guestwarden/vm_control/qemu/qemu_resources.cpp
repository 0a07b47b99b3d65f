// Resource controls of the QEMU VM. The network cable is the NIC's link
// (set_link). QEMU 7.2's user networking has no bandwidth limit and no byte
// counters, and QEMU has no CPU execution cap: those calls succeed without
// effect and say so once, so that the driver carries on; the client's own
// suspend and resume throttling still applies.
#include <string>

#include "error.h"
#include "gw_log.h"
#include "qemu_vm.h"

int QEMU_VM::set_network_access(bool enabled) {
    // Recorded first, so that the driver does not repeat a failed
    // transition; a VM not started yet takes it at its start.
    network_suspended = !enabled;
    gw_log("%s",
           enabled ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
    if (!qmp.is_open()) return 0;
    state_reads.commanded = true;
    return qmp_command("set_link",
                       std::string("{\"name\":\"") + QEMU_NET_ID +
                           "\",\"up\":" + (enabled ? "true" : "false") + "}",
                       enabled ? "enable network" : "disable network");
}

int QEMU_VM::set_cpu_usage(int percent) {
    if (percent < 100 && !notes_logged_cpu_cap) {
        notes_logged_cpu_cap = true;
        gw_log(
            "NOTE: QEMU cannot cap the VM's CPU use (%d%% asked); the client's suspend and resume "
            "throttling still applies.\n",
            percent);
    }
    return 0;
}

int QEMU_VM::set_network_usage(int kilobytes) {
    if (kilobytes > 0 && !notes_logged_network_cap) {
        notes_logged_network_cap = true;
        gw_log(
            "NOTE: QEMU cannot cap the VM's network throughput (%d KB/s asked); the client's "
            "suspend and resume throttling still applies.\n",
            kilobytes);
    }
    return 0;
}

static int no_meter(QEMU_VM& vm) {
    if (!vm.notes_logged_meters) {
        vm.notes_logged_meters = true;
        gw_log(
            "NOTE: QEMU's user networking counts no bytes: the VM's network traffic is not "
            "reported.\n");
    }
    return ERR_NOT_IMPLEMENTED;
}

int QEMU_VM::get_vm_network_bytes_sent(double& /*bytes*/) {
    return no_meter(*this);
}

int QEMU_VM::get_vm_network_bytes_received(double& /*bytes*/) {
    return no_meter(*this);
}

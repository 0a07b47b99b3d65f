// Resource controls of the running VM (network cable, CPU execution cap,
// network throughput) and the network traffic meters the driver reports to
// the client.
//
// Every command is one argument vector for vbm_popen, with failures logged,
// retried, traced and a 45-second time-out. A running VM is locked by its
// session, so VirtualBox refuses every modifyvm on it: its cable is switched
// with controlvm, and modifyvm serves only a VM that is off (creation).
#include <string>

#include "error.h"
#include "gw_log.h"
#include "vbox.h"

namespace {

// One command of this unit; its output in `output` when that is given.
int run_resource_command(VBOX_VM& vm, const VBM_COMMAND& cmd, const char* item,
                         std::string* output = nullptr) {
    std::string command, out;
    int rc = vm.vbm_popen(cmd, command, out, item, true, true, VBM_TIMEOUT, true);
    if (output) *output = std::move(out);
    return rc;
}

// The statistics command for one counter pattern; the summed counters in
// `bytes`, which a failure leaves as it was.
int read_traffic_counter(VBOX_VM& vm, const char* pattern, const char* item, double& bytes) {
    VBM_COMMAND cmd;
    cmd.word("debugvm").value(vm.vm_name).word("statistics").word("--pattern").value(pattern);
    std::string output;
    int rc = run_resource_command(vm, cmd, item, &output);
    if (rc) return rc;
    bytes = sum_statistics_counters(output);
    return 0;
}

}  // namespace

int VBOX_VM::set_network_access(bool enabled) {
    // Recorded first, so that the driver does not repeat a failed transition.
    network_suspended = !enabled;
    gw_log("%s",
           enabled ? "Enabling network access for VM.\n" : "Disabling network access for VM.\n");
    const char* state = enabled ? "on" : "off";
    VBM_COMMAND cmd;
    if (online) {
        cmd.word("controlvm").value(vm_name).word("setlinkstate1").word(state);
    } else {
        cmd.word("modifyvm").value(vm_name).word("--cableconnected1").word(state);
    }
    return run_resource_command(*this, cmd, enabled ? "enable network" : "disable network");
}

int VBOX_VM::set_cpu_usage(int percent) {
    gw_log("Setting CPU throttle for VM. (%d%%)\n", percent);
    VBM_COMMAND cmd;
    cmd.word("controlvm").value(vm_name).word("cpuexecutioncap").word(std::to_string(percent));
    return run_resource_command(*this, cmd, "CPU throttle");
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes) {
        gw_log("Setting network throttle for VM. (%dKB)\n", kilobytes);
    } else {
        gw_log("Setting network throttle for VM. (1024GB)\n");
    }
    VBM_COMMAND cmd;
    if (is_virtualbox_version_newer(4, 2, 0)) {
        // The bandwidth group that creation made and put NIC 1 into.
        std::string limit = kilobytes ? std::to_string(kilobytes) + "K" : "1024G";
        cmd.word("bandwidthctl").value(vm_name).word("set").value(vm_name + "_net");
        cmd.word("--limit").word(limit);
        return run_resource_command(
            *this, cmd,
            kilobytes ? "network throttle (set)" : "network throttle (set default value)");
    }
    cmd.word("modifyvm").value(vm_name).word("--nicspeed1").word(std::to_string(kilobytes));
    return run_resource_command(*this, cmd, "network throttle");
}

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return read_traffic_counter(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return read_traffic_counter(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

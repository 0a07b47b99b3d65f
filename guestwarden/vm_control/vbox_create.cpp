// VM creation and registration: create_vm builds the job's VM from nothing
// (create and register, hardware, media, network, floppy channel, remote
// desktop, shared folder), register_vm brings back a VM whose settings file
// a previous run left in the slot.
//
// Every command is handed to the runner as an argument vector, so a VM name,
// a description taken from the client's result name, an OS type or a path
// reaches VBoxManage as exactly one argument whatever characters it holds.
// All runs have the ordinary 45-second time-out and are traced.
#include <cstdio>
#include <cstring>
#include <memory>
#include <tuple>

#include "app_init_data.h"
#include "error.h"
#include "floppyio.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "port_reservation.h"
#include "vbox.h"
#include "vm_ports.h"

namespace {

enum class Failure { stop, ignore };

// Runs one step: a "stop" step is logged and retried and its failure ends
// creation; an "ignore" step runs quietly and its result does not matter.
int run_step(VBOX_VM& vm, const VBM_COMMAND& cmd, const char* item, Failure on_failure) {
    std::string command, output;
    bool stop = on_failure == Failure::stop;
    int rc = vm.vbm_popen(cmd, command, output, item, stop, stop, VBM_TIMEOUT, true);
    return stop ? rc : 0;
}

// "modifyvm <vm_name>" with the options that follow appended by the caller.
VBM_COMMAND modifyvm(const VBOX_VM& vm) {
    VBM_COMMAND cmd;
    cmd.word("modifyvm").value(vm.vm_name);
    return cmd;
}

std::string prefix() {
    char buf[128];
    return guestwarden_msg_prefix(buf, sizeof buf);
}

}  // namespace

NO_ACCELERATION no_acceleration_cause(const char* cpu_features, bool client_reports_failures,
                                      bool failed_before, const std::string& cpu_count) {
    const char* f = cpu_features ? cpu_features : "";
    // A hypervisor underneath that passes VT-x/AMD-V through (nested
    // virtualisation) runs VMs with it; one that does not leaves none.
    if (!strstr(f, "vmx") && !strstr(f, "svm")) {
        return strstr(f, "hypervisor") ? NO_ACCELERATION::under_hypervisor
                                       : NO_ACCELERATION::no_cpu_extensions;
    }
    if (client_reports_failures) {
        if (failed_before) return NO_ACCELERATION::failed_before;
    } else if (cpu_count == "1") {
        // Older clients do not report failed extensions; one CPU is how they
        // fall back after a failure.
        return NO_ACCELERATION::legacy_client;
    }
    return NO_ACCELERATION::none;
}

bool is_64bit_os_type(const std::string& os_name) {
    return os_name.size() >= 3 && os_name.compare(os_name.size() - 3, 3, "_64") == 0;
}

int VBOX_VM::create_vm() {
    auto aid = std::make_unique<APP_INIT_DATA>();  // large: keep it off the stack
    kelvo_get_init_data_p(aid.get());
    std::string slot_dir;
    get_slot_directory(slot_dir);
    vm_name = vm_master_name;
    int rc = 0;

    gw_log("Create VM. (%s, slot#%d) \n", vm_name.c_str(), aid->slot);

    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        gw_log("Updating drive controller type and model for desired configuration.\n");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    if (enable_isocontextualization && virtualbox_guest_additions.empty()) {
        gw_log("%s\n%s NOTE: To run it, %s.\n", GUEST_ADDITIONS_MISSING_NOTE, prefix().c_str(),
               GUEST_ADDITIONS_INSTALL_ADVICE);
        return ERR_NOT_FOUND;
    }

    // Acceleration is decided before anything is registered: a VM the host
    // cannot run must not be left behind for the next run to start.
    no_acceleration = no_acceleration_cause(aid->host_info.p_features,
                                            is_kelvo_client_version_newer(*aid, 7, 2, 16),
                                            aid->vm_extensions_disabled, vm_cpu_count);
    switch (no_acceleration) {
        case NO_ACCELERATION::none:
            break;
        case NO_ACCELERATION::no_cpu_extensions:
            gw_log(
                "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
                "acceleration support.\n");
            break;
        case NO_ACCELERATION::under_hypervisor:
            gw_log(
                "Running under Hypervisor without nested virtualisation. Disabling VirtualBox "
                "hardware acceleration support.\n");
            break;
        case NO_ACCELERATION::failed_before:
            gw_log(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.\n");
            break;
        case NO_ACCELERATION::legacy_client:
            gw_log(
                "Legacy fallback configuration detected. Disabling VirtualBox hardware "
                "acceleration support.\n%s NOTE: Upgrading to KELVO 7.2.16 or better may "
                "re-enable hardware acceleration.\n",
                prefix().c_str());
            break;
    }
    if (no_acceleration != NO_ACCELERATION::none && is_64bit_os_type(os_name)) {
        gw_log(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.\n");
        return ERR_INVALID_PARAM;
    }

    {
        VBM_COMMAND cmd;
        cmd.word("createvm").word("--name").value(vm_name).word("--basefolder").value(slot_dir);
        cmd.word("--ostype").value(os_name).word("--register");
        if ((rc = run_step(*this, cmd, "create", Failure::stop))) return rc;
    }
    run_step(*this, modifyvm(*this).word("--description").value(vm_master_description),
             "modifydescription", Failure::ignore);

    gw_log("Setting CPU Count for VM. (%s)\n", vm_cpu_count.c_str());
    if ((rc = run_step(*this, modifyvm(*this).word("--cpus").word(vm_cpu_count), "modifycpu",
                       Failure::stop)))
        return rc;

    gw_log("Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());
    if ((rc = run_step(*this, modifyvm(*this).word("--memory").word(memory_size_mb), "modifymem",
                       Failure::stop)))
        return rc;

    gw_log("Setting Chipset Options for VM.\n");
    if ((rc = run_step(*this, modifyvm(*this).word("--acpi").word("on").word("--ioapic").word("on"),
                       "modifychipset", Failure::stop)))
        return rc;

    gw_log("Setting Boot Options for VM.\n");
    {
        VBM_COMMAND cmd = modifyvm(*this);
        cmd.word("--boot1").word("disk").word("--boot2").word("dvd");
        cmd.word("--boot3").word("none").word("--boot4").word("none");
        if ((rc = run_step(*this, cmd, "modifyboot", Failure::stop))) return rc;
    }

    // The cable starts disconnected; the port-forwarding procedure connects
    // it when the job may use the network. The VM is off, so modifyvm works.
    if (network_bridged_mode) {
        gw_log("Setting Network Configuration for Bridged Mode.\n");
        VBM_COMMAND cmd = modifyvm(*this);
        cmd.word("--nic1").word("bridged").word("--cableconnected1").word("off");
        if ((rc = run_step(*this, cmd, "set bridged mode", Failure::stop))) return rc;
    } else {
        gw_log("Setting Network Configuration for NAT.\n");
        VBM_COMMAND cmd = modifyvm(*this);
        cmd.word("--nic1").word("nat").word("--natdnsproxy1").word("on");
        cmd.word("--cableconnected1").word("off");
        if ((rc = run_step(*this, cmd, "modifynetwork", Failure::stop))) return rc;
    }

    gw_log("Disabling USB Support for VM.\n");
    run_step(*this, modifyvm(*this).word("--usb").word("off"), "modifyusb", Failure::ignore);

    gw_log("Disabling COM Port Support for VM.\n");
    run_step(*this, modifyvm(*this).word("--uart1").word("off").word("--uart2").word("off"),
             "modifycom", Failure::ignore);

    gw_log("Disabling LPT Port Support for VM.\n");
    run_step(*this, modifyvm(*this).word("--lpt1").word("off").word("--lpt2").word("off"),
             "modifylpt", Failure::ignore);

    // 7.0 deprecated "--audio" (it still works but warns); "--audio-driver"
    // does not exist before 7.0.
    gw_log("Disabling Audio Support for VM.\n");
    run_step(*this, modifyvm(*this).word(family().audio_option).word("none"), "modifyaudio",
             Failure::ignore);

    // 6.1.0 renamed "--clipboard" to "--clipboard-mode" (the old name is
    // unknown to 6.1.0 to 6.1.2); "--clipboard-mode" does not exist before.
    gw_log("Disabling Clipboard Support for VM.\n");
    run_step(*this, modifyvm(*this).word(family().clipboard_option).word("disabled"),
             "modifyclipboard", Failure::ignore);

    gw_log("Disabling Drag and Drop Support for VM.\n");
    run_step(*this, modifyvm(*this).word("--draganddrop").word("disabled"), "modifydragdrop",
             Failure::ignore);

    if (no_acceleration != NO_ACCELERATION::none) {
        gw_log("Disabling hardware acceleration support for virtualization.\n");
        if ((rc = run_step(*this, modifyvm(*this).word("--hwvirtex").word("off"),
                           "VT-x/AMD-V support", Failure::stop)))
            return rc;
    }

    gw_log("Adding storage controller to VM.\n");
    {
        VBM_COMMAND cmd;
        cmd.word("storagectl").value(vm_name).word("--name").value(VM_DISK_CONTROLLER);
        cmd.word("--add").value(vm_disk_controller_type);
        cmd.word("--controller").value(vm_disk_controller_model);
        cmd.word("--hostiocache").word("off");
        if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA") {
            cmd.word(family().port_count_option);
            cmd.word("3");
        }
        if ((rc = run_step(*this, cmd, "add storage controller (fixed disk)", Failure::stop)))
            return rc;
    }

    if (enable_floppyio) {
        VBM_COMMAND cmd;
        cmd.word("storagectl").value(vm_name).word("--name").value(VM_FLOPPY_CONTROLLER);
        cmd.word("--add").word("floppy");
        if ((rc = run_step(*this, cmd, "add storage controller (floppy)", Failure::stop)))
            return rc;
    }

    // Port 0 holds the boot medium (the disk image, or the context ISO), port
    // 1 the cache disk, port 2 the guest additions.
    auto attach = [&](const char* port, const char* type, bool fresh_uuid,
                      const std::string& medium) {
        VBM_COMMAND cmd;
        cmd.word("storageattach").value(vm_name).word("--storagectl").value(VM_DISK_CONTROLLER);
        cmd.word("--port").word(port).word("--device").word("0").word("--type").word(type);
        if (fresh_uuid) cmd.word("--setuuid").value("");
        cmd.word("--medium").value(medium);
        return cmd;
    };
    if (enable_isocontextualization) {
        gw_log("Adding virtual ISO 9660 disk drive to VM. (%s)\n", iso_image_filename.c_str());
        if ((rc = run_step(*this,
                           attach("0", "dvddrive", false, slot_path(slot_dir, iso_image_filename)),
                           "storage attach (ISO 9660 image)", Failure::stop)))
            return rc;

        gw_log("Adding VirtualBox Guest Additions to VM.\n");
        if ((rc = run_step(*this, attach("2", "dvddrive", false, virtualbox_guest_additions),
                           "storage attach (guest additions image)", Failure::stop)))
            return rc;

        if (enable_cache_disk) {
            gw_log("Adding virtual cache disk drive to VM. (%s)\n", cache_disk_filename.c_str());
            if ((rc = run_step(*this,
                               attach("1", "hdd", true, slot_path(slot_dir, cache_disk_filename)),
                               "storage attach (cached disk)", Failure::stop)))
                return rc;
        }
    } else {
        gw_log("Adding virtual disk drive to VM. (%s)\n", image_filename.c_str());
        if ((rc = run_step(*this, attach("0", "hdd", true, slot_path(slot_dir, image_filename)),
                           "storage attach (fixed disk)", Failure::stop)))
            return rc;
    }

    if (family().bandwidth_groups) {
        std::string group = vm_name + "_net";
        gw_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
        VBM_COMMAND add;
        add.word("bandwidthctl").value(vm_name).word("add").value(group);
        add.word("--type").word("network").word("--limit").word("1024G");
        if ((rc = run_step(*this, add, "network throttle group (add)", Failure::stop))) return rc;
        // A group limits only the adapters assigned to it.
        if ((rc = run_step(*this, modifyvm(*this).word("--nicbandwidthgroup1").value(group),
                           "network throttle group (assign)", Failure::stop)))
            return rc;
    }

    if (enable_floppyio) {
        // A fresh, empty exchange image; the record owns the channel from here.
        if ((rc = create_floppy_image())) return rc;
        gw_log("Adding virtual floppy disk drive to VM.\n");
        VBM_COMMAND cmd;
        cmd.word("storageattach").value(vm_name).word("--storagectl").value(VM_FLOPPY_CONTROLLER);
        cmd.word("--port").word("0").word("--device").word("0");
        cmd.word("--medium").value(slot_path(slot_dir, floppy_image_filename));
        if ((rc = run_step(*this, cmd, "storage attach (floppy disk)", Failure::stop))) return rc;
    }

    if (enable_network) {
        // Every rule must name real ports before any is added: a port of the
        // record may come from the checkpoint file.
        bool valid = vm_port_rules_valid(*this);
        if (!valid) {
            gw_log("ERROR: Port forwarding rule outside the port range 1 to 65535.\n");
            return ERR_INVALID_PARAM;
        }

        set_network_access(true);

        if (pf_guest_port) {
            PORT_FORWARD pf;
            pf.guest_port = pf_guest_port;
            pf.host_port = pf_host_port;
            pf.is_remote = false;
            if (!pf.host_port) {
                if ((rc = kelvo_reserve_port(virtualbox_home_directory, false, pf.host_port)))
                    return rc;
                pf_host_port = pf.host_port;
            }
            port_forwards.push_back(pf);
        }

        for (const PORT_FORWARD& pf : port_forwards) {
            gw_log("forwarding host port %d to guest port %d\n", pf.host_port, pf.guest_port);
            char rule[64];
            snprintf(rule, sizeof rule, ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                     pf.host_port, pf.guest_port);
            if ((rc = run_step(*this, modifyvm(*this).word("--natpf1").value(rule),
                               "add updated port forwarding rule", Failure::stop)))
                return rc;
        }
    }

    if (enable_remotedesktop) {
        gw_log("Enabling remote desktop for VM.\n");
        // From 7.2.6 the server is VirtualBox's own; before, the pack brings it.
        if (!vbox_has_builtin_vrde(virtualbox_version) && !is_extpack_installed()) {
            gw_log("%s\n", EXTPACK_MISSING_NOTE);
        } else {
            int port = 0;
            if ((rc = kelvo_reserve_port(virtualbox_home_directory, false, port))) return rc;
            rd_host_port = port;
            // The server accepts anyone (no authentication): it listens on
            // loopback only, where the client's "localhost:PORT" points.
            VBM_COMMAND cmd = modifyvm(*this);
            cmd.word("--vrde").word("on").word("--vrdeextpack").word("default");
            cmd.word("--vrdeauthlibrary").word("default").word("--vrdeauthtype").word("null");
            cmd.word("--vrdeport").word(std::to_string(rd_host_port));
            cmd.word("--vrdeaddress").word("127.0.0.1");
            if ((rc = run_step(*this, cmd, "remote desktop", Failure::stop))) return rc;
        }
    }

    if (enable_shared_directory) {
        gw_log("Enabling shared directory for VM.\n");
        VBM_COMMAND cmd;
        cmd.word("sharedfolder").word("add").value(vm_name).word("--name").value("shared");
        cmd.word("--hostpath").value(slot_path(slot_dir, "shared"));
        if ((rc = run_step(*this, cmd, "enable shared dir", Failure::stop))) return rc;
    }

    return 0;
}

namespace {

bool claim_port(const VBOX_VM& vm, int port, const char* what) {
    return claim_earlier_port(vm.virtualbox_home_directory, port, what);
}

}  // namespace

int VBOX_VM::claim_host_ports() {
    int rc = 0;
    if (saved) {
        // The settings of a VM with a saved state cannot change: its ports
        // are claimed where free and kept either way.
        if (enable_network && pf_guest_port && pf_host_port) {
            kelvo_claim_port(virtualbox_home_directory, pf_host_port);
        }
        if (rd_host_port) kelvo_claim_port(virtualbox_home_directory, rd_host_port);
        return 0;
    }
    if (enable_network && pf_guest_port && pf_host_port &&
        !claim_port(*this, pf_host_port, "port forwarding")) {
        VBM_COMMAND info;
        info.word("showvminfo").value(vm_name).word("--machinereadable");
        std::string command, output, rule;
        vbm_popen(info, command, output, "VM port forwarding rules", false, false, VBM_TIMEOUT,
                  true);
        int port = 0;
        if ((rc = kelvo_reserve_port(virtualbox_home_directory, false, port))) return rc;
        if (find_forwarding_rule(output, pf_host_port, rule)) {
            run_step(*this, modifyvm(*this).word("--natpf1").word("delete").value(rule),
                     "remove the old port forwarding rule", Failure::ignore);
        }
        char text[64];
        snprintf(text, sizeof text, ",tcp,127.0.0.1,%d,,%d", port, pf_guest_port);
        pf_host_port = port;
        for (PORT_FORWARD& pf : port_forwards) {
            if (pf.guest_port == pf_guest_port && !pf.is_remote) pf.host_port = port;
        }
        gw_log("forwarding host port %d to guest port %d\n", port, pf_guest_port);
        if ((rc = run_step(*this, modifyvm(*this).word("--natpf1").value(text),
                           "add updated port forwarding rule", Failure::stop)))
            return rc;
    }
    if (rd_host_port && !claim_port(*this, rd_host_port, "remote desktop")) {
        int port = 0;
        if ((rc = kelvo_reserve_port(virtualbox_home_directory, false, port))) return rc;
        rd_host_port = port;
        if ((rc = run_step(*this, modifyvm(*this).word("--vrdeport").word(std::to_string(port)),
                           "remote desktop", Failure::stop)))
            return rc;
    }
    return 0;
}

int VBOX_VM::register_vm() {
    auto aid = std::make_unique<APP_INIT_DATA>();
    kelvo_get_init_data_p(aid.get());
    std::string slot_dir;
    get_slot_directory(slot_dir);
    vm_name = vm_master_name;

    gw_log("Register VM. (%s, slot#%d) \n", vm_name.c_str(), aid->slot);

    VBM_COMMAND cmd;
    cmd.word("registervm").value(slot_path(slot_dir, vm_name + "/" + vm_name + ".vbox"));
    return run_step(*this, cmd, "register", Failure::stop);
}

// The job's QEMU command line. Options that VirtualBox has no counterpart
// for stay out: no user configuration files, no default devices (only those
// listed here), no window.
#include "qemu_launch.h"

namespace {

// The boot disk, the cache disk and the context ISO on the job's controller.
// ide: the PIIX IDE of -machine pc (disk 0, cache disk 1, CD 2); sata: an
// AHCI controller with one port each; scsi: an LSI 53C895A, the controller
// VirtualBox's "scsi" emulates (LsiLogic), so that an image made there has
// the driver.
void add_storage(std::vector<std::string>& argv, const VM_CONTROL& vm, const QEMU_LAUNCH& launch) {
    struct DISK {
        std::string file, node;
    };
    std::vector<DISK> disks = {{launch.disk, QEMU_DISK_NODE}};
    if (!launch.cache_disk.empty()) disks.push_back({launch.cache_disk, QEMU_CACHE_NODE});
    const std::string& type = vm.vm_disk_controller_type;
    bool ide = type != "sata" && type != "scsi";
    if (type == "sata") {
        argv.insert(argv.end(), {"-device", "ahci,id=ahci0"});
    } else if (type == "scsi") {
        argv.insert(argv.end(), {"-device", "lsi53c895a,id=scsi0"});
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        std::string drive = "file=" + qemu_option_value(disks[i].file) +
                            ",format=qcow2,node-name=" + disks[i].node + ",cache=writeback";
        if (ide) {
            argv.insert(argv.end(),
                        {"-drive", drive + ",if=ide,index=" + std::to_string(i) + ",media=disk"});
            continue;
        }
        std::string id = "drive" + std::to_string(i);
        argv.insert(argv.end(), {"-drive", drive + ",if=none,id=" + id});
        if (type == "sata") {
            argv.insert(argv.end(),
                        {"-device", "ide-hd,drive=" + id + ",bus=ahci0." + std::to_string(i)});
        } else {
            argv.insert(argv.end(), {"-device", "scsi-hd,drive=" + id +
                                                    ",bus=scsi0.0,scsi-id=" + std::to_string(i)});
        }
    }
    if (vm.enable_isocontextualization && !vm.iso_image_filename.empty()) {
        argv.insert(argv.end(),
                    {"-drive", "file=" + qemu_option_value(vm.iso_image_filename) +
                                   ",format=raw,media=cdrom,readonly=on,if=ide,index=2"});
    }
}

void add_network(std::vector<std::string>& argv, const VM_CONTROL& vm) {
    std::string netdev = std::string("user,id=") + QEMU_NET_ID;
    if (vm.enable_network) {
        std::vector<PORT_FORWARD> rules = vm.port_forwards;
        // The job file's single rule; creation adds it to the list only once
        // its host port is reserved, so it may be there already.
        PORT_FORWARD single{vm.pf_host_port, vm.pf_guest_port, false};
        bool listed = false;
        for (const PORT_FORWARD& r : rules) {
            listed = listed || (r.host_port == single.host_port &&
                                r.guest_port == single.guest_port && !r.is_remote);
        }
        if (!listed) rules.push_back(single);
        for (const PORT_FORWARD& r : rules) {
            if (r.host_port <= 0 || r.guest_port <= 0) continue;
            netdev += ",hostfwd=" + qemu_hostfwd(r);
        }
    }
    argv.insert(argv.end(),
                {"-netdev", netdev, "-device", std::string("e1000,netdev=") + QEMU_NET_ID});
}

}  // namespace

std::string qemu_option_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

std::string qemu_hostfwd(const PORT_FORWARD& rule) {
    return std::string("tcp:") + (rule.is_remote ? "" : "127.0.0.1") + ":" +
           std::to_string(rule.host_port) + "-:" + std::to_string(rule.guest_port);
}

std::vector<std::string> qemu_command_line(const VM_CONTROL& vm, const QEMU_LAUNCH& launch) {
    std::vector<std::string> argv = {launch.emulator, "-S", "-no-user-config", "-nodefaults",
                                     "-machine",      "pc", "-accel",          launch.accel};
    if (launch.accel == "kvm") argv.insert(argv.end(), {"-cpu", "host"});
    if (!vm.memory_size_mb.empty()) argv.insert(argv.end(), {"-m", vm.memory_size_mb});
    if (!vm.vm_cpu_count.empty()) argv.insert(argv.end(), {"-smp", vm.vm_cpu_count});
    if (!vm.vm_master_name.empty()) {
        argv.insert(argv.end(), {"-name", qemu_option_value(vm.vm_master_name)});
    }
    argv.insert(argv.end(), {"-display", "none", "-vga", "std"});
    add_storage(argv, vm, launch);
    if (vm.enable_floppyio && !vm.floppy_image_filename.empty()) {
        // Raw and writable, so it is left out of every snapshot's devices.
        argv.insert(argv.end(), {"-drive", "file=" + qemu_option_value(vm.floppy_image_filename) +
                                               ",format=raw,if=floppy,index=0"});
    }
    if (vm.enable_shared_directory) {
        argv.insert(argv.end(), {"-virtfs", std::string("local,path=shared,mount_tag=") +
                                                QEMU_SHARE_TAG + ",security_model=none"});
    }
    add_network(argv, vm);
    if (vm.enable_remotedesktop) argv.insert(argv.end(), {"-vnc", "none"});
    argv.insert(
        argv.end(),
        {"-chardev", "file,id=console,path=" + qemu_option_value(launch.console_log) + ",append=on",
         "-serial", "chardev:console", "-device", "pvpanic", "-qmp",
         "unix:" + qemu_option_value(launch.qmp_socket) + ",server=on,wait=off", "-pidfile",
         launch.pidfile});
    return argv;
}

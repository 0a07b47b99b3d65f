// The QEMU command line of a job, a pure function of the record's job
// options and the launch's own names: what VirtualBox's creation commands
// configure (memory, CPUs, the disk controller and its media, the floppy
// exchange image, the shared folder, NAT with its forwarded ports, remote
// desktop) as QEMU options.
//
// Every start is paused (-S): the backend restores a checkpoint, sets the
// network cable and opens remote desktop over QMP before the first "cont".
// The console goes to a file in the slot, never to a pipe that could fill;
// appended to, so that the backend can cut the file short while QEMU runs.
// Names are relative to the slot, the QEMU process's working directory.
#pragma once

#include <string>
#include <vector>

#include "vm_control.h"

struct QEMU_LAUNCH {
    std::string emulator = "qemu-system-x86_64";
    // "kvm" for volunteers; "tcg" only where tests ask for it.
    std::string accel = "kvm";
    std::string disk = "vm_image.qcow2";  // the boot disk, converted; node "disk0"
    std::string cache_disk;               // the cache disk, converted (node "cache0"); empty: none
    std::string qmp_socket = "qemu_qmp.sock";
    std::string console_log = "qemu_console.log";
    std::string pidfile = "qemu.pid";
};

// Node names of the disks: what the snapshot commands name.
inline constexpr const char* QEMU_DISK_NODE = "disk0";
inline constexpr const char* QEMU_CACHE_NODE = "cache0";
// The network device's id, for set_link.
inline constexpr const char* QEMU_NET_ID = "net0";
// The share's mount tag: what the guest mounts ("mount -t 9p shared ...").
inline constexpr const char* QEMU_SHARE_TAG = "shared";

// `value` as one value of a QEMU option list ("file=...,if=ide"): its
// commas doubled, so that a comma in a name cannot start another option.
std::string qemu_option_value(const std::string& value);

// The host side of one forwarded port: "tcp:127.0.0.1:H-:G", or
// "tcp::H-:G" (every address) for a remote rule.
std::string qemu_hostfwd(const PORT_FORWARD& rule);

// The argument vector (program first) that starts the job's VM paused.
// From the record: memory_size_mb, vm_cpu_count, vm_master_name,
// vm_disk_controller_type ("ide", "sata", "scsi"; anything else as ide),
// the context ISO, the floppy image, the shared folder, pf_host_port /
// pf_guest_port and port_forwards (rules with a zero port are left out),
// enable_remotedesktop (a VNC server with no address yet: display-update
// gives it the reserved port on 127.0.0.1).
std::vector<std::string> qemu_command_line(const VM_CONTROL& vm, const QEMU_LAUNCH& launch);

// The fake emulator's reading of its command line: the options the QEMU
// backend and its host probe pass (and a few more that QEMU users write),
// as one record. A pure function: it opens nothing, so the checks that
// need the host (ports, locks, memory, KVM) come after it, in the order
// QEMU makes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qemufake {

// One "-drive" option.
struct Drive {
    std::string option_text;  // the option's value as given, for QEMU's error texts
    std::string file, format = "raw", iface = "ide", media = "disk", node, id;
    int index = -1;
    bool readonly = false;
    std::string device;  // the block device's name: "ide0-hd0", "floppy0", the id
};

// One "-chardev" option (only the "file" backend and sockets are kept).
struct Chardev {
    std::string id, backend, path;
};

struct Launch {
    std::string program;                // argv[0]
    bool version = false;               // --version
    bool start_paused = false;          // -S
    bool no_reboot = false;             // -no-reboot
    bool no_shutdown = false;           // -no-shutdown
    std::string accel = "tcg";          // -accel / -machine accel=
    long long memory_mb = 128;          // -m (QEMU's default)
    int cpus = 1;                       // -smp
    std::string name;                   // -name
    std::vector<Drive> drives;          // in order
    std::string virtfs_path;            // -virtfs local,path=...
    std::string virtfs_tag;             //   ...,mount_tag=...
    std::string netdev_spec;            // -netdev as given
    std::string netdev_id;              // its id
    std::vector<std::string> hostfwds;  // "tcp:127.0.0.1:H-:G" as given
    bool vnc = false;                   // -vnc given
    std::string vnc_value;
    std::vector<Chardev> chardevs;
    std::string console_path;   // the file of the chardev -serial names
    std::string debugcon_path;  // the file of an isa-debugcon's chardev (the BIOS probe)
    bool pvpanic = false;       // -device pvpanic
    std::string qmp_socket;     // -qmp unix:PATH,server=on,wait=off
    std::string pidfile;        // -pidfile
};

// The parts of one option value ("file=a,,b,if=ide" -> file "a,b", if
// "ide"): a part without "=" has an empty key (QEMU's implied first key,
// "-netdev user,...", "-chardev file,..."). A doubled comma is a comma.
std::vector<std::pair<std::string, std::string>> option_parts(const std::string& value);

// Reads `argv` into `launch`. 0, or 1 with `error` set to QEMU's message
// ("-foo: invalid option", "-m abc: Parameter 'size' expects a size") for
// an option QEMU would refuse.
int parse_launch(const std::vector<std::string>& argv, Launch& launch, std::string& error);

}  // namespace qemufake

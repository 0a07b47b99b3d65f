// The fake's reading of a command line: what the backend's own command line
// builder writes (so that the fault tests see the job's disks, share, ports
// and sockets where the backend put them) and the options QEMU refuses.
#include "fake_launch.h"

#include <gtest/gtest.h>

#include "qemu_launch.h"
#include "vbox.h"

namespace qemufake {
namespace {

// Feeds parse_launch two kinds of command line and compares the Launch record field by field. The
// first is written by qemu_command_line from a filled VBOX_VM and QEMU_LAUNCH, so a change in the
// options the builder writes shows up here. The second is a table of short bad lines that must
// give 1 and a known message, followed by one good line for the memory suffix and the accelerator.
TEST(FakeLaunch, ReadsTheBackendsCommandLine) {
    VBOX_VM vm;
    vm.vm_master_name = "kelvo_a,b";
    vm.memory_size_mb = "256";
    vm.vm_cpu_count = "2";
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "floppy.img";
    vm.enable_shared_directory = true;
    vm.enable_network = true;
    vm.pf_host_port = 35022;
    vm.pf_guest_port = 22;
    vm.port_forwards = {{8080, 80, true}};
    vm.enable_remotedesktop = true;
    QEMU_LAUNCH launch;
    launch.accel = "tcg";
    launch.cache_disk = "vm_cache.qcow2";

    Launch l;
    std::string error;
    ASSERT_EQ(parse_launch(qemu_command_line(vm, launch), l, error), 0) << error;
    EXPECT_TRUE(l.start_paused);
    EXPECT_EQ(l.accel, "tcg");
    EXPECT_EQ(l.memory_mb, 256);
    EXPECT_EQ(l.cpus, 2);
    EXPECT_EQ(l.name, "kelvo_a,b");  // its comma doubled on the line
    // An ASSERT, because the checks below index drives 0 to 2 and must not run on a shorter
    // vector.
    ASSERT_EQ(l.drives.size(), 3u);
    EXPECT_EQ(l.drives[0].file, "vm_image.qcow2");
    EXPECT_EQ(l.drives[0].node, "disk0");
    EXPECT_EQ(l.drives[0].format, "qcow2");
    EXPECT_EQ(l.drives[0].device, "ide0-hd0");
    EXPECT_EQ(l.drives[1].node, "cache0");
    EXPECT_EQ(l.drives[1].device, "ide0-hd1");
    EXPECT_EQ(l.drives[2].file, "floppy.img");
    EXPECT_EQ(l.drives[2].format, "raw");
    EXPECT_EQ(l.drives[2].device, "floppy0");
    EXPECT_EQ(l.virtfs_path, "shared");
    EXPECT_EQ(l.virtfs_tag, "shared");
    EXPECT_EQ(l.netdev_id, "net0");
    // The rule from port_forwards comes before the one from pf_host_port, and its missing address
    // stays an empty field between two colons.
    EXPECT_EQ(l.hostfwds, (std::vector<std::string>{"tcp::8080-:80", "tcp:127.0.0.1:35022-:22"}));
    EXPECT_TRUE(l.vnc);
    EXPECT_EQ(l.console_path, "qemu_console.log");
    EXPECT_TRUE(l.pvpanic);
    EXPECT_EQ(l.qmp_socket, "qemu_qmp.sock");
    EXPECT_EQ(l.pidfile, "qemu.pid");
    EXPECT_TRUE(l.debugcon_path.empty());
}

TEST(FakeLaunch, RefusesWhatQemuRefuses) {
    struct CASE {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-foo"}, "-foo: invalid option"},
        {{"-m"}, "-m: requires an argument"},
        {{"-m", "lots"}, "-m lots: Parameter 'size' expects a non-negative number below 2^64"},
        {{"-netdev", "tap,id=n"}, "-netdev tap,id=n: network backend 'tap' is not compiled"},
        {{"-drive", "if=floppy"}, "A block device must be specified"},
    };
    for (const CASE& c : cases) {
        // A program name goes first because argv[0] is not read as an option.
        std::vector<std::string> argv = {"qemu-system-x86_64"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Launch l;
        std::string error;
        EXPECT_EQ(parse_launch(argv, l, error), 1) << c.args[0];
        // A part of the message is enough, so parse_launch may put more text around it.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    Launch l;
    std::string error;
    ASSERT_EQ(parse_launch({"qemu", "-m", "2G", "-accel", "kvm"}, l, error), 0);
    // The G suffix counts 1024 MB each: 2 * 1024 = 2048.
    EXPECT_EQ(l.memory_mb, 2048);
    EXPECT_EQ(l.accel, "kvm");
}

}  // namespace
}  // namespace qemufake

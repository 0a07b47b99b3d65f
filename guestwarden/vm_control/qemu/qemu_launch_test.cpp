// The job's QEMU command line for each combination of job options that
// changes it, written out whole: one wrong or missing word fails the case.
#include "qemu_launch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stub_vm.h"

namespace {

// A record with only what every job has; `configure` adds the case's options.
using LAUNCH_VM = STUB_VM;

// Puts a single space between the words and none at the end. A word that itself held a space would
// read as two words, so the cases keep to names without spaces.
std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
}

// The shared pieces end in a space so that they can be strung together; TAIL, which comes last,
// does not. The 256, 1 and kelvo_job here are the values the loop below gives each record, so the
// two places change together.
const std::string HEAD =
    "qemu-system-x86_64 -S -no-user-config -nodefaults -machine pc -accel kvm -cpu host -m 256 "
    "-smp 1 -name kelvo_job -display none -vga std ";
// The form for the ide controller, where the drive is attached by if=ide alone. The sata and scsi
// cases use if=none and a separate -device, so they write their disk out themselves.
const std::string DISK =
    "-drive file=vm_image.qcow2,format=qcow2,node-name=disk0,cache=writeback,if=ide,index=0,"
    "media=disk ";
// The network card is there even when the job has no network; only the hostfwd rules are missing.
// Its id is the one QEMU_NET_ID gives to set_link.
const std::string NET_OFF = "-netdev user,id=net0 -device e1000,netdev=net0 ";
const std::string TAIL =
    "-chardev file,id=console,path=qemu_console.log -serial chardev:console -device pvpanic -qmp "
    "unix:qemu_qmp.sock,server=on,wait=off -pidfile qemu.pid";

TEST(QemuLaunch, CommandLineOfEachJobOption) {
    struct CASE {
        const char* what;
        // Runs after the common values are set, so a case can replace them as well as add to them.
        std::function<void(VM_CONTROL&, QEMU_LAUNCH&)> configure;
        std::string argv;
    } cases[] = {
        {"plain job", [](VM_CONTROL&, QEMU_LAUNCH&) {}, HEAD + DISK + NET_OFF + TAIL},
        {"tcg for tests: no host CPU model",
         [](VM_CONTROL&, QEMU_LAUNCH& l) {
             // Without KVM the "-cpu host" words must go, and the program's path changes too, so
             // this case cannot start from HEAD.
             l.accel = "tcg";
             l.emulator = "/opt/fake/qemu";
         },
         "/opt/fake/qemu -S -no-user-config -nodefaults -machine pc -accel tcg -m 256 -smp 1 -name "
         "kelvo_job -display none -vga std " +
             DISK + NET_OFF + TAIL},
        {"sata with a cache disk",
         [](VM_CONTROL& vm, QEMU_LAUNCH& l) {
             // The drives are tied to the AHCI ports by id (drive0 on ahci0.0, drive1 on ahci0.1).
             // The node names stay disk0 and cache0 as under ide, because the snapshot commands go
             // by them whatever the controller.
             vm.vm_disk_controller_type = "sata";
             l.cache_disk = "vm_cache.qcow2";
         },
         HEAD +
             "-device ahci,id=ahci0 -drive "
             "file=vm_image.qcow2,format=qcow2,node-name=disk0,cache=writeback,if=none,id=drive0 "
             "-device ide-hd,drive=drive0,bus=ahci0.0 -drive "
             "file=vm_cache.qcow2,format=qcow2,node-name=cache0,cache=writeback,if=none,id=drive1 "
             "-device ide-hd,drive=drive1,bus=ahci0.1 " +
             NET_OFF + TAIL},
        {"scsi", [](VM_CONTROL& vm, QEMU_LAUNCH&) { vm.vm_disk_controller_type = "scsi"; },
         HEAD +
             "-device lsi53c895a,id=scsi0 -drive "
             "file=vm_image.qcow2,format=qcow2,node-name=disk0,cache=writeback,if=none,id=drive0 "
             "-device scsi-hd,drive=drive0,bus=scsi0.0,scsi-id=0 " +
             NET_OFF + TAIL},
        {"an unknown controller is ide",
         [](VM_CONTROL& vm, QEMU_LAUNCH&) { vm.vm_disk_controller_type = "floppy"; },
         HEAD + DISK + NET_OFF + TAIL},
        {"ide with cache disk and context ISO",
         [](VM_CONTROL& vm, QEMU_LAUNCH& l) {
             // On ide the boot disk holds index 0, the cache disk 1 and the ISO 2, so that no two
             // media claim the same place.
             l.cache_disk = "vm_cache.qcow2";
             vm.enable_isocontextualization = true;
             vm.iso_image_filename = "vm_isocontext.iso";
         },
         HEAD + DISK +
             "-drive file=vm_cache.qcow2,format=qcow2,node-name=cache0,cache=writeback,if=ide,"
             "index=1,media=disk -drive "
             "file=vm_isocontext.iso,format=raw,media=cdrom,readonly=on,if=ide,index=2 " +
             NET_OFF + TAIL},
        {"floppy and shared folder",
         [](VM_CONTROL& vm, QEMU_LAUNCH&) {
             // The floppy's index=0 does not clash with the boot disk's: QEMU counts the index
             // separately for each interface type.
             vm.enable_floppyio = true;
             vm.floppy_image_filename = "kelvo_floppy_0.img";
             vm.enable_shared_directory = true;
         },
         HEAD + DISK +
             "-drive file=kelvo_floppy_0.img,format=raw,if=floppy,index=0 -virtfs "
             "local,path=shared,mount_tag=shared,security_model=none " +
             NET_OFF + TAIL},
        {"network with the single rule and a list, one remote",
         [](VM_CONTROL& vm, QEMU_LAUNCH&) {
             // The listed rules come first in their own order and the single rule last, which is
             // why 35080 ends the option. The remote rule, 35443, has an empty host address.
             vm.enable_network = true;
             vm.pf_guest_port = 80;
             vm.pf_host_port = 35080;
             vm.port_forwards = {{35022, 22, false}, {35443, 443, true}};
         },
         HEAD + DISK +
             "-netdev "
             "user,id=net0,hostfwd=tcp:127.0.0.1:35022-:22,hostfwd=tcp::35443-:443,hostfwd=tcp:"
             "127.0.0.1:35080-:80 -device e1000,netdev=net0 " +
             TAIL},
        {"the single rule already listed is given once, a rule without ports not at all",
         [](VM_CONTROL& vm, QEMU_LAUNCH&) {
             // The single rule 35080 to 80 equals the first listed one and must appear once. The
             // second has host port 0 and is dropped, although its guest port is valid.
             vm.enable_network = true;
             vm.pf_guest_port = 80;
             vm.pf_host_port = 35080;
             vm.port_forwards = {{35080, 80, false}, {0, 22, false}};
         },
         HEAD + DISK +
             "-netdev user,id=net0,hostfwd=tcp:127.0.0.1:35080-:80 -device e1000,netdev=net0 " +
             TAIL},
        {"rules without enable_network are not forwarded",
         [](VM_CONTROL& vm, QEMU_LAUNCH&) {
             // Ports alone open nothing: the expected text is the plain job's.
             vm.pf_guest_port = 80;
             vm.pf_host_port = 35080;
         },
         HEAD + DISK + NET_OFF + TAIL},
        {"remote desktop: a VNC server without an address until display-update",
         [](VM_CONTROL& vm, QEMU_LAUNCH&) { vm.enable_remotedesktop = true; },
         HEAD + DISK + NET_OFF + "-vnc none " + TAIL},
        {"commas in names cannot add options",
         [](VM_CONTROL& vm, QEMU_LAUNCH& l) {
             // Undoubled, the first comma would end the name and begin the separate process=
             // option of -name; in the disk's file name it would begin a second if=.
             vm.vm_master_name = "a,process=evil";
             l.disk = "x,if=none.qcow2";
         },
         "qemu-system-x86_64 -S -no-user-config -nodefaults -machine pc -accel kvm -cpu host -m "
         "256 -smp 1 -name a,,process=evil -display none -vga std -drive "
         "file=x,,if=none.qcow2,format=qcow2,node-name=disk0,cache=writeback,if=ide,index=0,"
         "media=disk " +
             NET_OFF + TAIL},
    };
    for (const CASE& c : cases) {
        // A fresh record and launch for each case, so that no option carries over from the one
        // before.
        LAUNCH_VM vm;
        vm.memory_size_mb = "256";
        vm.vm_cpu_count = "1";
        vm.vm_master_name = "kelvo_job";
        QEMU_LAUNCH launch;
        c.configure(vm, launch);
        EXPECT_EQ(joined(qemu_command_line(vm, launch)), c.argv) << c.what;
    }
}

TEST(QemuLaunch, HostForwardRule) {
    EXPECT_EQ(qemu_hostfwd({35022, 22, false}), "tcp:127.0.0.1:35022-:22");
    EXPECT_EQ(qemu_hostfwd({8080, 80, true}), "tcp::8080-:80");
    // Each comma is doubled, also at the ends and next to another: the four here become eight.
    EXPECT_EQ(qemu_option_value(",a,,b,"), ",,a,,,,b,,");
    EXPECT_EQ(qemu_option_value(""), "");
}

}  // namespace

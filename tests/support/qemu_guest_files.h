// The real Linux guest of the stand-in's QEMU mode, for the tests labelled
// "qemu": where the build keeps it (target qemu_guest_image) and its
// bootable disk (target qemu_guest_disk), and why they cannot run here (QEMU
// or the built guest missing), for GTEST_SKIP.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace gw_qemu {

struct QemuGuestFiles {
    std::string kernel, initrd;
    std::string missing;       // empty when the guest can run
    std::string disk;          // the bootable disk, a job package's vm_image.vdi
    std::string disk_missing;  // empty when the disk can run (`missing` included)
};

// `bin_dir` is the build's programs folder; the guest is beside it.
inline QemuGuestFiles qemu_guest_files(const std::string& bin_dir) {
    QemuGuestFiles f;
    std::string dir = bin_dir + "/../qemu-guest";
    f.kernel = dir + "/vmlinux";
    f.initrd = dir + "/initrd.cpio.gz";
    if (system("command -v qemu-system-x86_64 >/dev/null 2>&1 && "
               "command -v qemu-img >/dev/null 2>&1") != 0)
        f.missing =
            "QEMU is not installed (apt-get install --no-install-recommends qemu-system-x86 "
            "qemu-utils busybox-static)";
    else if (access(f.kernel.c_str(), R_OK) != 0 || access(f.initrd.c_str(), R_OK) != 0)
        f.missing =
            "the QEMU guest is not built (cmake --build --preset default --target "
            "qemu_guest_image)";
    f.disk = dir + "/vm_image.vdi";
    f.disk_missing = f.missing;
    if (f.disk_missing.empty() && access(f.disk.c_str(), R_OK) != 0)
        f.disk_missing =
            "the guest's boot disk is not built (cmake --build --preset default --target "
            "qemu_guest_disk)";
    return f;
}

}  // namespace gw_qemu

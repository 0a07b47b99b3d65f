// Removal of everything the QEMU backend made for the job, at the job's
// end: the process, the converted disks, the settings, pid and socket
// files, the job's own media (the same files the VirtualBox path's teardown
// deletes with the VM's media) and the host port reservations. There is no
// registry to leave anything in, so nothing needs retries.
#include <unistd.h>

#include <string>

#include "gw_log.h"
#include "port_reservation.h"
#include "qemu_vm.h"

void QEMU_VM::cleanup() {
    STOP_UNWATCHED to_the_end(*this);
    poweroff();
    gw_log("Removing the VM's files.\n");
    QEMU_LAUNCH l = launch();
    std::vector<std::string> files = {l.disk,          "vm_cache.qcow2", QEMU_SETTINGS_FILE,
                                      QEMU_PID_FILE,   "qemu_self.pid",  l.qmp_socket,
                                      "qemu_probe.log"};
    // The media as the VirtualBox path closes and deletes them: the disk
    // image, or for a job booting its context ISO the ISO and the cache
    // disk; the floppy exchange image.
    if (enable_isocontextualization) {
        files.push_back(iso_image_filename);
        if (enable_cache_disk) files.push_back(cache_disk_filename);
    } else {
        files.push_back(image_filename);
    }
    if (enable_floppyio) files.push_back(floppy_image_filename);
    for (const std::string& f : files) {
        if (f.empty()) continue;
        unlink(f.c_str());
        unlink((f + ".part").c_str());
    }
    // The VM is gone: the ports chosen for it are free for other jobs.
    kelvo_release_port(state_directory, pf_host_port);
    kelvo_release_port(state_directory, rd_host_port);
}

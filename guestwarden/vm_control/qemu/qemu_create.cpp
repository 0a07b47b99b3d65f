// Registration of the job's VM under QEMU: there is no registry, so the VM
// "exists" once the slot holds what every start needs. The job's VDI is
// converted to qcow2 once per slot (a VDI, even as a read-only backing
// file, makes QEMU refuse every snapshot), the floppy exchange image is
// made, and the settings file is written last: a run killed half-way
// leaves no settings file, and the next run converts again from the
// untouched VDI.
//
// The host ports are reserved at every start, not only at creation: a
// restarted job reads the ports of its earlier run from the checkpoint, and
// QEMU takes its forwarding rules and remote desktop address afresh each
// time, so a port another program took meanwhile is simply replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app_init_data.h"
#include "error.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "port_reservation.h"
#include "qemu_vm.h"
#include "subprocess.h"
#include "vm_ports.h"

namespace {

// How long one conversion may take: about 2.2 s a GiB measured, so this is
// far beyond any job's image on a slow disk.
constexpr double CONVERT_TIMEOUT = 1800;

const char* const CACHE_DISK_QCOW2 = "vm_cache.qcow2";

// Writes `text` to `path` so that a reader finds the old file or the whole
// new one, never a part: a scratch file, synced, renamed over it.
int write_file_atomically(const std::string& path, const std::string& text) {
    std::string part = path + ".part";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return ERR_FOPEN;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) {
        unlink(part.c_str());
        return ERR_WRITE;
    }
    return 0;
}

}  // namespace

// Converts the VDI `source` to the qcow2 `target` through a scratch name.
static int convert_disk(QEMU_VM& vm, const std::string& source, const std::string& target) {
    gw_log("Converting the disk image to qcow2. (%s -> %s)\n", source.c_str(), target.c_str());
    std::string part = target + ".part";
    unlink(part.c_str());
    SUBPROCESS_OPTIONS o;
    o.timeout = CONVERT_TIMEOUT;
    o.max_output = 64 * 1024;
    o.stop_fd = vm.stop_fd;
    o.stop_grace = vm.stop_grace;
    SUBPROCESS_RESULT r;
    double started = monotonic_time();
    int rc =
        run_subprocess({vm.qemu_img, "convert", "-f", "vdi", "-O", "qcow2", source, part}, o, r);
    if (rc == 0 && !(r.exited && r.exit_status == 0)) rc = ERR_EXEC;
    if (rc == 0) {
        // The data must be on the disk before the name says it is whole.
        int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) rc = ERR_WRITE;
        if (fd >= 0) close(fd);
    }
    if (rc == 0 && rename(part.c_str(), target.c_str()) != 0) rc = ERR_RENAME;
    if (rc) {
        unlink(part.c_str());
        vm.start_failure = qemu_failure_class(r.output);
        std::string text = r.output;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        gw_log("ERROR: the disk image could not be converted (%d): %s\n", rc, text.c_str());
        return rc;
    }
    gw_log("Converted the disk image in %.2f s.\n", monotonic_time() - started);
    return 0;
}

int QEMU_VM::is_registered() {
    struct stat st;
    bool disk = stat(QEMU_LAUNCH().disk.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    bool settings = stat(QEMU_SETTINGS_FILE, &st) == 0 && S_ISREG(st.st_mode);
    return disk && settings ? 0 : ERR_NOT_FOUND;
}

QEMU_LAUNCH QEMU_VM::launch() const {
    QEMU_LAUNCH l;
    l.emulator = emulator.empty() ? l.emulator : emulator;
    l.accel = accel;
    if (enable_cache_disk && !cache_disk_filename.empty()) l.cache_disk = CACHE_DISK_QCOW2;
    return l;
}

int QEMU_VM::create_vm() {
    auto aid = std::make_unique<APP_INIT_DATA>();  // large: keep it off the stack
    kelvo_get_init_data_p(aid.get());
    vm_name = vm_master_name;
    gw_log("Create VM. (%s, slot#%d) \n", vm_name.c_str(), aid->slot);

    if (enable_network && !vm_port_rules_valid(*this)) {
        gw_log("ERROR: Port forwarding rule outside the port range 1 to 65535.\n");
        return ERR_INVALID_PARAM;
    }
    // No settings file yet: whatever an interrupted creation left is redone.
    unlink(QEMU_SETTINGS_FILE);

    QEMU_LAUNCH l = launch();
    int rc = convert_disk(*this, image_filename, l.disk);
    if (rc) return rc;
    if (!l.cache_disk.empty() && (rc = convert_disk(*this, cache_disk_filename, l.cache_disk)))
        return rc;

    if (enable_floppyio) {
        // A fresh, empty exchange image; the record owns the channel from here.
        if ((rc = create_floppy_image())) return rc;
    }

    std::string settings = "{\"name\":" + qemu_json_string(vm_master_name) +
                           ",\"source\":" + qemu_json_string(image_filename) +
                           ",\"disk\":" + qemu_json_string(l.disk);
    if (!l.cache_disk.empty()) {
        settings += ",\"cache_source\":" + qemu_json_string(cache_disk_filename) +
                    ",\"cache_disk\":" + qemu_json_string(l.cache_disk);
    }
    settings += ",\"qemu\":" + qemu_json_string(hypervisor_version()) + "}\n";
    if ((rc = write_file_atomically(QEMU_SETTINGS_FILE, settings))) {
        gw_log("ERROR: cannot write %s (%d).\n", QEMU_SETTINGS_FILE, rc);
        return rc;
    }
    return 0;
}

namespace {

// Claims the earlier run's `port` (0: none) or reserves a fresh one into it.
int hold_port(const QEMU_VM& vm, int& port, const char* what) {
    if (port && claim_earlier_port(vm.state_directory, port, what)) return 0;
    int fresh = 0;
    int rc = kelvo_reserve_port(vm.state_directory, false, fresh);
    if (rc) return rc;
    port = fresh;
    return 0;
}

}  // namespace

int QEMU_VM::claim_host_ports() {
    int rc = 0;
    if (enable_network && pf_guest_port) {
        if ((rc = hold_port(*this, pf_host_port, "port forwarding"))) return rc;
        // The list carries the job file's rule as creation made it on the
        // VirtualBox path (the web graphics address is read from it).
        bool listed = false;
        for (PORT_FORWARD& pf : port_forwards) {
            if (pf.guest_port != pf_guest_port || pf.is_remote) continue;
            pf.host_port = pf_host_port;
            listed = true;
        }
        if (!listed) port_forwards.push_back({pf_host_port, pf_guest_port, false});
        gw_log("forwarding host port %d to guest port %d\n", pf_host_port, pf_guest_port);
    }
    if (enable_remotedesktop && (rc = hold_port(*this, rd_host_port, "remote desktop"))) return rc;
    return 0;
}

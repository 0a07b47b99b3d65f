// Test support for creation and teardown: a VM record configured like a
// driver would configure it for one job in a VBoxTestHome slot, with its
// waits recorded (vbox_vm_fixture.h's record_wait), and the client's init
// data the creation reads.
//
// Only for single-threaded tests: it changes the runtime's init data and a
// process-wide list of recorded waits.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "kelvo_internal.h"
#include "vbox.h"
#include "vbox_test_support.h"
#include "vbox_vm_fixture.h"

namespace vbox_test {

// A host that offers hardware virtualisation to a client that reports failed
// extensions (newer than 7.2.16): creation keeps acceleration on.
inline void set_init_data(const char* features = "fpu vme sse2 vmx", int major = 7, int minor = 4,
                          int release = 42, bool extensions_disabled = false) {
    APP_INIT_DATA& aid = kelvo_rt::aid;
    aid.slot = 3;
    aid.major_version = major;
    aid.minor_version = minor;
    aid.release = release;
    aid.vm_extensions_disabled = extensions_disabled;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", features);
}

// The record of a default job: a disk image "vm_image.vdi" in the slot (a
// guest that idles), VirtualBox 7.0.14 with its guest additions, no
// network, floppy, ISO, remote desktop or shared directory.
inline void configure_job(VBOX_VM& vm, VBoxTestHome& home,
                          const std::string& name = "kelvo_0123456789abcdef") {
    recorded_waits().clear();
    at_each_wait() = nullptr;
    set_init_data();
    vm.runner_sleep = record_wait;
    vm.virtualbox_version = "7.0.14r161095";
    vm.virtualbox_guest_additions = home.home + "/VBoxGuestAdditions.iso";
    write_file(vm.virtualbox_guest_additions, "guest additions\n");
    vm.vm_master_name = name;
    vm.vm_master_description = "result_0";
    vm.vm_cpu_count = "2";
    vm.memory_size_mb = "512";
    vm.os_name = "Linux26_64";
    vm.image_filename = "vm_image.vdi";
    home.write_image(IDLE_GUEST, vm.image_filename);
}

// Turns the job into one with ISO contextualisation ("context.iso") and a
// cache disk `cache`, both written into the slot.
inline void configure_iso_job(VBOX_VM& vm, VBoxTestHome& home, const std::string& cache) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.iso_image_filename = "context.iso";
    vm.cache_disk_filename = cache;
    write_file(home.slot + "/context.iso", "iso\n");
    write_file(home.slot + "/" + cache, "cpu 0\n");
}

// Only the calls whose first argument is not one of `skip` (for example
// the snapshot commands teardown issues first).
inline std::vector<Argv> calls_without(const VBoxTestHome& home,
                                       const std::vector<std::string>& skip) {
    std::vector<Argv> out;
    for (auto& a : home.call_args()) {
        bool keep = true;
        for (const auto& s : skip) keep = keep && !(a.size() > 0 && a[0] == s);
        if (keep) out.push_back(a);
    }
    return out;
}

}  // namespace vbox_test

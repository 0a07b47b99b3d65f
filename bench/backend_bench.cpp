// The VM-control operations the driver times a job by, on each backend:
// the time from the start to the VM online (and to the guest program's
// first progress file), a pause and a resume, a checkpoint (the snapshot
// and the tidying after it) with what it adds to the disk, a restore from
// that checkpoint in a fresh record, and then, on the restored VM, the
// program's own CPU for half a minute of the monitoring loop's polls (one
// a second), as seconds per job-hour. (The reference guest works for 45 s:
// the polls come after the restore so that it is still running.)
//
// VirtualBox runs as the VBoxManage stand-in (its VM a process that idles);
// QEMU is the real emulator under TCG (GUESTWARDEN_QEMU_ACCEL=tcg: no KVM
// on the build machines) with the reference guest's bootable disk
// (target qemu_guest_disk), so the QEMU figures of start and restore are
// TCG's: KVM would boot the guest far faster. Each backend runs in a slot
// of its own; the driver's record is filled as start-up fills it.
//
//   build/default/bench/backend_bench [--backend virtualbox|qemu|both]
//                                     [--toggles N] [--cpu-seconds S]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "floppyio.h"
#include "qemu_vm.h"
#include "test_dir.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"
#include "vm_control.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// CPU seconds of this process (RUSAGE_SELF), or of its children waited
// for (RUSAGE_CHILDREN: the VBoxManage runs; a QEMU still running is not
// among them).
double cpu_seconds_of(int who) {
    rusage ru;
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct FILE_SIZE {
    long long apparent = 0, allocated = 0;
};
FILE_SIZE file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    return {static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks) * 512};
}

// What one backend measured; -1 where it does not apply.
struct FIGURES {
    std::string backend;
    std::string failed;        // empty when every step worked
    double registration = -1;  // the first registration (QEMU: the disk's conversion)
    double start_online = -1;
    double start_guest = -1;  // to the guest's first progress file
    std::vector<double> pause, resume;
    double checkpoint = -1;    // take_snapshot + finish_snapshot
    int snapshot_retries = 0;  // "not now" answers before it
    FILE_SIZE disk_before, disk_after;
    double restore_online = -1;
    double cpu_per_hour = -1;    // own CPU seconds per hour of 1 s polls
    double tools_per_hour = -1;  // the tools' it ran meanwhile (VBoxManage)
};

// The record and the slot of one backend's run.
struct BACKEND {
    std::string name;
    std::string slot;
    std::string disk;      // the disk a checkpoint grows, "" when none to measure
    std::string progress;  // the guest's progress file, "" when the guest writes none
    // A fresh record of the job (as start-up fills it), and the setting
    // back of the environment for the backend's runs.
    std::function<std::unique_ptr<VM_CONTROL>()> make;
    // Registers the VM before the timed start, when the backend has a step
    // the first start alone takes (QEMU's conversion); empty: none.
    std::function<bool(VM_CONTROL&)> register_first;
};

// Polls `vm` every 50 ms until `done` or `limit` seconds; false on time-out.
bool poll_until(VM_CONTROL& vm, double limit, const std::function<bool()>& done) {
    auto t0 = clock_type::now();
    while (since(t0) < limit) {
        vm.poll(false);
        if (done()) return true;
        usleep(50 * 1000);
    }
    return false;
}

void measure(BACKEND& b, int toggles, double cpu_seconds, FIGURES& f) {
    f.backend = b.name;
    std::unique_ptr<VM_CONTROL> vm = b.make();
    if (b.register_first) {
        auto g0 = clock_type::now();
        if (!b.register_first(*vm)) {
            f.failed = "the registration failed";
            return;
        }
        f.registration = since(g0);
    }
    auto t0 = clock_type::now();
    if (vm->run(false) != 0) {
        f.failed = "the start failed";
        return;
    }
    if (!poll_until(*vm, 300, [&] { return vm->online && !vm->restoring; })) {
        f.failed = "the VM did not come online";
        vm->cleanup();
        return;
    }
    f.start_online = since(t0);
    if (!b.progress.empty()) {
        struct stat st;
        std::string file = b.slot + "/" + b.progress;
        if (poll_until(*vm, 300, [&] { return stat(file.c_str(), &st) == 0; })) {
            f.start_guest = since(t0);
        }
    }
    for (int i = 0; i < toggles; ++i) {
        auto a = clock_type::now();
        if (vm->pause() != 0) f.failed = "a pause failed";
        f.pause.push_back(since(a));
        usleep(100 * 1000);
        a = clock_type::now();
        if (vm->resume() != 0) f.failed = "a resume failed";
        f.resume.push_back(since(a));
        usleep(100 * 1000);
    }
    if (!b.disk.empty()) f.disk_before = file_size(b.slot + "/" + b.disk);
    // A snapshot refused for now (QEMU: the guest has its share mounted) is
    // tried again as the loop would, a little later; the figure is the try
    // that worked.
    int rc = ERR_RETRY;
    auto s0 = clock_type::now();
    for (int tries = 0; rc == ERR_RETRY && tries < 10; ++tries) {
        s0 = clock_type::now();
        rc = vm->take_snapshot(60);
        if (rc == ERR_RETRY) {
            f.snapshot_retries++;
            vm->resume();
            usleep(2000 * 1000);
        }
    }
    if (rc == 0) rc = vm->finish_snapshot();
    if (rc != 0) {
        f.failed = "the checkpoint failed (" + std::to_string(rc) + ")";
        vm->cleanup();
        return;
    }
    f.checkpoint = since(s0);
    if (!b.disk.empty()) f.disk_after = file_size(b.slot + "/" + b.disk);

    // A restart from the checkpoint: the VM powered off as a quit leaves
    // it, then a fresh record restores it.
    vm->poweroff();
    vm.reset();
    std::unique_ptr<VM_CONTROL> again = b.make();
    auto r0 = clock_type::now();
    if (again->run(true) != 0) {
        f.failed = "the restore failed";
        again->cleanup();
        return;
    }
    if (poll_until(*again, 300, [&] { return again->online && !again->restoring; })) {
        f.restore_online = since(r0);
    } else {
        f.failed = "the restored VM did not come online";
        again->cleanup();
        return;
    }
    // The loop's own cost: a poll a second, as a quiet job's passes make.
    double cpu0 = cpu_seconds_of(RUSAGE_SELF), tools0 = cpu_seconds_of(RUSAGE_CHILDREN);
    auto c0 = clock_type::now();
    while (since(c0) < cpu_seconds) {
        again->poll(true);
        usleep(1000 * 1000);
    }
    double hours = since(c0) / 3600;
    f.cpu_per_hour = (cpu_seconds_of(RUSAGE_SELF) - cpu0) / hours;
    f.tools_per_hour = (cpu_seconds_of(RUSAGE_CHILDREN) - tools0) / hours;

    if (!again->online) f.failed = "the VM went off line while its polls were measured";
    again->cleanup();
}

void print(const FIGURES& f) {
    printf("%s:\n", f.backend.c_str());
    if (!f.failed.empty()) printf("  FAILED: %s\n", f.failed.c_str());
    if (f.registration >= 0) printf("  registration               %8.3f s\n", f.registration);
    printf("  start -> VM online          %8.3f s\n", f.start_online);
    if (f.start_guest >= 0) printf("  start -> guest's progress   %8.3f s\n", f.start_guest);
    printf("  pause   p50 / p99           %8.2f / %.2f ms (n=%zu)\n",
           percentile(f.pause, 0.5) * 1e3, percentile(f.pause, 0.99) * 1e3, f.pause.size());
    printf("  resume  p50 / p99           %8.2f / %.2f ms (n=%zu)\n",
           percentile(f.resume, 0.5) * 1e3, percentile(f.resume, 0.99) * 1e3, f.resume.size());
    printf("  checkpoint                  %8.3f s (%d \"not now\" before it)\n", f.checkpoint,
           f.snapshot_retries);
    if (f.disk_before.apparent > 0) {
        printf("  disk before / after         %.1f / %.1f MB apparent, %.1f / %.1f MB allocated\n",
               f.disk_before.apparent / 1e6, f.disk_after.apparent / 1e6,
               f.disk_before.allocated / 1e6, f.disk_after.allocated / 1e6);
    }
    printf("  restore -> VM online        %8.3f s\n", f.restore_online);
    printf("  own CPU per job-hour        %8.3f s (%.4f %% of a core); its tools %.3f s\n",
           f.cpu_per_hour, f.cpu_per_hour / 36, f.tools_per_hour);
}

// VirtualBox: the stand-in in a home of its own, with an idling VM.
FIGURES run_virtualbox(int toggles, double cpu_seconds) {
    vbox_test::VBoxTestHome home;
    vbox_test::set_init_data();
    home.write_image(vbox_test::IDLE_GUEST, "vm_image.vdi");
    BACKEND b;
    b.name = "VirtualBox (the VBoxManage stand-in)";
    b.slot = home.slot;
    b.make = [&home] {
        auto vm = std::make_unique<VBOX_VM>();
        vm->vm_master_name = vbox_test::DEFAULT_VM_NAME;
        vm->vm_master_description = "backend bench";
        vm->image_filename = "vm_image.vdi";
        vm->os_name = "Linux26";
        vm->memory_size_mb = "256";
        vm->vm_cpu_count = "1";
        vm->virtualbox_home_directory = home.home;
        vm->initialize();
        return std::unique_ptr<VM_CONTROL>(std::move(vm));
    };
    FIGURES f;
    measure(b, toggles, cpu_seconds, f);
    return f;
}

// The reference guest's boot disk (target qemu_guest_disk), "" when not built.
std::string qemu_boot_disk() {
    std::string disk = std::string(GW_BIN_DIR) + "/../qemu-guest/vm_image.vdi";
    return access(disk.c_str(), R_OK) == 0 ? disk : "";
}

// QEMU: the real emulator under TCG in a slot of its own, the reference
// guest with a shared folder and the floppy exchange image.
FIGURES run_qemu(int toggles, double cpu_seconds) {
    FIGURES f;
    f.backend = "QEMU under TCG (the reference guest)";
    std::string disk = qemu_boot_disk();
    if (disk.empty()) {
        f.failed = "the guest's boot disk is not built (target qemu_guest_disk)";
        return f;
    }
    TestDir slot;
    ScopedChdir cd(slot.path);
    ScopedEnv accel("GUESTWARDEN_QEMU_ACCEL", "tcg");
    ScopedEnv home("HOME", slot.path);  // the port reservations stay inside
    std::filesystem::copy_file(disk, slot.file("vm_image.vdi"));
    std::filesystem::create_directory(slot.file("shared"));
    BACKEND b;
    b.name = f.backend;
    b.slot = slot.path;
    b.disk = "vm_image.qcow2";
    b.progress = "shared/fraction_done.txt";
    b.make = [] {
        auto vm = std::make_unique<QEMU_VM>();
        vm->initialize();
        vm->vm_master_name = "gw_backend_bench";
        vm->image_filename = "vm_image.vdi";
        vm->memory_size_mb = "256";
        vm->vm_cpu_count = "1";
        vm->enable_shared_directory = true;
        vm->enable_floppyio = true;
        vm->floppy_image_filename = "vm_floppy.img";
        return std::unique_ptr<VM_CONTROL>(std::move(vm));
    };
    // The conversion, and the guest's context on the floppy so that it does
    // not wait for one.
    b.register_first = [](VM_CONTROL& vm) {
        vm.register_only = true;
        int rc = vm.run(false);
        vm.register_only = false;
        std::string context = "KELVO_USERNAME=bench\n";
        return rc == ERR_FOPEN && vm.floppy_io &&
               vm.floppy_io->send(context) == static_cast<int>(context.size());
    };
    measure(b, toggles, cpu_seconds, f);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::string backend = "both";
    int toggles = 20;
    double cpu_seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--backend")) backend = argv[i + 1];
        if (!strcmp(argv[i], "--toggles")) toggles = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--cpu-seconds")) cpu_seconds = atof(argv[i + 1]);
    }
    int failed = 0;
    if (backend == "both" || backend == "virtualbox") {
        FIGURES f = run_virtualbox(toggles, cpu_seconds);
        print(f);
        failed += !f.failed.empty();
    }
    if (backend == "both" || backend == "qemu") {
        FIGURES f = run_qemu(toggles, cpu_seconds);
        print(f);
        failed += !f.failed.empty();
    }
    return failed ? 1 : 0;
}

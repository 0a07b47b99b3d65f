// Tests of the VM record: every member's initial value, and ownership of the
// floppy channel.
#include <gtest/gtest.h>

#include "floppyio.h"
#include "test_dir.h"
#include "vbox.h"

namespace {

TEST(VmRecord, InitialValues) {
    VBOX_VM vm;
    // The loop takes addresses, so each string is compared in place without a copy. A string
    // member added to the record is checked only once it is listed here.
    for (const std::string* s :
         {&vm.virtualbox_home_directory, &vm.virtualbox_install_directory,
          &vm.virtualbox_guest_additions, &vm.virtualbox_version, &vm.vm_log, &vm.vm_master_name,
          &vm.vm_master_description, &vm.vm_name, &vm.vm_cpu_count, &vm.memory_size_mb,
          &vm.image_filename, &vm.iso_image_filename, &vm.cache_disk_filename,
          &vm.floppy_image_filename, &vm.os_name, &vm.fraction_done_filename,
          &vm.completion_trigger_file})
        EXPECT_EQ(*s, "");
    EXPECT_EQ(vm.floppy_io, nullptr);
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(vm.vm_log_timestamp, (VM_LOG_TIMESTAMP{0, 0, 0, 0}));
    EXPECT_EQ(vm.current_cpu_time, 0);
    for (bool b :
         {vm.suspended, vm.network_suspended, vm.online, vm.saving, vm.restoring, vm.crashed,
          vm.register_only, vm.enable_tarn_dataformat, vm.enable_isocontextualization,
          vm.enable_cache_disk, vm.enable_network, vm.network_bridged_mode,
          vm.enable_shared_directory, vm.enable_floppyio, vm.enable_remotedesktop})
        EXPECT_FALSE(b);
    // Kept out of the loop above because this flag starts out true.
    EXPECT_TRUE(vm.headless);
    EXPECT_EQ(vm.rd_host_port, 0);
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_EQ(vm.job_duration, 0);
    EXPECT_EQ(vm.pf_guest_port, 0);
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_TRUE(vm.port_forwards.empty());
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600);
    EXPECT_TRUE(vm.copy_to_shared.empty());
    EXPECT_TRUE(vm.trickle_trigger_files.empty());
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_EQ(vm.vm_start_time, 0);
    EXPECT_FALSE(vm.vm_log_copy.valid);
    EXPECT_FALSE(vm.system_log_copy.valid);
    EXPECT_FALSE(vm.vm_log_read.valid);
    // Compares function addresses, so another function with the same behaviour would not pass.
    EXPECT_EQ(vm.runner_sleep, &kelvo_sleep);
}

// A channel whose destruction is observable.
struct WatchedFloppy : FloppyIO {
    // Points at the test's own flag, which must outlive this object because the destructor writes
    // through it.
    bool* destroyed;
    WatchedFloppy(const std::string& path, bool* flag)
        : FloppyIO(path.c_str(), 0), destroyed(flag) {}
    // `override` compiles only if the base destructor is virtual, which is what lets a delete
    // through a `FloppyIO` pointer reach this line.
    ~WatchedFloppy() override { *destroyed = true; }
};

TEST(VmRecord, DestructionReleasesTheFloppyChannel) {
    TestDir dir;
    // Declared outside the inner block so that it can still be read after the record is gone.
    bool destroyed = false;
    {
        VBOX_VM vm;
        // Ownership passes to the record here, so the test itself has no delete.
        vm.floppy_io = new WatchedFloppy(dir.file("floppy.img"), &destroyed);
        // Shows that the flag is set by the end of the block, not by the assignment.
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

}  // namespace

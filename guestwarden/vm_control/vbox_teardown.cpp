// Registration checks and teardown: what VirtualBox already holds for this
// slot (a registered VM, a settings file on disk, a still-registered disk
// image), and the removal of a VM and its media again.
//
// Teardown commands run quietly and their results are not looked at: a
// command for an object that does not exist (a bandwidth group never made, a
// medium already closed) simply fails and the next step runs. Every run has
// the ordinary 45-second time-out and is traced.
//
// The ending's teardown (cleanup) does look at what it achieved: a removal
// that failed, or that VirtualBox answered without doing it, would leave the
// job's VM or disk registered on a volunteer's machine for good. When the
// registration queries still find either, the removal steps run again after
// a short wait, a bounded number of times.
#include <string>

#include "error.h"
#include "filesys.h"
#include "gw_log.h"
#include "port_reservation.h"
#include "vbox.h"

namespace {

// Removal rounds after the first when something is still registered, and
// the wait before each.
constexpr int kExtraTeardownRounds = 2;
constexpr double kTeardownRetryWait = 3.0;

int run_quiet(VBOX_VM& vm, const VBM_COMMAND& cmd, const char* item, bool retry = false) {
    std::string command, output;
    return vm.vbm_popen(cmd, command, output, item, false, retry, VBM_TIMEOUT, true);
}

// "closemedium KIND PATH", with "--delete" when the file goes too.
VBM_COMMAND closemedium(const char* kind, const std::string& path, bool delete_file) {
    VBM_COMMAND cmd;
    cmd.word("closemedium").word(kind).value(path);
    if (delete_file) cmd.word("--delete");
    return cmd;
}

VBM_COMMAND remove_controller(const VBOX_VM& vm, const char* controller) {
    VBM_COMMAND cmd;
    cmd.word("storagectl").value(vm.vm_name).word("--name").value(controller).word("--remove");
    return cmd;
}

}  // namespace

int VBOX_VM::is_registered() {
    VBM_COMMAND cmd;
    cmd.word("showvminfo").value(vm_master_name).word("--machinereadable");
    std::string command, output;
    int rc =
        vbm_popen(cmd, command, output, "registration detection", false, false, VBM_TIMEOUT, true);
    if (rc == ERR_TIMEOUT) return rc;
    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) return ERR_NOT_FOUND;
    if (rc == 0 && showvminfo_names_vm(output, vm_master_name)) return 0;
    gw_log("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", rc, command.c_str(),
           output.c_str());
    return rc;
}

bool VBOX_VM::is_vm_machine_configuration_available() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    std::string path = slot_path(slot_dir, vm_master_name + "/" + vm_master_name + ".vbox");
    return kelvo_file_exists(path.c_str());
}

bool VBOX_VM::is_hdd_registered() {
    std::string slot_dir;
    get_slot_directory(slot_dir);
    VBM_COMMAND cmd;
    cmd.word("showhdinfo").value(slot_path(slot_dir, image_filename));
    std::string command, output;
    int rc = vbm_popen(cmd, command, output, "hdd registration", false, false, VBM_TIMEOUT, true);
    return rc == 0 && hdinfo_output_ok(output);
}

int VBOX_VM::deregister_vm(bool delete_media) {
    std::string slot_dir;
    get_slot_directory(slot_dir);

    gw_log("Deregistering VM.\n");
    cleanup_snapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        gw_log("Removing network bandwidth throttle group from VM.\n");
        VBM_COMMAND cmd;
        cmd.word("bandwidthctl").value(vm_name).word("remove").value(vm_name + "_net");
        run_quiet(*this, cmd, "network throttle group (remove)");
    }

    // The controllers go first: "unregistervm --delete" also deletes the
    // disks still attached, and whether media files go is for the close
    // commands below to decide.
    gw_log("Removing storage controller(s) from VM.\n");
    run_quiet(*this, remove_controller(*this, VM_DISK_CONTROLLER),
              "deregister storage controller (fixed disk)");
    if (enable_floppyio)
        run_quiet(*this, remove_controller(*this, VM_FLOPPY_CONTROLLER),
                  "deregister storage controller (floppy disk)");

    gw_log("Removing VM from VirtualBox.\n");
    {
        VBM_COMMAND cmd;
        cmd.word("unregistervm").value(vm_name).word("--delete");
        run_quiet(*this, cmd, "delete VM");
    }

    if (enable_isocontextualization) {
        gw_log("Removing virtual ISO 9660 disk from VirtualBox.\n");
        run_quiet(*this, closemedium("dvd", slot_path(slot_dir, iso_image_filename), delete_media),
                  "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            gw_log("Removing virtual cache disk from VirtualBox.\n");
            run_quiet(*this,
                      closemedium("disk", slot_path(slot_dir, cache_disk_filename), delete_media),
                      "remove virtual cache disk");
        }
    } else {
        gw_log("Removing virtual disk drive from VirtualBox.\n");
        run_quiet(*this, closemedium("disk", slot_path(slot_dir, image_filename), delete_media),
                  "remove virtual disk");
    }
    if (enable_floppyio) {
        gw_log("Removing virtual floppy disk from VirtualBox.\n");
        run_quiet(*this,
                  closemedium("floppy", slot_path(slot_dir, floppy_image_filename), delete_media),
                  "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot_dir;
    get_slot_directory(slot_dir);

    VBM_COMMAND query;
    query.word("showhdinfo").value(slot_path(slot_dir, image_filename));
    std::string command, output;
    int rc = vbm_popen(query, command, output, "get HDD info", true, true, VBM_TIMEOUT, true);
    if (rc) return rc;

    std::string uuid;
    if (find_uuid_in_parens(output, uuid)) {
        // Still attached to a VM: remove that VM, keep the files. vm_name
        // keeps the identifier until create_vm or register_vm resets it.
        vm_name = uuid;
        deregister_vm(false);
        return 0;
    }

    run_quiet(*this, closemedium("disk", slot_path(slot_dir, image_filename), false),
              "remove virtual disk");
    if (enable_floppyio)
        run_quiet(*this, closemedium("floppy", slot_path(slot_dir, floppy_image_filename), false),
                  "remove virtual floppy disk");
    if (enable_isocontextualization) {
        run_quiet(*this, closemedium("dvd", slot_path(slot_dir, iso_image_filename), false),
                  "remove virtual ISO 9660 disk", true);
        if (enable_cache_disk)
            run_quiet(*this, closemedium("disk", slot_path(slot_dir, cache_disk_filename), false),
                      "remove virtual cache disk", true);
    }
    return 0;
}

// Whether VirtualBox still has what the teardown with media deletion
// removes: the VM it addressed (when that is the job's own, as the
// registration check names it) or the disk image. Only a positive answer
// counts; a query that fails says nothing. The disk image is asked about
// only where the teardown closes it (not on ISO jobs): the query registers
// an existing file as a side effect.
static bool teardown_left_something(VBOX_VM& vm) {
    if (vm.vm_name == vm.vm_master_name && vm.is_registered() == 0) return true;
    return !vm.enable_isocontextualization && vm.is_hdd_registered();
}

void VBOX_VM::cleanup() {
    STOP_UNWATCHED to_the_end(*this);
    poweroff();
    deregister_vm(true);
    for (int round = 1; teardown_left_something(*this); ++round) {
        if (round > kExtraTeardownRounds) {
            gw_log(
                "WARNING: the VM or its disk is still registered after %d removals; it is "
                "left behind.\n",
                round);
            break;
        }
        gw_log(
            "NOTE: the VM or its disk is still registered after the removal; removing it "
            "again.\n");
        runner_sleep(kTeardownRetryWait);
        deregister_vm(true);
    }
    // The VM is gone: the ports chosen for it are free for other jobs.
    kelvo_release_port(virtualbox_home_directory, pf_host_port);
    kelvo_release_port(virtualbox_home_directory, rd_host_port);
    runner_sleep(5.0);
}

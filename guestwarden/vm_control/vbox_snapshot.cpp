// Checkpoint snapshots: take one (pausing the VM meanwhile), delete the
// older ones so that only the current snapshot stays, and roll the VM back
// to the current snapshot before a restarted job starts it.
//
// Snapshots are found by their UUID in the "snapshot list" output and by
// VirtualBox's "*" mark of the current one; their names are only written.
#include <string>

#include "error.h"
#include "gw_log.h"
#include "vbox.h"

namespace {

VBM_COMMAND snapshot_command(const std::string& vm_name, const char* action) {
    VBM_COMMAND cmd;
    cmd.word("snapshot").value(vm_name).word(action);
    return cmd;
}

// A VM without snapshots answers a restore with this text, exit status 1
// and no result code, which the runner alone would take for success. Any
// other answer is judged by the runner's result: the informational line
// before the progress is not part of the contract.
constexpr const char* NO_SNAPSHOTS = "does not have any snapshots";

// A snapshot taken or deleted under way when the job is asked to end may
// finish within this bound: cut in its middle it can leave the VM's disks
// between two states (a differencing image half made or half merged) and
// the session locked, and the snapshot being taken is the progress the
// restart would keep. The bound is short enough that the power-off after it
// still fits the 90 s a system's shutdown allows before its SIGKILL.
constexpr double SNAPSHOT_STOP_GRACE = 20;

// Gives the snapshot command of its scope SNAPSHOT_STOP_GRACE after a stop.
struct SNAPSHOT_STOP_GRACE_SCOPE : SCOPED_SETTING<double> {
    explicit SNAPSHOT_STOP_GRACE_SCOPE(VBOX_VM& vm)
        : SCOPED_SETTING<double>(vm.stop_grace, SNAPSHOT_STOP_GRACE) {}
};

}  // namespace

int VBOX_VM::create_snapshot(double elapsed_seconds) {
    int rc = take_snapshot(elapsed_seconds);
    if (rc) return rc;
    return finish_snapshot();
}

int VBOX_VM::take_snapshot(double elapsed_seconds) {
    gw_log("Creating new snapshot for VM.\n");
    pause();

    const std::string name = checkpoint_snapshot_name(elapsed_seconds);
    VBM_COMMAND take = snapshot_command(vm_name, "take");
    take.word(name);
    std::string command, output;
    SNAPSHOT_STOP_GRACE_SCOPE grace(*this);
    // On failure the VM is left paused: the caller powers it off.
    int rc = vbm_popen(take, command, output, "create new snapshot", true, true, 0, true);
    if (rc) return rc;
    return check_snapshot_taken(name, output);
}

int VBOX_VM::check_snapshot_taken(const std::string& name, const std::string& take_output) {
    std::string command, output;
    int rc = vbm_popen(snapshot_command(vm_name, "list"), command, output, "enumerate snapshot(s)",
                       true, false, 0, true);
    CURRENT_SNAPSHOT current;
    bool listed = find_current_snapshot(output, current);
    std::string taken_uuid;
    bool uuid_told = find_taken_snapshot_uuid(take_output, taken_uuid);
    if (listed && current.name == name && (!uuid_told || current.uuid == taken_uuid)) return 0;
    // The take's answer alone is no proof (a tool killed by a signal, or one
    // that exits without a word, reads like success): a checkpoint whose
    // snapshot is not there would make a restart restore older guest state,
    // or none, under the newer elapsed time.
    gw_log(
        "ERROR: snapshot '%s' is not the VM's current snapshot after it was taken (current: "
        "'%s'); the checkpoint is not recorded.\n",
        name.c_str(), listed ? current.name.c_str() : "none");
    return rc ? rc : ERR_NOT_FOUND;
}

int VBOX_VM::finish_snapshot() {
    resume();
    poll(false);

    int rc = cleanup_snapshots(false);
    if (rc) return rc;
    gw_log("Checkpoint completed.\n");
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool include_current) {
    // During teardown (include_current) failures are expected and not logged.
    bool log_error = !include_current;
    std::string command, output;
    int rc = vbm_popen(snapshot_command(vm_name, "list"), command, output, "enumerate snapshot(s)",
                       log_error, false, 0, true);
    if (rc) return rc;

    bool no_snapshots = false;
    for (const std::string& uuid :
         snapshot_uuids_to_delete(output, include_current, no_snapshots)) {
        gw_log("Deleting stale snapshot.\n");
        VBM_COMMAND del = snapshot_command(vm_name, "delete");
        del.value(uuid);
        std::string del_command, del_output;
        SNAPSHOT_STOP_GRACE_SCOPE grace(*this);
        rc = vbm_popen(del, del_command, del_output, "delete stale snapshot", log_error, false, 0,
                       true);
        if (rc) return rc;
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    gw_log("Restore from previously saved snapshot.\n");
    std::string command, output;
    int rc = vbm_popen(snapshot_command(vm_name, "restorecurrent"), command, output,
                       "restore current snapshot", true, false, 0, true);
    if (rc) return rc;
    if (output.find(NO_SNAPSHOTS) != std::string::npos) {
        gw_log("Restore did not happen.\nCommand:\n%s\nOutput:\n%s\n", command.c_str(),
               output.c_str());
        return ERR_NOT_FOUND;
    }
    gw_log("Restore completed.\n");
    return 0;
}

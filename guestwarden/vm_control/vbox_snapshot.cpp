// Checkpoint snapshots: take one (pausing the VM meanwhile), delete the
// older ones so that only the current snapshot stays, and roll the VM back
// to the current snapshot before a restarted job starts it.
//
// Snapshots are found by their UUID in the "snapshot list" output and by
// VirtualBox's "*" mark of the current one; their names are only written.
#include <cmath>
#include <cstdio>
#include <string>

#include "error.h"
#include "gw_log.h"
#include "vbox.h"

namespace {

// "kelvo_" and the elapsed seconds truncated toward zero; a value that is
// not a finite number gives kelvo_0.
std::string snapshot_name(double elapsed_seconds) {
    double whole = std::trunc(elapsed_seconds);
    if (!std::isfinite(whole)) whole = 0;
    char buf[400];  // the largest double printed whole fits in 310 digits
    snprintf(buf, sizeof buf, "kelvo_%.0f", whole + 0.0);  // + 0.0 turns -0 into 0
    return buf;
}

VBM_COMMAND snapshot_command(const std::string& vm_name, const char* action) {
    VBM_COMMAND cmd;
    cmd.word("snapshot").value(vm_name).word(action);
    return cmd;
}

// What VirtualBox prints when it starts a restore; without it no restore
// happened (a VM without snapshots answers "This machine does not have any
// snapshots" with exit status 1 and no result code).
constexpr const char* RESTORE_STARTED = "Restoring snapshot";

}  // namespace

int VBOX_VM::create_snapshot(double elapsed_seconds) {
    gw_log("Creating new snapshot for VM.\n");
    pause();

    VBM_COMMAND take = snapshot_command(vm_name, "take");
    take.word(snapshot_name(elapsed_seconds));
    std::string command, output;
    int rc = vbm_popen(take, command, output, "create new snapshot", true, true, 0, true);
    if (rc) return rc;  // left paused: the caller powers the VM off

    resume();
    poll(false);

    rc = cleanup_snapshots(false);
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
    if (output.find(RESTORE_STARTED) == std::string::npos) {
        gw_log("Restore did not happen.\nCommand:\n%s\nOutput:\n%s\n", command.c_str(),
               output.c_str());
        return ERR_NOT_FOUND;
    }
    gw_log("Restore completed.\n");
    return 0;
}

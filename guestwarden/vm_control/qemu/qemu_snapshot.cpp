// Checkpoint snapshots of the QEMU VM: internal qcow2 snapshots taken,
// loaded and deleted by QMP's snapshot jobs. The jobs name their devices,
// so the floppy exchange image (raw, writable, the host's as much as the
// guest's) is left out of every snapshot, which -loadvm and HMP's savevm
// cannot do.
//
// QEMU refuses a snapshot while the guest has its 9p share mounted. A
// guest that mounts it only to write clears that within moments, so the
// take tries again for a while, letting the guest run between tries; a
// guest that keeps it mounted gets "not now" (ERR_RETRY), never a failed
// checkpoint.
#include <cstdio>
#include <string>

#include "error.h"
#include "gw_log.h"
#include "qemu_vm.h"
#include "text_escape.h"

namespace {

// The snapshot jobs' ids: unique within the process.
int job_serial = 0;

}  // namespace

int QEMU_VM::run_snapshot_job(const char* command, const std::string& tag, bool with_vmstate,
                              std::string& error) {
    error.clear();
    std::string id = std::string("gw-") + command + "-" + std::to_string(++job_serial);
    std::string tag_json = qemu_json_string(tag);
    std::string devices = std::string("[\"") + QEMU_DISK_NODE + "\"";
    if (!launch().cache_disk.empty()) devices += std::string(",\"") + QEMU_CACHE_NODE + "\"";
    devices += "]";
    std::string args = "{\"job-id\":\"" + id + "\",\"tag\":" + tag_json;
    if (with_vmstate) args += std::string(",\"vmstate\":\"") + QEMU_DISK_NODE + "\"";
    args += ",\"devices\":" + devices + "}";

    JSON_VALUE answer;
    int rc = qmp.execute(command, args, answer, qmp_timeout);
    if (rc == 0 && !answer.get("return")) {
        // Refused before the job began.
        error = qmp_error_text(answer);
        return 0;
    }
    if (rc == 0) rc = qmp.wait_job(id, snapshot_timeout, error);
    take_events();
    if (rc) gw_log("ERROR: QMP %s of '%s' did not conclude (%d).\n", command, tag.c_str(), rc);
    return rc;
}

int QEMU_VM::list_snapshots(std::vector<QEMU_SNAPSHOT>& snapshots) {
    snapshots.clear();
    JSON_VALUE answer;
    int rc = qmp_command("query-block", "", "enumerate snapshot(s)", &answer);
    if (rc) return rc;
    snapshots = qmp_disk_snapshots(answer, QEMU_DISK_NODE);
    return 0;
}

int QEMU_VM::take_snapshot(double elapsed_seconds) {
    gw_log("Creating new snapshot for VM.\n");
    int rc = pause();
    if (rc) return rc;

    const std::string name = checkpoint_snapshot_name(elapsed_seconds);
    std::vector<QEMU_SNAPSHOT> before;
    if ((rc = list_snapshots(before))) return rc;
    for (const QEMU_SNAPSHOT& s : before) {
        if (s.name != name) continue;
        // A snapshot of the same name (a run that restored and came back to
        // the same second) is replaced: QEMU refuses to save over it.
        std::string error;
        if ((rc = run_snapshot_job("snapshot-delete", name, false, error))) return rc;
        break;
    }

    double started = monotonic_time();
    int refusals = 0;
    for (;;) {
        std::string error;
        if ((rc = run_snapshot_job("snapshot-save", name, true, error))) return rc;
        if (error.empty()) break;
        if (qemu_failure_class(error) != QEMU_FAILURE::share_mounted) {
            gw_log("ERROR: QEMU did not take snapshot '%s': %s\n", name.c_str(),
                   escape_outside_text(error).c_str());
            return ERR_EXEC;
        }
        ++refusals;
        if (monotonic_time() - started >= share_retry_limit) {
            gw_log(
                "NOTE: no snapshot now: the guest keeps its shared folder mounted (%d refusals in "
                "%.0f s); the checkpoint is tried again at the next one.\n",
                refusals, monotonic_time() - started);
            return ERR_RETRY;
        }
        // The guest unmounts the share once it has written: it must run for
        // that. Paused again before the next try.
        if ((rc = qmp_command("cont", "", "let the guest run between snapshot tries"))) return rc;
        runner_sleep(share_retry_run);
        if ((rc = qmp_command("stop", "", "pause VM"))) return rc;
        runner_sleep(share_retry_interval - share_retry_run);
    }
    if (refusals) gw_log("Snapshot taken after %d refusals (shared folder mounted).\n", refusals);

    // The job's answer alone is no proof: a checkpoint recorded for a
    // snapshot that is not there would make a restart restore older guest
    // state, or none, under the newer elapsed time.
    std::vector<QEMU_SNAPSHOT> after;
    rc = list_snapshots(after);
    std::string current = rc == 0 ? newest_checkpoint_snapshot(after) : "";
    if (current == name) return 0;
    gw_log(
        "ERROR: snapshot '%s' is not the VM's current snapshot after it was taken (current: "
        "'%s'); the checkpoint is not recorded.\n",
        name.c_str(), current.empty() ? "none" : current.c_str());
    return rc ? rc : ERR_NOT_FOUND;
}

int QEMU_VM::finish_snapshot() {
    int rc = resume();
    poll(false);
    if (rc) return rc;

    std::vector<QEMU_SNAPSHOT> snapshots;
    if ((rc = list_snapshots(snapshots))) return rc;
    const std::string current = newest_checkpoint_snapshot(snapshots);
    for (const QEMU_SNAPSHOT& s : snapshots) {
        if (s.name.rfind("kelvo_", 0) != 0 || s.name == current) continue;
        gw_log("Deleting stale snapshot.\n");
        std::string error;
        if ((rc = run_snapshot_job("snapshot-delete", s.name, false, error))) return rc;
        if (!error.empty()) {
            gw_log("ERROR: QEMU did not delete snapshot '%s': %s\n", s.name.c_str(),
                   escape_outside_text(error).c_str());
            return ERR_EXEC;
        }
    }
    gw_log("Checkpoint completed.\n");
    return 0;
}

int QEMU_VM::restore_snapshot() {
    gw_log("Restore from previously saved snapshot.\n");
    std::vector<QEMU_SNAPSHOT> snapshots;
    int rc = list_snapshots(snapshots);
    if (rc) return rc;
    const std::string current = newest_checkpoint_snapshot(snapshots);
    if (current.empty()) {
        gw_log("Restore did not happen: the disk has no checkpoint snapshot.\n");
        return ERR_NOT_FOUND;
    }
    std::string error;
    if ((rc = run_snapshot_job("snapshot-load", current, true, error))) return rc;
    if (!error.empty()) {
        gw_log("ERROR: QEMU did not restore snapshot '%s': %s\n", current.c_str(),
               escape_outside_text(error).c_str());
        return ERR_EXEC;
    }
    gw_log("Restore completed. (%s)\n", current.c_str());
    return 0;
}

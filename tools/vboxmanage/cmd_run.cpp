// Run-state sub-commands: startvm, controlvm, snapshot. These talk to the
// VM process through vm_link.h and never hold the registry lock meanwhile.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "commands.h"
#include "os_util.h"
#include "qemu_guest.h"
#include "text_util.h"
#include "vm_link.h"

namespace vboxsim {

namespace {

// Upper limit handed to spawn_vm_process for each machine in turn, so starting three machines can
// wait up to three times this long.
constexpr double kStartTimeout = 60.0;  // seconds a VM process may take to come up

// VirtualBox's MachineState name of a state word, as its messages print it.
std::string machine_state_name(const std::string& s) {
    // Pairs of registry state word and printed name. The two can differ by more than case:
    // "gurumeditation" is printed as "Stuck" and "deletingsnapshotlivepaused" as
    // "DeletingSnapshotPaused".
    static const std::pair<const char*, const char*> names[] = {
        {"poweroff", "PoweredOff"},
        {"saved", "Saved"},
        {"aborted", "Aborted"},
        {"running", "Running"},
        {"paused", "Paused"},
        {"gurumeditation", "Stuck"},
        {"livesnapshotting", "LiveSnapshotting"},
        {"onlinesnapshotting", "OnlineSnapshotting"},
        {"starting", "Starting"},
        {"stopping", "Stopping"},
        {"saving", "Saving"},
        {"restoring", "Restoring"},
        {"deletingsnapshotlive", "DeletingSnapshotOnline"},
        {"deletingsnapshotlivepaused", "DeletingSnapshotPaused"}};
    for (const auto& [w, n] : names)
        if (s == w) return n;
    // A word without a table entry is returned unchanged, so a message still shows some state
    // instead of an empty gap.
    return s;
}

// Shared error exit for requests the VM process answered but refused in its present state. The
// context argument carries the quoted call and its line, which each caller spells out.
int invalid_state(Ctx& ctx, const std::string& text, const std::string& context) {
    return ctx.con.fail({VBOX_E_INVALID_VM_STATE, text, "ConsoleWrap", "IConsole", true, context});
}

// Waits until the VM process has gone (it ends itself after poweroff and
// savestate), so the caller sees no VM process once the command returns.
void wait_gone(int pid, long long start, double timeout_s) {
    // The deadline uses the monotonic clock, so a wall-clock change can neither stretch nor cut
    // the wait. The loop polls every 5 ms and ends silently at the deadline; callers get no sign
    // of whether the process went or the time ran out.
    double deadline = mono_now() + timeout_s;
    while (process_alive(pid, start) && mono_now() < deadline) sleep_seconds(0.005);
}

// For the case where vm_request gave no reply at all, as opposed to a reply other than "ok", which
// goes through invalid_state.
int vm_unreachable(Ctx& ctx, const std::string& what) {
    return ctx.con.fail({NS_ERROR_CALL_FAILED, what + " (the VM process does not answer)",
                         "ConsoleWrap", "IConsole", false, ""});
}

// A progress that failed: the row cut short with the result's name (up to
// 6.1 on a line of its own as "Progress state:"), then the summary.
int progress_failed(Ctx& ctx, const std::string& summary) {
    const uint32_t code = NS_ERROR_CALL_FAILED;
    std::string name = result_code_name(code);
    // From 7.0 on the output is "0%..." followed directly by the result name; before that the name
    // goes on a second line after "Progress state: ".
    ctx.con.err(ctx.cfg.at_least(7, 0) ? "0%..." + name + "\n"
                                       : "0%...\nProgress state: " + name + "\n");
    return ctx.con.fail({code, summary, "ConsoleWrap", "IConsole", false, ""});
}

}  // namespace

// Parses all arguments first, then starts the named machines one after another. Each start claims
// the machine in the registry, commits, spawns the VM process and, if that fails, takes the claim
// back. A machine that cannot start is recorded in result and the loop goes on, while a registry
// that cannot be opened or committed ends the whole command.
int cmd_startvm(Ctx& ctx, const Args& a) {
    std::vector<std::string> vms;
    for (size_t i = 0; i < a.size(); ++i) {
        // The type is checked against the four accepted words but not kept: the start below is the
        // same for each of them.
        if (a[i] == "--type" || a[i] == "-type") {
            if (i + 1 >= a.size()) return ctx.con.syntax("Missing argument to '--type'", "startvm");
            std::string t = a[++i];
            if (t != "gui" && t != "headless" && t != "sdl" && t != "separate")
                return ctx.con.syntax("Invalid session type '" + t + "'", "startvm");
        } else if (a[i] == "--putenv" || a[i] == "-E") {
            ++i;
        } else if (starts_with(a[i], "-")) {
            return ctx.con.syntax("Invalid parameter '" + a[i] + "'", "startvm");
        } else {
            vms.push_back(a[i]);
        }
    }
    if (vms.empty()) return ctx.con.syntax("Not enough parameters", "startvm");
    // Holds the code of the latest failure. A later success does not reset it, so starting a bad
    // machine and then a good one still returns an error.
    int result = 0;
    // Every machine gets a transaction of its own, so one that was started stays committed when a
    // later one fails.
    for (const auto& vm : vms) {
        Transaction t(ctx.home);
        int rc = 0;
        if (!begin_or_fail(ctx, t, rc)) return rc;
        Machine* m = find_or_fail(ctx, t.registry(), vm, "VBoxManageMisc.cpp", 832, rc);
        if (!m) {
            result = rc;
            continue;
        }
        std::string state = effective_state(*m);
        if (is_online_state(state)) {
            result = ctx.con.fail(
                {VBOX_E_INVALID_OBJECT_STATE,
                 "The machine '" + m->name +
                     "' is already locked by a session (or being locked or unlocked)",
                 "MachineWrap", "IMachine", true,
                 "\"LaunchVMProcess(a->session, sessionType.raw(), "
                 "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())\" at line 881 of "
                 "file VBoxManageMisc.cpp"});
            continue;
        }
        // Copies, because the messages and the cleanup after the spawn need them once the
        // transaction's registry has been committed.
        std::string name = m->name, uuid = m->uuid;
        std::string missing;
        // Attachments without a medium UUID, such as an empty drive, are skipped. Only the first
        // missing path is kept, since the error names a single medium.
        for (const auto& att : m->attachments)
            if (!att.medium_uuid.empty() && !path_exists(att.medium_path) && missing.empty())
                missing = att.medium_path;
        // Printed before the medium error is reported, so a machine with a missing disk shows both
        // the waiting line and the failure. It echoes the name or UUID as the user typed it.
        ctx.con.out("Waiting for VM \"" + vm + "\" to power on...\n");
        if (!missing.empty()) {
            result = ctx.con.fail({VBOX_E_FILE_ERROR,
                                   "Could not open the medium '" + missing +
                                       "'.\nVD: error VERR_FILE_NOT_FOUND "
                                       "opening image file '" +
                                       missing + "' (VERR_FILE_NOT_FOUND)",
                                   "MediumWrap", "IMedium", false, ""});
            continue;
        }
        // Claims the machine before the VM process exists. A saved machine enters "restoring", any
        // other offline state "starting"; the cleanup below looks for exactly these two words.
        m->state = state == "saved" ? "restoring" : "starting";
        m->state_change_time = iso_time_nanos(wall_now());
        // This command's own pid stands in for the VM process until that one exists. The pid and
        // start ticks belong together and must be set as a pair; the cleanup compares the pid to
        // see whether the claim is still ours.
        m->pid = getpid();
        m->pid_start = process_start_ticks(getpid()).value_or(0);
        m->log_epoch = wall_now();
        // The claim must be committed before the spawn, because the VM process is given only the
        // home and the UUID and has to find the rest itself.
        if ((rc = commit_or_fail(ctx, t, {uuid}))) return rc;

        StartOutcome so = spawn_vm_process(ctx.home.home, uuid, kStartTimeout);
        if (so.started) {
            ctx.con.out("VM \"" + vm + "\" has been successfully started.\n");
            continue;
        }
        // The VM did not come up: make sure the registry does not claim it runs.
        Transaction fix(ctx.home);
        // A fresh transaction, since the first one was already committed. If it cannot begin, the
        // cleanup is skipped and the start failure is still reported below.
        if (fix.begin() == 0) {
            // Reset only an entry that is still this command's claim. If the machine was removed,
            // moved on to another state or got another pid meanwhile, the entry is left as it is.
            if (Machine* mm = fix.registry().find_machine(uuid);
                mm && (mm->state == "starting" || mm->state == "restoring") &&
                mm->pid == getpid()) {
                mm->state = "poweroff";
                mm->pid = 0;
                mm->pid_start = 0;
                mm->state_change_time = iso_time_nanos(wall_now());
            }
            fix.commit({uuid});
        }
        if (!so.failure.empty()) {
            // The failure is tab-separated with the message in the second field: "code\ttext"
            // gives "text". Without a tab the whole string is the message.
            auto parts = split(so.failure, '\t');
            std::string text = parts.size() > 1 ? parts[1] : parts[0];
            std::replace(text.begin(), text.end(), '\v', '\n');  // see the VM process
            result = ctx.con.fail({NS_ERROR_FAILURE, text, "ConsoleWrap", "IConsole", false, ""});
        } else {
            result = ctx.con.fail(
                {NS_ERROR_FAILURE,
                 "The virtual machine '" + name +
                     "' has terminated unexpectedly during startup with exit code 1 (0x1)",
                 "MachineWrap", "IMachine", false, ""});
        }
    }
    return result;
}

// Checks the sub-command word and its arguments, then that the machine is online, and only then
// acts. Pause, resume, poweroff and savestate are pure requests to the VM process; the execution
// cap and the link state are first written to the registry and then passed on to the running VM.
int cmd_controlvm(Ctx& ctx, const Args& a) {
    if (a.size() < 2) return ctx.con.syntax("Not enough parameters", "controlvm");
    const std::string vm = a[0], sub = a[1];
    static const char* known[] = {"pause",           "resume",          "poweroff", "savestate",
                                  "cpuexecutioncap", "acpipowerbutton", "reset"};
    // Only the prefix is tested here, as the adapter number is part of the word. Something like
    // "setlinkstatex" passes this test and is refused when the number is parsed.
    bool ok_sub = starts_with(sub, "setlinkstate");
    for (const char* k : known) ok_sub = ok_sub || sub == k;
    if (!ok_sub) return ctx.con.syntax("Invalid parameter '" + sub + "'", "controlvm");
    Registry reg;
    int rc = 0;
    if (!load_or_fail(ctx, reg, rc)) return rc;
    Machine* m = find_or_fail(ctx, reg, vm, "VBoxManageControlVM.cpp", 581, rc);
    if (!m) return rc;
    std::string state = effective_state(*m);
    const std::string ctx_file = " of file VBoxManageControlVM.cpp";
    // Value checks come before the state check, as option parsing does.
    long long cap = 0;
    // Zero-based adapter index, while the command line counts from 1.
    int link_nic = -1;
    bool link_on = false;
    if (sub == "cpuexecutioncap") {
        if (a.size() != 3)
            return ctx.con.syntax("Missing argument to 'cpuexecutioncap'", "controlvm");
        auto n = parse_int(a[2]);
        if (!n)
            return ctx.con.syntax("Invalid CPU execution cap value '" + a[2] + "'", "controlvm");
        // Only the number format is checked at this point; the range test comes after the running
        // check. So a cap of 150 on a stopped machine reports that it is not running, and on a
        // running one that the value is out of range.
        cap = *n;
    } else if (starts_with(sub, "setlinkstate")) {
        // "setlinkstate" is 12 characters long, so the rest is the adapter number: "setlinkstate3"
        // gives 3 and, after the shift, index 2. The limits 1 to 8 keep the later index into nics
        // within 0 to 7.
        auto n = parse_int(sub.substr(12));
        if (!n || *n < 1 || *n > 8 || a.size() != 3 || !parse_on_off(a[2], link_on))
            return ctx.con.syntax("Invalid link state arguments", "controlvm");
        link_nic = static_cast<int>(*n) - 1;
    } else if (a.size() != 2) {
        return ctx.con.syntax("Too many parameters", "controlvm");
    }
    // Everything below may assume a machine that was online when the registry was loaded.
    if (!is_online_state(state)) return machine_not_running(ctx, m->name);
    std::string uuid = m->uuid;
    // The pid and start value are taken before any request goes out, so wait_gone watches the
    // process that was asked to end, whatever the registry says later.
    int pid = m->pid;
    long long start = m->pid_start;
    // The state as loaded, before the request. Messages built from it show that earlier state,
    // which the VM may have left since.
    std::string ms = machine_state_name(state);

    if (sub == "pause") {
        auto r = vm_request(ctx.home.home, uuid, "pause", ctx.cfg.request_timeout_s);
        if (!r) return vm_unreachable(ctx, "Failed to pause the machine");
        if (*r == "ok") return 0;
        // The VM names this case itself, so the message is right even if the machine was paused
        // after the registry was loaded.
        if (*r == "err paused")
            return invalid_state(ctx, "Already paused", "\"Pause()\" at line 217" + ctx_file);
        return invalid_state(
            ctx,
            "Invalid machine state: " + ms + " (must be Running, Teleporting or LiveSnapshotting)",
            "\"Pause()\" at line 217" + ctx_file);
    }
    if (sub == "resume") {
        auto r = vm_request(ctx.home.home, uuid, "resume", ctx.cfg.request_timeout_s);
        if (!r) return vm_unreachable(ctx, "Failed to resume the machine");
        if (*r == "ok") return 0;
        // Any reply other than "ok" is reported as a machine that is not paused.
        return invalid_state(
            ctx, "Cannot resume the machine as it is not paused (machine state: " + ms + ")",
            "\"Resume()\" at line 227" + ctx_file);
    }
    if (sub == "acpipowerbutton" && state == "paused")  // a paused guest cannot see the button
        return invalid_state(
            ctx, "Invalid machine state: Paused (must be Running, Teleporting or LiveSnapshotting)",
            "\"PowerButton()\" at line 253" + ctx_file);
    // Both words send the same "poweroff" request and wait for the process to go. They differ in
    // that only poweroff prints a progress row, and that a paused machine was already turned away
    // above for the power button.
    if (sub == "poweroff" || sub == "acpipowerbutton") {
        auto r = vm_request(ctx.home.home, uuid, "poweroff", ctx.cfg.request_timeout_s);
        if (!r || *r != "ok") return progress_failed(ctx, "Failed to power off machine.");
        wait_gone(pid, start, 10.0);
        if (sub == "poweroff") ctx.con.progress();
        return 0;
    }
    if (sub == "savestate") {
        auto r = vm_request(ctx.home.home, uuid, "savestate", ctx.cfg.request_timeout_s);
        if (!r) return progress_failed(ctx, "Failed to save machine state.");
        // A refusal is a state error and prints no progress row, whereas no reply at all counts as
        // a failed progress.
        if (*r != "ok")
            return invalid_state(
                ctx, "Machine in invalid state " + ms + " -- cannot save the machine state.",
                "\"SaveState(progress.asOutParam())\" at line 310" + ctx_file);
        wait_gone(pid, start, 10.0);
        ctx.con.progress();
        return 0;
    }
    if (sub == "reset") return 0;
    if (sub == "cpuexecutioncap") {
        if (cap < 1 || cap > 100)
            return ctx.con.fail({NS_ERROR_INVALID_ARG,
                                 "Invalid CPU execution cap value: " + std::to_string(cap) +
                                     " (must be in range [1, 100])",
                                 "MachineWrap", "IMachine", true,
                                 "\"COMSETTER(CPUExecutionCap)(n)\" at line 1212" + ctx_file});
        // The registry is written first, so the cap is kept for later starts. If the VM then does
        // not answer, the command fails but the stored value remains.
        Transaction t(ctx.home);
        if (!begin_or_fail(ctx, t, rc)) return rc;
        // Looked up again by UUID, because m belongs to the copy loaded earlier and changes to it
        // would not be committed.
        if (Machine* mm = t.registry().find_machine(uuid))
            mm->settings["cpuexecutioncap"] = std::to_string(cap);
        if ((rc = commit_or_fail(ctx, t, {uuid}))) return rc;
        auto r = vm_request(ctx.home.home, uuid, "cap " + std::to_string(cap),
                            ctx.cfg.request_timeout_s);
        if (!r) return vm_unreachable(ctx, "Failed to set the CPU execution cap");
        return 0;
    }
    // setlinkstateN
    Transaction t(ctx.home);
    if (!begin_or_fail(ctx, t, rc)) return rc;
    if (Machine* mm = t.registry().find_machine(uuid))
        mm->nics[static_cast<size_t>(link_nic)].cable = link_on;
    if ((rc = commit_or_fail(ctx, t, {uuid}))) return rc;
    // The VM expects the zero-based index: "setlinkstate1 off" sends "cable 0 off". The reply is
    // not examined, so the success returned here rests on the commit alone.
    vm_request(ctx.home.home, uuid,
               "cable " + std::to_string(link_nic) + (link_on ? " on" : " off"),
               ctx.cfg.request_timeout_s);
    return 0;
}

namespace {

// A key shaped like a UUID is shown normalized and in braces, any other key as a quoted name.
int snapshot_not_found(Ctx& ctx, const std::string& key) {
    std::string text = looks_like_uuid(key)
                           ? "Could not find a snapshot with UUID {" + normalize_uuid(key) + "}"
                           : "Could not find a snapshot named '" + key + "'";
    return ctx.con.fail(
        {VBOX_E_OBJECT_NOT_FOUND, text, "MachineWrap", "IMachine", true,
         "\"FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())\" at line 612 of file "
         "VBoxManageSnapshot.cpp"});
}

// Written as normal output rather than as an error, yet the command still returns 1.
int no_snapshots(Ctx& ctx) {
    ctx.con.out("This machine does not have any snapshots\n");
    return 1;
}

// An online machine's VM process takes its part of the snapshot first, and the registry entry is
// added only after it agrees. Offline machines need the registry step alone. Here a[0] is the
// machine, a[1] the sub-command and a[2] the name, so options start at index 3.
int snapshot_take(Ctx& ctx, const Machine& m, const std::string& state, const Args& a) {
    if (a.size() < 3) return ctx.con.syntax("Missing snapshot name", "snapshot");
    std::string name = a[2], desc;
    bool live = false;
    for (size_t i = 3; i < a.size(); ++i) {
        if (a[i] == "--description" || a[i] == "-desc") {
            if (i + 1 >= a.size())
                return ctx.con.syntax("Missing argument to '" + a[i] + "'", "snapshot");
            desc = a[++i];
        } else if (a[i] == "--uniquename") {
            // The option's value is skipped and the name is used as given.
            ++i;
        } else if (a[i] == "--live") {
            live = true;
        } else if (a[i] != "--pause") {
            return ctx.con.syntax("Invalid parameter '" + a[i] + "'", "snapshot");
        }
    }
    // A saved machine has no VM process to ask, but it does have a guest state: its snapshot
    // counts as online and takes the stored guest time. For a powered-off machine the values stay
    // 0 and false.
    double guest_time = state == "saved" ? m.guest_time : 0;
    bool online = state == "saved";
    // Known before the VM takes the snapshot: a QEMU guest stores its
    // state under this name.
    std::string snap_uuid = new_uuid();
    if (is_online_state(state)) {
        if (state == "gurumeditation")
            return ctx.con.fail(
                {VBOX_E_INVALID_VM_STATE,
                 "Cannot take a snapshot of the machine while it is changing the state (machine "
                 "state: Stuck)",
                 "SessionMachine", "IMachine", false, ""});
        // Without --live the VM stands still while the snapshot is taken.
        auto r =
            vm_request(ctx.home.home, m.uuid, (live ? "snapshot live " : "snapshot ") + snap_uuid,
                       ctx.cfg.request_timeout_s);
        if (!r || !starts_with(*r, "ok "))
            return ctx.con.fail({VBOX_E_INVALID_VM_STATE,
                                 "Cannot take a snapshot of the machine (machine state: " +
                                     machine_state_name(state) + ")",
                                 "SessionMachine", "IMachine", false, ""});
        // The reply carries the guest time after "ok ", so "ok 12.5" gives 12.5. A number that
        // cannot be parsed becomes 0.
        guest_time = parse_double(r->substr(3)).value_or(0);
        online = true;
    }
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    // Searched again under the transaction, since the machine may have been changed or removed
    // while the VM was working.
    Machine* mm = t.registry().find_machine(m.uuid);
    if (!mm) return machine_not_found(ctx, m.uuid, "VBoxManageSnapshot.cpp", 441);
    // The parent is the current snapshot as it stands inside the transaction. It must be read
    // before current_snapshot is moved to the new one below, or the snapshot would become its own
    // parent.
    Snapshot s{snap_uuid,
               name,
               desc,
               mm->current_snapshot,
               guest_time,
               online,
               iso_time_nanos(wall_now())};
    mm->snapshots.push_back(s);
    mm->current_snapshot = s.uuid;
    make_dirs(mm->machine_folder() + "/Snapshots");
    if ((rc = commit_or_fail(ctx, t, {m.uuid}))) return rc;
    ctx.con.progress();
    ctx.con.out("Snapshot taken. UUID: " + s.uuid + "\n");
    return 0;
}

// Asks a running VM to drop the snapshot first and removes the registry entry only if it agrees,
// so a refusal leaves the snapshot listed. The children move up to the deleted snapshot's parent.
int snapshot_delete(Ctx& ctx, const Machine& m, const std::string& state, const Args& a) {
    if (a.size() != 3) return ctx.con.syntax("Missing snapshot name or UUID", "snapshot");
    const Snapshot* s = m.find_snapshot(a[2]);
    if (!s) return snapshot_not_found(ctx, a[2]);
    std::string uuid = s->uuid;
    ctx.con.out("Deleting snapshot '" + s->name + "' (" + uuid + ")\n");
    if (is_online_state(state)) {
        auto r =
            vm_request(ctx.home.home, m.uuid, "snapshot-delete " + uuid, ctx.cfg.request_timeout_s);
        if (!r || !starts_with(*r, "ok"))
            return ctx.con.fail({VBOX_E_INVALID_VM_STATE,
                                 "Cannot delete a snapshot of the machine (machine state: " +
                                     machine_state_name(state) + ")",
                                 "SessionMachine", "IMachine", false, ""});
    }
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Machine* mm = t.registry().find_machine(m.uuid);
    if (!mm) return machine_not_found(ctx, m.uuid, "VBoxManageSnapshot.cpp", 441);
    auto it = std::find_if(mm->snapshots.begin(), mm->snapshots.end(),
                           [&](const Snapshot& x) { return x.uuid == uuid; });
    // The snapshot was there when the registry was loaded, but another command may have deleted it
    // before this transaction began.
    if (it == mm->snapshots.end()) return snapshot_not_found(ctx, uuid);
    // With a chain A, B, C, deleting B gives C the parent A, and a current snapshot of B becomes
    // A. Deleting a root leaves its children with the root's own parent value. The relinking
    // changes fields only, so the iterator is still valid for the erase.
    std::string parent = it->parent;
    for (auto& x : mm->snapshots)
        if (x.parent == uuid) x.parent = parent;
    if (mm->current_snapshot == uuid) mm->current_snapshot = parent;
    mm->snapshots.erase(it);
    if ((rc = commit_or_fail(ctx, t, {m.uuid}))) return rc;
    ctx.con.progress();
    return 0;
}

// Serves both restore, which needs a name or UUID, and restorecurrent, which takes no further
// argument. Only the registry and the resume file change; the guest itself starts again with the
// next startvm.
int snapshot_restore(Ctx& ctx, const Machine& m, const std::string& state, const Args& a) {
    bool current = a[1] == "restorecurrent";
    if (current ? a.size() != 2 : a.size() != 3)
        return ctx.con.syntax(current ? "Too many parameters" : "Missing snapshot name or UUID",
                              "snapshot");
    if (m.snapshots.empty() && current) return no_snapshots(ctx);
    const Snapshot* s = current ? m.find_snapshot(m.current_snapshot) : m.find_snapshot(a[2]);
    // A current snapshot that cannot be found is reported like a machine without snapshots, while
    // a key the user typed is named in the error.
    if (!s) return current ? no_snapshots(ctx) : snapshot_not_found(ctx, a[2]);
    if (is_online_state(state))
        return ctx.con.fail(
            {VBOX_E_INVALID_VM_STATE,
             "Cannot delete the current state of the running machine (machine state: " +
                 machine_state_name(state) + ")",
             "SessionMachine", "IMachine", true,
             "\"RestoreSnapshot(pSnapshot, pProgress.asOutParam())\" at line 745 of file "
             "VBoxManageSnapshot.cpp"});
    Snapshot snap = *s;
    // Three cases: no wording configured prints the standard line, a configured text replaces it,
    // and a wording configured as empty prints nothing.
    if (!ctx.cfg.restore_wording_set) {
        ctx.con.out("Restoring snapshot '" + snap.name + "' (" + snap.uuid + ")\n");
    } else if (!ctx.cfg.restore_wording.empty()) {
        ctx.con.out(ctx.cfg.restore_wording + "\n");
    }
    Transaction t(ctx.home);
    int rc = 0;
    if (!begin_or_fail(ctx, t, rc)) return rc;
    Machine* mm = t.registry().find_machine(m.uuid);
    if (!mm) return machine_not_found(ctx, m.uuid, "VBoxManageSnapshot.cpp", 441);
    // An online snapshot leaves the machine "saved", which makes the next startvm go through
    // "restoring"; an offline one leads to a plain start. Guest time and current snapshot must
    // come from the same snapshot, so they are set together here.
    mm->state = snap.online ? "saved" : "poweroff";
    mm->guest_time = snap.guest_time;
    mm->current_snapshot = snap.uuid;
    mm->pid = 0;
    mm->pid_start = 0;
    mm->state_change_time = iso_time_nanos(wall_now());
    if ((rc = commit_or_fail(ctx, t, {m.uuid}))) return rc;
    // A QEMU guest starts from the snapshot's state next time (an offline
    // snapshot holds none: a fresh boot).
    if (has_qemu_scratch(m.machine_folder())) {
        std::string resume = qemu_resume_file(m.machine_folder());
        if (snap.online)
            write_file_atomic(resume, snap.uuid);
        else
            remove_path(resume);
    }
    ctx.con.progress();
    return 0;
}

// Builds the whole text first and prints it in one go. In both formats the order is that of
// snapshot_tree, whose suffix makes the machine-readable keys distinct and whose depth sets the
// indent.
int snapshot_list(Ctx& ctx, const Machine& m, const Args& a) {
    bool mr = false;
    for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "--machinereadable")
            mr = true;
        else if (a[i] != "--details")
            return ctx.con.syntax("Invalid parameter '" + a[i] + "'", "snapshot");
    }
    if (m.snapshots.empty()) return no_snapshots(ctx);
    std::string o;
    auto tree = snapshot_tree(m);
    for (const auto& n : tree) {
        const Snapshot& s = *n.snap;
        if (mr) {
            o += "SnapshotName" + n.suffix + "=" + mr_quote(s.name) + "\n";
            o += "SnapshotUUID" + n.suffix + "=" + mr_quote(s.uuid) + "\n";
            if (!s.description.empty())
                o += "SnapshotDescription" + n.suffix + "=" + mr_quote(s.description) + "\n";
            continue;
        }
        // Three spaces per level, starting with one step: depth 0 is indented by 3, depth 2 by 9.
        std::string indent(static_cast<size_t>(n.depth + 1) * 3, ' ');
        o += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
             (s.uuid == m.current_snapshot ? " *" : "") + "\n";
        if (!s.description.empty()) o += indent + "   Description: " + s.description + "\n";
    }
    // A second pass, so that the lines about the current snapshot follow all the others. The node
    // value repeats the key used above, for example "SnapshotName" plus the suffix, so a reader
    // can look it up.
    if (mr)
        for (const auto& n : tree)
            if (n.snap->uuid == m.current_snapshot)
                o += "CurrentSnapshotName=" + mr_quote(n.snap->name) +
                     "\nCurrentSnapshotUUID=" + mr_quote(n.snap->uuid) +
                     "\nCurrentSnapshotNode=\"SnapshotName" + n.suffix + "\"\n";
    ctx.con.out(o);
    return 0;
}

}  // namespace

// Refuses an unknown word before the registry is read, then loads the registry, finds the machine
// and hands it to the helper. The helpers that change something use this copy only for checks and
// messages and look the machine up again in their own transaction.
int cmd_snapshot(Ctx& ctx, const Args& a) {
    if (a.size() < 2) return ctx.con.syntax("Not enough parameters", "snapshot");
    const std::string& sub = a[1];
    if (sub != "take" && sub != "delete" && sub != "restore" && sub != "restorecurrent" &&
        sub != "list")
        return ctx.con.syntax("Invalid parameter '" + sub + "'", "snapshot");
    Registry reg;
    int rc = 0;
    if (!load_or_fail(ctx, reg, rc)) return rc;
    // Points into reg, which lives until this function returns, so the helpers can take the
    // machine by reference.
    Machine* m = find_or_fail(ctx, reg, a[0], "VBoxManageSnapshot.cpp", 441, rc);
    if (!m) return rc;
    std::string state = effective_state(*m);
    if (sub == "take") return snapshot_take(ctx, *m, state, a);
    if (sub == "delete") return snapshot_delete(ctx, *m, state, a);
    if (sub == "list") return snapshot_list(ctx, *m, a);
    // Only restore and restorecurrent are left here; the helper tells them apart by a[1].
    return snapshot_restore(ctx, *m, state, a);
}

}  // namespace vboxsim

// The monitoring loop: about one pass a second from the moment the VM is
// online until the job ends. Each pass reads the VM's and the client's
// flags, asks the decisions of monitor_pass.h what they mean and carries
// them out on the VM and the runtime. The loop never returns: every ending
// is kelvo_finish or a temporary exit.
#include <csignal>
#include <cstdio>

#include "app_init_data.h"
#include "diagnostics.h"
#include "driver.h"
#include "driver_internal.h"
#include "error.h"
#include "filesys.h"
#include "guest_triggers.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "monitor_pass.h"
#include "startup_rules.h"
#include "term_signal.h"
#include "util.h"
#include "vm_control.h"

namespace {

const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
const char* const SAVED_OUTSIDE = "VM saved from outside, resuming it later.";
const char* const TRICKLES_QUEUED = "Trickles of the job not yet taken, sending them later.";

// An ending that finishes the job first relays what the guest left under
// its trigger names (the VM may have run its last second), before the
// ending's marker: a run killed meanwhile is restarted and relays them then.
int relay_last_trickles(const VM_CONTROL& vm) {
    return drain_trickles(vm, trickle_relay(), !vm.online, TRICKLE_DRAIN_SECONDS);
}

// Powers the VM off and leaves for a restart. What the guest left under
// its trigger names is taken into the slot's queue first (or written for
// the client) so the restart sends it; nothing of it is deleted unsent.
[[noreturn]] void power_off_and_leave(VM_CONTROL& vm, const char* reason) {
    vm.poweroff();
    gw_log("NOTE: the VM stays registered, with its disk and snapshot, for the restart.\n");
    relay_trickles(vm, trickle_relay(), monotonic_time(), true);
    driver_temporary_exit(reason);
}

// As power_off_and_leave. A command that failed because a terminating
// signal ended it (as at a time-out) brings the job here too: the ending is
// then the signal's, logged as such.
[[noreturn]] void power_off_for_restart(VM_CONTROL& vm, const char* reason) {
    if (term_requested()) end_on_term(vm, false);
    power_off_and_leave(vm, reason);
}

// Carries out a pass's early ending; returns only for PASS_EXIT::none.
void end_pass_if_due(VM_CONTROL& vm, PASS_EXIT exit) {
    switch (exit) {
        case PASS_EXIT::none:
            return;
        case PASS_EXIT::client_gone:
            if (term_requested()) end_on_term(vm, false);
            vm.reset_vm_process_priority();
            power_off_for_restart(vm, nullptr);
        case PASS_EXIT::abort:
            relay_last_trickles(vm);
            write_job_ended(194);
            vm.reset_vm_process_priority();
            vm.cleanup();
            vm.dump_hypervisor_logs(true);
            kelvo_finish(194);
        case PASS_EXIT::saved_outside:
            gw_log(
                "NOTE: the VM was saved from outside (VirtualBox's \"Save state\", or the host "
                "saving its VMs as it shuts down): the job is not finished. The VM and its saved "
                "state are kept; the job restarts later from that state.\n");
            relay_trickles(vm, trickle_relay(), monotonic_time(), true);
            driver_temporary_exit(SAVED_OUTSIDE);
        case PASS_EXIT::host_out_of_memory:
            log_two_line_note(
                hypervisor_named("NOTE: VirtualBox has failed to allocate enough memory to "
                                 "continue.",
                                 vm.hypervisor_name())
                    .c_str(),
                "  This might be a temporary problem and so this job will be rescheduled for "
                "another time.");
            vm.reset_vm_process_priority();
            power_off_for_restart(vm, "VM Hypervisor was unable to allocate enough memory.");
        case PASS_EXIT::premature_shutdown: {
            // The exit code is read before the teardown: the marker needs
            // the status first.
            unsigned long code = 0;
            vm.get_vm_exit_code(code);
            int status = premature_shutdown_status(code);
            int left = relay_last_trickles(vm);
            write_job_ended(status);
            vm.cleanup();
            gw_log("VM Premature Shutdown Detected.\n");
            vm.dump_hypervisor_logs(true);
            finish_when_drained(left, status);
        }
        case PASS_EXIT::vm_exited: {
            int left = relay_last_trickles(vm);
            write_job_ended(0);
            vm.cleanup();
            gw_log("Virtual machine exited.\n");
            vm.dump_hypervisor_logs(false);
            finish_when_drained(left, 0);
        }
        case PASS_EXIT::guest_out_of_memory: {
            gw_log("ERROR: VM reports there is not enough memory to finish the task.\n");
            int left = relay_last_trickles(vm);
            write_job_ended(205);
            vm.reset_vm_process_priority();
            // The job is over: the VM, its disk and its folder go with it, as
            // in every other ending that finishes the job. The logs are
            // printed first, while the VM's log folder is still there.
            vm.dump_hypervisor_logs(true);
            vm.cleanup();
            finish_when_drained(left, 205);
        }
    }
}

const char* const RESUME_FAILED =
    "ERROR: VM task failed to resume, rescheduling task for a later time.";
const char* const PAUSE_FAILED =
    "ERROR: VM task failed to pause, rescheduling task for a later time.";

// Pause and resume errors that a restart may cure end the job for now,
// logging `message`; others are ignored.
void check_run_state_change(VM_CONTROL& vm, int rc, const char* message) {
    if (rc == 0 || !vm.is_error_recoverable(rc)) return;
    gw_log("%s\n", message);
    power_off_for_restart(vm, UNMANAGEABLE);
}

// The pause (`to_pause`) or resume of a pass. Errors a restart may cure end
// the job at once; others are ignored, but not for ever: a VM that will not
// resume makes no progress, one that will not pause keeps computing while
// the volunteer has the job suspended. After a bound of failed passes in a
// row (monitor_pass.h) the VM is powered off and the job given up for now.
void change_run_state(VM_CONTROL& vm, MONITOR_STATE& st, bool to_pause) {
    int rc = to_pause ? vm.pause() : vm.resume();
    check_run_state_change(vm, rc, to_pause ? PAUSE_FAILED : RESUME_FAILED);
    if (to_pause ? !pause_given_up(st, rc) : !resume_given_up(st, rc)) return;
    if (to_pause) {
        gw_log(
            "ERROR: VM task failed to pause %d times in a row while the job is suspended, "
            "rescheduling task for a later time. (%d)\n",
            st.failed_pauses, rc);
    } else {
        gw_log(
            "ERROR: VM task failed to resume %d times in a row, rescheduling task for a "
            "later time. (%d)\n",
            st.failed_resumes, rc);
    }
    power_off_for_restart(vm, UNMANAGEABLE);
}

// A failed poll is ignored, but polls that keep reading no state leave a VM
// that cannot be managed: given up for now, like a VM that will not resume.
void check_state_known(VM_CONTROL& vm, MONITOR_STATE& st, bool state_read, double poll_started,
                       double polled) {
    if (!state_given_up(st, state_read, poll_started, polled)) return;
    gw_log(
        "ERROR: VM state could not be read in %d polls in a row (%.0f seconds), rescheduling "
        "task for a later time.\n",
        st.failed_polls, polled - st.first_failed_poll);
    power_off_for_restart(vm, UNMANAGEABLE);
}

void status_report(VM_CONTROL& vm, const APP_INIT_DATA& aid, const MONITOR_STATE& st) {
    if (vm.job_duration != 0) gw_log("Status Report: Job Duration: '%f'\n", vm.job_duration);
    gw_log("Status Report: Elapsed Time: '%f'\n", elapsed_time);
    gw_log("Status Report: CPU Time: '%f'\n", st.current_cpu_time);
    if (aid.global_preferences.daily_xfer_limit_mb != 0) {
        gw_log("Status Report: Network Bytes Sent (Total): '%f'\n", st.bytes_sent);
        gw_log("Status Report: Network Bytes Received (Total): '%f'\n", st.bytes_received);
    }
    vm.dump_hypervisor_status_reports();
}

// The pass's poll: the VM process and the VM log are looked at every pass,
// the state is read only when state_read_due says it can have changed. A
// pass that keeps the last state counts as one that read it (the last read
// did). The log is refreshed again after a read, so that the failure
// searches see what was logged up to the state found; what that refresh
// finds counts for the next pass. A read made for a change is followed by
// one more in the next pass: VirtualBox may log a change before the state
// it answers with is the new one.
bool poll_on_change(VM_CONTROL& vm) {
    STATE_READ_FACTS facts;
    facts.process_running = vm.check_vm_process();
    vm.refresh_vm_log();
    facts.every_pass = vm.poll_every_second;
    facts.log_changed = vm.state_reads.log_changed;
    facts.commanded = vm.state_reads.commanded;
    facts.last_read_ok = vm.state_reads.last_ok;
    facts.last_state_steady = vm.state_reads.last_steady;
    facts.since_last_read =
        vm.state_reads.last_start > 0 ? monotonic_time() - vm.state_reads.last_start : -1;
    facts.last_read_for_change = vm.state_reads.last_for_change;
    if (!state_read_due(facts)) return true;
    bool state_read = vm.read_state(true);
    vm.state_reads.last_for_change = facts.log_changed || facts.commanded;
    vm.refresh_vm_log();
    return state_read;
}

PASS_CLIENT read_client_flags() {
    PASS_CLIENT client;
    client.client_lost = kelvo_status.client_lost != 0;
    // A terminating signal ends the job as a quit does.
    client.quit_requested = kelvo_status.quit_requested != 0 || term_requested();
    client.abort_requested = kelvo_status.abort_requested != 0;
    return client;
}

[[noreturn]] void checkpoint_failed(VM_CONTROL& vm, int rc) {
    gw_log("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n", rc);
    power_off_for_restart(vm, UNMANAGEABLE);
}

// A quit, abort or lost client that came while a snapshot was taken would
// end the process inside the runtime's end of the checkpoint's critical
// section and leave the VM running: carry it out here, with the VM, like at
// a pass's start.
void end_if_due_after_snapshot(VM_CONTROL& vm) {
    PASS_VM running;
    running.online = true;
    end_pass_if_due(vm, pass_exit(read_client_flags(), running, elapsed_time, vm.job_duration));
}

// The hypervisor could not take the snapshot at this moment ("not now": QEMU
// while the guest has its 9p share mounted) and took nothing. The job loses
// nothing it had: the last checkpoint is still the current one, so nothing is
// recorded or reported, and it is no failure, so no restart. The VM is
// resumed (a resume that fails is retried by the passes that follow, as any
// other) and the checkpoint is tried again a whole interval later: the
// hypervisor has already retried for a while, a guest that keeps its share
// mounted would otherwise be stopped for a snapshot attempt every minute,
// and the next checkpoint is what the job's own schedule asks for anyway.
void postpone_checkpoint(VM_CONTROL& vm, MONITOR_STATE& st) {
    gw_log(
        "NOTE: %s cannot take a snapshot at the moment (as when the guest has its shared "
        "folder mounted): no checkpoint this time, the VM goes on and the checkpoint is tried "
        "again in %.0f seconds.\n",
        vm.hypervisor_name(), vm.minimum_checkpoint_interval);
    checkpoint_unrecorded(st, elapsed_time);
    change_run_state(vm, st, false);
    end_if_due_after_snapshot(vm);
    kelvo_end_critical_section();
}

// Once the take has succeeded, the new snapshot is the one a restart
// restores: its times go into the checkpoint file at once, while the VM is
// still paused and before the resume and the deletion of the older
// snapshots, either of which may end the job (or a kill may come).
void take_checkpoint(VM_CONTROL& vm, MONITOR_STATE& st) {
    int rc = vm.take_snapshot(elapsed_time);
    if (rc == ERR_RETRY) {
        postpone_checkpoint(vm, st);
        return;
    }
    if (rc != 0) {
        checkpoint_attempted(st, false, elapsed_time);
        checkpoint_failed(vm, rc);
    }
    bool recorded = write_checkpoint(elapsed_time, st.current_cpu_time, vm);
    if (recorded) {
        checkpoint_attempted(st, true, elapsed_time);
        gw_log("Checkpoint written: Elapsed Time: '%f'\n", elapsed_time);
    } else {
        gw_log(
            "ERROR: the snapshot was taken but its checkpoint file could not be written; "
            "not reported as a checkpoint, tried again in %.0f seconds.\n",
            vm.minimum_checkpoint_interval);
        checkpoint_unrecorded(st, elapsed_time);
    }
    rc = vm.finish_snapshot();
    if (rc != 0) checkpoint_failed(vm, rc);
    end_if_due_after_snapshot(vm);
    if (recorded) {
        kelvo_checkpoint_completed();
    } else {
        // The client is not told of a checkpoint whose times a restart
        // would not find; the runtime's critical section is closed all the
        // same.
        kelvo_end_critical_section();
    }
}

void apply_preference_change(VM_CONTROL& vm, APP_INIT_DATA& aid) {
    kelvo_status.reread_app_info = 0;
    gw_log("Preference change detected\n");
    kelvo_parse_init_data_file();
    kelvo_get_init_data_p(&aid);
    set_throttles(aid, vm);
    gw_log("Checkpoint Interval is now %d seconds.\n", whole_seconds(aid.checkpoint_period));
}

// The "output" file is on the disk before the ending's marker: a restart
// that finds the marker only tears down and finishes, so a kill at any
// moment after the marker must not leave the job without it.
[[noreturn]] void job_complete(VM_CONTROL& vm) {
    int left = relay_last_trickles(vm);
    if (vm.enable_tarn_dataformat) write_job_output();
    write_job_ended(0);
    vm.cleanup();
    finish_when_drained(left, 0);
}

// The part of a pass that runs only while the client has not suspended the
// job.
void running_pass(VM_CONTROL& vm, APP_INIT_DATA& aid, MONITOR_STATE& st,
                  double checkpoint_cpu_time) {
    if (vm.suspended) {
        change_run_state(vm, st, false);
    } else {
        st.failed_resumes = 0;
    }
    st.failed_pauses = 0;
    bool tenth = is_tenth_pass(st.pass);
    if (tenth) st.current_cpu_time = vm.get_vm_cpu_time() + checkpoint_cpu_time;
    if (trickle_check_due(st.pass, trickle_relay().busy())) vm.check_trickle_triggers();
    if (tenth && !vm.completion_trigger_file.empty()) vm.check_completion_trigger();
    bool has_file = !vm.fraction_done_filename.empty();
    double from_file = st.fraction_done;  // unchanged when the file cannot be read
    if (vm.job_duration == 0 && has_file) read_fraction_done(from_file, vm);
    st.fraction_done = pass_fraction_done(st.fraction_done, elapsed_time, vm.job_duration, has_file,
                                          true, from_file);
    kelvo_report_app_status(st.current_cpu_time, st.last_checkpoint_time, st.fraction_done);
    if (status_report_due(st, elapsed_time)) {
        status_report(vm, aid, st);
        st.last_status_report = elapsed_time;
    }
    // The runtime is asked only when the driver's own condition holds: each
    // yes opens a critical section that the checkpoint must close.
    if (checkpoint_elapsed_due(st, elapsed_time, vm.minimum_checkpoint_interval) &&
        kelvo_time_to_checkpoint()) {
        take_checkpoint(vm, st);
    }
    if (trickle_period != 0) check_trickle_period();
    if (kelvo_status.reread_app_info) apply_preference_change(vm, aid);
    if (job_duration_reached(elapsed_time, vm.job_duration)) job_complete(vm);
}

// The pause of a pass while the client has the job suspended.
void suspended_pass(VM_CONTROL& vm, MONITOR_STATE& st) {
    st.failed_resumes = 0;
    if (vm.suspended) {
        st.failed_pauses = 0;
    } else {
        change_run_state(vm, st, true);
    }
}

void meter_network(VM_CONTROL& vm, const APP_INIT_DATA& aid, MONITOR_STATE& st) {
    switch (network_switch(vm.enable_network, kelvo_status.suspend_network != 0,
                           vm.network_suspended)) {
        case NETWORK_SWITCH::off:
            vm.set_network_access(false);
            break;
        case NETWORK_SWITCH::on:
            vm.set_network_access(true);
            break;
        case NETWORK_SWITCH::none:
            break;
    }
    if (network_poll_due(st, aid.global_preferences.daily_xfer_limit_mb, vm.enable_network,
                         vm.suspended)) {
        double reading = st.bytes_sent;
        int rc = vm.get_vm_network_bytes_sent(reading);
        if (take_counter_reading(st.bytes_sent, rc, reading)) st.network_report_pending = true;
        reading = st.bytes_received;
        rc = vm.get_vm_network_bytes_received(reading);
        if (take_counter_reading(st.bytes_received, rc, reading)) {
            st.network_report_pending = true;
        }
    }
    if (st.network_report_pending &&
        kelvo_report_app_status_aux(elapsed_time, st.last_checkpoint_time, st.fraction_done,
                                    vm.vm_pid, st.bytes_sent, st.bytes_received) == 0) {
        st.network_report_pending = false;
    }
}

// The reason the client is given for the signal that came.
const char* term_reason() {
    const char* reason = "Ended by SIGTERM; restarting later.";
    switch (term_request_flag().load(std::memory_order_relaxed)) {
        case SIGINT:
            reason = "Ended by SIGINT; restarting later.";
            break;
        case SIGHUP:
            reason = "Ended by SIGHUP; restarting later.";
            break;
        case SIGQUIT:
            reason = "Ended by SIGQUIT; restarting later.";
            break;
        default:
            break;
    }
    return reason;
}

}  // namespace

void log_two_line_note(const char* first, const char* second) {
    char prefix[256];
    guestwarden_msg_prefix(prefix, sizeof prefix);
    gw_log("%s\n%s %s\n", first, prefix, second);
}

void end_on_term(VM_CONTROL& vm, bool poll_first) {
    const char* name = term_signal_name();
    gw_log(
        "NOTE: %s received (the system, the client or the person who started the program is "
        "ending it): the VM is powered off and stays registered; the job restarts later from its "
        "last checkpoint.\n",
        name);
    // From here on the job's own commands end it: none is cut short.
    vm.stop_fd = -1;
    if (poll_first) {
        if (vm.vm_name.empty()) vm.vm_name = vm.vm_master_name;
        vm.poll(false);
    }
    const char* reason = term_reason();
    if (vm.online) {
        vm.reset_vm_process_priority();
        power_off_and_leave(vm, reason);
    }
    driver_temporary_exit(reason);
}

void driver_temporary_exit(const char* reason, bool notice, int delay) {
    int rc = kelvo_temporary_exit(delay, reason, notice);
    gw_log("ERROR: could not ask the client for a restart (%d); ending the job.\n", rc);
    kelvo_finish(rc != 0 ? rc : -108);
}

void finish_when_drained(int left, int status) {
    bool reachable = !kelvo_is_standalone() && !kelvo_status.client_lost;
    int restarts = read_drain_restarts();
    switch (drain_ending(left, restarts, reachable)) {
        case DRAIN_ENDING::finish:
            break;
        case DRAIN_ENDING::restart:
            gw_log(
                "NOTE: the job ended with status %d, but %d trickle(s) of the guest are not yet "
                "taken by the client; restarting later to send them before the job finishes "
                "(restart %d of at most %d).\n",
                status, left, restarts + 1, MAX_TRICKLE_DRAIN_RESTARTS);
            write_drain_restarts(restarts + 1);
            driver_temporary_exit(TRICKLES_QUEUED, false, TRICKLE_DRAIN_RESTART_DELAY);
        case DRAIN_ENDING::finish_lossily:
            gw_log(
                "WARNING: %d trickle(s) of the guest were still not taken by the client after %d "
                "restarts; the job finishes without them.\n",
                left, restarts);
            break;
    }
    kelvo_finish(status);
}

void monitoring_loop(VM_CONTROL& vm, APP_INIT_DATA& aid, double checkpoint_cpu_time,
                     double fraction_done, double checkpoint_offset) {
    MONITOR_STATE st = initial_monitor_state(checkpoint_cpu_time, fraction_done, checkpoint_offset);
    for (;;) {
        double t0 = monotonic_time();
        bool state_read = poll_on_change(vm);
        double polled = monotonic_time();

        PASS_CLIENT client = read_client_flags();
        PASS_VM state;
        state.online = vm.online;
        state.crashed = vm.crashed;
        state.saved_outside = vm.saved && !vm.saved_by_program;
        state.host_out_of_memory = !vm.online && vm.is_logged_failure_host_out_of_memory();
        state.guest_job_out_of_memory = vm.online && vm.is_logged_failure_guest_job_out_of_memory();
        end_pass_if_due(vm, pass_exit(client, state, elapsed_time, vm.job_duration));
        check_state_known(vm, st, state_read, t0, polled);

        if (!kelvo_status.suspended) running_pass(vm, aid, st, checkpoint_cpu_time);
        if (kelvo_status.suspended) suspended_pass(vm, st);
        meter_network(vm, aid, st);
        // stderr.txt is what a days-long job keeps appending to: the counts
        // of lines held back by the log bounds are written when due, and past
        // 2 MiB the log moves to "stderr.old" and starts anew.
        vm.log_held_line_counts(false);
        diagnostics_cycle_logs();

        PASS_PACING pacing = pass_pacing(t0, monotonic_time());
        if (pacing.sleep > 0) kelvo_sleep(pacing.sleep);
        elapsed_time += elapsed_increment(pacing, kelvo_status.suspended != 0, vm.suspended);
        st.pass++;
    }
}

void set_throttles(APP_INIT_DATA& aid, VM_CONTROL& vm) {
    const GLOBAL_PREFS& prefs = aid.global_preferences;
    vm.set_cpu_usage(cpu_cap_percent(prefs.cpu_usage_limit));
    int kilobytes = 0;
    if (network_limit_kilobytes(prefs.max_bytes_sec_down, prefs.max_bytes_sec_up, kilobytes)) {
        vm.set_network_usage(kilobytes);
    }
}

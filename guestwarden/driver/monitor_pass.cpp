/*
 * Turns the readings of one monitoring pass into decisions: which exit applies, whether a state
 * read, checkpoint, trickle check or traffic reading is due, and how long to sleep. The caller
 * owns a MONITOR_STATE and passes it in; some functions only read it, while others advance its
 * countdown, failure runs or checkpoint schedule, so those should be called once per event.
 * Results feed later calls: pass_pacing gives what elapsed_increment needs, and the recorded
 * outcome of a snapshot moves the deadline that checkpoint_elapsed_due tests.
 */
#include "monitor_pass.h"

#include <climits>
#include <cmath>

MONITOR_STATE initial_monitor_state(double checkpoint_cpu_time, double fraction_done,
                                    double checkpoint_offset) {
    MONITOR_STATE st;
    st.current_cpu_time = checkpoint_cpu_time;
    st.last_checkpoint_time = checkpoint_cpu_time;
    // The base starts in CPU seconds although the deadline test compares it with elapsed time; the
    // first recorded or postponed snapshot replaces it with an elapsed time.
    st.checkpoint_schedule_base = checkpoint_cpu_time;
    st.fraction_done = fraction_done;
    st.checkpoint_offset = checkpoint_offset;
    return st;
}

PASS_EXIT pass_exit(const PASS_CLIENT& client, const PASS_VM& vm, double elapsed,
                    double job_duration) {
    if (client.client_lost || client.quit_requested) return PASS_EXIT::client_gone;
    if (client.abort_requested) return PASS_EXIT::abort;
    if (!vm.online) {
        // Not a finished guest: the volunteer (or the host shutting down)
        // saved the VM, and its work lives on in the saved state.
        if (vm.saved_outside) return PASS_EXIT::saved_outside;
        // Must precede the duration test, which would otherwise report a VM stopped early by host
        // memory shortage as a premature shutdown.
        if (vm.host_out_of_memory) return PASS_EXIT::host_out_of_memory;
        // Without a duration (0) only a crash counts as premature. With 9 s, going offline at 8.5
        // is premature, at exactly 9 a normal exit.
        if (vm.crashed || job_duration > elapsed) return PASS_EXIT::premature_shutdown;
        return PASS_EXIT::vm_exited;
    }
    if (vm.guest_job_out_of_memory) return PASS_EXIT::guest_out_of_memory;
    return PASS_EXIT::none;
}

int premature_shutdown_status(unsigned long vm_exit_code) {
    if (vm_exit_code == 0 || vm_exit_code > static_cast<unsigned long>(INT_MAX)) return 194;
    return static_cast<int>(vm_exit_code);
}

bool is_tenth_pass(int pass) {
    return pass % 10 == 0;
}

bool trickle_check_due(int pass, bool relay_busy) {
    return relay_busy || is_tenth_pass(pass);
}

bool trickle_ready(TRICKLE_WATCH& watch, const TRICKLE_READING& reading, double now,
                   bool guest_stopped) {
    if (!reading.present) {
        watch = TRICKLE_WATCH{};
        return false;
    }
    // A reading first seen at 100.0 and unchanged is refused at 100.4 and taken at 101.0; a size
    // change at 100.8 moves the earliest time to 101.8.
    if (!watch.seen || watch.size != reading.size || watch.mtime_ns != reading.mtime_ns ||
        now < watch.steady_since) {
        watch.seen = true;
        watch.size = reading.size;
        watch.mtime_ns = reading.mtime_ns;
        watch.steady_since = now;
    }
    return guest_stopped || now - watch.steady_since >= TRICKLE_STEADY_SECONDS;
}

double pass_fraction_done(double previous, double elapsed, double job_duration, bool has_file,
                          bool file_read, double file_value) {
    double f = previous;
    if (job_duration != 0) {
        f = elapsed / job_duration;
    } else if (has_file && file_read) {
        f = file_value;
    }
    if (f > 1) f = 1;
    return f;
}

bool status_report_due(const MONITOR_STATE& st, double elapsed) {
    return elapsed - st.last_status_report >= 6000;
}

bool checkpoint_elapsed_due(const MONITOR_STATE& st, double elapsed, double minimum_interval) {
    // With interval 600, base 1200 and offset 45 the deadline is 1845. A success at 1850 clears
    // the offset and sets the base, so the next is 2450.
    return elapsed >= minimum_interval + st.checkpoint_schedule_base + st.checkpoint_offset;
}

void checkpoint_attempted(MONITOR_STATE& st, bool succeeded, double elapsed) {
    st.checkpoint_offset = 0;
    // A failure leaves the base alone, so the deadline stays passed and the next test is due again
    // at once.
    if (!succeeded) return;
    st.last_checkpoint_time = elapsed;
    st.checkpoint_schedule_base = elapsed;
}

void checkpoint_unrecorded(MONITOR_STATE& st, double elapsed) {
    st.checkpoint_offset = 0;
    st.checkpoint_schedule_base = elapsed;
}

namespace {

// One more result in a run of failed pause or resume commands: 0 ends the
// run. True once the run has reached `bound`.
bool failure_run_reached(int& failures, int rc, int bound) {
    failures = rc == 0 ? 0 : failures + 1;
    return failures >= bound;
}

}  // namespace

bool resume_given_up(MONITOR_STATE& st, int rc) {
    return failure_run_reached(st.failed_resumes, rc, MAX_FAILED_RESUMES);
}

bool pause_given_up(MONITOR_STATE& st, int rc) {
    return failure_run_reached(st.failed_pauses, rc, MAX_FAILED_PAUSES);
}

bool state_given_up(MONITOR_STATE& st, bool state_read, double poll_started, double now) {
    if (state_read) {
        st.failed_polls = 0;
        return false;
    }
    // Only the first failure of a run sets the start time; the post-increment tests the count
    // before this poll.
    if (st.failed_polls++ == 0) st.first_failed_poll = poll_started;
    if (now < st.first_failed_poll) st.first_failed_poll = now;  // the clock went back
    // Both bounds are needed: ten quick failures span only seconds, and two polls hanging 150 s
    // each reach the time but not the count.
    return st.failed_polls >= MIN_FAILED_POLLS &&
           now - st.first_failed_poll >= MAX_STATE_UNKNOWN_SECONDS;
}

bool state_read_due(const STATE_READ_FACTS& f) {
    if (f.every_pass || f.log_changed || !f.process_running || f.commanded) return true;
    // The caller must clear this flag after the follow-up read, or a read is due in every pass.
    if (f.last_read_for_change) return true;
    if (!f.last_read_ok || !f.last_state_steady) return true;
    // Written so that NaN is due as well.
    return !(f.since_last_read >= 0 && f.since_last_read < MAX_STATE_READ_GAP);
}

DRAIN_ENDING drain_ending(int left, int restarts, bool client_reachable) {
    if (left <= 0 || !client_reachable) return DRAIN_ENDING::finish;
    // Counts 0 to 4 still restart; the fifth completed restart makes the next ending lossy.
    if (restarts >= MAX_TRICKLE_DRAIN_RESTARTS) return DRAIN_ENDING::finish_lossily;
    return DRAIN_ENDING::restart;
}

bool job_duration_reached(double elapsed, double job_duration) {
    return job_duration != 0 && elapsed > job_duration;
}

NETWORK_SWITCH network_switch(bool enable_network, bool client_suspends_network,
                              bool network_suspended) {
    if (!enable_network) return NETWORK_SWITCH::none;
    if (client_suspends_network && !network_suspended) return NETWORK_SWITCH::off;
    if (!client_suspends_network && network_suspended) return NETWORK_SWITCH::on;
    return NETWORK_SWITCH::none;
}

bool network_poll_due(MONITOR_STATE& st, double daily_xfer_limit_mb, bool enable_network,
                      bool vm_paused) {
    if (daily_xfer_limit_mb == 0 || !enable_network || vm_paused) return false;
    // Starting from 600, the 600th metered call returns true; paused passes don't count.
    st.network_countdown -= 1;
    if (st.network_countdown > 0) return false;
    st.network_countdown = 600;
    return true;
}

bool take_counter_reading(double& total, int rc, double reading) {
    if (rc != 0 || reading == total) return false;
    total = reading;
    return true;
}

PASS_PACING pass_pacing(double t0, double t1) {
    PASS_PACING p;
    double d = t1 - t0;
    // NaN fails every comparison; it counts like a pass beyond 60 s.
    if (!(d >= 0) || d > 60) d = 0;
    // A pass of 0.3 s sleeps 0.7 and adds 1 s of elapsed time; 2.5 s sleeps none and adds 2.5; 75
    // s is treated as 0, so it sleeps 1 and adds 1.
    p.d = d;
    if (1 - d > 0) p.sleep = 1 - d;
    return p;
}

double elapsed_increment(const PASS_PACING& p, bool client_suspended, bool vm_paused) {
    if (client_suspended || vm_paused) return 0;
    return p.sleep > 0 ? 1 : p.d;
}

int whole_seconds(double seconds) {
    // NaN would slip past both range tests, and converting it to int is undefined.
    if (std::isnan(seconds)) return 0;
    if (seconds >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (seconds <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(seconds);
}

int cpu_cap_percent(double cpu_usage_limit) {
    if (!std::isfinite(cpu_usage_limit) || cpu_usage_limit <= 0 || cpu_usage_limit > 100) {
        return 100;
    }
    // Truncation would turn 0.5 into a cap of 0; 62.9 becomes 62.
    if (cpu_usage_limit < 1) return 1;
    return static_cast<int>(cpu_usage_limit);
}

namespace {

// A byte-rate limit that counts: positive, finite, and small enough that its
// KB/s count fits an int.
bool is_rate_limit(double bytes_per_second) {
    return std::isfinite(bytes_per_second) && bytes_per_second > 0 &&
           bytes_per_second / 1024 < static_cast<double>(INT_MAX);
}

}  // namespace

bool network_limit_kilobytes(double max_bytes_sec_down, double max_bytes_sec_up, int& kilobytes) {
    bool down = is_rate_limit(max_bytes_sec_down);
    bool up = is_rate_limit(max_bytes_sec_up);
    if (!down && !up) return false;
    double limit = 0;
    // An unset direction must not win as the smaller value: down 51200 with up 0 gives 50, down
    // 51200 with up 20480 gives 20.
    if (down && (!up || max_bytes_sec_up > max_bytes_sec_down)) {
        limit = max_bytes_sec_down;
    } else {
        limit = max_bytes_sec_up;
    }
    kilobytes = static_cast<int>(limit / 1024);
    return true;
}

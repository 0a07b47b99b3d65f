// The decisions of one pass of the monitoring loop, as plain functions of the
// loop's record, the client's status flags, the VM's state flags and the
// clock readings the loop took. The loop (monitor.cpp) reads the flags,
// asks these functions what to do and carries it out; it holds no rule of
// its own about pacing, elapsed time, the checkpoint schedule, the order of
// the exits or the traffic metering. Nothing here touches the VM, the
// runtime, a file or the clock, so every rule is tested with tables.
//
// Thread-safety: none needed; every function works only on its arguments.
#pragma once

// The loop's own state, set just before its first pass.
struct MONITOR_STATE {
    int pass = 1;                         // number of the current pass
    double current_cpu_time = 0;          // the VM's CPU time plus the checkpoint CPU time
    double last_checkpoint_time = 0;      // the last recorded checkpoint, as reported to the client
    double checkpoint_schedule_base = 0;  // base of the snapshot schedule
    double last_status_report = 0;        // elapsed time of the last periodic status report
    double bytes_sent = 0;                // traffic totals as last read
    double bytes_received = 0;
    double network_countdown = 600;  // passes left until the next counter reading
    bool network_report_pending = false;
    double checkpoint_offset = 0;  // added to the first checkpoint deadline only
    double fraction_done = 0;
    int failed_resumes = 0;        // passes in a row whose resume of the paused VM failed
    int failed_pauses = 0;         // passes in a row whose pause of the running VM failed
    int failed_polls = 0;          // passes in a row whose poll read no VM state
    double first_failed_poll = 0;  // when the first poll of that run began (dtime)
};

// A fresh loop: CPU time and checkpoint base start at the checkpoint file's
// CPU time (not its elapsed time), the offset as start-up chose it.
MONITOR_STATE initial_monitor_state(double checkpoint_cpu_time, double fraction_done,
                                    double checkpoint_offset);

// The client's flags as the pass read them.
struct PASS_CLIENT {
    bool client_lost = false;
    bool quit_requested = false;
    bool abort_requested = false;
    bool suspended = false;  // the client has the job suspended
};

// The VM's state after the pass's poll, with the log searches that decide
// between the offline endings.
struct PASS_VM {
    bool online = false;
    bool crashed = false;
    bool host_out_of_memory = false;       // the VM log shows the host ran out of memory
    bool guest_job_out_of_memory = false;  // the guest reported it ran out of memory
    bool saved_outside = false;            // off with a saved state this run did not ask for
};

// How a pass ends before its running part, in the order the pass tests them.
enum class PASS_EXIT {
    none,                // the pass goes on
    client_gone,         // client lost or quit: power off, temporary exit
    abort,               // clean up, dump logs, finish 194
    saved_outside,       // offline, saved by someone else: keep it, temporary exit
    host_out_of_memory,  // offline: power off, temporary exit
    premature_shutdown,  // offline before the job duration, or crashed
    vm_exited,           // offline after the job duration, or without one: finish 0
    guest_out_of_memory  // online but the guest job ran out of memory: finish 205
};

// The first exit that applies, client flags before the VM's state.
PASS_EXIT pass_exit(const PASS_CLIENT& client, const PASS_VM& vm, double elapsed,
                    double job_duration);

// The finish status after a premature shutdown: the VM's exit code, or 194
// when it gave none (0). Codes that do not fit an int status also give 194.
int premature_shutdown_status(unsigned long vm_exit_code);

// Whether this pass re-measures CPU time and checks the trigger files.
bool is_tenth_pass(int pass);
// Whether this pass checks the trickle trigger files: every 10th pass, and
// every pass while the relay has work in hand (a trigger file waiting to
// settle, a trickle queued for the client, a clean-up not finished), so
// that a trickle is not held ten seconds per step.
bool trickle_check_due(int pass, bool relay_busy);

// A trigger file as one check saw it.
struct TRICKLE_READING {
    bool present = false;  // a regular file is there
    long long size = 0;    // its size and modification time
    long long mtime_ns = 0;
};
// What the relay remembers of one trigger name between checks.
struct TRICKLE_WATCH {
    bool seen = false;  // `size` and `mtime_ns` hold the last reading
    long long size = 0;
    long long mtime_ns = 0;
    double steady_since = 0;  // when the reading was first seen like this (clock)
};
// Seconds a trigger file must stay the same (size and modification time)
// before it is taken: the guest may still be writing it.
constexpr double TRICKLE_STEADY_SECONDS = 1;
// One check of a trigger name at clock time `now`: true when the file is to
// be taken now. A file is taken once the same reading has been seen for at
// least TRICKLE_STEADY_SECONDS, or at once when the guest can no longer
// write (`guest_stopped`: the VM is not running). A changed reading starts
// the wait again; an absent file forgets the watch; a clock that went back
// before the first sighting restarts the wait from `now`.
bool trickle_ready(TRICKLE_WATCH& watch, const TRICKLE_READING& reading, double now,
                   bool guest_stopped);

// The fraction done of a pass: elapsed / duration with a job duration; else
// the progress file's value when there is a file and it was read
// (`file_read`); else the previous value. Never above 1.
double pass_fraction_done(double previous, double elapsed, double job_duration, bool has_file,
                          bool file_read, double file_value);

// Whether the periodic status report is due (every 6000 s of elapsed time).
bool status_report_due(const MONITOR_STATE& st, double elapsed);

// The driver's own condition for a snapshot: elapsed time at least the
// interval past the last checkpoint plus the offset. The runtime is asked
// only when this holds.
bool checkpoint_elapsed_due(const MONITOR_STATE& st, double elapsed, double minimum_interval);
// After a snapshot attempt: the offset is spent whatever the result; on
// success the checkpoint is recorded at `elapsed` and the schedule restarts
// from it.
void checkpoint_attempted(MONITOR_STATE& st, bool succeeded, double elapsed);
// After a snapshot that was taken but whose checkpoint file could not be
// written, or one the hypervisor could not take now ("not now"): the offset
// is spent and the next attempt waits a whole interval from `elapsed` (not
// every pass on a full disk, nor every pass while the guest keeps its share
// mounted), but the last recorded checkpoint stays what the file still says.
void checkpoint_unrecorded(MONITOR_STATE& st, double elapsed);

// Resume failures that are not worth a restart on their own are ignored,
// but a VM that stays paused against the client's will makes no progress
// ever (elapsed time stands still): after this many passes in a row whose
// resume failed the job is given up for now like after a lock error.
constexpr int MAX_FAILED_RESUMES = 10;
// Counts the pass's resume result `rc` (0 ends a run of failures); true when
// the run of failures has reached MAX_FAILED_RESUMES.
bool resume_given_up(MONITOR_STATE& st, int rc);
// The same for a pause: a VM that will not pause keeps computing while the
// volunteer has the job suspended, so after as many failed passes in a row
// it is powered off and the job given up for now.
constexpr int MAX_FAILED_PAUSES = MAX_FAILED_RESUMES;
bool pause_given_up(MONITOR_STATE& st, int rc);
// A poll that reads no state (showvminfo failing, hanging to its time-out or
// answering with nothing) is ignored: the flags stay as the last state read.
// But a VM whose state is never learnt again cannot be managed: neither its
// shutdown nor a crash is seen, a job without a duration runs until the
// client quits, one with a duration completes blind. Once the polls of at
// least MIN_FAILED_POLLS passes in a row have read no state over
// MAX_STATE_UNKNOWN_SECONDS of the monotonic clock, the job is given up for now like
// after a lock error.
constexpr int MIN_FAILED_POLLS = 10;
constexpr double MAX_STATE_UNKNOWN_SECONDS = 300;
// Counts the pass's poll, which began at `poll_started` and returned at
// `now` (clock readings); `state_read` true (a state was read) ends a run of
// failures. True when the run has reached both bounds, timed from the start
// of its first poll. A clock that went back before that start restarts the
// timing from `now`, so that no clock change puts the bound off for longer.
bool state_given_up(MONITOR_STATE& st, bool state_read, double poll_started, double now);
// A pass reads the VM's state (a VBoxManage run, the costly part of a pass
// on a real host) only when the state can have changed since the last read;
// otherwise it keeps the state that read found. VirtualBox writes a state
// line to the VM log for every state change of the VM, whoever caused it
// (is_state_change_line), so a log without a new state line, with the VM
// process still the one started and no command of the program's own since,
// means a state that has not changed; the guest's own lines, however many,
// say nothing of it. The reads are still at most MAX_STATE_READ_GAP seconds
// apart, for a change that VirtualBox would not log: a minute bounds how
// late such a change is seen, at 60 tool runs an hour.
constexpr double MAX_STATE_READ_GAP = 60;
struct STATE_READ_FACTS {
    bool every_pass = false;         // the job file asks for a read in every pass
    bool log_changed = false;        // the VM log gained a state line, was replaced or is gone
    bool process_running = false;    // the VM process still runs and is the one started
    bool commanded = false;          // the program ran a command that changes the VM since then
    bool last_read_ok = false;       // the last read found a state
    bool last_state_steady = false;  // that state was running or paused
    double since_last_read = 0;      // seconds from the start of the last read to now
    // The last read was made for a change (the log, an own command): the
    // log may tell of a change before VirtualBox records the new state, so
    // the read may have found the old one; one more read follows.
    bool last_read_for_change = false;
};
// True when any of the facts says the state may have changed, the last
// read told nothing steady or was made for a change, or MAX_STATE_READ_GAP
// seconds have passed (a
// clock that went back, or no time known, counts as passed).
bool state_read_due(const STATE_READ_FACTS& facts);

// An ending that finishes the job with trickles of the guest still queued
// (the client took them too slowly during the drain) would lose them when
// the client removes the slot: it leaves for a restart instead, which finds
// the ended job, drains again and finishes. At most this many restarts in a
// row; past them the job finishes and the trickles left are lost.
constexpr int MAX_TRICKLE_DRAIN_RESTARTS = 5;
// Seconds until such a restart: only the client's taking is waited for.
constexpr int TRICKLE_DRAIN_RESTART_DELAY = 300;
enum class DRAIN_ENDING {
    finish,          // nothing queued (or nobody to take it): finish
    restart,         // queued: a temporary exit, the ending kept for the restart
    finish_lossily,  // queued, but the restarts are used up: finish, the rest lost
};
// `left`: trickles still queued after the drain; `restarts`: the restarts
// for a drain so far; `client_reachable`: a client runs that can take them
// (not stand-alone, not lost).
DRAIN_ENDING drain_ending(int left, int restarts, bool client_reachable);

// Whether the job is complete by its duration (strictly beyond it).
bool job_duration_reached(double elapsed, double job_duration);

// The network cable to set this pass.
enum class NETWORK_SWITCH { none, off, on };
NETWORK_SWITCH network_switch(bool enable_network, bool client_suspends_network,
                              bool network_suspended);

// Traffic metering of one pass: when it is on, counts the countdown down and
// returns true when the counters are to be read now (the countdown then
// restarts at 600). Off (no daily limit, no network, or the VM paused): false,
// countdown unchanged.
bool network_poll_due(MONITOR_STATE& st, double daily_xfer_limit_mb, bool enable_network,
                      bool vm_paused);
// One counter reading (result `rc`, value `reading`): stores it when it
// succeeded and differs from `total`. True when it changed.
bool take_counter_reading(double& total, int rc, double reading);

// Pacing of one pass from its start and end times.
struct PASS_PACING {
    double d = 0;      // seconds the pass took; 0 when negative or above 60
    double sleep = 0;  // seconds to sleep: 1 - d when positive, else 0
};
PASS_PACING pass_pacing(double t0, double t1);
// Elapsed time the pass adds: nothing while the client or the VM is
// suspended (read after the sleep); 1 after a sleep, else d.
double elapsed_increment(const PASS_PACING& p, bool client_suspended, bool vm_paused);

// A number of seconds truncated to an int for a log line: values an int
// cannot hold are cut to its range, NaN gives 0.
int whole_seconds(double seconds);

// The CPU cap from the user's CPU-usage preference (percent, (0, 100]): 0,
// and a value outside 0..100 or not finite, counts as 100; below 1 is 1;
// others are truncated.
int cpu_cap_percent(double cpu_usage_limit);
// The network limit in KB/s from the download and upload byte-rate
// preferences: the smaller of those set, divided by 1024 and truncated. A
// limit of 0 is none; so is one that is negative, not finite or too large
// for a KB/s count in an int. False when neither is set (nothing to call);
// true with `kilobytes` (possibly 0) otherwise.
bool network_limit_kilobytes(double max_bytes_sec_down, double max_bytes_sec_up, int& kilobytes);

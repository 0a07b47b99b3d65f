// The monitored jobs of the whole-job benchmark (a quiet guest with a small
// or a big VM log): followed through the stand-in's call log from start-up
// to the monitoring loop, then measured over windows of passes whose ends
// lie between passes, beside the floors taken in the same windows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "call_log.h"
#include "cpu_meter.h"
#include "e2e_support.h"

namespace gw_bench {

struct SAMPLE {
    double wall = 0;
    long long all_ns = 0;    // guestwarden and its children since the VM runs
    long long own_ns = 0;    // guestwarden's threads
    long long timer_ns = 0;  // the runtime's timer thread
    long long floor_main_ns = 0, floor_tick_ns = 0;
    long long bare_thread_ns = 0;  // the process with a bare 0.1 s thread alone
    size_t passes = 0;
};

struct WINDOW {
    double per_pass = 0, floor = 0;  // CPU seconds
    // Per pass, CPU seconds: guestwarden's main thread, its timer thread,
    // its children; the floor runs' child and caller parts; the clocks-only
    // process's main thread (its SIGALRMs) and thread.
    double main = 0, timer = 0, children = 0, floor_child = 0, floor_spawn = 0;
    double floor_alarm = 0, floor_tick = 0;
    double own_share = 0, timer_share = 0;  // of one core, in %
    double floor_own_share = 0, floor_timer_share = 0;
    double bare_thread_share = 0;  // a bare 0.1 s thread, of one core in %
    double all_per_second = 0;     // guestwarden and children, CPU seconds per second
    double start = 0, end = 0;     // wall times
};

// A window spans at least this many seconds, from a sample MID_GAP after
// one state query to a sample MID_GAP after a later one. The program runs a
// pass a second, so a window holds that many passes whether or not every
// pass queries the state.
constexpr int WINDOW_PASSES = 10;
constexpr double MID_GAP = 0.45;  // seconds after a pass's state query

struct MONITORED {
    std::string label;
    long log_bytes = 0;
    gw_e2e::E2E_JOB job;
    CALL_LOG log;
    CPU_GROUP group;
    bool grouped = false;
    int pid = 0, timer_tid = 0;
    double start_wall = 0;
    enum { starting, copying, measuring, done } phase = starting;
    double vm_log_size = 0;
    size_t polls = 0, calls_seen = 0;
    double next_sample = 0;
    bool have_last = false;
    SAMPLE last;
    double floor_sum = 0, floor_child_sum = 0, floor_spawn_sum = 0;
    int floor_n = 0;
    std::vector<WINDOW> windows;
    long rss_anon[2] = {-1, -1}, rss_total[2] = {-1, -1};
    bool copy_identical = false;

    std::string vm_log_path() const {
        return job.slot + "/" + gw_e2e::E2E_JOB::vm_name() + "/Logs/VBox.log";
    }
};

// Appends VM-log-shaped lines up to `bytes` in all (the VM process writes
// the log with O_APPEND too).
bool pad_log(const std::string& path, long bytes);

// Follows the job one step: its process id, the passes seen in the call
// log, the move from start-up to measuring, a sample and a window when
// one is due.
void advance(MONITORED& m, const TICK_FLOOR& tf, const TICK_FLOOR& bare, const FLOOR_SET& floors);

// RssAnon and VmRSS now, as reading `which` (0 or 1).
void sample_memory(MONITORED& m, int which);

// Whether the slot's copy of the VM log is the log, byte for byte (taken
// between passes; retried when a write came in between).
bool copy_identical(const MONITORED& m);

}  // namespace gw_bench

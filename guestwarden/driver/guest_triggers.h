// The guest's trickles on their way to the client, and the timing rules of
// the guest's completion trigger and of the periodic trickle.
//
// The relay of the guest's trickles: a trigger file that has settled
// (trickle_ready in monitor_pass.h) is moved out of "shared" into the
// slot's private queue folder TRICKLE_QUEUE_DIR, under a number that keeps
// the order the guest wrote them in, so the guest may at once write its
// next trickle under the same name. The queue is sent oldest first, one
// trickle whenever the client has taken the previous "trickle_up.xml"; an
// entry is removed only once it has been written for the client. A trigger
// file the client would refuse (too large for "trickle_up.xml", holding a
// NUL byte) or that cannot be sent is moved aside in the queue folder
// ("refused-..."), logged, and never sent; of those only the newest few of
// each name are kept, within a bound of disk space. The queue outlives
// the process: a restarted job sends what an earlier run left.
//
// Thread-safety: main thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "log_bounds.h"
#include "monitor_pass.h"

class VM_CONTROL;

// Seconds between seeing the completion file and ending the job.
constexpr double COMPLETION_DELAY = 60;
// The slot's private folder of trickles taken from the guest and not yet
// written for the client, and of those refused.
constexpr const char* TRICKLE_QUEUE_DIR = "vbox_trickles";
// Entries of what the guest planted under a trigger's name that one check
// removes at most; the rest is removed by the next checks.
constexpr long TRICKLE_CLEANUP_BUDGET = 10000;
// Refused trickles kept in the queue folder: the newest this many of each
// trigger name, and no more than this much disk space in all.
constexpr int REFUSED_KEPT_PER_NAME = 2;
constexpr long long REFUSED_KEPT_BYTES = 32LL << 20;
// Seconds an ending that finishes the job waits for the client to take the
// guest's last trickles.
constexpr double TRICKLE_DRAIN_SECONDS = 30;

// What the relay holds between checks.
struct TRICKLE_RELAY {
    std::map<std::string, TRICKLE_WATCH> watch;  // trigger names seen, by name
    std::set<std::string> clearing;              // paths whose removal goes on
    std::set<std::string> move_failed;           // trigger names whose move was logged
    bool queue_read = false;                     // the queue folder has been listed
    std::deque<std::string> queue;               // queue entry names, oldest first
    unsigned long long next_number = 1;          // of the next queue entry
    // Trigger files refused (not regular, unreadable) that a guest can
    // plant again at every check: at most 20 such lines in any minute, the
    // rest counted in one line a minute.
    RATE_BOUND refused_files = rate_bound(20, 60);
    // Work in hand: a file waiting to settle, a queued trickle, a clean-up.
    bool busy() const { return !watch.empty() || !queue.empty() || !clearing.empty(); }
};

// The relay of this process (the monitoring loop's).
TRICKLE_RELAY& trickle_relay();

// One check of the trigger files of `vm` at clock time `now`:
// `guest_stopped` when the VM no longer runs, so a file is taken at once.
// Goes on with clean-ups, moves settled files into the queue, sends the
// queue's oldest entry when the client has taken the previous trickle.
void relay_trickles(const VM_CONTROL& vm, TRICKLE_RELAY& relay, double now, bool guest_stopped);

// The last check at an ending that finishes the job: checks the trigger
// files and sends the queue, waiting up to `max_seconds` for the files to
// settle and the client to take each trickle (no wait in stand-alone mode
// or once the client is lost). Logs and returns the number of trickles
// still queued (they stay in the queue folder); the last one written may
// still be in "trickle_up.xml", which the client takes when the job ends.
int drain_trickles(const VM_CONTROL& vm, TRICKLE_RELAY& relay, bool guest_stopped,
                   double max_seconds);

// Removes what lies under `path` (a trigger's name in "shared") at most
// TRICKLE_CLEANUP_BUDGET entries at a time: begun now, continued by the
// relay's next checks.
void clear_planted(TRICKLE_RELAY& relay, const std::string& path);

// One check of the completion trigger at time `now`. `detect_time` (0 until
// the file is seen) is set when `present` is first true; a later check ends
// the job (true) once more than COMPLETION_DELAY seconds have passed since
// then, whether or not the file is still there.
bool completion_trigger_due(double& detect_time, bool present, double now);

// Whether the periodic trickle is due at `elapsed`: `period` has passed
// since `last_report` (0 on a fresh start and after a restart, so the first
// one of a restarted job comes at once). When due, `last_report` becomes
// `elapsed`. A period that is not a number is never due.
bool trickle_period_due(double& last_report, double elapsed, double period);

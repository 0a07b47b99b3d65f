// Bounds on what outside input can make the program write to its log.
// stderr.txt is appended to for the days a job runs; a job file, a guest or a
// failing host must not be able to fill the disk through it. Two shapes:
// REPEAT_BOUND for problems of one kind found in one go (the first few in
// full, then one "and N more"), RATE_BOUND for lines that keep coming (at most
// so many in any window, the rest counted in one summary line per window).
// Neither writes anything itself; the caller logs what they allow. Not safe
// for concurrent use: each belongs to one writer.
#pragma once

#include <deque>

struct REPEAT_BOUND {
    long shown = 5;  // how many are written in full
    long seen = 0;

    // Counts one more; true when it is among the first `shown`.
    bool take() { return ++seen <= shown; }
    // How many were counted beyond the first `shown`.
    long more() const { return seen > shown ? seen - shown : 0; }
};

struct RATE_BOUND {
    long limit = 300;           // lines let through in any window
    double window = 60;         // seconds, on the monotonic clock (monotonic_time)
    std::deque<double> passed;  // times of the lines let through, the last `limit`
    long held = 0;              // lines counted since the last summary
    double held_since = 0;      // when the first of those came

    // One line at time `now`: true when it may be written; otherwise it is
    // counted for the summary. Times must not go backwards.
    bool allow(double now);
    // The count for the summary line when one is due at `now` (a window has
    // passed since the first held line), or with `final` whenever lines are
    // held; 0 otherwise. Taking it starts a new count.
    long summary_due(double now, bool final = false);
};

// A RATE_BOUND of `limit` lines in any `window` seconds.
inline RATE_BOUND rate_bound(long limit, double window) {
    RATE_BOUND b;
    b.limit = limit;
    b.window = window;
    return b;
}

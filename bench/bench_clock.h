// The wall clock and a sleep that survives signals, for the whole-job
// benchmark's files.
#pragma once

#include <cerrno>
#include <ctime>

namespace gw_bench {

// Seconds since the epoch (CLOCK_REALTIME: the stand-ins log wall time).
inline double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sleeps `seconds` (nothing for <= 0), resumed after a signal.
inline void sleep_for(double seconds) {
    if (seconds <= 0) return;
    timespec ts{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace gw_bench

#include "log_bounds.h"

bool RATE_BOUND::allow(double now) {
    // The window slides: a line passes when fewer than `limit` passed in the
    // `window` seconds before it, so no minute holds more than `limit`,
    // wherever it starts.
    while (!passed.empty() && now - passed.front() >= window) passed.pop_front();
    if (static_cast<long>(passed.size()) < limit) {
        passed.push_back(now);
        return true;
    }
    if (held++ == 0) held_since = now;
    return false;
}

long RATE_BOUND::summary_due(double now, bool final) {
    if (held == 0 || (!final && now - held_since < window)) return 0;
    long n = held;
    held = 0;
    return n;
}

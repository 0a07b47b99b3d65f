// The SIGTERM flag. See term_signal.h.
#include "term_signal.h"

#include <signal.h>

#include <cstring>

namespace {

std::atomic<int> term_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler's store must be lock-free");

void on_term(int) {
    term_flag.store(1, std::memory_order_relaxed);
}

}  // namespace

void install_term_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
}

bool term_requested() {
    return term_flag.load(std::memory_order_relaxed) != 0;
}

const std::atomic<int>& term_request_flag() {
    return term_flag;
}

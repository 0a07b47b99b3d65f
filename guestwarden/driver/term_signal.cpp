// The terminating signals' flag and self-pipe. See term_signal.h.
#include "term_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// 0 until a signal arrives, then its number (the first one's).
std::atomic<int> term_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler's store must be lock-free");
int pipe_read = -1;
int pipe_write = -1;

constexpr int HANDLED[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void on_term(int sig) {
    int none = 0;
    term_flag.compare_exchange_strong(none, sig, std::memory_order_relaxed);
    if (pipe_write >= 0) {
        // A full pipe (many signals) already wakes every reader.
        int saved = errno;
        char byte = 1;
        ssize_t n = write(pipe_write, &byte, 1);
        (void)n;
        errno = saved;
    }
}

// Moves a descriptor above the standard three: started with one of them
// closed, the pipe would take its number and the redirection of standard
// error into the slot's log would then replace it.
int above_standard(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

}  // namespace

void install_term_handler() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        pipe_read = above_standard(p[0]);
        pipe_write = above_standard(p[1]);
        if (pipe_read < 0 || pipe_write < 0) {
            if (pipe_read >= 0) close(pipe_read);
            if (pipe_write >= 0) close(pipe_write);
            pipe_read = pipe_write = -1;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    for (int sig : HANDLED) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    for (int sig : HANDLED) {
        struct sigaction old;
        if (sig != SIGTERM && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &sa, nullptr);
    }
}

bool term_requested() {
    return term_flag.load(std::memory_order_relaxed) != 0;
}

const char* term_signal_name() {
    switch (term_flag.load(std::memory_order_relaxed)) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "SIGTERM";
    }
}

const std::atomic<int>& term_request_flag() {
    return term_flag;
}

int term_request_fd() {
    return pipe_read;
}

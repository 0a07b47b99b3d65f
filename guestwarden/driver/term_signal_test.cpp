// The terminating signals' handler: which signals it takes, what it leaves
// ignored, the flag, the name and the self-pipe. Handlers are process-wide:
// each case runs in a child of its own (a death test's fork).
#include "term_signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool ignored(int sig) {
    struct sigaction sa;
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// Exits 0 when every check held, else prints the first that failed and
// exits 1: a death test's child reports only its status and its output.
#define CHILD_CHECK(cond)                           \
    do {                                            \
        if (!(cond)) {                              \
            fprintf(stderr, "failed: %s\n", #cond); \
            _exit(1);                               \
        }                                           \
    } while (0)

// Every one of the four is taken (the process survives it) and named; the
// first one's name stays; the pipe becomes readable and stays so, and is
// close-on-exec and non-blocking from birth.
void each_signal_is_a_quit(int sig, const char* name) {
    install_term_handler();
    const int fd = term_request_fd();
    CHILD_CHECK(fd > 2);
    CHILD_CHECK(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    CHILD_CHECK(fcntl(fd, F_GETFL) & O_NONBLOCK);
    CHILD_CHECK(!term_requested());
    CHILD_CHECK(!readable(fd));
    raise(sig);
    CHILD_CHECK(term_requested());
    CHILD_CHECK(strcmp(term_signal_name(), name) == 0);
    CHILD_CHECK(readable(fd));
    raise(sig == SIGTERM ? SIGINT : SIGTERM);
    CHILD_CHECK(strcmp(term_signal_name(), name) == 0);
    CHILD_CHECK(readable(fd));
    _exit(0);
}

TEST(TermSignal, EachTerminatingSignalIsTakenAndNamed) {
    const struct {
        int sig;
        const char* name;
    } cases[] = {
        {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(each_signal_is_a_quit(c.sig, c.name), testing::ExitedWithCode(0), "");
    }
}

// Started with SIGHUP, SIGINT and SIGQUIT ignored (nohup, a background job
// of a shell without job control), they stay ignored; SIGTERM is taken all
// the same.
void ignored_ones_stay_ignored() {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_IGN);
    install_term_handler();
    CHILD_CHECK(ignored(SIGHUP));
    CHILD_CHECK(ignored(SIGINT));
    CHILD_CHECK(ignored(SIGQUIT));
    CHILD_CHECK(!ignored(SIGTERM));
    raise(SIGHUP);
    CHILD_CHECK(!term_requested());
    raise(SIGTERM);
    CHILD_CHECK(term_requested());
    _exit(0);
}

TEST(TermSignal, SignalsIgnoredAtTheStartStayIgnored) {
    EXPECT_EXIT(ignored_ones_stay_ignored(), testing::ExitedWithCode(0), "");
}

}  // namespace

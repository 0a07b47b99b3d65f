// Running a piece of a test in a forked child with a deadline, so a call
// that blocks for ever fails the test instead of hanging it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

// Waits for child `pid` to end: its exit status (0 to 255), or -1 when it
// died by a signal or had not ended after `timeout` seconds (it is killed
// and reaped then).
inline int wait_exit(pid_t pid, double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs `fn` in a forked child and returns what it returned (0 to 255), or
// -1 as wait_exit gives it. The child ends with _exit: no test state of the
// parent is changed by it.
inline int in_child(const std::function<int()>& fn, double timeout = 20) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn() & 255);
    if (pid < 0) return -1;
    return wait_exit(pid, timeout);
}

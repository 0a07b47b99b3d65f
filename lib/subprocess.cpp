// The child-process runner: spawn, collect the joined output, enforce the
// deadline, reap.
//
// The wait is one poll() over the output pipe and a pidfd of the child (a
// descriptor that becomes readable when the child ends), so the caller sleeps
// in the kernel until something happens. Where pidfds are not available the
// poll is cut into short slices and the child is checked in between.
//
// The child's end is detected with waitid(WNOWAIT), which leaves it a zombie:
// its process id, and with it the group id, cannot be reused by another
// process until it is reaped. So the group kill after a deadline happens
// before the reap and can never reach an unrelated group.
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "error.h"
#include "libc_compat.h"
#include "unique_fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Poll slice when the child's end cannot be waited for with a pidfd.
constexpr int FALLBACK_SLICE_MS = 20;

// Moves a close-on-exec descriptor above the standard three, so that the
// spawn's dup2 onto 0, 1 or 2 can never be a no-op that keeps close-on-exec
// set (which happens when this process runs with a standard descriptor
// closed). False when no descriptor is left.
bool lift_above_standard(int& fd) {
    if (fd > 2) return true;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    return moved >= 0;
}

// The name part of "NAME=value" (all of it when there is no '=').
std::string env_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// This process's environment with the options' changes applied.
std::vector<std::string> child_environment(const SUBPROCESS_OPTIONS& options) {
    std::vector<std::string> out;
    for (char** e = options.env_clear ? nullptr : environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = env_name(entry);
        bool drop = false;
        for (const std::string& u : options.env_unset) drop = drop || u == name;
        for (const std::string& s : options.env_set) drop = drop || env_name(s) == name;
        if (!drop) out.push_back(entry);
    }
    for (const std::string& s : options.env_set) {
        // An entry without '=' would not be a variable at all.
        if (s.find('=') != std::string::npos) out.push_back(s);
    }
    return out;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts the child with its output on `out_w`. 0 or the spawn's error number.
int spawn_child(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& options, int out_w,
                pid_t& pid) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, out_w, 1);
    if (!rc && options.stderr_path.empty()) {
        rc = posix_spawn_file_actions_adddup2(&actions, out_w, 2);
    } else if (!rc) {
        rc = posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // Descriptors some other code opened without close-on-exec stay here too.
    if (!rc) rc = spawn_add_close_from(&actions, 3);
    if (!rc && !options.dir.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    // Every signal back to its default action (the kernel resets caught ones
    // at exec anyway; this undoes ignored ones).
    sigfillset(&defaults);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (!rc) {
        rc = posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    if (!rc) {
        const std::vector<std::string> env = child_environment(options);
        std::vector<char*> args = pointers(argv);
        std::vector<char*> envp = pointers(env);
        const char* program = options.program.empty() ? args[0] : options.program.c_str();
        rc = posix_spawnp(&pid, program, &actions, &attr, args.data(), envp.data());
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Milliseconds from now until `t` for poll(): rounded up so that a wake-up
// never comes before `t` (no busy loop on the last fraction), 0 once past.
int ms_until(Clock::time_point t, Clock::time_point now) {
    if (t <= now) return 0;
    const double ms = std::chrono::duration<double, std::milli>(t - now).count();
    return ms >= INT_MAX ? INT_MAX : static_cast<int>(std::ceil(ms));
}

Clock::time_point after(Clock::time_point t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

enum class ChildState { RUNNING, ENDED, REAPED_ELSEWHERE };

// Whether the child has ended. An ENDED child stays unreaped (a zombie), so
// its id is still reserved; one that something else in this process reaped
// (a SIGCHLD handler waiting for any child) has ended all the same, but its
// id may already be reused.
ChildState child_state(pid_t pid) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ChildState::REAPED_ELSEWHERE;
    return info.si_pid == pid ? ChildState::ENDED : ChildState::RUNNING;
}

enum class StopState { NONE, PENDING, INVALID };

// Whether the stop descriptor is readable (or its writer gone) now. One
// that is not open is no request at all (INVALID): it is watched no more.
StopState stop_state(int fd) {
    pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return StopState::NONE;
    if (p.revents & POLLNVAL) return StopState::INVALID;
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? StopState::PENDING : StopState::NONE;
}

// Reaps the ended child into `result`.
void reap(pid_t pid, SUBPROCESS_RESULT& result) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return;  // collected elsewhere: no status to report
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
}

// Keeps the last `max_tail` bytes of what comes past the head: `tail` may
// grow to twice the bound before its front is cut, so each byte is moved a
// bounded number of times.
void keep_tail(const char* data, size_t n, size_t max_tail, SUBPROCESS_RESULT& result) {
    std::string& tail = result.output_tail;
    if (max_tail == 0) {
        result.output_dropped += n;
        return;
    }
    if (n >= max_tail) {
        result.output_dropped += tail.size() + (n - max_tail);
        tail.assign(data + (n - max_tail), max_tail);
        return;
    }
    tail.append(data, n);
    if (tail.size() > 2 * max_tail) {
        const size_t cut = tail.size() - max_tail;
        result.output_dropped += cut;
        tail.erase(0, cut);
    }
}

// Reads what is there into the result: the first `max` bytes into `output`,
// of the rest the last `max_tail`. False at end of file or on a read error
// (the pipe is then done).
bool read_some(int fd, size_t max, size_t max_tail, SUBPROCESS_RESULT& result) {
    // Small: this may run on the runtime's 32 KiB timer thread.
    char buf[4096];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    const size_t got = static_cast<size_t>(n);
    const size_t room = result.output.size() < max ? max - result.output.size() : 0;
    result.output.append(buf, got < room ? got : room);
    if (got > room) {
        result.output_truncated = true;
        keep_tail(buf + room, got - room, max_tail, result);
    }
    return true;
}

// The tail is kept in a buffer twice its bound; at the end only the bound.
void finish_tail(size_t max_tail, SUBPROCESS_RESULT& result) {
    std::string& tail = result.output_tail;
    if (tail.size() <= max_tail) return;
    const size_t cut = tail.size() - max_tail;
    result.output_dropped += cut;
    tail.erase(0, cut);
}

}  // namespace

int kill_process_group(pid_t pgid, int sig) {
    if (pgid <= 1 || pgid == getpgrp()) {
        errno = ESRCH;
        return -1;
    }
    return kill(-pgid, sig);
}

int run_subprocess(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& options,
                   SUBPROCESS_RESULT& result) {
    result = SUBPROCESS_RESULT();
    if (argv.empty() || argv[0].empty()) {
        result.start_errno = EINVAL;
        return ERR_FORK;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        result.start_errno = errno;
        return ERR_FORK;
    }
    UNIQUE_FD out_r(p[0]), out_w(p[1]);
    if (!lift_above_standard(out_r.fd) || !lift_above_standard(out_w.fd)) {
        result.start_errno = errno;
        return ERR_FORK;
    }
    pid_t pid = -1;
    const int rc = spawn_child(argv, options, out_w.fd, pid);
    out_w.reset();  // only the child's copies (1 and 2) keep the pipe open
    if (rc != 0) {
        result.start_errno = rc;
        return ERR_FORK;
    }
    result.pid = pid;
    fcntl(out_r.fd, F_SETFL, fcntl(out_r.fd, F_GETFL) | O_NONBLOCK);
    UNIQUE_FD pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

    const Clock::time_point start = Clock::now();
    bool has_deadline = options.timeout > 0;
    Clock::time_point deadline = has_deadline ? after(start, options.timeout) : start;
    Clock::time_point kill_at{}, drain_end{};
    bool term_sent = false, kill_sent = false, ended = false;
    bool watch_stop = options.stop_fd >= 0;
    bool deadline_is_stop = false;

    for (;;) {
        Clock::time_point now = Clock::now();
        // The child's end is looked at first: one that ended on its own just
        // before the deadline has not timed out.
        const ChildState state = ended ? ChildState::ENDED : child_state(pid);
        if (!ended && state != ChildState::RUNNING) {
            // After a deadline nothing of the group may survive; after a
            // normal end the group is none of this call's business.
            if (result.timed_out && state == ChildState::ENDED) kill_process_group(pid, SIGKILL);
            if (state == ChildState::ENDED) reap(pid, result);
            pidfd.reset();
            ended = true;
            drain_end = after(now, options.drain_after_exit > 0 ? options.drain_after_exit : 0);
        } else if (!ended) {
            const StopState stop = watch_stop ? stop_state(options.stop_fd) : StopState::NONE;
            if (stop == StopState::INVALID) watch_stop = false;
            if (stop == StopState::PENDING) {
                // The stop brings the deadline forward; it is watched no more.
                watch_stop = false;
                const Clock::time_point by =
                    after(now, options.stop_grace > 0 ? options.stop_grace : 0);
                if (!has_deadline || by < deadline) {
                    deadline = by;
                    has_deadline = true;
                    deadline_is_stop = true;
                }
            }
            if (has_deadline && !term_sent && now >= deadline) {
                result.timed_out = true;
                result.stopped = deadline_is_stop;
                term_sent = true;
                kill_process_group(pid, SIGTERM);
                kill_at = after(now, options.kill_grace > 0 ? options.kill_grace : 0);
            }
            if (term_sent && !kill_sent && now >= kill_at) {
                kill_sent = true;
                kill_process_group(pid, SIGKILL);
            }
        }
        if (ended && (out_r.fd < 0 || now >= drain_end)) break;

        // Sleep until output, the child's end, or the next point in time.
        int wait_ms = -1;
        if (ended) {
            wait_ms = ms_until(drain_end, now);
        } else if (term_sent && !kill_sent) {
            wait_ms = ms_until(kill_at, now);
        } else if (has_deadline && !term_sent) {
            wait_ms = ms_until(deadline, now);
        }
        if (!ended && pidfd.fd < 0 && (wait_ms < 0 || wait_ms > FALLBACK_SLICE_MS)) {
            wait_ms = FALLBACK_SLICE_MS;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (!ended && pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
        if (!ended && watch_stop) fds[n++] = {options.stop_fd, POLLIN, 0};
        const int pr = poll(fds, n, wait_ms);
        if (pr < 0 && errno != EINTR) {
            // Not expected with valid descriptors; avoid spinning on it.
            usleep(FALLBACK_SLICE_MS * 1000);
            continue;
        }
        if (pr > 0 && out_r.fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!read_some(out_r.fd, options.max_output, options.max_output_tail, result)) {
                out_r.reset();
            }
        }
    }
    finish_tail(options.max_output_tail, result);
    return result.timed_out ? ERR_TIMEOUT : 0;
}

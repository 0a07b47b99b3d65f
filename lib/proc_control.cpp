// Process control: signalling, probing, starting and waiting for processes,
// and this program's descendants. See proc_control.h for the contracts.
#include "proc_control.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "error.h"
#include "filesys.h"
#include "libc_compat.h"
#include "procinfo.h"
#include "unique_fd.h"
#include "util.h"

namespace {

// kill(2) for one process only: ids of 0 and below name process groups (or
// every process) and are refused as if there were no such process.
int signal_one(int pid, int sig) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, sig);
}

void sleep_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Writes "<label>: <error text>\n" with write(2) only: safe in a child
// forked from a program that may have other threads.
void write_error(const char* label, int err) {
    const char* text = error_description(err);
    if (!text) text = "Unknown error";
    struct iovec_part {
        const char* p;
        size_t n;
    } parts[] = {{label, strlen(label)}, {": ", 2}, {text, strlen(text)}, {"\n", 1}};
    for (auto& part : parts) {
        if (write(STDERR_FILENO, part.p, part.n) < 0) return;
    }
}

// A process held for a checked action: `pidfd` names the process that had
// the id when it was taken (-1 on a kernel without pidfds).
struct HELD_PROCESS {
    UNIQUE_FD pidfd;
    bool have_pidfds = true;
};

// Takes a pidfd of `pid` and asks `is_it` while it is held. False (nothing
// to act on) for ids of 0 and below, a process that does not exist, or a
// "no" from `is_it`.
bool hold_if(int pid, bool (*is_it)(int, const void*), const void* context, HELD_PROCESS& held) {
    if (pid <= 0) return false;
    held.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (held.pidfd.fd < 0) {
        if (errno != ENOSYS) return false;  // no such process
        held.have_pidfds = false;
        if (!process_exists(pid)) return false;
    }
    // Asked after the pidfd is taken: a process that has the id now and is
    // the one looked for had it already when the pidfd was taken (it started
    // earlier and ids are unique), so the pidfd names it.
    return is_it(pid, context);
}

// Whether the held process has ended (its pidfd reads as ready). False
// without a pidfd.
bool held_has_ended(const HELD_PROCESS& held) {
    if (held.pidfd.fd < 0) return false;
    pollfd p = {held.pidfd.fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

int kill_program_if(int pid, bool (*is_it)(int, const void*), const void* context) {
    HELD_PROCESS held;
    if (!hold_if(pid, is_it, context, held)) return ERR_NOT_FOUND;
    int r =
        held.have_pidfds
            ? static_cast<int>(syscall(SYS_pidfd_send_signal, held.pidfd.fd, SIGKILL, nullptr, 0))
            : signal_one(pid, SIGKILL);
    return r == 0 ? 0 : ERR_KILL;
}

int set_priority_if(int pid, int nice_value, bool (*is_it)(int, const void*), const void* context) {
    HELD_PROCESS held;
    if (!hold_if(pid, is_it, context, held) || held_has_ended(held)) return ERR_NOT_FOUND;
    return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value) == 0 ? 0 : -1;
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    signal_one(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(descendants)) return;
        sleep_seconds(1);
    }
    kill_all(descendants);
    get_descendants(getpid(), descendants);
    kill_all(descendants);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    for (int pid : descendants) suspend_or_resume_process(pid, resume);
}

int suspend_or_resume_process(int pid, bool resume) {
    return signal_one(pid, resume ? SIGCONT : SIGSTOP);
}

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // 0: a child still running. A child collected just now has ended and
        // is gone, so it does not count.
        if (r == 0) return true;
    }
    return false;
}

void kill_all(std::vector<int>& pids) {
    for (int pid : pids) signal_one(pid, SIGTERM);
}

int kill_program(int pid) {
    return signal_one(pid, SIGKILL) == 0 ? 0 : ERR_KILL;
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) == 0) return true;
    return errno != ESRCH;
}

int get_exit_status(int pid) {
    if (pid <= 0) return -1;
    int status;
    for (;;) {
        if (waitpid(pid, &status, 0) >= 0) return status;
        if (errno != EINTR) return -1;
    }
}

int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait,
                int& pid) {
    (void)argc;  // argv is null-terminated; the count is informational
    // The error texts are read here: the child may only look them up.
    error_description(0);
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dir && *dir && chdir(dir) != 0) _exit(errno);
        execv(file, argv);
        int err = errno;
        write_error("execv", err);
        _exit(err);
    }
    pid = child;
    if (wait != 0) {
        sleep_seconds(3);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    return 0;
}

int wait_client_mutex(const char* dir, double timeout) {
    // The client's lock is held for the rest of the process's life.
    static FILE_LOCK client_lock;
    if (client_lock.locked) return 0;
    char path[1024];
    int n = snprintf(path, sizeof path, "%s/lockfile", dir);
    if (n < 0 || n >= static_cast<int>(sizeof path)) return ERR_BUFFER_OVERFLOW;
    double start = monotonic_time();
    for (;;) {
        int rc = client_lock.lock(path);
        if (rc == 0) return 0;
        if (monotonic_time() - start > timeout) return rc == ERR_FCNTL ? ERR_ALREADY_RUNNING : rc;
        sleep_seconds(1);
    }
}

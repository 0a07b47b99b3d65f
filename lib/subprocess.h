// Running one child program to its end, with a deadline: the single place
// where this system starts a helper program and collects what it prints
// (VBoxManage, the move program, the process lister).
//
// The child is started with posix_spawn, found on the search path when the
// program name has no '/', never through a shell. It runs in a process group
// of its own, with standard input on /dev/null and standard output and
// standard error joined in one pipe; no other descriptor of this process
// reaches it, not even one opened without close-on-exec. It starts with no
// signal blocked and the default action for every signal (SIGPIPE, SIGTERM,
// SIGALRM, ... ignored here are not ignored there), whatever the caller's
// mask and handlers are.
//
// The wait survives the runtime's 0.1-second SIGALRM: interrupted calls are
// resumed and the deadline is measured on the monotonic clock, so signals
// neither shorten nor lengthen it.
//
// Thread-safety: run_subprocess may be called from any thread; it touches no
// shared state. It reaps only the child it started. A caller that reaps any
// child itself (waitpid(-1) in a SIGCHLD handler) takes the status away: the
// child then counts as ended with neither `exited` nor `term_signal` set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct SUBPROCESS_OPTIONS {
    // Seconds the child may run; 0 or less: no deadline. When it passes, the
    // child's whole process group gets SIGTERM, then SIGKILL after
    // `kill_grace` seconds if the child has not ended; the output read so far
    // is kept.
    double timeout = 0;
    double kill_grace = 3;
    // A descriptor that becomes readable when the caller is to stop (a
    // signal's self-pipe), or -1. Once it is readable the child may run
    // `stop_grace` more seconds at most (0: none), and is then ended as at
    // its deadline (`timed_out` and `stopped` set). It is only polled,
    // never read.
    int stop_fd = -1;
    double stop_grace = 0;
    // At most this many bytes of output are kept in `output`; what comes
    // after is read to its end all the same (so the child never blocks on a
    // full pipe), `output_truncated` is set, and of it only the last
    // `max_output_tail` bytes are kept, in `output_tail`. A tool that prints
    // its verdict last is then still understood after a flood.
    size_t max_output = 16u << 20;
    size_t max_output_tail = 0;
    // Environment changes on top of this process's environment (or of an
    // empty one with `env_clear`): each of `env_unset` removed, each
    // "NAME=value" of `env_set` added or replacing (entries without '=' are
    // ignored).
    bool env_clear = false;
    std::vector<std::string> env_set;
    std::vector<std::string> env_unset;
    // Non-empty: standard error goes to this file (created or truncated,
    // mode 0600) instead of joining the output; for the rare caller that
    // must tell the two apart. A file that cannot be opened is a failure to
    // start.
    std::string stderr_path;
    // Non-empty: the program file to run (a name without '/' searched for as
    // argv[0] would be); argv[0] is then only the name the child sees.
    std::string program;
    // Working directory of the child; empty: the caller's.
    std::string dir;
    // After the child itself has ended, output is read only until end of file
    // or for this many more seconds, whichever is first: a grandchild that
    // keeps the pipe open must not hold the caller. Such a grandchild is left
    // alone (it is not signalled).
    double drain_after_exit = 0.5;
};

struct SUBPROCESS_RESULT {
    pid_t pid = -1;       // the child's id (also its process group id); -1: not started
    int start_errno = 0;  // non-zero: the child could not be started (spawn's error)
    bool exited = false;  // ended with exit(): `exit_status` holds its status
    int exit_status = 0;
    int term_signal = 0;     // non-zero: ended by this signal
    bool timed_out = false;  // the deadline passed and the group was ended
    bool stopped = false;    // ... because `stop_fd` became readable
    bool output_truncated = false;
    std::string output;  // standard output and error, in the order written
    // With `output_truncated`: the last bytes past `output` (at most
    // `max_output_tail`) and how many bytes between the two were dropped.
    std::string output_tail;
    size_t output_dropped = 0;
};

// Runs argv[0] with arguments argv (argv[0] included) and waits for it as
// above. Returns 0 when the child ran and ended on its own (whatever its exit
// status or signal: see `result`), -182 (ERR_TIMEOUT) when the deadline ended
// it (or a stop request did), -147 (ERR_FORK) when it could not be started (an empty argv, a spawn
// or pipe failure, a program that is not found or not executable; `start_errno` says why). `result`
// is cleared first.
int run_subprocess(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& options,
                   SUBPROCESS_RESULT& result);

// Sends `sig` to the process group `pgid`. Refuses (-1, errno ESRCH, nothing
// signalled) ids of 1 or below and this process's own group, so that a
// mistaken id never reaches this program or every process of the user.
int kill_process_group(pid_t pgid, int sig);

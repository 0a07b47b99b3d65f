// Process control: signalling, probing, starting and waiting for processes,
// and acting on this program's own descendants (suspend, resume, terminate
// together with the program).
//
// No function here ever signals process id 0 or a negative id: those address
// whole process groups (or every process the caller may signal), which would
// hit this program itself and unrelated processes. Such ids are treated as
// "no such process".
//
// Thread-safety: every function may be called from any thread; the functions
// that list descendants build their own process table (procinfo.h).
#pragma once

#include <vector>

// Terminates this program's descendants. With `child_pid` 0 every descendant
// gets SIGTERM once and the call returns at once. Otherwise only `child_pid`
// gets SIGTERM; the call then waits up to 10 seconds, polling once a second,
// for all listed descendants to be gone (any_process_exists), and when some
// remain, sends SIGTERM to every listed process and then to every process of
// a fresh listing. Signal failures are ignored.
void kill_descendants(int child_pid = 0);

// Sends SIGCONT (`resume`) or SIGSTOP to each of this program's descendants;
// errors are ignored.
void suspend_or_resume_descendants(bool resume);

// Sends `pid` SIGCONT (`resume`) or SIGSTOP. The result of kill(2): 0 or -1
// (-1 with errno ESRCH, without signalling, for ids of 0 or below).
int suspend_or_resume_process(int pid, bool resume);

// True as soon as a non-blocking waitpid on one of `pids` returns 0: a child
// of this program that is still running. A child that has ended is collected
// by that wait (a side effect) and counts as gone. False when no listed id is
// a running child, which includes every id that is not a direct child, and
// ids of 0 or below (never waited on).
bool any_process_exists(std::vector<int>& pids);

// Sends SIGTERM to each id in order (ids of 0 or below are skipped); errors
// are ignored.
void kill_all(std::vector<int>& pids);

// Sends SIGKILL to `pid`. 0 on success; -164 (ERR_KILL) when the kill failed
// or `pid` is 0 or negative.
int kill_program(int pid);

// Sends SIGKILL to `pid` only when `is_it()` holds for it, and then to that
// very process: a pidfd of `pid` is taken first and `is_it` asked while it is
// held, so a process that ends after the check and whose id is reused is not
// the one signalled (the kill goes through the pidfd). `is_it` should check
// the identity of the process that now has the id (its start time, say).
// 0 when killed; -161 (ERR_NOT_FOUND) when there is no such process, `pid`
// is 0 or below, or `is_it` says no (nothing is signalled); -164 (ERR_KILL)
// when the kill itself failed. On a kernel without pidfds the check is
// followed by kill(2), as close as it gets.
int kill_program_if(int pid, bool (*is_it)(int pid, const void* context), const void* context);

// Sets the nice value of the single process `pid` to `nice_value` only when
// `is_it()` holds for it, asked while a pidfd of it is held, and only if that
// process has not ended by the time of the change. setpriority(2) has no
// pidfd form: what is left is the time from that last look to the call
// itself. 0 when set; -161 (ERR_NOT_FOUND) as for kill_program_if (nothing
// changed); -1 when setpriority refused (errno says why).
int set_priority_if(int pid, int nice_value, bool (*is_it)(int pid, const void* context),
                    const void* context);

// Probes `pid` with signal 0. False only when the probe says no such process
// exists (ESRCH), and for ids of 0 or below; a refused probe (another user's
// process) counts as existing.
bool process_exists(int pid);

// Waits, blocking, for the child `pid` and returns its raw status word (as
// waitpid stores it); retried on EINTR. -1 when the wait fails.
int get_exit_status(int pid);

// Starts `file` (no path search) with argument vector `argv` (null-terminated,
// `argc` entries before the null) in a child process. The child changes to
// `dir` when it is non-null and non-empty (exiting with the error number if
// that fails), and when the exec fails prints the system error with the label
// "execv" and exits with the error number. The parent stores the child's id
// in `pid` and returns 0. With a non-zero `wait` it first waits 3 seconds and
// returns -1 if the child has already exited (the child is then collected).
// -147 (ERR_FORK) when the fork fails.
int run_program(const char* dir, const char* file, int argc, char* const argv[], double wait,
                int& pid);

// Takes the client's lock on dir + "/lockfile", kept for the life of the
// process, trying once a second until it succeeds (0) or more than `timeout`
// seconds have passed. A lock held elsewhere gives -194 (ERR_ALREADY_RUNNING),
// other failures their own code (-121 when the file cannot be opened, -118
// when the path does not fit 1024 bytes). Only one such lock exists per
// process; once taken, later calls return 0 at once. Not to be called from
// two threads at once.
int wait_client_mutex(const char* dir, double timeout);

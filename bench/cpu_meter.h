// CPU and memory readings of the whole-job benchmark: a process's and its
// threads' CPU from /proc, a CPU accounting cgroup for a process and what it
// starts, the clocks-only process (the floor of the runtime's clocks) and
// one bare state query (the floor of a monitoring pass).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "call_log.h"

namespace gw_bench {

// The sum of fields `first` to `last` (clock ticks) of a /proc stat file,
// in nanoseconds; 0 when it cannot be read.
long long stat_ticks_ns(const std::string& path, int first, int last);
// CPU nanoseconds of one thread: schedstat's run time, else stat's ticks.
long long thread_cpu_ns(int pid, int tid);
// The thread ids of a process, ascending (empty when it has gone).
std::vector<int> threads_of(int pid);
// A "Key:   N kB" value of /proc/PID/status, -1 when absent.
long status_kb(int pid, const char* key);
// utime + stime + cutime + cstime of /proc/PID/stat, in nanoseconds (ticks).
long long process_and_children_ticks_ns(int pid);

// A CPU accounting group: a process and what it starts afterwards (v2
// cpu.stat, else v1 cpuacct). Making one needs the right to (e.g. root).
struct CPU_GROUP {
    std::string dir, parent;
    bool v2 = false;

    // The mount point of the cgroup v2 hierarchy (`want_v2`) or of v1's
    // cpuacct controller.
    static bool mount_of(bool want_v2, std::string& point);
    // Makes group `name`; false when no hierarchy lets this process.
    bool make(const std::string& name);
    // Moves `pid` into the group.
    bool add(int pid) const;
    // The group's CPU so far, nanoseconds.
    long long usage_ns() const;
    // Moves its processes back to the parent and removes the group.
    void remove();
};

// The floor of the runtime's clocks: a process that keeps only a thread
// waking every 0.1 s and (with `alarm`) a 0.1 s SIGALRM; it ends with the
// benchmark.
struct TICK_FLOOR {
    pid_t pid = -1;
    int thread = 0;
    bool alarm = true;

    void start();
    long long main_ns() const { return thread_cpu_ns(pid, pid); }
    long long thread_ns() const { return thread_cpu_ns(pid, thread); }
    void stop();
};

// One bare state query: the floor of a monitoring pass.
struct FLOOR_RUN {
    double cpu = 0;    // both parts below: what one state query costs its caller
    double child = 0;  // the VBoxManage process
    double spawn = 0;  // the calling thread: starting, reading, waiting, reaping
    double wall = 0, start = 0;
    int pid = 0;
};

// "VBoxManage -q showvminfo VM --machinereadable" as guestwarden runs it:
// same program, arguments, environment changes and working directory
// (`slot`), output through a pipe, by the same runner. The pass counts
// guestwarden's own share of running its query (spawn, pipe, wait, reap)
// with the child, so the floor counts this thread's share with its child
// too: the ratio then sets the whole cost of a pass against the whole cost
// of one query.
FLOOR_RUN bare_showvminfo(const std::string& home, const std::string& slot, const std::string& vm);

// The floor runs by process id and time (ids are reused on a busy machine).
struct FLOOR_SET {
    std::multimap<int, FLOOR_RUN> runs;
    void add(const FLOOR_RUN& f) { runs.insert({f.pid, f}); }
    // The run a call-log record belongs to, or null.
    const FLOOR_RUN* of(const CALL& c) const;
};

}  // namespace gw_bench

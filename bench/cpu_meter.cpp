/*
 * Measures what processes cost in CPU time and supplies baselines to set beside them. Readings
 * come from /proc or, where make() succeeds, from a cgroup whose counter also covers children
 * started after add(). TICK_FLOOR forks a process that only wakes up now and then, and
 * bare_showvminfo() times one query from its caller's side. FLOOR_SET matches such runs to
 * call-log records by process id and time. A group is used in the order make(), add(), usage_ns(),
 * remove().
 */
#include "cpu_meter.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "bench_clock.h"
#include "e2e_support.h"
#include "subprocess.h"

namespace gw_bench {

using gw_e2e::bin_dir;
using gw_e2e::read_text;

// The sum of fields `first` to `last` (clock ticks) of a /proc stat file,
// in nanoseconds.
long long stat_ticks_ns(const std::string& path, int first, int last) {
    std::string st = read_text(path);
    // The program name in field 2 may itself hold blanks and parentheses, so counting starts after
    // the last ")", at field 3.
    size_t p = st.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(st.substr(p + 2));
    std::string f;
    long long ticks = 0;
    for (int i = 3; i <= last && in >> f; ++i)
        if (i >= first) ticks += atoll(f.c_str());
    // At 100 ticks a second one tick is 10,000,000 ns.
    return ticks * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// CPU nanoseconds of one thread: schedstat's run time, else stat's ticks.
long long thread_cpu_ns(int pid, int tid) {
    std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::string s = read_text(base + "/schedstat");
    if (!s.empty()) return atoll(s.c_str());
    return stat_ticks_ns(base + "/stat", 14, 15);
}

std::vector<int> threads_of(int pid) {
    std::vector<int> out;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') out.push_back(atoi(e->d_name));
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A "Key:   N kB" value of /proc/PID/status, -1 when absent.
long status_kb(int pid, const char* key) {
    std::string s = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find(std::string("\n") + key);
    // The 2 skips the newline before the key and the colon after it, so `key` is passed without
    // its colon.
    return p == std::string::npos ? -1 : atol(s.c_str() + p + strlen(key) + 2);
}

// utime + stime + cutime + cstime of /proc/PID/stat, in nanoseconds (ticks).
long long process_and_children_ticks_ns(int pid) {
    // Fields 16 and 17 count only children that have been waited for; a running child's CPU is
    // absent.
    return stat_ticks_ns("/proc/" + std::to_string(pid) + "/stat", 14, 17);
}

// ---- A CPU accounting group: a process and what it starts afterwards ----

bool CPU_GROUP::mount_of(bool want_v2, std::string& point) {
    std::istringstream in(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string x; f >> x;) w.push_back(x);
        // A "-" ends mountinfo's optional fields, whose number varies; the type and the options
        // are the first and third words after it.
        auto dash = std::find(w.begin(), w.end(), "-");
        if (w.size() < 5 || dash == w.end() || dash + 3 >= w.end() + 0) continue;
        const std::string& type = *(dash + 1);
        const std::string& opts = *(dash + 3);
        if (want_v2
                ? type == "cgroup2"
                : type == "cgroup" && ("," + opts + ",").find(",cpuacct,") != std::string::npos) {
            point = w[4];
            return true;
        }
    }
    return false;
}

bool CPU_GROUP::make(const std::string& name) {
    for (bool want_v2 : {true, false}) {
        std::string point;
        if (!mount_of(want_v2, point)) continue;
        std::string d = point + "/" + name;
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) continue;
        if (access((d + (want_v2 ? "/cpu.stat" : "/cpuacct.usage")).c_str(), R_OK) != 0) {
            rmdir(d.c_str());
            continue;
        }
        // Set only once the counter proved readable, so remove() does nothing after a failed first
        // make().
        dir = d;
        parent = point;
        v2 = want_v2;
        return true;
    }
    return false;
}

bool CPU_GROUP::add(int pid) const {
    FILE* f = fopen((dir + "/cgroup.procs").c_str(), "w");
    if (!f) return false;
    bool ok = fprintf(f, "%d\n", pid) > 0;
    // fprintf only fills the buffer; the kernel gets the write, and may refuse it, at fclose.
    return fclose(f) == 0 && ok;
}

long long CPU_GROUP::usage_ns() const {
    if (!v2) return atoll(read_text(dir + "/cpuacct.usage").c_str());
    std::string s = read_text(dir + "/cpu.stat");
    size_t p = s.find("usage_usec ");
    return p == std::string::npos ? 0 : atoll(s.c_str() + p + 11) * 1000;
}

// A cgroup that still holds processes cannot be removed, so they go to the parent first, with one
// open and write per pid because the kernel takes one at a time.
void CPU_GROUP::remove() {
    if (dir.empty()) return;
    std::istringstream in(read_text(dir + "/cgroup.procs"));
    for (int pid; in >> pid;) {
        if (FILE* f = fopen((parent + "/cgroup.procs").c_str(), "w")) {
            fprintf(f, "%d\n", pid);
            fclose(f);
        }
    }
    rmdir(dir.c_str());
    dir.clear();
}

// ---- The runtime's tick floor: a process that only keeps the runtime's ----
// ---- two clocks (a thread waking every 0.1 s, a 0.1 s SIGALRM)          ----

namespace {

void* tick_thread(void*) {
    for (;;) sleep_for(0.1);
    return nullptr;
}

// Without a handler SIGALRM would end the process; this one only interrupts the sleep, which
// sleep_for then resumes.
void on_alarm(int) {}

}  // namespace

void TICK_FLOOR::start() {
    pid = fork();
    if (pid == 0) {
        if (alarm) {
            signal(SIGALRM, on_alarm);
            itimerval it = {{0, 100000}, {0, 100000}};
            setitimer(ITIMER_REAL, &it, nullptr);
        }
        pthread_t t;
        pthread_create(&t, nullptr, tick_thread, nullptr);
        for (;;) {
            sleep_for(1);
            // Parent 1 means the benchmark has died and init adopted this process.
            if (getppid() == 1) _exit(0);
        }
    }
    // The parent learns the second thread's id by polling /proc for one that is not the main
    // thread's, for up to 100 x 10 ms = 1 s of sleep; `thread` stays 0 if none appears.
    for (int i = 0; i < 100 && thread == 0; ++i) {
        for (int t : threads_of(pid))
            if (t != pid) thread = t;
        if (!thread) sleep_for(0.01);
    }
}

void TICK_FLOOR::stop() {
    // kill() with pid -1 would signal every process it may reach, so a floor that was not started,
    // or whose fork failed, is skipped.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// ---- One bare state query: the floor ----

namespace {

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double rusage_seconds(const rusage& r) {
    return double(r.ru_utime.tv_sec) + double(r.ru_utime.tv_usec) * 1e-6 +
           double(r.ru_stime.tv_sec) + double(r.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

FLOOR_RUN bare_showvminfo(const std::string& home, const std::string& slot, const std::string& vm) {
    SUBPROCESS_OPTIONS o;
    o.env_set = {"LC_ALL=C.UTF-8", "VBOX_USER_HOME=" + home};
    o.env_unset = {"LANGUAGE"};
    o.dir = slot;
    SUBPROCESS_RESULT res;
    rusage before, after;
    // RUSAGE_CHILDREN grows only when a child is reaped, so the run's cost is the difference of
    // two readings, and no other child may be reaped between them.
    getrusage(RUSAGE_CHILDREN, &before);
    FLOOR_RUN f;
    f.start = wall_now();
    const double own0 = thread_cpu_seconds();
    run_subprocess({bin_dir() + "/VBoxManage", "-q", "showvminfo", vm, "--machinereadable"}, o,
                   res);
    f.spawn = thread_cpu_seconds() - own0;
    f.wall = wall_now() - f.start;
    getrusage(RUSAGE_CHILDREN, &after);
    f.child = rusage_seconds(after) - rusage_seconds(before);
    f.cpu = f.child + f.spawn;
    f.pid = res.pid;
    return f;
}

const FLOOR_RUN* FLOOR_SET::of(const CALL& c) const {
    auto [a, b] = runs.equal_range(c.pid);
    // A run started at 100.00 with a wall time of 0.02 owns records from 99.99 to 100.02; the same
    // pid at another time is a different process.
    for (auto it = a; it != b; ++it)
        if (c.start >= it->second.start - 0.01 && c.start <= it->second.start + it->second.wall)
            return &it->second;
    return nullptr;
}

}  // namespace gw_bench

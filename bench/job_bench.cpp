// The running program's costs, measured on whole jobs: the real guestwarden
// under the kelvo client stand-in and the VirtualBox stand-in, beside the
// floor that one bare "VBoxManage -q showvminfo NAME --machinereadable" of
// the stand-in sets, taken in the same run and interleaved with the jobs'
// passes so that both see the same machine load.
//
//   build/default/bench/job_bench [--long] [--toggles N] [--keep]
//
// Four jobs run at once, each in a slot and VirtualBox home of its own:
//   A  a VM log of 10 KB: CPU per monitoring pass (P1), own CPU share and the
//      timer thread's (P3), memory at minute 1 and minute 5 (30 with
//      --long) (P4), start-up and ending beside the stand-in's time (P7);
//   B  the same with a 100 MB VM log (P2, and P1/P4 with the big log);
//   C  the client suspends and resumes the job N times (P5);
//   D  a short job with a suspend, a checkpoint and a preference change,
//      started under strace, for the programs a job starts (P6).
// Per-pass CPU is measured over windows of 10 passes whose ends lie between
// passes; guestwarden and everything it starts after the VM runs are put in
// a CPU accounting cgroup when one can be made (nanoseconds), else their
// /proc tick counts are used (10 ms, so the figures are then coarse). A
// floor run counts, like the pass, the caller's share of running the query
// (the runner's spawn, pipe, wait and reap) beside the child's CPU. Each
// figure is printed as min / median / max over the windows, and where a
// pass's CPU goes (children, the main thread's query and SIGALRM shares and
// the rest, the timer thread) beside the clocks-only process.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "subprocess.h"

using namespace gw_e2e;

namespace {

double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    timespec ts{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// "2026-12-25T07:38:28.285305023Z" (the call log's UTC time) in seconds.
double iso_time(const std::string& s) {
    struct tm tm = {};
    if (sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec) != 6)
        return 0;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    double frac = 0;
    size_t dot = s.find('.');
    if (dot != std::string::npos) frac = atof(("0" + s.substr(dot, s.find('Z') - dot)).c_str());
    return double(timegm(&tm)) + frac;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = size_t(std::ceil(p / 100 * double(v.size())));
    return v[std::min(v.size() - 1, i ? i - 1 : 0)];
}

struct SPREAD {
    double min = NAN, median = NAN, max = NAN;
    size_t n = 0;
};

SPREAD spread(const std::vector<double>& v) {
    SPREAD s;
    s.n = v.size();
    if (v.empty()) return s;
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    s.median = median(v);
    return s;
}

// ---- The stand-in's call log, read as it grows ----

struct CALL {
    double start = 0;     // wall time at the stand-in's main()
    double duration = 0;  // seconds the command took inside the stand-in
    int pid = 0;
    std::string text;  // the arguments after the global options
    std::string out;
};

struct CALL_LOG {
    std::string path;
    off_t offset = 0;
    std::string partial;
    std::vector<CALL> calls;

    void update() {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[1 << 16];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
            offset += n;
            partial.append(buf, size_t(n));
        }
        close(fd);
        size_t start = 0, nl;
        while ((nl = partial.find('\n', start)) != std::string::npos) {
            add(partial.substr(start, nl - start));
            start = nl + 1;
        }
        partial.erase(0, start);
    }

    void add(const std::string& line) {
        CALL c;
        c.start = iso_time(json_field(line, "time").value_or(""));
        c.duration = atof(json_field(line, "duration_ms").value_or("0").c_str()) / 1e3;
        c.pid = atoi(json_field(line, "pid").value_or("0").c_str());
        c.out = json_field(line, "stdout").value_or("");
        auto argv = json_string_array(line, "argv");
        for (size_t i = 1; i < argv.size(); ++i) {
            if (c.text.empty() && argv[i] == "-q") continue;
            if (!c.text.empty()) c.text += ' ';
            c.text += argv[i];
        }
        calls.push_back(c);
    }
};

bool starts_with(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

// ---- /proc readings ----

// The sum of fields `first` to `last` (clock ticks) of a /proc stat file,
// in nanoseconds.
long long stat_ticks_ns(const std::string& path, int first, int last) {
    std::string st = read_text(path);
    size_t p = st.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(st.substr(p + 2));
    std::string f;
    long long ticks = 0;
    for (int i = 3; i <= last && in >> f; ++i)
        if (i >= first) ticks += atoll(f.c_str());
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
    return p == std::string::npos ? -1 : atol(s.c_str() + p + strlen(key) + 2);
}

// utime + stime + cutime + cstime of /proc/PID/stat, in nanoseconds (ticks).
long long process_and_children_ticks_ns(int pid) {
    return stat_ticks_ns("/proc/" + std::to_string(pid) + "/stat", 14, 17);
}

// ---- A CPU accounting group: a process and what it starts afterwards ----

struct CPU_GROUP {
    std::string dir, parent;
    bool v2 = false;

    static bool mount_of(bool want_v2, std::string& point) {
        std::istringstream in(read_text("/proc/self/mountinfo"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::vector<std::string> w;
            for (std::string x; f >> x;) w.push_back(x);
            auto dash = std::find(w.begin(), w.end(), "-");
            if (w.size() < 5 || dash == w.end() || dash + 3 >= w.end() + 0) continue;
            const std::string& type = *(dash + 1);
            const std::string& opts = *(dash + 3);
            if (want_v2 ? type == "cgroup2"
                        : type == "cgroup" &&
                              ("," + opts + ",").find(",cpuacct,") != std::string::npos) {
                point = w[4];
                return true;
            }
        }
        return false;
    }

    bool make(const std::string& name) {
        for (bool want_v2 : {true, false}) {
            std::string point;
            if (!mount_of(want_v2, point)) continue;
            std::string d = point + "/" + name;
            if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) continue;
            if (access((d + (want_v2 ? "/cpu.stat" : "/cpuacct.usage")).c_str(), R_OK) != 0) {
                rmdir(d.c_str());
                continue;
            }
            dir = d;
            parent = point;
            v2 = want_v2;
            return true;
        }
        return false;
    }

    bool add(int pid) const {
        FILE* f = fopen((dir + "/cgroup.procs").c_str(), "w");
        if (!f) return false;
        bool ok = fprintf(f, "%d\n", pid) > 0;
        return fclose(f) == 0 && ok;
    }

    long long usage_ns() const {
        if (!v2) return atoll(read_text(dir + "/cpuacct.usage").c_str());
        std::string s = read_text(dir + "/cpu.stat");
        size_t p = s.find("usage_usec ");
        return p == std::string::npos ? 0 : atoll(s.c_str() + p + 11) * 1000;
    }

    void remove() {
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
};

// ---- The runtime's tick floor: a process that only keeps the runtime's ----
// ---- two clocks (a thread waking every 0.1 s, a 0.1 s SIGALRM)          ----

void* tick_thread(void*) {
    for (;;) sleep_for(0.1);
    return nullptr;
}

void on_alarm(int) {}

struct TICK_FLOOR {
    pid_t pid = -1;
    int thread = 0;

    void start() {
        pid = fork();
        if (pid == 0) {
            signal(SIGALRM, on_alarm);
            itimerval it = {{0, 100000}, {0, 100000}};
            setitimer(ITIMER_REAL, &it, nullptr);
            pthread_t t;
            pthread_create(&t, nullptr, tick_thread, nullptr);
            for (;;) {
                sleep_for(1);
                if (getppid() == 1) _exit(0);
            }
        }
        for (int i = 0; i < 100 && thread == 0; ++i) {
            for (int t : threads_of(pid))
                if (t != pid) thread = t;
            if (!thread) sleep_for(0.01);
        }
    }
    long long main_ns() const { return thread_cpu_ns(pid, pid); }
    long long thread_ns() const { return thread_cpu_ns(pid, thread); }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ---- One bare state query: the floor ----

struct FLOOR_RUN {
    double cpu = 0;    // both parts below: what one state query costs its caller
    double child = 0;  // the VBoxManage process
    double spawn = 0;  // the calling thread: starting, reading, waiting, reaping
    double wall = 0, start = 0;
    int pid = 0;
};

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double rusage_seconds(const rusage& r) {
    return double(r.ru_utime.tv_sec) + double(r.ru_utime.tv_usec) * 1e-6 +
           double(r.ru_stime.tv_sec) + double(r.ru_stime.tv_usec) * 1e-6;
}

// As guestwarden runs it: same program, arguments, environment changes and
// working directory, output through a pipe, by the same runner. The pass
// counts guestwarden's own share of running its query (spawn, pipe, wait,
// reap) with the child, so the floor counts this thread's share with its
// child too: the ratio then sets the whole cost of a pass against the whole
// cost of one query.
FLOOR_RUN bare_showvminfo(const E2E_JOB& job) {
    SUBPROCESS_OPTIONS o;
    o.env_set = {"LC_ALL=C.UTF-8", "VBOX_USER_HOME=" + job.home};
    o.env_unset = {"LANGUAGE"};
    o.dir = job.slot;
    SUBPROCESS_RESULT res;
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    FLOOR_RUN f;
    f.start = wall_now();
    const double own0 = thread_cpu_seconds();
    run_subprocess(
        {bin_dir() + "/VBoxManage", "-q", "showvminfo", E2E_JOB::vm_name(), "--machinereadable"}, o,
        res);
    f.spawn = thread_cpu_seconds() - own0;
    f.wall = wall_now() - f.start;
    getrusage(RUSAGE_CHILDREN, &after);
    f.child = rusage_seconds(after) - rusage_seconds(before);
    f.cpu = f.child + f.spawn;
    f.pid = res.pid;
    return f;
}

// The floor runs by process id and time (ids are reused on a busy machine).
struct FLOOR_SET {
    std::multimap<int, FLOOR_RUN> runs;
    void add(const FLOOR_RUN& f) { runs.insert({f.pid, f}); }
    // The run a call-log record belongs to, or null.
    const FLOOR_RUN* of(const CALL& c) const {
        auto [a, b] = runs.equal_range(c.pid);
        for (auto it = a; it != b; ++it)
            if (c.start >= it->second.start - 0.01 && c.start <= it->second.start + it->second.wall)
                return &it->second;
        return nullptr;
    }
};

// ---- The monitored jobs (A and B) ----

struct SAMPLE {
    double wall = 0;
    long long all_ns = 0;    // guestwarden and its children since the VM runs
    long long own_ns = 0;    // guestwarden's threads
    long long timer_ns = 0;  // the runtime's timer thread
    long long floor_main_ns = 0, floor_tick_ns = 0;
    size_t passes = 0;
};

struct WINDOW {
    double per_pass = 0, floor = 0;  // CPU seconds
    // Per pass, CPU seconds: guestwarden's main thread, its timer thread,
    // its children; the floor runs' child and caller parts; the clocks-only
    // process's main thread (its SIGALRMs) and thread.
    double main = 0, timer = 0, children = 0, floor_child = 0, floor_spawn = 0;
    double floor_alarm = 0, floor_tick = 0;
    double own_share = 0, timer_share = 0;  // of one core, in %
    double floor_own_share = 0, floor_timer_share = 0;
};

constexpr int WINDOW_PASSES = 10;
constexpr double MID_GAP = 0.45;  // seconds after a pass's state query

struct MONITORED {
    std::string label;
    long log_bytes = 0;
    E2E_JOB job;
    CALL_LOG log;
    CPU_GROUP group;
    bool grouped = false;
    int pid = 0, timer_tid = 0;
    double start_wall = 0;
    enum { starting, copying, measuring, done } phase = starting;
    double vm_log_size = 0;
    size_t polls = 0, calls_seen = 0;
    double next_sample = 0;
    bool have_last = false;
    SAMPLE last;
    double floor_sum = 0, floor_child_sum = 0, floor_spawn_sum = 0;
    int floor_n = 0;
    std::vector<WINDOW> windows;
    long rss_anon[2] = {-1, -1}, rss_total[2] = {-1, -1};
    bool copy_identical = false;

    std::string vm_log_path() const {
        return job.slot + "/" + E2E_JOB::vm_name() + "/Logs/VBox.log";
    }
};

// Appends VM-log-shaped lines up to `bytes` in all (the VM process writes
// the log with O_APPEND too).
bool pad_log(const std::string& path, long bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    fstat(fd, &st);
    long left = bytes - long(st.st_size);
    std::string line = "00:00:01.000000 PGM: padding line of an ordinary VM log, for size\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    bool ok = true;
    while (left > 0 && ok) {
        size_t n = std::min(size_t(left), chunk.size());
        ok = write(fd, chunk.data(), n) == ssize_t(n);
        left -= long(n);
    }
    close(fd);
    return ok;
}

SAMPLE take_sample(const MONITORED& m, const TICK_FLOOR& tf) {
    SAMPLE s;
    s.wall = wall_now();
    s.all_ns = m.grouped ? m.group.usage_ns() : process_and_children_ticks_ns(m.pid);
    for (int t : threads_of(m.pid)) s.own_ns += thread_cpu_ns(m.pid, t);
    s.timer_ns = m.timer_tid ? thread_cpu_ns(m.pid, m.timer_tid) : 0;
    s.floor_main_ns = tf.main_ns();
    s.floor_tick_ns = tf.thread_ns();
    s.passes = m.polls;
    return s;
}

bool own_poll(const CALL& c, const FLOOR_SET& floors) {
    return starts_with(c.text, "showvminfo ") && !floors.of(c);
}

void advance(MONITORED& m, const TICK_FLOOR& tf, const FLOOR_SET& floors) {
    m.log.update();
    if (!m.pid) {
        for (const auto& l : m.job.events_so_far())
            if (json_field(l, "event") == "start") {
                m.pid = atoi(json_field(l, "pid").value_or("0").c_str());
                m.start_wall = atof(json_field(l, "wall_time").value_or("0").c_str());
            }
    }
    for (; m.calls_seen < m.log.calls.size(); ++m.calls_seen) {
        const CALL& c = m.log.calls[m.calls_seen];
        if (m.phase == MONITORED::starting && starts_with(c.text, "controlvm ") &&
            c.text.find("cpuexecutioncap") != std::string::npos) {
            // The first pass has applied the throttles: the loop runs.
            pad_log(m.vm_log_path(), m.log_bytes);
            struct stat st;
            m.vm_log_size = stat(m.vm_log_path().c_str(), &st) == 0 ? double(st.st_size) : 0;
            m.phase = MONITORED::copying;
        }
        if (!own_poll(c, floors)) continue;
        ++m.polls;
        if (m.phase == MONITORED::measuring && m.next_sample == 0)
            m.next_sample = c.start + MID_GAP;
    }
    if (m.phase == MONITORED::copying) {
        struct stat st;
        if (stat((m.job.slot + "/VBox.log").c_str(), &st) == 0 &&
            double(st.st_size) >= m.vm_log_size) {
            for (int t : threads_of(m.pid))
                if (t != m.pid) m.timer_tid = t;
            m.grouped = m.group.make("gw_job_bench." + std::to_string(getpid()) + "." + m.label) &&
                        m.group.add(m.pid);
            m.phase = MONITORED::measuring;
        }
    }
    if (m.phase == MONITORED::measuring && m.next_sample != 0 && wall_now() >= m.next_sample) {
        m.next_sample = 0;
        SAMPLE s = take_sample(m, tf);
        if (!m.have_last) {
            m.last = s;
            m.have_last = true;
            m.floor_sum = m.floor_child_sum = m.floor_spawn_sum = 0;
            m.floor_n = 0;
        } else if (s.passes - m.last.passes >= WINDOW_PASSES && m.floor_n > 0) {
            WINDOW w;
            double passes = double(s.passes - m.last.passes), secs = s.wall - m.last.wall;
            w.per_pass = double(s.all_ns - m.last.all_ns) * 1e-9 / passes;
            w.floor = m.floor_sum / m.floor_n;
            w.own_share = double(s.own_ns - m.last.own_ns) * 1e-9 / secs * 100;
            w.timer_share = double(s.timer_ns - m.last.timer_ns) * 1e-9 / secs * 100;
            w.floor_own_share = double(s.floor_main_ns - m.last.floor_main_ns + s.floor_tick_ns -
                                       m.last.floor_tick_ns) *
                                1e-9 / secs * 100;
            w.floor_timer_share =
                double(s.floor_tick_ns - m.last.floor_tick_ns) * 1e-9 / secs * 100;
            w.timer = double(s.timer_ns - m.last.timer_ns) * 1e-9 / passes;
            w.main = double(s.own_ns - m.last.own_ns) * 1e-9 / passes - w.timer;
            w.children = w.per_pass - w.main - w.timer;
            w.floor_child = m.floor_child_sum / m.floor_n;
            w.floor_spawn = m.floor_spawn_sum / m.floor_n;
            w.floor_alarm = double(s.floor_main_ns - m.last.floor_main_ns) * 1e-9 / passes;
            w.floor_tick = double(s.floor_tick_ns - m.last.floor_tick_ns) * 1e-9 / passes;
            m.windows.push_back(w);
            m.last = s;
            m.floor_sum = m.floor_child_sum = m.floor_spawn_sum = 0;
            m.floor_n = 0;
        }
    }
}

void sample_memory(MONITORED& m, int which) {
    if (m.pid <= 0) return;
    m.rss_anon[which] = status_kb(m.pid, "RssAnon:");
    m.rss_total[which] = status_kb(m.pid, "VmRSS:");
}

// Whether the slot's copy of the VM log is the log, byte for byte (taken
// between passes; retried when a write came in between).
bool copy_identical(const MONITORED& m) {
    for (int i = 0; i < 3; ++i) {
        std::string src = read_text(m.vm_log_path()), copy = read_text(m.job.slot + "/VBox.log");
        if (!src.empty() && src == copy) return true;
        sleep_for(0.5);
    }
    return false;
}

// ---- Printing ----

void row(const char* id, const char* what, const char* goal, const SPREAD& s, const char* unit,
         double scale, const char* verdict, const std::string& note = "") {
    printf("%-3s %-52s %-12s %9.3f %9.3f %9.3f %-4s n=%-3zu %s%s%s\n", id, what, goal,
           s.min * scale, s.median * scale, s.max * scale, unit, s.n, verdict,
           note.empty() ? "" : "  ", note.c_str());
}

const char* verdict(bool ok) {
    return ok ? "met" : "MISSED";
}

// A goal that the measured floor alone already misses says so.
const char* verdict(bool ok, double floor, double goal) {
    return ok ? "met" : floor > goal ? "MISSED (its floor alone misses it)" : "MISSED";
}

// ---- P5: the client's suspend and resume against the pause and resume commands ----

struct TOGGLES {
    std::vector<double> pause, resume;
    int missed = 0;
};

TOGGLES toggle_latencies(const E2E_RUN& run, const CALL_LOG& log) {
    TOGGLES t;
    double wall0 = 0;
    for (const auto& l : run.of("start"))
        wall0 = atof(json_field(l, "wall_time").value_or("0").c_str());
    std::vector<std::pair<double, std::string>> sent;
    for (const auto& l : run.of("sent", "control_request")) {
        std::string reason = json_field(l, "reason").value_or("");
        if (reason == "suspend" || reason == "resume")
            sent.push_back({wall0 + atof(json_field(l, "t").value_or("0").c_str()), reason});
    }
    for (size_t i = 0; i < sent.size(); ++i) {
        double until = i + 1 < sent.size() ? sent[i + 1].first : 1e300;
        std::string word = sent[i].second == "suspend" ? " pause" : " resume";
        bool found = false;
        for (const CALL& c : log.calls) {
            if (c.start < sent[i].first || c.start >= until) continue;
            if (!starts_with(c.text, "controlvm ") || c.text.size() < word.size() ||
                c.text.compare(c.text.size() - word.size(), word.size(), word) != 0)
                continue;
            (sent[i].second == "suspend" ? t.pause : t.resume).push_back(c.start - sent[i].first);
            found = true;
            break;
        }
        if (!found) ++t.missed;
    }
    return t;
}

// ---- P6: the programs a job starts, from strace's execve lines ----

struct EXECS {
    bool traced = false;
    std::map<std::string, int> others;  // program -> successful starts
    int vboxmanage = 0;
};

// The result of a strace line ("... = 0", "... = 4242"), or -1.
long strace_result(const std::string& line) {
    size_t eq = line.rfind('=');
    if (eq == std::string::npos || line.find(')') == std::string::npos) return -1;
    const char* s = line.c_str() + eq + 1;
    while (*s == ' ') ++s;
    return (*s >= '0' && *s <= '9') ? atol(s) : -1;
}

// A process runs the program its parent ran until it replaces it; the
// stand-in starts its VM processes by running itself again ("/proc/self/exe"),
// which is VBoxManage, not a program of the job's own. strace -f may log a
// child's execve before its parent's clone returns, so the lines are read
// first and the programs resolved after.
EXECS read_execs(const std::string& path) {
    EXECS e;
    std::string text = read_text(path);
    e.traced = !text.empty();
    std::map<int, int> parent;                         // child pid -> parent pid
    std::vector<std::pair<int, std::string>> started;  // successful execs, in order
    std::map<int, std::string> pending;                // pid -> program of an unfinished execve
    for (const auto& line : split_lines(text)) {
        int pid = atoi(line.c_str());
        bool is_clone = line.find(" clone") != std::string::npos ||
                        line.find(" fork(") != std::string::npos ||
                        line.find(" vfork(") != std::string::npos ||
                        line.find("<... clone") != std::string::npos ||
                        line.find("<... fork") != std::string::npos ||
                        line.find("<... vfork") != std::string::npos;
        if (is_clone) {
            long child = strace_result(line);
            if (child > 0) parent[int(child)] = pid;
            continue;
        }
        std::string prog;
        size_t p = line.find("execve(\"");
        if (p == std::string::npos) p = line.find("execveat(");
        if (p != std::string::npos) {
            size_t q = line.find('"', p);
            size_t r = q == std::string::npos ? q : line.find('"', q + 1);
            if (r != std::string::npos) prog = line.substr(q + 1, r - q - 1);
            if (line.find("<unfinished") != std::string::npos) {
                pending[pid] = prog;
                continue;
            }
        } else if (line.find("<... execve") != std::string::npos ||
                   line.find("<... execveat") != std::string::npos) {
            prog = pending[pid];
        } else {
            continue;
        }
        if (strace_result(line) != 0) continue;  // a failed attempt
        started.push_back({pid, prog});
    }
    std::map<int, std::string> last;  // pid -> the last program it started
    for (const auto& [pid, prog] : started)
        if (prog != "/proc/self/exe") last[pid] = prog;
    for (size_t i = 0; i < started.size(); ++i) {
        auto [pid, prog] = started[i];
        // Its own program before, else its nearest ancestor's.
        for (int at = pid, hops = 0; prog == "/proc/self/exe" && hops < 64; ++hops) {
            auto up = parent.find(at);
            if (up == parent.end()) break;
            at = up->second;
            if (last.count(at)) prog = last[at];
        }
        std::string name = prog.substr(prog.rfind('/') + 1);
        // The first two are the client stand-in and guestwarden themselves.
        if (i < 2 && (name == "kelvo-client-sim" || name == "guestwarden")) continue;
        if (prog == bin_dir() + "/VBoxManage") {
            ++e.vboxmanage;
        } else {
            ++e.others[prog.empty() ? "(unknown)" : prog];
        }
    }
    return e;
}

std::string find_program(const char* name) {
    const char* path = getenv("PATH");
    std::istringstream in(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(in, d, ':');) {
        std::string p = d + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// ---- P7: start-up and ending against the stand-in's own time ----

struct PHASES {
    double to_running = NAN, to_loop = NAN;  // client start -> startvm returned, first pass
    double startup_standin = NAN;            // the stand-in's time for the commands before
    int startup_calls = 0;
    double first_call = NAN;                    // client start -> first VBoxManage call
    double ending = NAN, ending_standin = NAN;  // job end -> program exited
    int ending_calls = 0;
    int poweroff_waits = 0;  // one-second waits for the VM to go off line
};

PHASES job_phases(const E2E_RUN& run, const CALL_LOG& log, const FLOOR_SET& floors,
                  double per_call_overhead) {
    PHASES ph;
    double wall0 = 0, exited = NAN;
    for (const auto& l : run.of("start"))
        wall0 = atof(json_field(l, "wall_time").value_or("0").c_str());
    for (const auto& l : run.of("exit")) {
        double t = atof(json_field(l, "t").value_or("0").c_str());
        exited = wall0 + t;
    }
    std::vector<CALL> own;
    for (const CALL& c : log.calls)
        if (!floors.of(c)) own.push_back(c);
    if (own.empty() || wall0 == 0) return ph;
    ph.first_call = own.front().start - wall0;
    double standin = 0;
    for (const CALL& c : own) {
        standin += c.duration + per_call_overhead;
        ++ph.startup_calls;
        if (starts_with(c.text, "startvm ")) {
            ph.to_running = c.start + c.duration - wall0;
            ph.startup_standin = standin;
            break;
        }
    }
    for (const CALL& c : own) {
        if (starts_with(c.text, "controlvm ") &&
            c.text.find("cpuexecutioncap") != std::string::npos) {
            ph.to_loop = c.start - wall0;
            break;
        }
    }
    // The job ends in the pass whose state query precedes the power-off.
    size_t off = own.size();
    for (size_t i = 0; i < own.size(); ++i)
        if (starts_with(own[i].text, "controlvm ") && own[i].text.size() >= 9 &&
            own[i].text.compare(own[i].text.size() - 9, 9, " poweroff") == 0)
            off = i;
    if (off == own.size() || off == 0 || std::isnan(exited)) return ph;
    size_t end_pass = off - 1;
    ph.ending = exited - own[end_pass].start;
    ph.ending_standin = 0;
    for (size_t i = end_pass; i < own.size(); ++i) {
        ph.ending_standin += own[i].duration + per_call_overhead;
        ++ph.ending_calls;
        if (i > off && starts_with(own[i].text, "showvminfo ") &&
            own[i].out.find("VMState=\"running\"") != std::string::npos)
            ++ph.poweroff_waits;
    }
    return ph;
}

}  // namespace

int main(int argc, char** argv) {
    bool long_mode = false, keep = false;
    int toggles = 100;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--long") {
            long_mode = true;
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--toggles" && i + 1 < argc) {
            toggles = std::max(2, atoi(argv[++i]));
        } else {
            fprintf(stderr,
                    "usage: %s [--long] [--toggles N] [--keep]\n"
                    "  --long       memory at minute 1 and minute 30 (default: minute 1 and 5)\n"
                    "  --toggles N  suspend/resume toggles of the latency job (default 100)\n"
                    "  --keep       keep the jobs' folders (slots, homes, logs) for a look\n",
                    argv[0]);
            return 64;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    const double minute2 = long_mode ? 30 : 5;
    const double rss_at[2] = {60, minute2 * 60};
    const double job_duration = rss_at[1] + 15;

    printf("guestwarden job benchmark: %s mode (memory at minute 1 and minute %.0f)%s\n",
           long_mode ? "long" : "short", minute2, long_mode ? "" : "; --long for minute 30");
    cpu_set_t allowed;
    int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
    printf("machine: %ld online CPUs, %d of them for this run; load average %s",
           sysconf(_SC_NPROCESSORS_ONLN), usable, read_text("/proc/loadavg").c_str());
    fflush(stdout);

    const std::string guest = "cpu 0.02\nat 0 log guest is up\n";
    const std::string big_conf = "call_log_max_bytes = 0\n";
    MONITORED mon[2];
    mon[0].label = "10KB";
    mon[0].log_bytes = 10 * 1024;
    mon[1].label = "100MB";
    mon[1].log_bytes = 100L << 20;
    char duration[64];
    snprintf(duration, sizeof duration, "<job_duration>%.0f</job_duration>", job_duration);
    for (MONITORED& m : mon) {
        m.job.vbox_config(big_conf);
        m.job.guest(guest);
        m.job.job(duration);
        m.log.path = m.job.home + "/vboxsim-calls.jsonl";
    }

    // C: the toggles, 1.3 s apart (a step that is no whole second, so the
    // requests meet the program's one-second passes at every phase).
    E2E_JOB toggler;
    toggler.vbox_config(big_conf);
    toggler.guest(guest);
    toggler.job("<job_duration>100000</job_duration>");
    std::string script = "20 suspend\n";
    for (int i = 1; i < toggles; ++i) script += i % 2 ? "+1.3 resume\n" : "+1.3 suspend\n";
    if (toggles % 2) script += "+1.3 resume\n";
    script += "+3 quit\n";
    write_text(toggler.root + "/toggles.txt", script);
    const double toggler_end = 20 + 1.3 * toggles + 3;

    // D: a short whole job under strace.
    E2E_JOB traced;
    traced.guest(guest);
    traced.job(
        "<job_duration>20</job_duration>\n<minimum_checkpoint_interval>6</"
        "minimum_checkpoint_interval>\n<enable_shared_directory/>\n<fraction_done_filename>"
        "shared/fraction_done.txt</fraction_done_filename>");
    std::string strace = find_program("strace");
    if (!strace.empty())
        traced.wrapper = {strace,
                          "-f",
                          "-qq",
                          "-e",
                          "trace=execve,execveat,clone,clone3,fork,vfork",
                          "-o",
                          traced.root + "/execs.txt"};

    TICK_FLOOR tick_floor;
    tick_floor.start();

    const double timeout = job_duration + 120;
    for (MONITORED& m : mon) m.job.start({"--poll-interval", "0.02"}, {}, timeout);
    toggler.start({"--script", toggler.root + "/toggles.txt"}, {}, toggler_end + 120);
    traced.start(
        {"--at", "5 suspend", "--at", "7 resume", "--at", "9 reread pref.cpu_usage_limit=80"},
        {"--checkpoint_offset", "0"}, 120);
    const double t0 = wall_now();

    FLOOR_SET floor_set;
    std::vector<FLOOR_RUN> floors;
    double next_floor = 0;
    int which_floor = 0;
    bool rss_taken[2] = {false, false};
    while (wall_now() - t0 < rss_at[1] + 2) {
        for (MONITORED& m : mon) advance(m, tick_floor, floor_set);
        bool measuring =
            mon[0].phase == MONITORED::measuring || mon[1].phase == MONITORED::measuring;
        double now = wall_now();
        if (measuring && now >= next_floor && now - t0 < rss_at[1] - 3) {
            // Alternately against each job's VM; counted in every open window.
            FLOOR_RUN f = bare_showvminfo(mon[which_floor].job);
            which_floor ^= 1;
            floor_set.add(f);
            floors.push_back(f);
            for (MONITORED& m : mon) {
                if (m.phase != MONITORED::measuring || !m.have_last) continue;
                m.floor_sum += f.cpu;
                m.floor_child_sum += f.child;
                m.floor_spawn_sum += f.spawn;
                m.floor_n++;
            }
            next_floor = now + 0.3;
        }
        for (int k = 0; k < 2; ++k) {
            if (!rss_taken[k] && now - t0 >= rss_at[k]) {
                for (MONITORED& m : mon) sample_memory(m, k);
                rss_taken[k] = true;
            }
        }
        if (now - t0 >= rss_at[1] - 3 && !mon[1].copy_identical &&
            mon[1].phase != MONITORED::done) {
            for (MONITORED& m : mon) {
                m.phase = MONITORED::done;
                m.copy_identical = copy_identical(m);
            }
        }
        sleep_for(0.01);
    }

    E2E_RUN runs[2];
    for (int k = 0; k < 2; ++k) {
        runs[k] = mon[k].job.finish();
        mon[k].log.update();
        mon[k].group.remove();
    }
    E2E_RUN toggled = toggler.finish();
    CALL_LOG toggle_log;
    toggle_log.path = toggler.home + "/vboxsim-calls.jsonl";
    toggle_log.update();
    traced.finish();
    tick_floor.stop();

    // The stand-in's cost outside its own time measurement (exec, loading,
    // exit), from the floor runs: wall time at the caller minus the time
    // the call log gives.
    std::vector<double> overheads;
    for (MONITORED& m : mon)
        for (const CALL& c : m.log.calls)
            if (const FLOOR_RUN* f = floor_set.of(c)) overheads.push_back(f->wall - c.duration);
    double per_call_overhead = overheads.empty() ? 0 : median(overheads);

    // ---- The figures ----
    std::vector<double> p1[2], p3_own, p3_timer, floor_own, floor_timer, per_pass[2], floor_cpu;
    for (int k = 0; k < 2; ++k) {
        for (const WINDOW& w : mon[k].windows) {
            p1[k].push_back(w.per_pass / w.floor);
            per_pass[k].push_back(w.per_pass);
            if (k == 0) {
                p3_own.push_back(w.own_share);
                p3_timer.push_back(w.timer_share);
                floor_own.push_back(w.floor_own_share);
                floor_timer.push_back(w.floor_timer_share);
                floor_cpu.push_back(w.floor);
            }
        }
    }
    std::vector<double> p2;
    for (size_t i = 0; i < std::min(per_pass[0].size(), per_pass[1].size()); ++i)
        p2.push_back(per_pass[1][i] / per_pass[0][i]);

    printf(
        "CPU meter: %s; floor: %zu bare showvminfo runs, interleaved, each its child plus its "
        "caller's CPU; windows of %d passes\n\n",
        mon[0].grouped ? (mon[0].group.v2 ? "cgroup v2 cpu.stat (us)" : "cgroup v1 cpuacct (ns)")
                       : "/proc ticks (10 ms: coarse)",
        floors.size(), WINDOW_PASSES);
    printf("%-3s %-52s %-12s %9s %9s %9s\n", "", "figure", "goal", "min", "median", "max");

    // The runtime's two clocks (0.1 s thread, 0.1 s SIGALRM) cost what the
    // tick floor process costs, whatever the program does; that share of a
    // pass is shown apart, and the ratio that it alone sets beside the goal.
    std::vector<double> p1_net, p1_clocks;
    for (const WINDOW& w : mon[0].windows) {
        p1_net.push_back((w.per_pass - w.floor_alarm - w.floor_tick) / w.floor);
        p1_clocks.push_back((w.floor + w.floor_alarm + w.floor_tick) / w.floor);
    }
    SPREAD s = spread(p1[0]);
    char note[256];
    snprintf(note, sizeof note, "(per pass %.3f ms, floor %.3f ms; the clocks alone: %.2f)",
             median(per_pass[0]) * 1e3, median(floor_cpu) * 1e3, median(p1_clocks));
    row("P1", "CPU per pass / bare showvminfo (10 KB log)", "<= 1.15", s, "", 1,
        verdict(s.median <= 1.15, median(p1_clocks), 1.15), note);
    s = spread(p1_net);
    row("", "  the same less the runtime's clocks alone", "", s, "", 1, "");
    s = spread(p1[1]);
    snprintf(note, sizeof note, "(per pass %.3f ms)", median(per_pass[1]) * 1e3);
    row("", "  the same with the 100 MB log", "", s, "", 1, "", note);
    s = spread(p2);
    snprintf(note, sizeof note, "(slot copy %s)",
             mon[1].copy_identical ? "byte-identical" : "NOT identical");
    row("P2", "CPU per pass, 100 MB log / 10 KB log", "<= 1.2", s, "", 1,
        verdict(s.median <= 1.2 && mon[1].copy_identical), note);
    s = spread(p3_own);
    snprintf(note, sizeof note, "(runtime's clocks alone: %.4f %%)", median(floor_own));
    row("P3", "own CPU (no children), share of one core", "<= 0.05 %", s, "%", 1,
        verdict(s.median <= 0.05, median(floor_own), 0.05), note);
    s = spread(p3_timer);
    snprintf(note, sizeof note, "(a bare 0.1 s thread: %.4f %%)", median(floor_timer));
    row("", "  the runtime's timer thread alone", "<= 0.01 %", s, "%", 1,
        verdict(s.median <= 0.01, median(floor_timer), 0.01), note);
    // Where a pass's CPU goes (10 KB log), medians over the windows.
    auto med = [&](double WINDOW::*field) {
        std::vector<double> v;
        for (const WINDOW& w : mon[0].windows) v.push_back(w.*field * 1e6);
        return median(v);
    };
    const double spawn = med(&WINDOW::floor_spawn), alarm = med(&WINDOW::floor_alarm);
    printf(
        "    per pass, us of CPU: children %.0f (a bare showvminfo %.0f); main thread %.0f = "
        "running the query ~%.0f (as the bare caller) + SIGALRM ~%.0f (clocks-only process) + "
        "the rest of the pass %.0f (a difference: noise can take it below 0); timer thread %.0f (a "
        "bare 0.1 s thread %.0f)\n",
        med(&WINDOW::children), med(&WINDOW::floor_child), med(&WINDOW::main), spawn, alarm,
        med(&WINDOW::main) - spawn - alarm, med(&WINDOW::timer), med(&WINDOW::floor_tick));
    for (int k = 0; k < 2; ++k) {
        printf(
            "P4  RssAnon, %-5s log: minute 1 %ld kB, minute %.0f %ld kB (goal <= 2048 kB, no "
            "growth): %s; total RSS %ld kB / %ld kB\n",
            mon[k].label.c_str(), mon[k].rss_anon[0], minute2, mon[k].rss_anon[1],
            verdict(mon[k].rss_anon[0] > 0 && mon[k].rss_anon[1] <= 2048 &&
                    mon[k].rss_anon[1] <= mon[k].rss_anon[0]),
            mon[k].rss_total[0], mon[k].rss_total[1]);
    }
    TOGGLES t = toggle_latencies(toggled, toggle_log);
    std::vector<double> both = t.pause;
    both.insert(both.end(), t.resume.begin(), t.resume.end());
    double p99 = percentile(both, 99);
    printf(
        "P5  suspend/resume sent -> pause/resume started, %zu toggles (goal p99 <= 1.1 s): p50 "
        "%.3f s, p99 %.3f s, max %.3f s: %s; pause p99 %.3f s, resume p99 %.3f s%s\n",
        both.size(), median(both), p99,
        both.empty() ? NAN : *std::max_element(both.begin(), both.end()),
        verdict(!both.empty() && p99 <= 1.1 && t.missed == 0), percentile(t.pause, 99),
        percentile(t.resume, 99),
        t.missed ? ("; " + std::to_string(t.missed) + " without a command").c_str() : "");
    printf(
        "    (times: client event log to the microsecond, call log to the nanosecond, both "
        "wall clock; a command counts from the stand-in's main())\n");
    if (strace.empty()) {
        printf("P6  programs other than VBoxManage: not measured (no strace on PATH)\n");
    } else {
        EXECS e = read_execs(traced.root + "/execs.txt");
        int others = 0;
        std::string names;
        for (const auto& [prog, n] : e.others) {
            others += n;
            names += " " + prog + " x" + std::to_string(n);
        }
        printf(
            "P6  programs other than VBoxManage started by a job (goal 0): %d%s: %s (VBoxManage "
            "%d, strace -f of a whole job)\n",
            others, names.c_str(), verdict(e.traced && others == 0), e.vboxmanage);
    }
    PHASES ph = job_phases(runs[0], mon[0].log, floor_set, per_call_overhead);
    printf(
        "P7  start: client start -> VM running %.3f s (first VBoxManage at %.3f s; %d commands, "
        "stand-in's own time %.3f s); -> monitoring loop %.3f s (after the 1 s wait before the "
        "VM's process id is read)\n",
        ph.to_running, ph.first_call, ph.startup_calls, ph.startup_standin, ph.to_loop);
    double required = 5 + 2 + ph.poweroff_waits;
    printf(
        "    end: job end -> program exited %.3f s: stand-in %.3f s (%d commands), required "
        "waits %.0f s (clean-up 5 s, finish 2 s, %d off-line waits of 1 s), rest %.3f s\n",
        ph.ending, ph.ending_standin, ph.ending_calls, required, ph.poweroff_waits,
        ph.ending - ph.ending_standin - required);
    printf(
        "    (stand-in's time per command: its own duration plus %.2f ms of process start and "
        "exit, from the floor runs)\n",
        per_call_overhead * 1e3);
    for (int k = 0; k < 2; ++k)
        if (!runs[k].exit_status || *runs[k].exit_status != 0)
            printf("NOTE: job %s did not finish with 0\n", mon[k].label.c_str());
    if (keep) {
        // Moved aside, the folders outlive the fixtures' clean-up.
        for (E2E_JOB* j : {&mon[0].job, &mon[1].job, &toggler, &traced}) {
            std::string kept = j->root + "-kept";
            if (rename(j->root.c_str(), kept.c_str()) == 0) printf("kept: %s\n", kept.c_str());
        }
    }
    return 0;
}

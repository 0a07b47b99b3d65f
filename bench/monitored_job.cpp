/*
 * Follows each job by polling: every call of advance reads new call-log entries, moves the job
 * from starting through copying to measuring, and takes a sample when one is due. Samples hold
 * running totals, and two of them far enough apart are subtracted to make a window. The job struct
 * carries all state between calls, so a step may find nothing to do and simply return. The padding
 * of the VM log and the comparison of its copy serve the same jobs.
 */
#include "monitored_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bench_clock.h"

namespace gw_bench {

using namespace gw_e2e;

bool pad_log(const std::string& path, long bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    fstat(fd, &st);
    // A file already at or above the wanted size leaves nothing to write, and the result is still
    // true.
    long left = bytes - long(st.st_size);
    std::string line = "00:00:01.000000 PGM: padding line of an ordinary VM log, for size\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    bool ok = true;
    while (left > 0 && ok) {
        size_t n = std::min(size_t(left), chunk.size());
        // A short write counts as failure and ends the loop. The last chunk is cut to the exact
        // size, so the file may end in the middle of a line.
        ok = write(fd, chunk.data(), n) == ssize_t(n);
        left -= long(n);
    }
    close(fd);
    return ok;
}

namespace {

SAMPLE take_sample(const MONITORED& m, const TICK_FLOOR& tf, const TICK_FLOOR& bare) {
    SAMPLE s;
    s.wall = wall_now();
    s.all_ns = m.grouped ? m.group.usage_ns() : process_and_children_ticks_ns(m.pid);
    // This sum includes the timer thread, which is why the main thread's share is later found by
    // subtraction.
    for (int t : threads_of(m.pid)) s.own_ns += thread_cpu_ns(m.pid, t);
    s.timer_ns = m.timer_tid ? thread_cpu_ns(m.pid, m.timer_tid) : 0;
    s.floor_main_ns = tf.main_ns();
    s.floor_tick_ns = tf.thread_ns();
    s.bare_thread_ns = bare.thread_ns();
    s.passes = m.polls;
    return s;
}

// Showvminfo calls that belong to the floor runs are left out, so they neither count as passes nor
// schedule samples.
bool own_poll(const CALL& c, const FLOOR_SET& floors) {
    return starts_with(c.text, "showvminfo ") && !floors.of(c);
}

}  // namespace

void advance(MONITORED& m, const TICK_FLOOR& tf, const TICK_FLOOR& bare, const FLOOR_SET& floors) {
    m.log.update();
    if (!m.pid) {
        for (const auto& l : m.job.events_so_far())
            if (json_field(l, "event") == "start") {
                // A missing pid field gives 0, so the event is looked for again at the next step.
                m.pid = atoi(json_field(l, "pid").value_or("0").c_str());
                m.start_wall = atof(json_field(l, "wall_time").value_or("0").c_str());
            }
    }
    // The index is kept in the job, so each call is handled once across steps.
    for (; m.calls_seen < m.log.calls.size(); ++m.calls_seen) {
        const CALL& c = m.log.calls[m.calls_seen];
        if (m.phase == MONITORED::starting && starts_with(c.text, "controlvm ") &&
            c.text.find("cpuexecutioncap") != std::string::npos) {
            // The first pass has applied the throttles: the loop runs.
            pad_log(m.vm_log_path(), m.log_bytes);
            struct stat st;
            // Taken after the padding, so that the copy must include the padding before measuring
            // starts.
            m.vm_log_size = stat(m.vm_log_path().c_str(), &st) == 0 ? double(st.st_size) : 0;
            m.phase = MONITORED::copying;
        }
        if (!own_poll(c, floors)) continue;
        ++m.polls;
        // Only one sample is pending at a time; polls that arrive before it is taken do not move
        // it.
        if (m.phase == MONITORED::measuring && m.next_sample == 0)
            m.next_sample = c.start + MID_GAP;
    }
    if (m.phase == MONITORED::copying) {
        struct stat st;
        if (stat((m.job.slot + "/VBox.log").c_str(), &st) == 0 &&
            double(st.st_size) >= m.vm_log_size) {
            // Any thread other than the main one is taken as the timer; with none, the id stays 0
            // and its time reads as 0.
            for (int t : threads_of(m.pid))
                if (t != m.pid) m.timer_tid = t;
            m.grouped = m.group.make("gw_job_bench." + std::to_string(getpid()) + "." + m.label) &&
                        m.group.add(m.pid);
            m.phase = MONITORED::measuring;
        }
    }
    if (m.phase == MONITORED::measuring && m.next_sample != 0 && wall_now() >= m.next_sample) {
        // Lets the next poll schedule another sample. One that comes too early for a window is
        // dropped, while the older starting sample stays.
        m.next_sample = 0;
        SAMPLE s = take_sample(m, tf, bare);
        // The first sample only opens a window. Floor sums gathered before it are cleared, so they
        // cannot enter the first average.
        if (!m.have_last) {
            m.last = s;
            m.have_last = true;
            m.floor_sum = m.floor_child_sum = m.floor_spawn_sum = 0;
            m.floor_n = 0;
        } else if (s.wall - m.last.wall >= WINDOW_PASSES - MID_GAP && m.floor_n > 0) {
            WINDOW w;
            // The threshold is 10 - 0.45 = 9.55 s, so a slightly short span still counts: 9.8 s
            // rounds to 10 passes. Shares use the exact seconds, per-pass figures the rounded
            // count.
            double secs = s.wall - m.last.wall, passes = std::round(secs);
            w.start = m.last.wall;
            w.end = s.wall;
            w.all_per_second = double(s.all_ns - m.last.all_ns) * 1e-9 / secs;
            w.bare_thread_share =
                double(s.bare_thread_ns - m.last.bare_thread_ns) * 1e-9 / secs * 100;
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
            // With 20 ms per pass in all, 8 ms in own threads and 3 ms of that in the timer, main
            // is 5 ms and children 12 ms.
            w.main = double(s.own_ns - m.last.own_ns) * 1e-9 / passes - w.timer;
            w.children = w.per_pass - w.main - w.timer;
            w.floor_child = m.floor_child_sum / m.floor_n;
            w.floor_spawn = m.floor_spawn_sum / m.floor_n;
            w.floor_alarm = double(s.floor_main_ns - m.last.floor_main_ns) * 1e-9 / passes;
            w.floor_tick = double(s.floor_tick_ns - m.last.floor_tick_ns) * 1e-9 / passes;
            m.windows.push_back(w);
            // The closing sample opens the next window, so windows adjoin without a gap.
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

bool copy_identical(const MONITORED& m) {
    for (int i = 0; i < 3; ++i) {
        std::string src = read_text(m.vm_log_path()), copy = read_text(m.job.slot + "/VBox.log");
        // An empty log never counts as identical, even when the copy is empty too.
        if (!src.empty() && src == copy) return true;
        sleep_for(0.5);
    }
    return false;
}
}  // namespace gw_bench

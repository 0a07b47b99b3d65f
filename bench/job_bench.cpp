// The running program's costs, measured on whole jobs: the real guestwarden
// under the kelvo client stand-in and the VirtualBox stand-in, beside the
// floor that one bare "VBoxManage -q showvminfo NAME --machinereadable" of
// the stand-in sets, taken in the same run and interleaved with the jobs'
// passes so that both see the same machine load.
//
//   build/default/bench/job_bench [--long] [--toggles N] [--many N] [--changes N]
//                                 [--exits N] [--many-only] [--keep]
//
// These jobs run at once, each in a slot and VirtualBox home of its own:
//   A  a VM log of 10 KB: CPU per monitoring pass (P1), own CPU share and the
//      timer thread's (P3), memory at minute 1 and minute 5 (30 with
//      --long) (P4), start-up and ending beside the stand-in's time (P7);
//   B  the same with a 100 MB VM log (P2, and P1/P4 with the big log);
//   G  job A's twin whose guest logs a console line twice a second (H1);
//   C  the client suspends and resumes the job N times (P5);
//   D  a short job with a suspend, a checkpoint and a preference change,
//      started under strace, for the programs a job starts (P6);
//   E  its VM paused from outside, to the program's notice (H2); and one
//      whose guest pauses it without a line in VBox.log (H2);
//   F  guests that power off: the VM process's exit to the notice and to the
//      program's exit (H3).
// Then N jobs at once in ONE VirtualBox home, with port forwarding and
// remote desktop, half of them suspended and resumed by their client (H6).
// H1, H4 and H5 come from A and C: what a job costs a volunteer's host.
// Per-pass CPU is measured over windows of 10 s (a pass a second) whose
// ends lie between passes; guestwarden and everything it starts after the VM runs are put in
// a CPU accounting cgroup when one can be made (nanoseconds), else their
// /proc tick counts are used (10 ms, so the figures are then coarse). A
// floor run counts, like the pass, the caller's share of running the query
// (the runner's spawn, pipe, wait and reap) beside the child's CPU. Each
// figure is printed as min / median / max over the windows, and where a
// pass's CPU goes (children, the main thread's query and SIGALRM shares and
// the rest, the timer thread) beside the clocks-only process.
//
// The parts: monitored_job (the jobs A and B and their windows), cpu_meter
// (CPU readings, the cgroup, the floors), latency (pairing the client's
// event log with the call log), state_probe (E and F), many_jobs (the jobs
// in one home), exec_trace (D's programs), call_log (the stand-in's call
// log), report (the figures' statistics and rows).
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "call_log.h"
#include "cpu_meter.h"
#include "e2e_support.h"
#include "exec_trace.h"
#include "latency.h"
#include "many_jobs.h"
#include "monitored_job.h"
#include "report.h"
#include "state_probe.h"

using namespace gw_e2e;
using namespace gw_bench;

namespace {

// A guest that relays its console, as the QEMU guests do: a VBox.log line
// twice a second.
const char* const CHATTY_GUEST = "cpu 0.02\nchatter 0.5 console\nat 0 log guest is up\n";

// Runs `many` jobs at once in one VirtualBox home and prints their goals;
// `alone` is one job's CPU seconds per second (NAN: not measured).
void report_many(int many, bool keep, double alone) {
    fflush(stdout);
    MANY_OPTIONS mo;
    mo.jobs = many;
    mo.keep = keep;
    MANY_RESULT mr = run_many(mo);
    bool clean = mr.registry_after.empty();
    std::string shared;
    for (int p : mr.shared_ports) shared += " " + std::to_string(p);
    printf(
        "H6  %d jobs at once in one VirtualBox home (port forwarding, remote desktop; half "
        "toggled %d times; %.0f s):\n",
        mr.jobs, mo.toggles, mr.seconds);
    printf(
        "    completed %d of %d (goal all): %s; port collisions %d of %d ports%s (goal 0): "
        "%s; lock errors %d (goal 0): %s; registry afterwards %s: %s\n",
        mr.completed, mr.jobs, verdict(mr.completed == mr.jobs), mr.port_collisions, mr.ports,
        shared.empty() ? "" : (", shared:" + shared).c_str(),
        verdict(mr.port_collisions == 0 && mr.ports == 2 * mr.jobs), mr.lock_errors,
        verdict(mr.lock_errors == 0), clean ? "empty" : "NOT empty", verdict(clean));
    double ratio = alone > 0 ? mr.cpu_per_second / alone : NAN;
    goal_line(
        "", "  CPU per quiet job / job A alone", "<= 1.2", ratio, 1.2, "x",
        fmt("%.4f %% vs %.4f %% of a core (program and children, %s)", mr.cpu_per_second * 100,
            alone * 100, mr.cgroup ? "cgroup" : "/proc ticks: coarse"));
    goal_line("", "  tool runs per job-hour, quiet jobs", "<= 60", mr.tool_runs_per_hour, 60, "",
              "floor: one state read a minute = 60");
    goal_line("", "  tool runs per job-hour, guests logging twice a second", "<= 60",
              mr.chatty_tool_runs_per_hour, 60, "", "floor: one state read a minute = 60");
    goal_p99("", "  client <suspend/> -> controlvm pause started, toggled jobs", 1.1, mr.pause,
             mr.pause_missed, "floor: the 1 s pass");
    if (!clean) printf("    left in the registry:\n%s", mr.registry_after.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool long_mode = false, keep = false;
    int toggles = 100, many = 8, changes = 40, exits = 8;
    bool many_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--long") {
            long_mode = true;
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--toggles" && i + 1 < argc) {
            toggles = std::max(2, atoi(argv[++i]));
        } else if (a == "--many-only") {
            many_only = true;
        } else if (a == "--many" && i + 1 < argc) {
            many = std::max(0, atoi(argv[++i]));
        } else if (a == "--changes" && i + 1 < argc) {
            changes = std::max(2, atoi(argv[++i]));
        } else if (a == "--exits" && i + 1 < argc) {
            exits = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr,
                    "usage: %s [--long] [--toggles N] [--many N] [--changes N] [--exits N] "
                    "[--many-only] [--keep]\n"
                    "  --long       memory at minute 1 and minute 30 (default: minute 1 and 5)\n"
                    "  --toggles N  suspend/resume toggles of the latency job (default 100)\n"
                    "  --many N     jobs at once in one VirtualBox home afterwards (default 8, "
                    "0: none)\n"
                    "  --many-only  only the jobs in one home (no CPU ratio against one job)\n"
                    "  --changes N  VM pauses made from outside (default 40)\n"
                    "  --exits N    jobs whose VM process exits (default 8)\n"
                    "  --keep       keep the jobs' folders (slots, homes, logs) for a look\n",
                    argv[0]);
            return 64;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (many_only) {
        report_many(std::max(1, many), keep, NAN);
        return 0;
    }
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
    // A, B and G.
    MONITORED mon[3];
    mon[0].label = "10KB";
    mon[0].log_bytes = 10 * 1024;
    mon[1].label = "100MB";
    mon[1].log_bytes = 100L << 20;
    mon[2].label = "chatty";
    mon[2].log_bytes = 10 * 1024;
    char duration[64];
    snprintf(duration, sizeof duration, "<job_duration>%.0f</job_duration>", job_duration);
    for (MONITORED& m : mon) {
        m.job.vbox_config(big_conf);
        m.job.guest(&m == &mon[2] ? CHATTY_GUEST : guest);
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
    TICK_FLOOR bare_thread;  // the timer thread's floor: a bare 0.1 s thread
    bare_thread.alarm = false;
    bare_thread.start();

    // E: its VM paused from outside; F: guests that power off.
    OUTSIDE_CHANGES outside;
    outside.start(changes, rss_at[1] + 120);
    UNLOGGED_CHANGES unlogged;
    unlogged.start({12, 3, 40, 21, 9, 30, 5, 50}, rss_at[1] + 180);
    std::vector<std::unique_ptr<VM_EXIT_JOB>> exiting;
    for (int i = 0; i < exits; ++i) {
        exiting.push_back(std::make_unique<VM_EXIT_JOB>());
        exiting.back()->start(10 + 1.37 * i);
    }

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
        for (MONITORED& m : mon) advance(m, tick_floor, bare_thread, floor_set);
        outside.step(wall_now());
        unlogged.step(wall_now());
        for (auto& x : exiting) x->step(wall_now());
        bool measuring = false;
        for (const MONITORED& m : mon) measuring = measuring || m.phase == MONITORED::measuring;
        double now = wall_now();
        if (measuring && now >= next_floor && now - t0 < rss_at[1] - 3) {
            // Alternately against each job's VM; counted in every open window.
            const E2E_JOB& fj = mon[which_floor].job;
            FLOOR_RUN f = bare_showvminfo(fj.home, fj.slot, E2E_JOB::vm_name());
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

    E2E_RUN runs[3];
    for (int k = 0; k < 3; ++k) {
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
    bare_thread.stop();
    while (!outside.finished() && wall_now() - t0 < rss_at[1] + 60) {
        outside.step(wall_now());
        sleep_for(0.01);
    }
    outside.job.vboxmanage({"-q", "controlvm", E2E_JOB::vm_name(), "poweroff"});
    outside.job.finish();
    unlogged.finish();
    for (auto& x : exiting) x->finish();

    // The stand-in's cost outside its own time measurement (exec, loading,
    // exit), from the floor runs: wall time at the caller minus the time
    // the call log gives.
    std::vector<double> overheads;
    for (MONITORED& m : mon)
        for (const CALL& c : m.log.calls)
            if (const FLOOR_RUN* f = floor_set.of(c)) overheads.push_back(f->wall - c.duration);
    double per_call_overhead = overheads.empty() ? 0 : median(overheads);

    // ---- The figures ----
    std::vector<double> p1[2], p3_own, p3_timer, floor_own, floor_timer, per_pass[2], floor_cpu,
        p3_bare;
    for (int k = 0; k < 2; ++k) {
        for (const WINDOW& w : mon[k].windows) {
            p1[k].push_back(w.per_pass / w.floor);
            per_pass[k].push_back(w.per_pass);
            if (k == 0) {
                p3_own.push_back(w.own_share);
                p3_timer.push_back(w.timer_share);
                p3_bare.push_back(w.bare_thread_share);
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
    for (int k = 0; k < 3; ++k)
        if (!runs[k].exit_status || *runs[k].exit_status != 0)
            printf("NOTE: job %s did not finish with 0\n", mon[k].label.c_str());

    // ---- What matters on a volunteer's host ----
    printf("\nOn a real host (goal; measured; floor beside it)\n");
    const std::vector<WINDOW>& wa = mon[0].windows;
    // Tool runs per job-hour over a job's windows (its steady state), the
    // bench's floor runs left out.
    auto tool_runs = [&](int k, const char* id, const char* what) {
        const std::vector<WINDOW>& w = mon[k].windows;
        double from = w.empty() ? 0 : w.front().start, to = w.empty() ? 0 : w.back().end;
        size_t n =
            mon[k].log.count(from, to, [&](const CALL& c) { return floor_set.of(c) != nullptr; });
        double rate = to > from ? double(n) / (to - from) * 3600 : NAN;
        goal_line(id, what, "<= 60", rate, 60, "",
                  fmt("%zu runs in %.0f s; floor: one state read a minute = 60", n, to - from));
    };
    tool_runs(0, "H1", "tool runs per job-hour, quiet guest (job A, steady state)");
    tool_runs(2, "", "  guest logging twice a second (job G)");
    goal_p99("H2", "VM paused from outside -> \"VM state change detected\"", 1.5, outside.seen,
             outside.missed, "floor: the bench's 10 ms polling of stderr.txt");
    goal_p99("", "  paused without a log line -> \"VM state change detected\"", 61, unlogged.seen,
             unlogged.missed, "floor: the safety read once a minute");
    std::vector<double> exit_seen, exit_end;
    std::set<int> statuses;
    for (auto& x : exiting) {
        if (!std::isnan(x->seen_at)) exit_seen.push_back(x->seen_at - x->gone_at);
        if (!std::isnan(x->exited_at) && !std::isnan(x->gone_at))
            exit_end.push_back(x->exited_at - x->gone_at);
        statuses.insert(x->exit_status);
    }
    goal_p99("H3", "VM process exits -> \"VM state change detected\"", 1.5, exit_seen,
             int(exiting.size() - exit_seen.size()), "floor: the bench's 10 ms polling");
    std::string status_text;
    for (int st : statuses) status_text += " " + std::to_string(st);
    printf(
        "    VM process exits -> the job's end (program exited): p50 %.3f s, p99 %.3f s, n=%zu, "
        "exit status%s (report; required waits within: clean-up 5 s, finish 2 s)\n",
        median(exit_end), percentile(exit_end, 99), exit_end.size(), status_text.c_str());
    goal_p99("H4", "client <suspend/> -> controlvm pause started, one job", 1.1, t.pause, 0,
             "floor: the 1 s pass");
    SPREAD own = spread(p3_own), bare = spread(p3_bare);
    std::vector<double> main_share, timer_ratio;
    for (const WINDOW& w : wa) {
        main_share.push_back(w.own_share - w.timer_share);
        timer_ratio.push_back(w.bare_thread_share > 0 ? w.timer_share / w.bare_thread_share : NAN);
    }
    goal_line("H5", "own CPU (no children), % of one core", "<= 0.05 %", own.median, 0.05, "%",
              fmt("min %.4f max %.4f; floor: a bare 0.1 s thread %.4f %%", own.min, own.max,
                  bare.median));
    goal_line("", "  main thread, % of one core", "<= 0.01 %", median(main_share), 0.01, "%",
              "floor: 0 (nothing to do between passes)");
    std::vector<double> chatty_main;
    for (const WINDOW& w : mon[2].windows) chatty_main.push_back(w.own_share - w.timer_share);
    goal_line("", "  main thread, guest logging twice a second (job G)", "<= 0.01 %",
              median(chatty_main), 0.01, "%", "its lines echoed, read no state");
    goal_line("", "  timer thread / a bare 0.1 s thread", "<= 1.3", median(timer_ratio), 1.3, "x",
              fmt("timer %.4f %%, bare thread %.4f %%", median(p3_timer), bare.median));
    double alone = 0;
    {
        std::vector<double> v;
        for (const WINDOW& w : wa) v.push_back(w.all_per_second);
        alone = median(v);
    }
    if (many > 0) report_many(many, keep, alone);
    if (keep) {
        // Moved aside, the folders outlive the fixtures' clean-up.
        for (E2E_JOB* j : {&mon[0].job, &mon[1].job, &mon[2].job, &toggler, &traced}) {
            std::string kept = j->root + "-kept";
            if (rename(j->root.c_str(), kept.c_str()) == 0) printf("kept: %s\n", kept.c_str());
        }
    }
    return 0;
}

/*
 * Runs several jobs at once against one shared home and measures how they affect each other. After
 * starting them all, a polling loop follows the call log to learn when each reaches its monitoring
 * loop, then samples CPU time at both edges of a common steady window. Once the jobs have
 * finished, the log is split by VM name to find port collisions, toggle latencies and call rates.
 * The VM name is thus the key that ties a call to its job.
 */
#include "many_jobs.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "bench_clock.h"
#include "call_log.h"
#include "cpu_meter.h"
#include "e2e_support.h"
#include "latency.h"
#include "md5.h"

namespace gw_bench {

using namespace gw_e2e;

// Reads each option with the word after it. Values that atoi turns into 0 or less are dropped, and
// a port set twice is listed twice.
std::vector<std::pair<std::string, int>> configured_ports(const std::vector<std::string>& texts) {
    std::vector<std::pair<std::string, int>> ports;
    for (const std::string& t : texts) {
        std::vector<std::string> w;
        size_t s = 0;
        while (s <= t.size()) {
            size_t e = t.find(' ', s);
            if (e == std::string::npos) e = t.size();
            w.push_back(t.substr(s, e - s));
            s = e + 1;
        }
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            std::string v = w[i + 1];
            if (w[i] == "--vrdeport") {
                int p = atoi(v.c_str());
                if (p > 0) ports.push_back({"vrde", p});
            } else if (w[i] == "--natpf1" && v != "delete") {
                // NAME,tcp,IP,HOSTPORT,...: the fourth field.
                size_t a = 0;
                // Each step moves a just past the next comma: for "r,tcp,,2222,,22" it goes 2, 6,
                // 7, and atoi then reads 2222 and stops at the following comma.
                for (int k = 0; k < 3 && a != std::string::npos; ++k) a = v.find(',', a) + 1;
                if (a == 0 || a >= v.size()) continue;
                int p = atoi(v.c_str() + a);
                if (p > 0) ports.push_back({"natpf", p});
            }
        }
    }
    return ports;
}

namespace {

// One job with its measuring state. A pid, cpu0 or cpu1 of 0 means not known or not sampled yet.
struct MANY_JOB {
    std::unique_ptr<E2E_JOB> job;
    std::string result, vm;
    bool toggled = false;
    bool chatty = false;  // its guest logs a console line twice a second
    int pid = 0;
    bool in_loop = false;
    CPU_GROUP group;
    bool grouped = false;
    long long cpu0 = 0, cpu1 = 0;
    E2E_RUN run;
};

// The two sources don't share a starting point, so both samples of a job must come from the same
// one. They do: grouped is settled before the steady window opens.
long long job_cpu_ns(const MANY_JOB& j) {
    return j.grouped ? j.group.usage_ns() : process_and_children_ticks_ns(j.pid);
}

}  // namespace

MANY_RESULT run_many(const MANY_OPTIONS& o) {
    MANY_RESULT r;
    r.jobs = o.jobs;
    std::vector<MANY_JOB> jobs(size_t(o.jobs));
    for (size_t i = 0; i < jobs.size(); ++i) {
        MANY_JOB& j = jobs[i];
        j.job = std::make_unique<E2E_JOB>();
        if (i > 0) j.job->home = jobs[0].job->home;
        j.result = "many_" + std::to_string(i) + "_0";
        // Has to equal the VM name the job itself uses, since its calls are found in the shared
        // log by this name alone.
        j.vm = "kelvo_" + md5_string(j.result.data(), int(j.result.size())).substr(0, 16);
        // Of eight jobs, 1, 3, 5 and 7 are toggled, 2 and 6 chatty, 0 and 4 plain. No job is both
        // toggled and chatty.
        j.toggled = i % 2 == 1;
        j.chatty = i % 4 == 2;
    }
    const E2E_JOB& first = *jobs[0].job;
    first.vbox_config("call_log_max_bytes = 0\n");
    char elements[256];
    snprintf(elements, sizeof elements,
             "<job_duration>%.0f</job_duration>\n<enable_network/>\n<pf_guest_port>22</"
             "pf_guest_port>\n<enable_remotedesktop/>",
             o.job_duration);
    const double toggles_from = 12;
    for (MANY_JOB& j : jobs) {
        j.job->guest(j.chatty ? "cpu 0.02\nchatter 0.5 console\nat 0 log guest is up\n"
                              : "cpu 0.02\nat 0 log guest is up\n");
        j.job->job(elements);
        std::vector<std::string> sim = {"--result-name", j.result};
        if (j.toggled) {
            // 1.3 s apart, from a start that differs by job: the requests
            // meet the passes at every phase.
            char at[64];
            for (int k = 0; k < o.toggles; ++k) {
                // Job 1 gets suspend at 12.17 and resume at 13.47, job 3 at 12.51 and 13.81. An
                // odd o.toggles makes the last request a suspend.
                snprintf(at, sizeof at, "%.2f %s",
                         toggles_from + 0.17 * double(&j - &jobs[0]) + 1.3 * k,
                         k % 2 ? "resume" : "suspend");
                sim.insert(sim.end(), {"--at", at});
            }
        }
        j.job->start(sim, {}, o.job_duration + 1.3 * o.toggles + 120);
    }
    const double t0 = wall_now();
    CALL_LOG log;
    log.path = first.home + "/vboxsim-calls.jsonl";

    // The quiet jobs' steady state: from 5 s after the last of them reached
    // its monitoring loop to 5 s before the first would end.
    double steady_from = 0, steady_to = 0;
    bool all_ended = false;
    while (!all_ended && wall_now() - t0 < o.job_duration + 1.3 * o.toggles + 150) {
        log.update();
        double now = wall_now();
        bool quiet_in_loop = true;
        all_ended = true;
        for (MANY_JOB& j : jobs) {
            if (!j.pid) {
                for (const auto& l : j.job->events_so_far())
                    if (json_field(l, "event") == "start")
                        j.pid = atoi(json_field(l, "pid").value_or("0").c_str());
            }
            if (!j.in_loop && j.pid) {
                for (const CALL& c : log.calls)
                    if (starts_with(c.text, "controlvm " + j.vm + " cpuexecutioncap"))
                        j.in_loop = true;
                // Reached once per job, on the turn in_loop becomes true. If the group can't be
                // made or joined, it is removed and CPU time comes from process ticks instead.
                if (j.in_loop && !j.toggled) {
                    j.grouped =
                        j.group.make("gw_job_bench." + std::to_string(getpid()) + "." + j.result) &&
                        j.group.add(j.pid);
                    if (!j.grouped) j.group.remove();
                }
            }
            if (!j.toggled && !j.in_loop) quiet_in_loop = false;
            // ended() stands first so that && still calls it for the remaining jobs after one was
            // found running.
            all_ended = j.job->ended() && all_ended;
        }
        if (steady_from == 0 && quiet_in_loop) {
            // Set once, when the last untoggled job is in its loop. With that at 100 and a
            // duration of 60, the window is 105 to 150. A duration of 15 or less leaves no
            // positive span, and the rates below are not computed.
            steady_from = now + 5;
            steady_to = steady_from + o.job_duration - 15;
        }
        if (steady_from != 0) {
            for (MANY_JOB& j : jobs) {
                if (j.toggled) continue;
                if (now >= steady_from && j.cpu0 == 0) j.cpu0 = job_cpu_ns(j);
                if (now >= steady_to && j.cpu1 == 0) j.cpu1 = job_cpu_ns(j);
            }
        }
        sleep_for(0.01);
    }
    r.seconds = wall_now() - t0;
    for (MANY_JOB& j : jobs) {
        j.run = j.job->finish();
        j.group.remove();
    }
    // Picks up the calls logged since the loop's last turn, such as those of the jobs' endings.
    log.update();

    // Ports: which VMs chose each, for what.
    std::map<int, std::set<std::string>> chosen;
    int quiet = 0, quiet_cpu = 0, chatty = 0;
    double runs = 0, chatty_runs = 0, cpu = 0;
    for (MANY_JOB& j : jobs) {
        CALL_LOG own = log.naming(j.vm);
        std::vector<std::string> texts;
        for (const CALL& c : own.calls) texts.push_back(c.text);
        // The set holds VM and kind together: repeating a port for the same use counts once, while
        // one VM using it for both kinds counts as a collision.
        for (const auto& [kind, p] : configured_ports(texts)) chosen[p].insert(j.vm + " " + kind);
        if (j.run.exit_status && *j.run.exit_status == 0 && j.run.finish_called) ++r.completed;
        std::string text = j.job->log();
        if (text.find("0x80BB0007") != std::string::npos ||
            text.find("VBOX_E_INVALID_OBJECT_STATE") != std::string::npos ||
            text.find("is already locked") != std::string::npos)
            ++r.lock_errors;
        if (j.toggled) {
            TOGGLES t = toggle_latencies(j.run, own);
            r.pause.insert(r.pause.end(), t.pause.begin(), t.pause.end());
            r.pause_missed += t.missed;
        } else if (steady_from != 0 && j.chatty) {
            ++chatty;
            chatty_runs +=
                double(own.count(steady_from, steady_to, [](const CALL&) { return false; }));
        } else if (steady_from != 0) {
            ++quiet;
            runs += double(own.count(steady_from, steady_to, [](const CALL&) { return false; }));
            // Jobs lacking a sample are left out of both the sum and its divisor quiet_cpu, so
            // they don't pull the average down.
            if (j.cpu0 && j.cpu1) {
                cpu += double(j.cpu1 - j.cpu0) * 1e-9;
                ++quiet_cpu;
                r.cgroup = j.grouped;
            }
        }
    }
    for (const auto& [port, vms] : chosen) {
        // A port chosen by two VMs adds 2 to ports but only one collision.
        r.ports += int(vms.size());
        if (vms.size() > 1) {
            ++r.port_collisions;
            r.shared_ports.push_back(port);
        }
    }
    double span = steady_to - steady_from;
    // NAN (not measured) without such jobs.
    r.tool_runs_per_hour = quiet && span > 0 ? runs / quiet / span * 3600 : NAN;
    r.chatty_tool_runs_per_hour = chatty && span > 0 ? chatty_runs / chatty / span * 3600 : NAN;
    if (quiet_cpu && span > 0) r.cpu_per_second = cpu / quiet_cpu / span;
    // Asked after all jobs have finished, so it shows the VMs and disks still registered then.
    r.registry_after =
        first.vboxmanage({"-q", "list", "vms"}).out + first.vboxmanage({"-q", "list", "hdds"}).out;
    if (o.keep) {
        for (MANY_JOB& j : jobs) {
            std::string kept = j.job->root + "-kept";
            if (rename(j.job->root.c_str(), kept.c_str()) == 0) printf("kept: %s\n", kept.c_str());
        }
    }
    // The shared home is the first job's: it goes last.
    while (jobs.size() > 1) jobs.pop_back();
    return r;
}

}  // namespace gw_bench

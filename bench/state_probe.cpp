#include "state_probe.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bench_clock.h"

namespace gw_bench {

using namespace gw_e2e;

bool process_gone(pid_t pid) {
    if (pid <= 0) return true;
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string st = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t p = st.rfind(')');
    return p == std::string::npos || p + 2 >= st.size() || st[p + 2] == 'Z' || st[p + 2] == 'X';
}

namespace {

bool first_pass(const CALL& c) {
    return starts_with(c.text, "controlvm ") && c.text.find("cpuexecutioncap") != std::string::npos;
}

// Whether one of `lines` is the program's notice of the new state `to`.
bool has_state_change(const std::vector<std::string>& lines, const std::string& to) {
    for (const std::string& l : lines)
        if (l.find(STATE_CHANGE_LINE) != std::string::npos &&
            l.find("new = '" + to + "'") != std::string::npos)
            return true;
    return false;
}

}  // namespace

void OUTSIDE_CHANGES::start(int changes, double timeout) {
    wanted = changes;
    calls.path = job.home + "/vboxsim-calls.jsonl";
    log.path = job.path("stderr.txt");
    job.guest("cpu 0.02\nat 0 log guest is up\n");
    job.job("<job_duration>100000</job_duration>");
    job.start({}, {}, timeout);
}

void OUTSIDE_CHANGES::step(double now) {
    if (!in_loop) {
        calls.update();
        for (const CALL& c : calls.calls)
            if (first_pass(c)) in_loop = true;
        if (in_loop) next_change = now + 3;
    }
    std::vector<std::string> lines = log.update();
    if (waiting) {
        if (has_state_change(lines, "paused")) {
            seen.push_back(now - changed_at);
            waiting = false;
            resuming = true;
        } else if (now - changed_at > 20) {
            ++missed;
            waiting = false;
            resuming = true;
        }
    }
    if (resuming) {
        // The program resumes a VM that its client has not suspended: the
        // next pause waits for that.
        if (has_state_change(lines, "running") || now - changed_at > 40) {
            resuming = false;
            next_change = now + 0.4 + std::fmod(0.737 * made, 2.0);
        }
        return;
    }
    if (waiting || !in_loop || made >= wanted || now < next_change) return;
    // The change counts from the command's start: the program may see it
    // before the command has returned.
    changed_at = wall_now();
    job.vboxmanage({"-q", "controlvm", E2E_JOB::vm_name(), "pause"});
    ++made;
    waiting = true;
}

void UNLOGGED_CHANGES::start(const std::vector<double>& gaps, double timeout) {
    log.path = job.path("stderr.txt");
    std::string guest = "cpu 0.02\nat 0 log guest is up\n";
    double at = 0;
    for (double gap : gaps) {
        at += gap;
        guest += "at " + std::to_string(at) + " unlogged-pause\n";
    }
    job.guest(guest);
    job.job("<job_duration>100000</job_duration>");
    job.start({}, {}, timeout);
}

void UNLOGGED_CHANGES::step(double now) {
    std::vector<std::string> lines = log.update();
    if (has_state_change(lines, "paused")) {
        if (!std::isnan(changed_at)) seen.push_back(now - changed_at);
        changed_at = NAN;
        last_seen = now;
    } else if (!std::isnan(changed_at) && now - changed_at > 90) {
        ++missed;
        changed_at = NAN;
        last_seen = now;
    }
    if (now < next_look || !std::isnan(changed_at)) return;
    next_look = now + 1;
    std::string out =
        job.vboxmanage({"-q", "showvminfo", E2E_JOB::vm_name(), "--machinereadable"}).out;
    if (out.find("\nVMState=\"paused\"") == std::string::npos) return;
    // The program has not logged this pause yet (it would be running again).
    size_t p = out.find("\nVMStateChangeTime=\"");
    if (p == std::string::npos) return;
    double t = iso_seconds(out.substr(p + 20, out.find('"', p + 20) - (p + 20)));
    // A pause the program saw before this look (and has not undone yet).
    if (t > last_seen) changed_at = t;
}

void UNLOGGED_CHANGES::finish() {
    // A pause still waiting when the run ends has had less than its minute.
    job.vboxmanage({"-q", "controlvm", E2E_JOB::vm_name(), "poweroff"});
    job.finish();
}

void VM_EXIT_JOB::start(double poweroff_at) {
    log.path = job.path("stderr.txt");
    char guest[128];
    snprintf(guest, sizeof guest, "cpu 0.02\nat 0 log guest is up\nat %.2f poweroff\n",
             poweroff_at);
    job.guest(guest);
    job.job("<job_duration>100000</job_duration>");
    job.start({}, {}, poweroff_at + 120);
}

void VM_EXIT_JOB::step(double now) {
    std::vector<std::string> lines = log.update();
    if (!vm) {
        std::vector<pid_t> pids = vm_process_ids(job.home);
        if (pids.size() == 1) vm = pids[0];
        return;
    }
    if (std::isnan(gone_at) && process_gone(vm)) gone_at = now;
    // The state that follows the exit (a line may come before this poll
    // saw the process gone: then both count as now).
    for (const std::string& l : lines) {
        if (!std::isnan(seen_at) || l.find(STATE_CHANGE_LINE) == std::string::npos ||
            l.find("new = 'running'") != std::string::npos)
            continue;
        seen_at = now;
        if (std::isnan(gone_at)) gone_at = now;
    }
}

void VM_EXIT_JOB::finish() {
    E2E_RUN run = job.finish();
    double wall0 = 0;
    for (const auto& l : run.of("start"))
        wall0 = atof(json_field(l, "wall_time").value_or("0").c_str());
    for (const auto& l : run.of("exit"))
        exited_at = wall0 + atof(json_field(l, "t").value_or("0").c_str());
    exit_status = run.exit_status.value_or(-1);
}

}  // namespace gw_bench

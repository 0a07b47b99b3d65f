// Many jobs at once in ONE VirtualBox home, as on a volunteer's machine
// where every job of a project shares the home: each job forwards a port
// and has remote desktop; the odd ones are suspended and resumed by their
// client, the even ones are left alone: every other one of them (jobs 2, 6,
// ...) with a guest that logs a console line twice a second, the rest quiet. Owns the jobs' folders
// (the shared home is the first job's) for the run; nothing is left when `run_many` returns.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace gw_bench {

struct MANY_OPTIONS {
    int jobs = 8;
    // Elapsed seconds each job runs: several minutes, so that the state
    // reads of a quiet job, a minute apart, can be counted.
    double job_duration = 240;
    int toggles = 20;   // suspends and resumes of each toggled job
    bool keep = false;  // keep the folders ("-kept")
};

struct MANY_RESULT {
    int jobs = 0, completed = 0;           // exit status 0 with kelvo_finish
    int ports = 0;                         // forwarding and remote-desktop ports chosen
    int port_collisions = 0;               // ports chosen by more than one VM
    std::vector<int> shared_ports;         // which
    int lock_errors = 0;                   // jobs whose log shows a session lock error
    std::string registry_after;            // "list vms" and "list hdds" of the home afterwards
    double tool_runs_per_hour = 0;         // quiet jobs, steady state
    double chatty_tool_runs_per_hour = 0;  // the jobs whose guest logs twice a second
    double cpu_per_second = 0;  // quiet jobs: CPU seconds (program and children) per second
    bool cgroup = false;        // CPU from cgroups (else /proc ticks)
    std::vector<double> pause;  // client "<suspend/>" -> "controlvm pause" started, s
    int pause_missed = 0;
    double seconds = 0;  // the run's wall time
};

MANY_RESULT run_many(const MANY_OPTIONS& o);

// The host ports a job's VBoxManage calls configure: the host port of each
// "--natpf1 NAME,tcp,IP,HOSTPORT,GUESTIP,GUESTPORT" rule and the value of
// "--vrdeport". Unparseable rules give nothing.
// Each as {"natpf" or "vrde", port}.
std::vector<std::pair<std::string, int>> configured_ports(
    const std::vector<std::string>& command_texts);

}  // namespace gw_bench

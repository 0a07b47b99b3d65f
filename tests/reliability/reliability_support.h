// Helpers of the reliability suites: the processes a job leaves, and the
// check that a job left nothing behind in VirtualBox.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace gw_reliability {

// An integer from the environment, `fallback` when unset or empty.
inline int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// Every field a process's /proc/PID/stat has after the command name.
inline std::vector<std::string> stat_fields(pid_t pid, std::string* comm) {
    std::string stat = gw_e2e::read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    std::vector<std::string> out;
    if (open == std::string::npos || close == std::string::npos) return out;
    if (comm) *comm = stat.substr(open + 1, close - open - 1);
    std::istringstream in(stat.substr(close + 2));
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// The processes whose parent is `parent` and whose name is `name`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (pid_t pid : gw_e2e::process_ids()) {
        std::string comm;
        auto f = stat_fields(pid, &comm);
        if (f.size() > 1 && atoi(f[1].c_str()) == parent && comm == name) out.push_back(pid);
    }
    return out;
}

// The stand-in's VM processes of `home` that still run (not zombies).
inline std::vector<pid_t> vm_processes(const std::string& home) {
    std::vector<pid_t> out;
    for (pid_t pid : gw_e2e::vm_process_ids(home)) {
        auto f = stat_fields(pid, nullptr);
        if (!f.empty() && f[0] != "Z") out.push_back(pid);
    }
    return out;
}

// Nothing of the job left in VirtualBox or running.
inline void expect_nothing_left(const gw_e2e::E2E_JOB& job) {
    EXPECT_FALSE(job.vm_listed()) << job.log();
    EXPECT_EQ(job.vboxmanage({"list", "hdds"}).out.find("UUID:"), std::string::npos)
        << job.vboxmanage({"list", "hdds"}).out;
    EXPECT_TRUE(wait_for([&] { return vm_processes(job.home).empty(); }, 10))
        << "VM processes left: " << vm_processes(job.home).size();
}

}  // namespace gw_reliability

#include "exec_trace.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace gw_bench {

using namespace gw_e2e;

namespace {

// The result of a strace line ("... = 0", "... = 4242"), or -1.
long strace_result(const std::string& line) {
    size_t eq = line.rfind('=');
    if (eq == std::string::npos || line.find(')') == std::string::npos) return -1;
    const char* s = line.c_str() + eq + 1;
    while (*s == ' ') ++s;
    return (*s >= '0' && *s <= '9') ? atol(s) : -1;
}

}  // namespace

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

}  // namespace gw_bench

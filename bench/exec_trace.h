// The programs a job starts, from the execve lines of "strace -f".
#pragma once

#include <map>
#include <string>

namespace gw_bench {

struct EXECS {
    bool traced = false;                // the trace file had anything in it
    std::map<std::string, int> others;  // program -> successful starts
    int vboxmanage = 0;
};

// Reads the trace at `path`: the client stand-in and guestwarden at its
// start are the job itself; the stand-in's VM processes run the stand-in
// again ("/proc/self/exe"), counted as VBoxManage.
EXECS read_execs(const std::string& path);

// The first executable `name` on PATH, empty when there is none.
std::string find_program(const char* name);

}  // namespace gw_bench

// Latencies of the whole-job benchmark, paired from the client stand-in's
// event log (microseconds) and the VBoxManage stand-in's call log
// (nanoseconds; a command counts from the stand-in's main()), both wall
// clock.
#pragma once

#include <cmath>
#include <vector>

#include "call_log.h"
#include "cpu_meter.h"
#include "e2e_support.h"

namespace gw_bench {

// The client's "<suspend/>" and "<resume/>" against the first "controlvm
// ... pause" / "... resume" started after each and before the next request.
struct TOGGLES {
    std::vector<double> pause, resume;
    int missed = 0;  // requests without such a command
};
TOGGLES toggle_latencies(const gw_e2e::E2E_RUN& run, const CALL_LOG& log);

// Start-up and ending of a job against the stand-in's own time.
struct PHASES {
    double to_running = NAN, to_loop = NAN;  // client start -> startvm returned, first pass
    double startup_standin = NAN;            // the stand-in's time for the commands before
    int startup_calls = 0;
    double first_call = NAN;                    // client start -> first VBoxManage call
    double ending = NAN, ending_standin = NAN;  // job end -> program exited
    int ending_calls = 0;
    int poweroff_waits = 0;  // one-second waits for the VM to go off line
};
// The job's own calls (not the floor runs in `floors`), each counted with
// `per_call_overhead` seconds of process start and exit.
PHASES job_phases(const gw_e2e::E2E_RUN& run, const CALL_LOG& log, const FLOOR_SET& floors,
                  double per_call_overhead);

}  // namespace gw_bench

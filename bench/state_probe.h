// Changes the program has to notice by itself: a VM paused and resumed from
// outside (by the benchmark's own "VBoxManage controlvm NAME pause"), and a
// VM process that exits (the guest powers off). Each is a job of its own
// under the client stand-in, followed by `step` from the benchmark's loop,
// which it never blocks for more than one VBoxManage run.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <string>
#include <vector>

#include "call_log.h"
#include "e2e_support.h"

namespace gw_bench {

// The line the program logs when it sees a new VM state.
inline constexpr const char* STATE_CHANGE_LINE = "VM state change detected";

// Pauses the job's VM from outside `wanted` times; the program, whose
// client has not suspended the job, resumes it, and each pause waits for
// that and then 0.4 to 2.4 s more (to meet the program's passes at every
// phase). A pause counts from the start of the controlvm command to the
// program's STATE_CHANGE_LINE with the new state 'paused' in stderr.txt.
struct OUTSIDE_CHANGES {
    gw_e2e::E2E_JOB job;
    CALL_LOG calls;
    LINE_TAIL log;
    int wanted = 0, made = 0, missed = 0;
    bool in_loop = false, waiting = false, resuming = false;
    double changed_at = 0, next_change = 0;
    std::vector<double> seen;  // seconds, one per change seen

    void start(int changes, double timeout);
    void step(double now);
    bool finished() const { return made >= wanted && !waiting && !resuming; }
};

// A job whose guest pauses its VM without a line in VBox.log (the
// stand-in's unlogged-pause) after each of `gaps` (guest seconds after the
// previous one: they differ, so that the pauses meet the program's minute
// at different phases, one just after a read among them): only the
// program's safety read can see it. Each pause counts from the VM's state
// change (its VMStateChangeTime, read by the bench's own showvminfo once a
// second, in this job's home) to the program's STATE_CHANGE_LINE with the
// new state 'paused'; the program then resumes the VM and the guest clock
// goes on to the next one.
struct UNLOGGED_CHANGES {
    gw_e2e::E2E_JOB job;
    LINE_TAIL log;
    double changed_at = NAN, next_look = 0;
    double last_seen = 0;  // when the program's last 'paused' line was seen
    int missed = 0;
    std::vector<double> seen;  // seconds, one per change seen

    void start(const std::vector<double>& gaps, double timeout);
    void step(double now);
    void finish();
};

// A job whose guest powers off at guest second `poweroff_at`: the VM
// process's exit (polled every step), the program's STATE_CHANGE_LINE
// after it and the program's exit (from the client's event log).
struct VM_EXIT_JOB {
    gw_e2e::E2E_JOB job;
    LINE_TAIL log;
    pid_t vm = 0;
    double gone_at = NAN, seen_at = NAN, exited_at = NAN;
    int exit_status = -1;

    void start(double poweroff_at);
    void step(double now);
    void finish();
};

// Whether process `pid` has ended (gone or a zombie).
bool process_gone(pid_t pid);

}  // namespace gw_bench

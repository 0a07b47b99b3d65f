// The timing rules of the guest's completion trigger and of the periodic
// trickle, apart from the files and the runtime so that they can be tested
// on their own; guest_triggers.cpp applies them.
//
// Thread-safety: none needed; each works only on its arguments.
#pragma once

#include <cstddef>

// Seconds between seeing the completion file and ending the job.
constexpr double COMPLETION_DELAY = 60;
// The largest trickle message a trigger file may hold; a larger file is
// dropped unsent.
constexpr size_t MAX_TRICKLE_BYTES = 1 << 20;

// One check of the completion trigger at time `now`. `detect_time` (0 until
// the file is seen) is set when `present` is first true; a later check ends
// the job (true) once more than COMPLETION_DELAY seconds have passed since
// then, whether or not the file is still there.
bool completion_trigger_due(double& detect_time, bool present, double now);

// Whether the periodic trickle is due at `elapsed`: `period` has passed
// since `last_report` (0 on a fresh start and after a restart, so the first
// one of a restarted job comes at once). When due, `last_report` becomes
// `elapsed`. A period that is not a number is never due.
bool trickle_period_due(double& last_report, double elapsed, double period);

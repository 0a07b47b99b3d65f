// What the driver's start-up (driver_startup.cpp) and its monitoring loop
// (monitor.cpp) share beyond driver.h. Main thread only.
#pragma once

struct APP_INIT_DATA;
class VM_CONTROL;

// Logs a note of two lines, each with the log prefix: `first` and `second`
// without their line ends.
void log_two_line_note(const char* first, const char* second);

// Asks the client to restart the job in 86400 s (kelvo_temporary_exit). The
// runtime returns only when it could not write its marker file; the job then
// finishes with that error, so the process never goes on after a decision to
// leave.
[[noreturn]] void driver_temporary_exit(const char* reason, bool notice = false);

// Ends the job after a terminating signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT)
// like a quit: logs which one came, powers the VM off (it
// stays registered) and asks for a restart. With `poll_first` the VM's state
// is read first (start-up, where the flags may be stale or never read); the
// loop has just polled.
[[noreturn]] void end_on_term(VM_CONTROL& vm, bool poll_first);

// The monitoring loop, from its first pass until the job ends. `vm` is online;
// `checkpoint_cpu_time` is the CPU time of the checkpoint file (0 without),
// `checkpoint_offset` the seconds added to the first checkpoint deadline.
[[noreturn]] void monitoring_loop(VM_CONTROL& vm, APP_INIT_DATA& aid, double checkpoint_cpu_time,
                                  double fraction_done, double checkpoint_offset);

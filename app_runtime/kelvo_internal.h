// State shared by the runtime's own files (start-up and exit, the timer
// thread, trickles and uploads). Not part of the application's interface;
// tests include it to drive the timer's tick without the thread.
//
// Every value the two threads share is atomic (relaxed unless noted). The
// values written only during start-up, before the timer thread exists
// (options, standalone, initial_wu_cpu_time), are plain.
#pragma once

#include <atomic>
#include <mutex>

#include "kelvo_api.h"

namespace kelvo_rt {

extern KELVO_OPTIONS options;
extern bool standalone;
extern APP_INIT_DATA aid;
// The three init data values the timer thread reads, republished after each
// re-read so that the thread never reads the record the main thread rewrites.
extern std::atomic<int> client_pid;
extern std::atomic<double> fraction_done_start;
extern std::atomic<double> fraction_done_end;

extern double initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;  // -1 until reported
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<bool> finishing;

// The one mutex: guards suspend_request and the test-and-set of
// kelvo_status.suspended against it.
extern std::mutex mutex;
extern bool suspend_request;

// Set (release, after the status) when the timer thread asks the main
// thread to end the process; the SIGALRM handler acquires it.
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;

// Trickle, upload, network and announcement state.
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<void (*)()> timer_callback;
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;

// Stack size of the timer thread.
extern const size_t timer_thread_stack_size;

// The checkpoint countdown's start value: the whole-second checkpoint period
// or the application's minimum, whichever is larger; 300 when both are 0.
int checkpoint_countdown_start(double checkpoint_period);

// Process user + system CPU seconds plus earlier runs (initial_wu_cpu_time),
// stored in last_wu_cpu_time.
void update_cpu_time();

// One tick of the timer thread (everything after its 0.1 s sleep). Returns
// false when the thread must end (exit_from_timer_thread was called: the
// exit flag and status are set for the SIGALRM handler).
bool timer_tick();

// Channel handlers of the tick; each takes at most one message. The control
// handler returns false when the thread must end.
void handle_heartbeat_msg();
bool handle_control_msg();
void handle_trickle_down_msg();
// The once-a-second notices and announcements of trickles, uploads and
// graphics addresses.
void send_trickle_notices();
void send_announcements();
// Whether the client is gone (heartbeat deadline passed, or client_pid no
// longer exists, probed on ticks that are multiples of 100); writes the
// reason when it is.
bool client_dead();
// Builds the timer thread's progress report into buf (1024 bytes).
void build_progress_report(char* buf, size_t len);

// Starts the timer thread with SIGALRM blocked in it; 0 or the error number.
int start_timer_thread();
// Installs the SIGALRM handler and, when `act_directly` is on (the only
// case in which the handler can act), starts the 0.1 s interval timer; 0 or
// -1.
int start_worker_signals();

// The one way out: releases the lock, kills descendants if managed,
// finishes the diagnostics, flushes and _exits with status.
[[noreturn]] void kelvo_exit(int status);

// Clears the trickle, upload and announcement state (tests).
void reset_side_messages();

}  // namespace kelvo_rt

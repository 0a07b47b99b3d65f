// The application's interface to the kelvo client: start-up and every way
// out of the process, the status record the timer thread keeps, progress
// and status reports, checkpoints and critical sections, trickles, upload
// files, network requests and the graphics announcements.
//
// Threads. The calls here are made from the application's main thread (the
// thread that called kelvo_init_options). The runtime runs one timer thread
// of its own that reads the client's messages every 0.1 s and records them in
// kelvo_status; every member of kelvo_status and every value shared with the
// timer thread is atomic, so the application may read kelvo_status at any
// time without a lock. SIGALRM is taken by the runtime; with act_directly on
// a 0.1 s interval timer raises it on the application's thread, with it off
// (the runtime only records requests) no timer runs.
//
// Ending. kelvo_finish, kelvo_temporary_exit and the runtime's own exits
// (quit, abort, lost client) end the process with _exit: no exit handlers or
// static destructors run.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "app_init_data.h"

struct KELVO_OPTIONS {
    int reserved = 0;            // copied, never read
    int owns_slot = 0;           // take "kelvo_lockfile", write "kelvo_finish_called"
    int watch_heartbeat = 0;     // read heartbeats, end (or flag) on a lost client
    int handle_control = 0;      // read the control channel
    int send_status = 0;         // the timer thread sends CPU time and progress itself
    int act_directly = 0;        // the runtime parks/ends the process on requests itself
    int fork_worker = 0;         // fork: the child works, the parent relays control
    int manage_descendants = 0;  // suspend, resume and kill descendants with the process
};

// The runtime's status record. Written by the timer thread (the application
// resets reread_app_info after re-reading the init data); read by anyone.
// Copies load each member on its own: a copy is not one consistent snapshot.
struct KELVO_STATUS {
    std::atomic<int> client_lost{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_requested{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_requested{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> suspend_network{0};

    KELVO_STATUS() = default;
    KELVO_STATUS(const KELVO_STATUS& o) { *this = o; }
    KELVO_STATUS& operator=(const KELVO_STATUS& o);
};

extern KELVO_STATUS kelvo_status;

// ---- Start-up (main thread, once) --------------------------------------

// Starts the diagnostics if needed (their error is returned), then
// kelvo_init_options with owns_slot, watch_heartbeat, handle_control,
// send_status and act_directly on.
int kelvo_init();
// kelvo_init's options plus fork_worker (the diagnostics start in
// kelvo_init_options_general).
int kelvo_init_parallel();
// Full start-up: lock, init data, shared block (or standalone), timer thread,
// SIGALRM handler and (with act_directly) its interval timer. 0, or the
// failing step's result. With
// fork_worker the calling process becomes a relay that never returns; the
// child returns 0 from here and does the work.
int kelvo_init_options(KELVO_OPTIONS* opt);
// The common set-up without the timer thread. A lock held by another process
// is waited for once (35 s); then the process ends with a temporary exit.
int kelvo_init_options_general(KELVO_OPTIONS& opt);

// ---- Init data and small accessors --------------------------------------

// Re-reads "init_data.xml" into the runtime's record: 0, -108 when missing
// or unreadable, or the reader's error. Main thread only.
int kelvo_parse_init_data_file();
int kelvo_get_init_data_p(APP_INIT_DATA* out);  // copy of the record; 0
int kelvo_get_init_data(APP_INIT_DATA& out);    // copy of the record; 0
int kelvo_is_standalone();                      // 1 without a client
int kelvo_get_status(KELVO_STATUS* out);        // copy of kelvo_status; 0
int kelvo_wu_cpu_time(double& out);             // CPU seconds incl. earlier runs; 0
double kelvo_worker_thread_cpu_time();          // user + system CPU of this process
int kelvo_set_min_checkpoint_period(int seconds);

// ---- Ending ---------------------------------------------------------------

// The job is over: reports, quiesces the timer thread (2 s), writes
// "kelvo_finish_called" when status is 0 and the slot is owned, exits.
[[noreturn]] void kelvo_finish(int status);
// Asks the client to restart the job after delay seconds. Writes
// "kelvo_temporary_exit", logs "called kelvo_temporary_exit(DELAY): REASON"
// (without ": REASON" when there is none) and exits with 0; returns only
// on failure, without the log line: -108
// when the file cannot be created, -105 (file removed) when it cannot be
// written in full.
int kelvo_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);

// "HH:MM:SS (pid):" into buf, always NUL-terminated within len; returns buf.
char* kelvo_msg_prefix(char* buf, int len);

// Logs one message to standard error: the prefix above, a blank, then `fmt`
// formatted, in one write (lines of concurrent writers do not mix). The
// caller ends the message with its own "\n".
void kelvo_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- File names -----------------------------------------------------------

// The physical name of a logical file name: the name itself, or the path a
// link file ("<soft_link>path</soft_link>" on its first line) points to.
// -116 for a null name, else 0.
int kelvo_resolve_filename(const char* virtual_name, char* physical_name, int len);
int kelvo_resolve_filename_s(const char* virtual_name, std::string& physical_name);
// "projects/" + the URL's escaped directory-name form, cut to dirsize - 1.
void url_to_project_dir(const char* url, char* dir, int dirsize = 1024);

// ---- Status, progress, checkpoints (main thread) ----------------------------

// Sends a status report now: 0, or -103 while the client has not taken the
// previous report (nothing is queued). 0 and nothing sent in standalone mode.
int kelvo_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int kelvo_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
int kelvo_fraction_done(double fraction);  // the application's own progress 0..1; 0
double kelvo_get_fraction_done();
double kelvo_elapsed_time();  // seconds of unsuspended running since start-up

// 1 once the checkpoint countdown has run out; each 1 opens one critical
// section, closed by kelvo_checkpoint_completed. 0 otherwise.
int kelvo_time_to_checkpoint();
// Records the checkpoint's CPU time, restarts the countdown and closes one
// critical section (which may end the process after a quit or abort). 0.
int kelvo_checkpoint_completed();
void kelvo_begin_critical_section();
// Closes one section. Closing the last one carries out a quit (exit 0) or
// abort (exit 194) that arrived meanwhile, and with act_directly a deferred
// suspend (the call then returns after the resume). 0.
int kelvo_end_critical_section();

// ---- Trickles, uploads, network, announcements ----------------------------

// The largest "trickle_up.xml" the client takes, variety line included.
constexpr size_t KELVO_MAX_TRICKLE_UP_BYTES = 1 << 20;
// The first line of "trickle_up.xml": "<variety>%s</variety>\n" with the
// variety XML-escaped ("&", "<", ">").
std::string kelvo_trickle_up_variety_line(const char* variety);
// Writes "trickle_up.xml" (the variety line, then `text` unchanged) under a
// scratch name, renames it into place and has the timer thread notify the
// client: 0. A trickle never replaces one the client has not taken yet:
// while "trickle_up.xml" is still there the call writes nothing and returns
// -204 (ERR_IN_PROGRESS); call again once the client has taken it. -131
// when the whole file would exceed KELVO_MAX_TRICKLE_UP_BYTES (the client
// would refuse it), -108 when the scratch file cannot be created, -103 on a
// short write, -109 when the rename fails; nothing is left behind then.
int kelvo_send_trickle_up(const char* variety, const char* text);
// 1 and the name of a slot file containing "trickle_down" (cut to len - 1),
// or 0 when there is none. The file is the caller's to read and remove.
int kelvo_receive_trickle_down(char* buf, int len);
// Asks the client to upload the logical file now: 0, -108 when the request
// file cannot be created, -118 when the name is too long for it.
int kelvo_upload_file(const std::string& name);
// The client's result for an upload: its status, or -161 when none arrived.
int kelvo_upload_status(const std::string& name);
void kelvo_need_network();
int kelvo_network_poll();  // 0 when network access is granted or never asked for; 1 waiting
void kelvo_network_done();
void kelvo_network_usage(double bytes_sent, double bytes_received);
// Called once a second on the timer thread; must not block. Null removes it.
int kelvo_register_timer_callback(void (*callback)());
// Announce a web graphics URL / remote desktop address (cut to 255
// characters) at the next free moment of the graphics channel. Ignored in
// standalone mode.
void kelvo_web_graphics_url(const char* url);
void kelvo_remote_desktop_addr(const char* addr);

// Minimum seconds between checkpoints the application asks for (0 = none).
extern std::atomic<int> app_min_checkpoint_period;
// Set once the timer thread must do nothing more (after kelvo_finish).
extern std::atomic<bool> kelvo_disable_timer_thread;

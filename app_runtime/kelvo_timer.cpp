// The timer thread: every 0.1 s it reads the client's heartbeat, control and
// trickle-down channels; once a second it counts down to the next allowed
// checkpoint, checks that the client is alive, sends the progress report and
// the pending notices. Also the worker's SIGALRM handler, critical sections,
// checkpoints and the status reports of the main thread.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_ipc.h"
#include "diagnostics.h"
#include "error.h"
#include "kelvo_internal.h"
#include "parse.h"
#include "proc_control.h"
#include "util.h"

namespace kelvo_rt {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own frames need far more than the production stack.
const size_t timer_thread_stack_size = 512 * 1024;
#else
// The tick's message buffers and the registered timer callback both live on this stack, so a
// callback with large locals counts against this size.
const size_t timer_thread_stack_size = 32768;
#endif

namespace {

// Appends a formatted piece to buf (size len), never past its end.
__attribute__((format(printf, 3, 4))) void append(char* buf, size_t len, const char* fmt, ...) {
    // The text built so far must be terminated, since its length is the write position. With len
    // 1024 and 1023 characters used, only the terminator fits and the piece is dropped; a piece
    // that fits partly is cut off, possibly inside a tag.
    size_t used = strnlen(buf, len);
    if (used + 1 >= len) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + used, len - used, fmt, ap);
    va_end(ap);
}

// Number after tag in msg, if it converts and is finite.
bool parse_number_after(const char* msg, const char* tag, double& out) {
    const char* p = strstr(msg, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    // strtod sets errno only on failure, so a stale ERANGE would reject a good number.
    errno = 0;
    double x = strtod(p, &end);
    // No digits leave end at p, 1e999 gives ERANGE, and "inf" or "nan", which strtod accepts, fail
    // the finite test. In each case out stays untouched, so callers keep their previous value.
    if (end == p || errno == ERANGE || !std::isfinite(x)) return false;
    out = x;
    return true;
}

void append_byte_counts(char* buf, size_t len, double sent, double received) {
    if (sent != 0) append(buf, len, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append(buf, len, "<bytes_received>%f</bytes_received>\n", received);
}

[[noreturn]] void* timer_thread(void*) {
    for (;;) {
        kelvo_sleep(0.1);
        if (!timer_tick()) pthread_exit(nullptr);
    }
}

// Ends the process if the timer thread has asked for it.
void exit_if_requested() {
    // The acquire load pairs with the release store in exit_from_timer_thread: once the flag is
    // seen, the relaxed load below yields the status stored before it.
    if (worker_thread_exit_flag.load(std::memory_order_acquire)) {
        kelvo_exit(worker_thread_exit_status.load(std::memory_order_relaxed));
    }
}

// Parks the calling (main) thread while the job is suspended. A quit, abort
// or lost client during the pause ends the process from here: the request
// does not clear the suspension, and SIGALRM, which would otherwise carry
// out the exit, is blocked while the handler itself is parked.
void wait_while_suspended() {
    while (kelvo_status.suspended) {
        exit_if_requested();
        sleep(1);
    }
    exit_if_requested();
}

// Runs on every SIGALRM. Suspension works by not returning: the interrupted computation stands
// still while this loop sleeps. Inside a critical section it does not park, and
// kelvo_end_critical_section takes up a deferred suspend instead.
void worker_signal_handler(int) {
    exit_if_requested();
    if (options.act_directly) {
        while (kelvo_status.suspended && in_critical_section == 0) {
            sleep(1);
            exit_if_requested();
        }
    }
}

// Asks the main thread to end the process with status; the caller then ends
// the timer thread.
void exit_from_timer_thread(int status) {
    // The status must be stored before the flag, or the main thread could exit with an old value.
    worker_thread_exit_status.store(status, std::memory_order_relaxed);
    worker_thread_exit_flag.store(true, std::memory_order_release);
}

void send_progress_report() {
    char buf[MSG_CHANNEL_SIZE];
    build_progress_report(buf, sizeof buf);
    app_client_shm->shm->status_report.send_msg(buf);  // refused: the next second sends anew
}

}  // namespace

void build_progress_report(char* buf, size_t len) {
    // append finds its position by the terminator, so the buffer has to start as an empty string.
    buf[0] = 0;
    append(buf, len, "<current_cpu_time>%e</current_cpu_time>\n", last_wu_cpu_time.load());
    append(buf, len, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
           last_checkpoint_cpu_time.load());
    if (want_network) append(buf, len, "<want_network>1</want_network>\n");
    // One read into a local keeps the test and the calculation on the same value while the
    // application may be setting a new one. A negative value leaves the tag out. With a share of
    // 0.2 to 0.6, a fraction of 0.5 is reported as 0.2 + 0.5 * 0.4 = 0.4.
    double fd = fraction_done;
    if (fd >= 0) {
        double start = fraction_done_start, end = fraction_done_end;
        append(buf, len, "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
    }
    append_byte_counts(buf, len, bytes_sent.load(), bytes_received.load());
}

void handle_heartbeat_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->heartbeat.get_msg(msg)) return;
    // Each heartbeat message states this flag afresh; one that doesn't mention it clears it.
    kelvo_status.suspend_network = 0;
    // 300 ticks of 0.1 s make 30 s. A heartbeat at tick 450 sets the limit to 750; the test is
    // "greater than" and runs every tenth tick, so silence is first noticed at tick 760.
    if (strstr(msg, "<heartbeat/>")) heartbeat_giveup_count = interrupt_count + 300;
    double x;
    if (parse_number_after(msg, "<wss>", x)) kelvo_status.wss = x;
    if (parse_number_after(msg, "<max_wss>", x)) kelvo_status.max_wss = x;
    bool b = false;
    if (parse_bool(msg, "suspend_network", b)) kelvo_status.suspend_network = b ? 1 : 0;
}

bool handle_control_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm->shm->control_request.get_msg(msg)) return true;
    // The same mutex covers the test of suspend_request in kelvo_end_critical_section, which
    // lowers the level before locking. So either this thread sees level 0 and suspends at once, or
    // the main thread finds the request left here.
    std::unique_lock<std::mutex> lock(mutex);
    if (strstr(msg, "<suspend/>")) {
        kelvo_info("Received suspend message");
        if (!options.act_directly) {
            kelvo_status.suspended = 1;
        } else if (in_critical_section) {
            suspend_request = true;
        } else {
            kelvo_status.suspended = 1;
            suspend_request = false;
            if (options.manage_descendants) suspend_or_resume_descendants(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        kelvo_info("Received resume message");
        // A suspend still deferred is cancelled, or the main thread would park at the end of its
        // critical section after the resume. Descendants are resumed only if the suspension had
        // taken effect, which is why suspended is cleared last.
        if (options.act_directly) {
            if (kelvo_status.suspended) {
                if (options.manage_descendants) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        kelvo_status.suspended = 0;
    }
    // The stored flag is tested too, so a quit held back by a critical section is tried again with
    // the next control message, whatever that says.
    if (kelvo_status.quit_requested || strstr(msg, "<quit/>")) {
        kelvo_info("Received quit message");
        kelvo_status.quit_requested = 1;
        if (options.act_directly && !in_critical_section) {
            // Released first, so that the main thread doesn't start its exit while this thread
            // holds the mutex.
            lock.unlock();
            exit_from_timer_thread(0);
            return false;
        }
    }
    if (kelvo_status.abort_requested || strstr(msg, "<abort/>")) {
        kelvo_info("Received abort message");
        kelvo_status.abort_requested = 1;
        if (options.act_directly && !in_critical_section) {
            diagnostics_set_aborted_via_gui();
            kelvo_backtrace();
            lock.unlock();
            exit_from_timer_thread(194);
            return false;
        }
    }
    if (strstr(msg, "<reread_app_info/>")) kelvo_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) have_network = true;
    return true;
}

bool client_dead() {
    const char* why = nullptr;
    int pid = client_pid;
    // With a known pid, heartbeats play no part: signal 0 only probes for existence, every 100
    // ticks (10 s), and only ESRCH counts as gone. Without one, the heartbeat deadline decides.
    if (pid) {
        if (interrupt_count % 100 == 0 && kill(pid, 0) == -1 && errno == ESRCH) {
            why = "KELVO client no longer exists - exiting\n";
        }
    } else if (interrupt_count > heartbeat_giveup_count) {
        why = "No heartbeat from client for 30 sec - exiting\n";
    }
    if (!why) return false;
    kelvo_log("%s", why);
    return true;
}

// Returns false only after an exit status has been handed to the main thread, and the timer thread
// must then end. Channels are read before the once-a-second part, so a heartbeat arriving in this
// tick still counts for the client test below.
bool timer_tick() {
    if (kelvo_disable_timer_thread) return true;
    if (finishing) {
        if (options.send_status && app_client_shm) {
            update_cpu_time();
            send_progress_report();
        }
        kelvo_disable_timer_thread = true;
        return true;
    }
    int count = ++interrupt_count;
    if (!kelvo_status.suspended) running_interrupt_count++;

    if (app_client_shm) {
        if (options.watch_heartbeat) handle_heartbeat_msg();
        if (handle_trickle_downs) handle_trickle_down_msg();
        if (options.handle_control && !handle_control_msg()) return false;
    }
    if (count % 10) return true;

    if (!ready_to_checkpoint) {
        // fetch_sub returns the old value, hence the extra - 1. Starting from 3, the third second
        // brings 0 and sets the flag; counting then stops until a checkpoint is completed.
        if (time_until_checkpoint.fetch_sub(1) - 1 <= 0) ready_to_checkpoint = true;
    }
    if (in_critical_section == 0 && options.watch_heartbeat && client_dead()) {
        kelvo_log("timer handler: client dead, exiting\n");
        if (options.act_directly) {
            exit_from_timer_thread(0);
            return false;
        }
        kelvo_status.client_lost = 1;
    }
    if (options.send_status && !kelvo_status.suspended && app_client_shm) {
        update_cpu_time();
        send_progress_report();
    }
    send_trickle_notices();
    // Loaded once, so the pointer tested is the one called even if it is unregistered meanwhile.
    // The callback runs on the timer thread, also during suspension, and a slow one delays the
    // following ticks.
    if (auto cb = timer_callback.load()) cb();
    send_announcements();
    return true;
}

int start_timer_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, timer_thread_stack_size);
    // The new thread inherits the signal mask: block SIGALRM around the
    // creation so that it is never delivered to the timer thread.
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old);
    pthread_t handle;
    int retval = pthread_create(&handle, &attr, timer_thread, nullptr);
    // Restores the caller's mask, so that the calling thread can receive SIGALRM again if it could
    // before.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        kelvo_log("start_timer_thread(): pthread_create(): %d", retval);
        return retval;
    }
    pthread_detach(handle);
    return 0;
}

int start_worker_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = worker_signal_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr)) {
        perror("kelvo start_timer_thread() sigaction");
        return -1;
    }
    // The handler acts only on what act_directly lets the runtime do (an exit
    // the timer thread asked for, a suspension that parks the thread): with
    // it off no request ever reaches the handler, so no timer wakes the
    // application's thread for nothing. The handler stays installed, so a
    // stray SIGALRM is harmless.
    if (!options.act_directly) return 0;
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    if (setitimer(ITIMER_REAL, &value, nullptr)) {
        perror("kelvo start_timer_thread() setitimer");
        return -1;
    }
    return 0;
}

}  // namespace kelvo_rt

using namespace kelvo_rt;

int kelvo_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    char buf[MSG_CHANNEL_SIZE] = "";
    append(buf, sizeof buf, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
    append(buf, sizeof buf, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", checkpoint_cpu_time);
    // Sent as given, without the mapping into this run's share that build_progress_report applies.
    append(buf, sizeof buf, "<fraction_done>%e</fraction_done>\n", fraction);
    if (other_pid) append(buf, sizeof buf, "<other_pid>%d</other_pid>\n", other_pid);
    append_byte_counts(buf, sizeof buf, sent, received);
    return app_client_shm->shm->status_report.send_msg(buf) ? 0 : ERR_WRITE;
}

int kelvo_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction) {
    return kelvo_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction, 0, 0, 0);
}

int kelvo_fraction_done(double fraction) {
    fraction_done = fraction;
    return 0;
}

double kelvo_get_fraction_done() {
    return fraction_done;
}

double kelvo_elapsed_time() {
    // Counts unsuspended ticks at their nominal length, not measured time.
    return running_interrupt_count * 0.1;
}

int kelvo_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    // A return of 1 leaves the caller inside a critical section, which kelvo_checkpoint_completed
    // closes.
    in_critical_section++;
    return 1;
}

int kelvo_checkpoint_completed() {
    double cpu = kelvo_worker_thread_cpu_time() + aid.wu_cpu_time;
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    // Set before the flag is cleared: the timer thread doesn't count while the flag is up, but
    // afterwards it could take the old, used-up countdown below 0 and raise the flag again at
    // once.
    time_until_checkpoint = checkpoint_countdown_start(aid.checkpoint_period);
    ready_to_checkpoint = false;
    kelvo_end_critical_section();
    return 0;
}

void kelvo_begin_critical_section() {
    in_critical_section++;
}

int kelvo_end_critical_section() {
    int depth = in_critical_section;
    // Sections nest, and only leaving the outermost one goes on to the pending requests. A call
    // without a matching begin leaves the level at 0.
    if (depth > 0) depth = --in_critical_section;
    if (depth > 0) return 0;
    if (kelvo_status.quit_requested) kelvo_exit(0);
    if (kelvo_status.abort_requested) kelvo_exit(194);
    if (!options.act_directly) return 0;
    std::unique_lock<std::mutex> lock(mutex);
    if (suspend_request) {
        suspend_request = false;
        // Set under the lock together with clearing the request, so a resume handled in between
        // can't find neither of them and be lost.
        kelvo_status.suspended = 1;
        // The lock must be released before parking, or the timer thread would block in
        // handle_control_msg and the resume could never be processed.
        lock.unlock();
        if (options.manage_descendants) suspend_or_resume_descendants(false);
        wait_while_suspended();
    }
    return 0;
}

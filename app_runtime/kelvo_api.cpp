// Start-up, the ways out of the process, the init data and the small
// accessors of the runtime.
#include "kelvo_api.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app_ipc.h"
#include "diagnostics.h"
#include "error.h"
#include "filesys.h"
#include "kelvo_internal.h"
#include "proc_control.h"
#include "shmem.h"
#include "util.h"

KELVO_STATUS kelvo_status;
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<bool> kelvo_disable_timer_thread{false};

namespace kelvo_rt {

KELVO_OPTIONS options;
bool standalone = false;
APP_INIT_DATA aid;
// Refreshed from aid at the end of kelvo_parse_init_data_file, like the two fraction bounds below.
std::atomic<int> client_pid{0};
std::atomic<double> fraction_done_start{0};
std::atomic<double> fraction_done_end{1};
double initial_wu_cpu_time = 0;
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> fraction_done{-1};
std::atomic<int> time_until_checkpoint{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<bool> finishing{false};
std::mutex mutex;
bool suspend_request = false;
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};

namespace {

FILE_LOCK file_lock;
// The working child while this process is its fork-mode parent and has not
// reaped it; ended with the parent on every way out.
pid_t fork_child = 0;

constexpr const char* LOCKFILE = "kelvo_lockfile";
constexpr const char* INIT_DATA_FILE = "init_data.xml";
constexpr const char* MMAP_FILE = "kelvo_mmap_file";
constexpr const char* FINISH_CALLED_FILE = "kelvo_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "kelvo_temporary_exit";
constexpr double LOCK_RETRY_WAIT = 35;
constexpr int DIAGNOSTICS_FLAGS = 551;

// Attaches the client's block as the init data says. A block smaller than
// the fixed layout is refused: reading or writing past its end would fault.
int attach_block() {
    // The handle is allocated first but deleted again when the attach fails, so a non-null
    // app_client_shm means shm is set; parent_loop relies on this and tests only the handle.
    app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    size_t size = 0;
    int retval;
    // Key -1 selects the mapped file by name; other values are used as a shared memory key.
    if (aid.shm_key == -1) {
        retval = attach_shmem_mmap(MMAP_FILE, &p, &size);
        // A 4096-byte file, for example, would map, yet the heartbeat slot starts at offset 4096.
        // The mapping is released here because p is dropped on failure.
        if (retval == 0 && size < SHM_BLOCK_SIZE) {
            kelvo_log("Shared memory file %s holds %zu bytes, %zu needed.\n", MMAP_FILE, size,
                      SHM_BLOCK_SIZE);
            detach_shmem_mmap(p, size);
            retval = ERR_SHMGET;
        }
    } else {
        retval = attach_shmem(static_cast<key_t>(aid.shm_key), &p, &size);
        if (retval == 0 && size < SHM_BLOCK_SIZE) {
            kelvo_log("Shared memory segment holds %zu bytes, %zu needed.\n", size, SHM_BLOCK_SIZE);
            detach_shmem(p);
            retval = ERR_SHMGET;
        }
    }
    if (retval) {
        delete app_client_shm;
        app_client_shm = nullptr;
        return retval;
    }
    app_client_shm->shm = static_cast<SHM_BLOCK*>(p);
    return 0;
}

// Fork mode: the parent relays the client's control to the working child by
// signals and ends with it. Never returns.
[[noreturn]] void parent_loop(pid_t child) {
    for (int pass = 1;; pass++) {
        kelvo_sleep(0.1);
        // The parent starts no timer thread, so it advances the count itself, about ten times a
        // second. heartbeat_giveup_count is expressed in this count.
        interrupt_count++;
        if (app_client_shm) {
            handle_heartbeat_msg();
            char buf[MSG_CHANNEL_SIZE];
            // get_msg empties the slot, so each message is acted on once. The child runs with
            // handle_control off, in keeping with the slot's rule of one reader.
            if (app_client_shm->shm->control_request.get_msg(buf)) {
                if (strstr(buf, "<suspend/>")) {
                    kill(child, SIGSTOP);
                } else if (strstr(buf, "<resume/>")) {
                    kill(child, SIGCONT);
                } else if (strstr(buf, "<quit/>")) {
                    // SIGKILL also ends a child that an earlier suspend left stopped. _exit does
                    // not flush stdio, hence the explicit fflush before it.
                    kill(child, SIGKILL);
                    fflush(nullptr);
                    _exit(0);
                } else if (strstr(buf, "<abort/>")) {
                    kill(child, SIGKILL);
                    fflush(nullptr);
                    _exit(194);
                }
            }
            if (options.watch_heartbeat && client_dead()) {
                kill(child, SIGKILL);
                fflush(nullptr);
                _exit(0);
            }
        }
        // About once a second. Without WUNTRACED a child that is merely stopped is not reported,
        // so a suspended job is not taken for a finished one.
        if (pass % 10 == 0) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                // Cleared before kelvo_finish because kelvo_exit kills fork_child, and the pid of
                // a reaped child may already belong to another process.
                fork_child = 0;
                // A child ended by a signal is reported as a crash would be.
                kelvo_finish(WIFEXITED(status) ? WEXITSTATUS(status) : 193);
            }
        }
    }
}

}  // namespace

// The larger of the client's period and the application's minimum, or 300 if both come to 0. A
// period of 60 with a minimum of 120 gives 120; 0.5 is cut to 0 and, with no minimum, gives 300.
// NaN fails both comparisons and counts as 0.
int checkpoint_countdown_start(double checkpoint_period) {
    // Bounded before the cut: converting a value no int holds (or NaN, which
    // the init data may carry) is undefined.
    int period = 0;
    if (checkpoint_period > 1e9) {
        period = 1000000000;
    } else if (checkpoint_period > 0) {
        period = static_cast<int>(checkpoint_period);
    }
    int n = std::max(period, app_min_checkpoint_period.load());
    return n == 0 ? 300 : n;
}

// The process clock starts at zero in each run, so the time carried in the init data is added: 500
// s from before and 20 s now give 520.
void update_cpu_time() {
    last_wu_cpu_time = kelvo_worker_thread_cpu_time() + initial_wu_cpu_time;
}

[[noreturn]] void kelvo_exit(int status) {
    // A fork-mode parent that ends during start-up (the lock was not to be
    // had) must not leave its child working in the slot.
    if (fork_child > 0) kill(fork_child, SIGKILL);
    // The lock is not held when start-up failed to get it or this process never owned the slot;
    // then there is nothing to release.
    if (options.owns_slot && file_lock.locked) {
        int retval = file_lock.unlock(LOCKFILE);
        if (retval) {
            kelvo_log("Can't unlock lockfile (%d)\n", retval);
            perror("file unlock failed");
        }
    }
    if (options.manage_descendants) kill_descendants(0);
    kelvo_finish_diag();
    kelvo_info("Exit Status: %d", status);
    fflush(nullptr);
    _exit(status);
}

}  // namespace kelvo_rt

using namespace kelvo_rt;

// Atomics cannot be copy-assigned, so each field is loaded and stored on its own. The result is
// not one snapshot across fields, and a field added to the struct must be added here too.
KELVO_STATUS& KELVO_STATUS::operator=(const KELVO_STATUS& o) {
    if (this == &o) return *this;
    client_lost = o.client_lost.load();
    suspended = o.suspended.load();
    quit_requested = o.quit_requested.load();
    reread_app_info = o.reread_app_info.load();
    abort_requested = o.abort_requested.load();
    wss = o.wss.load();
    max_wss = o.max_wss.load();
    suspend_network = o.suspend_network.load();
    return *this;
}

namespace {

// The options of kelvo_init: the runtime does everything itself.
KELVO_OPTIONS default_options() {
    KELVO_OPTIONS opt;
    opt.owns_slot = 1;
    opt.watch_heartbeat = 1;
    opt.handle_control = 1;
    opt.send_status = 1;
    opt.act_directly = 1;
    return opt;
}

}  // namespace

int kelvo_init() {
    if (!diagnostics_is_initialized()) {
        int retval = kelvo_init_diagnostics(DIAGNOSTICS_FLAGS);
        if (retval) return retval;
    }
    KELVO_OPTIONS opt = default_options();
    return kelvo_init_options(&opt);
}

// Diagnostics are not started here: after the fork each process does that in
// kelvo_init_options_general, unless they were already running.
int kelvo_init_parallel() {
    KELVO_OPTIONS opt = default_options();
    opt.fork_worker = 1;
    return kelvo_init_options(&opt);
}

// With fork_worker set, success returns to the caller only in the child; the parent stays in
// parent_loop until the process ends. The child calls this function again with fork_worker cleared
// and so takes the ordinary path below.
int kelvo_init_options(KELVO_OPTIONS* opt) {
    if (opt->fork_worker) {
        options = *opt;
        // Text still buffered at the fork would exist in both processes and be written twice.
        fflush(nullptr);
        pid_t child = fork();
        if (child < 0) return ERR_FORK;
        if (child > 0) {
            fork_child = child;
            // Status is left to the child, whose options keep the caller's send_status.
            options.send_status = 0;
            int retval = kelvo_init_options_general(options);
            if (retval) {
                // The child is already running and would otherwise carry on without a parent to
                // relay control to it.
                kill(child, SIGKILL);
                fork_child = 0;
                return retval;
            }
            parent_loop(child);
        }
        KELVO_OPTIONS child_opt = *opt;
        // The parent holds the lock. This also keeps the child's kelvo_finish from writing the
        // finish marker; the parent writes it after reaping an exit status of 0.
        child_opt.owns_slot = 0;
        child_opt.watch_heartbeat = 0;
        child_opt.handle_control = 0;
        child_opt.fork_worker = 0;
        child_opt.manage_descendants = 0;
        return kelvo_init_options(&child_opt);
    }
    int retval = kelvo_init_options_general(*opt);
    if (retval) return retval;
    // Threads come last, since the general part sets app_client_shm, the options and the counters
    // without locking.
    retval = start_timer_thread();
    if (retval) return retval;
    return start_worker_signals();
}

int kelvo_init_options_general(KELVO_OPTIONS& opt) {
    options = opt;
    if (!diagnostics_is_initialized()) {
        int retval = kelvo_init_diagnostics(DIAGNOSTICS_FLAGS);
        if (retval) return retval;
    }
    kelvo_status.client_lost = 0;
    kelvo_status.suspended = 0;
    kelvo_status.quit_requested = 0;
    kelvo_status.abort_requested = 0;

    if (options.owns_slot) {
        int retval = file_lock.lock(LOCKFILE);
        if (retval) {
            kelvo_log("Can't acquire lockfile (%d) - waiting %ds\n", retval,
                      static_cast<int>(LOCK_RETRY_WAIT));
            kelvo_sleep(LOCK_RETRY_WAIT);
            retval = file_lock.lock(LOCKFILE);
        }
        if (retval) {
            kelvo_log("Can't acquire lockfile (%d) - exiting\n", retval);
            // Returns only when the marker file cannot be written.
            return kelvo_temporary_exit(600, "Waiting to acquire lock", false);
        }
    }

    // The order matters: attach_block needs the shared memory key from a parsed aid, and is not
    // tried once standalone is set.
    if (kelvo_parse_init_data_file()) {
        standalone = true;
    } else if (standalone) {
        kelvo_log("Standalone mode, so not using shared memory.\n");
    } else if (attach_block()) {
        kelvo_log("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
        standalone = true;
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_countdown_start(aid.checkpoint_period);
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    if (standalone) options.watch_heartbeat = 0;
    // A grace of 300 counts from now; at the parent's 0.1 s per pass that is about 30 seconds.
    heartbeat_giveup_count = interrupt_count + 300;
    return 0;
}

int kelvo_parse_init_data_file() {
    // Freed and nulled before clear and the new parse, so that a repeated call does not lose the
    // old string.
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    // Set after clear and before parsing, so it holds when the file is missing.
    aid.checkpoint_period = 300;
    FILE* f = kelvo_file_exists(INIT_DATA_FILE) ? kelvo_fopen(INIT_DATA_FILE, "r") : nullptr;
    int retval = 0;
    if (!f) {
        kelvo_log("Can't open init data file - running in standalone mode\n");
        retval = ERR_FOPEN;
    } else {
        retval = parse_init_data_file(f, aid);
        fclose(f);
        if (retval) {
            kelvo_log("Can't parse init data file - running in standalone mode\n");
        }
    }
    // Done on failure too, so the copies agree with whatever aid now holds.
    client_pid = aid.client_pid;
    fraction_done_start = aid.fraction_done_start;
    fraction_done_end = aid.fraction_done_end;
    return retval;
}

int kelvo_get_init_data_p(APP_INIT_DATA* out) {
    *out = aid;
    return 0;
}

int kelvo_get_init_data(APP_INIT_DATA& out) {
    out = aid;
    return 0;
}

int kelvo_is_standalone() {
    return standalone ? 1 : 0;
}

int kelvo_get_status(KELVO_STATUS* out) {
    *out = kelvo_status;
    return 0;
}

// Gives the value last stored by update_cpu_time or start-up; nothing is measured here.
int kelvo_wu_cpu_time(double& out) {
    out = last_wu_cpu_time;
    return 0;
}

// RUSAGE_SELF covers all threads of the process, not just one. User time of 2.5 s and system time
// of 0.25 s give 2.75; a failed call gives 0.
double kelvo_worker_thread_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

int kelvo_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    // A running countdown is only ever raised: with a minimum of 120, 60 left becomes 120 and 200
    // left stays. Later countdowns take the minimum in checkpoint_countdown_start.
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}

void kelvo_finish(int status) {
    fraction_done = 1;
    kelvo_log("called kelvo_finish(%d)\n", status);
    finishing = true;
    // The wait comes before the timer thread is disabled, so that thread still runs with finishing
    // set and the fraction at 1.
    kelvo_sleep(2.0);
    kelvo_disable_timer_thread = true;
    if (options.owns_slot && status == 0) {
        FILE* f = kelvo_fopen(FINISH_CALLED_FILE, "w");
        if (f) fclose(f);
    }
    kelvo_exit(status);
}

// Returns only on failure, with an error code. The file holds the delay, then the reason, then
// "notice"; without a reason is_notice has no effect.
int kelvo_temporary_exit(int delay, const char* reason, bool is_notice) {
    FILE* f = kelvo_fopen(TEMPORARY_EXIT_FILE, "w");
    if (!f) return ERR_FOPEN;
    bool ok = fprintf(f, "%d\n", delay) > 0;
    if (reason) {
        ok = fprintf(f, "%s\n", reason) > 0 && ok;
        if (is_notice) ok = fputs("notice\n", f) >= 0 && ok;
    }
    // fclose stands first so that the file is closed even when ok is already false. Its result
    // counts because buffered text may fail to be written only at this point.
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        // A cut-short file would tell the client less than was asked (or
        // nothing); none at all leaves the choice to the caller.
        kelvo_delete_file(TEMPORARY_EXIT_FILE);
        return ERR_FWRITE;
    }
    // The log's own record of the restart asked for, like kelvo_finish's:
    // the client removes the marker file when it restarts the job.
    if (reason) {
        kelvo_log("called kelvo_temporary_exit(%d): %s\n", delay, reason);
    } else {
        kelvo_log("called kelvo_temporary_exit(%d)\n", delay);
    }
    kelvo_exit(0);
}

char* kelvo_msg_prefix(char* buf, int len) {
    return format_msg_prefix(buf, len, "%H:%M:%S");
}

void kelvo_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_log_message(kelvo_msg_prefix, fmt, ap);
    va_end(ap);
}

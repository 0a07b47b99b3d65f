// Example application: counts through N steps of busy work under the kelvo
// client, with the runtime's default behaviour (kelvo_init: the runtime
// parks the process while suspended and ends it on quit, abort or a lost
// client, and reports CPU time and progress itself). It reports its fraction
// done, checkpoints its step count when the runtime allows, resumes from the
// checkpoint when restarted, sends a trickle-up at the end and finishes.
//
// Usage: kelvo_counter [--steps N] [--step-seconds S] [--parallel]
//   --parallel  start with kelvo_init_parallel (a relay parent and a
//               working child)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvo_api.h"
#include "util.h"

namespace {

constexpr const char* STATE_FILE = "counter_state.txt";

int read_state() {
    FILE* f = fopen(STATE_FILE, "re");
    if (!f) return 0;
    int step = 0;
    if (fscanf(f, "%d", &step) != 1 || step < 0) step = 0;
    fclose(f);
    return step;
}

// The new count goes to a scratch file that then replaces the state file, so
// a process ended mid-write (the runtime ends it on quit at any moment)
// leaves the previous checkpoint rather than an empty file. False, state
// file unchanged, when the count could not be written.
bool write_state(int step) {
    static const char* const scratch = "counter_state.txt.new";
    FILE* f = fopen(scratch, "we");
    if (!f) return false;
    bool ok = fprintf(f, "%d\n", step) > 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(scratch, STATE_FILE) != 0) {
        remove(scratch);
        return false;
    }
    return true;
}

// Keeps the processor busy for about `seconds` of wall-clock time.
volatile double sink;
void busy(double seconds) {
    double end = dtime() + seconds;
    double x = 1;
    while (dtime() < end) {
        for (int i = 0; i < 10000; i++) x = x * 1.0000001 + 1e-9;
    }
    sink = x;
}

}  // namespace

int main(int argc, char** argv) {
    int steps = 50;
    double step_seconds = 0.1;
    bool parallel = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--steps") && i + 1 < argc) {
            steps = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--step-seconds") && i + 1 < argc) {
            step_seconds = atof(argv[++i]);
        } else if (!strcmp(argv[i], "--parallel")) {
            parallel = true;
        } else {
            fprintf(stderr, "usage: %s [--steps N] [--step-seconds S] [--parallel]\n", argv[0]);
            return 2;
        }
    }
    int retval = parallel ? kelvo_init_parallel() : kelvo_init();
    if (retval) {
        fprintf(stderr, "kelvo_init failed: %d\n", retval);
        return 1;
    }
    char prefix[256];
    int start = read_state();
    fprintf(stderr, "%s counter: steps %d to %d\n", kelvo_msg_prefix(prefix, sizeof prefix), start,
            steps);
    for (int i = start; i < steps; i++) {
        busy(step_seconds);
        kelvo_fraction_done(static_cast<double>(i + 1) / steps);
        if (kelvo_time_to_checkpoint()) {
            if (write_state(i + 1)) {
                fprintf(stderr, "%s counter: checkpoint at step %d\n",
                        kelvo_msg_prefix(prefix, sizeof prefix), i + 1);
                kelvo_checkpoint_completed();
            } else {
                // Not reported as done, so the countdown keeps running out
                // and the next step tries again; the section still closes.
                fprintf(stderr, "%s counter: checkpoint at step %d not written\n",
                        kelvo_msg_prefix(prefix, sizeof prefix), i + 1);
                kelvo_end_critical_section();
            }
        }
    }
    char text[64];
    snprintf(text, sizeof text, "<steps>%d</steps>\n", steps);
    kelvo_send_trickle_up("counter", text);
    // The notice goes out on the timer thread's next once-a-second step;
    // kelvo_finish quiesces that thread, so give it that second first.
    kelvo_sleep(1.2);
    kelvo_finish(0);
}

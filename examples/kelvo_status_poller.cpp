// Example application that acts on the client's requests itself, as a
// controller of some outside work would: it starts the runtime with
// act_directly and send_status off, so the runtime only records requests in
// kelvo_status, polls that record ten times a second, prints every change on
// standard output and reports its own status once a second.
//
// Usage: kelvo_status_poller [--critical]
//   --critical  hold a critical section open from the start; when a quit or
//               abort arrives, close it with kelvo_checkpoint_completed
//               (which is where the process then ends).
// Ends with a temporary exit (86400 s) on quit or a lost client, and with
// kelvo_finish(194) on abort.
#include <cstdio>
#include <cstring>

#include "kelvo_api.h"
#include "util.h"

int main(int argc, char** argv) {
    bool critical = argc > 1 && !strcmp(argv[1], "--critical");
    KELVO_OPTIONS opt;
    opt.owns_slot = 1;
    opt.watch_heartbeat = 1;
    opt.handle_control = 1;
    int retval = kelvo_init_options(&opt);
    if (retval) {
        fprintf(stderr, "kelvo_init_options failed: %d\n", retval);
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("started standalone=%d\n", kelvo_is_standalone());
    if (critical) {
        kelvo_begin_critical_section();
        printf("critical section open\n");
    }
    KELVO_STATUS last;
    for (int pass = 1;; pass++) {
        KELVO_STATUS now;
        kelvo_get_status(&now);
        if (now.suspended != last.suspended) printf("suspended=%d\n", now.suspended.load());
        if (now.reread_app_info) {
            kelvo_status.reread_app_info = 0;
            printf("reread=%d\n", kelvo_parse_init_data_file());
        }
        if (now.client_lost) {
            printf("client_lost=1\n");
            kelvo_temporary_exit(86400, "client lost", false);
        }
        if (now.quit_requested || now.abort_requested) {
            printf("%s=1\n", now.quit_requested ? "quit_requested" : "abort_requested");
            if (critical) {
                kelvo_checkpoint_completed();
                printf("returned from kelvo_checkpoint_completed\n");
            }
            if (now.abort_requested) kelvo_finish(194);
            kelvo_temporary_exit(86400, "client quit", false);
        }
        last = now;
        if (pass % 10 == 0) {
            double cpu = kelvo_worker_thread_cpu_time();
            kelvo_report_app_status(cpu, 0, 0.5);
        }
        kelvo_sleep(0.1);
    }
}

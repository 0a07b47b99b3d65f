// Timing program for the runtime (not a test): in a temporary slot with a
// mapped shared block, it measures
//  1. the timer thread's own CPU use while it ticks for --seconds (default
//     60) with a heartbeat every second and status reports taken by a
//     client thread, read from the thread's CPU clock in the timer callback;
//  2. the latency from a control message written into the block to the
//     flag in kelvo_status (--rounds suspend/resume pairs, default 50).
// Results go to standard output; the runtime's log goes to stderr.txt in the
// temporary slot, which is removed at the end.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app_ipc.h"
#include "kelvo_api.h"
#include "shmem.h"

namespace {

std::atomic<double> timer_cpu{0};
std::atomic<int> callbacks{0};

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void on_timer() {
    timer_cpu = thread_cpu_seconds();
    callbacks++;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    int rounds = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    }
    char tmpl[] = "/tmp/kelvo_bench_XXXXXX";
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) {
        perror("slot");
        return 1;
    }
    FILE* f = fopen("init_data.xml", "w");
    if (!f) return 1;
    fputs("<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n", f);
    fclose(f);
    void* p = nullptr;
    if (create_shmem_mmap("kelvo_mmap_file", SHM_BLOCK_SIZE, &p)) {
        fprintf(stderr, "cannot create the shared block\n");
        return 1;
    }
    auto* block = static_cast<SHM_BLOCK*>(p);

    KELVO_OPTIONS opt;
    opt.watch_heartbeat = 1;
    opt.handle_control = 1;
    opt.send_status = 1;
    if (kelvo_init_options(&opt) != 0) return 1;
    kelvo_register_timer_callback(on_timer);

    std::atomic<bool> stop{false};
    std::thread client([&] {
        char out[MSG_CHANNEL_TEXT_SIZE];
        for (int i = 0; !stop; i++) {
            if (i % 10 == 0) block->heartbeat.send_msg("<heartbeat/>");
            block->status_report.get_msg(out);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    // 1. The timer thread's CPU while ticking.
    while (callbacks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double cpu0 = timer_cpu, t0 = now();
    int calls0 = callbacks;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu1 = timer_cpu, t1 = now();
    int calls1 = callbacks;
    printf(
        "timer thread: %.6f s CPU over %.1f s of ticking (%d once-a-second steps): "
        "%.4f %% of one core, %.1f us per tick\n",
        cpu1 - cpu0, t1 - t0, calls1 - calls0, 100 * (cpu1 - cpu0) / (t1 - t0),
        1e6 * (cpu1 - cpu0) / ((calls1 - calls0) * 10.0));

    // 2. Control message to kelvo_status flag.
    std::vector<double> lat;
    for (int r = 0; r < rounds; r++) {
        bool suspend = r % 2 == 0;
        while (!block->control_request.send_msg(suspend ? "<suspend/>" : "<resume/>")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double start = now();
        while ((kelvo_status.suspended != 0) != suspend) std::this_thread::yield();
        lat.push_back(now() - start);
        // Start the next round at a random phase of the tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(rand() % 100));
    }
    std::sort(lat.begin(), lat.end());
    printf(
        "control message to kelvo_status flag over %d messages: min %.1f ms, median %.1f ms, "
        "max %.1f ms\n",
        rounds, lat.front() * 1e3, lat[lat.size() / 2] * 1e3, lat.back() * 1e3);
    stop = true;
    client.join();
    fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    _exit(0);
}

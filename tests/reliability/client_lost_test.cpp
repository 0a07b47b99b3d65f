// A lost client, measured on the real program: the heartbeats stop, or the
// client process that the init data names (client_pid) dies. The program
// must power the VM off and end with a temporary exit; the figures (from
// the last heartbeat, or the death, to the end of the power-off and to the
// exit) are printed for tests/reliability/README.md. The bounds asserted are
// generous on purpose: the figures are a measurement, not a timed test.
//
// DISABLED_: run by run_client_lost.sh (GW_CLIENT_LOST_RUNS runs of each,
// default 3; the deaths spread over the 10 s probe period), not in the default test run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_dir.h"

namespace {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;

double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// "2026-12-25T07:29:31.457654714Z" as seconds since the epoch; -1 when unreadable.
double iso_time(const std::string& text) {
    tm t{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
    if (!rest) return -1;
    double frac = *rest == '.' ? atof(("0" + std::string(rest)).c_str()) : 0;
    return static_cast<double>(timegm(&t)) + frac;
}

struct FIGURES {
    double powered_off = -1;  // seconds from the cause to the end of the power-off command
    double exited = -1;       // seconds from the cause to the program's exit
};

// Wall time (epoch seconds) of an event line, from the run's start record.
double event_wall(const E2E_RUN& r, const std::string& line) {
    auto start = r.of("start");
    if (start.empty()) return -1;
    return atof(json_field(start[0], "wall_time").value_or("0").c_str()) +
           atof(json_field(line, "t").value_or("0").c_str());
}

// The end of the last "controlvm ... poweroff" call, epoch seconds.
double poweroff_end(const E2E_JOB& job) {
    double end = -1;
    for (const auto& l :
         gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"))) {
        auto argv = gw_e2e::json_string_array(l, "argv");
        if (argv.size() < 5 || argv[2] != "controlvm" || argv[4] != "poweroff") continue;
        end = iso_time(json_field(l, "time").value_or("")) +
              atof(json_field(l, "duration_ms").value_or("0").c_str()) / 1000;
    }
    return end;
}

FIGURES figures(const E2E_JOB& job, const E2E_RUN& r, double cause) {
    FIGURES f;
    double off = poweroff_end(job);
    if (off > 0) f.powered_off = off - cause;
    auto exits = r.of("exit");
    if (!exits.empty()) f.exited = event_wall(r, exits.back()) - cause;
    return f;
}

int runs() {
    const char* e = getenv("GW_CLIENT_LOST_RUNS");
    int n = e ? atoi(e) : 3;
    return n < 1 ? 1 : n;
}

void expect_lost_client_ending(E2E_JOB& job, const E2E_RUN& r) {
    EXPECT_TRUE(r.temporary_exit) << job.log();
    EXPECT_EQ(r.temporary_exit_text, "86400\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(job.vm_state(), "poweroff");
}

void start_job(E2E_JOB& job) {
    job.guest("cpu 0.05\n");
    job.job("<job_duration>3600</job_duration>");
}

TEST(ClientLost, DISABLED_HeartbeatsStop) {
    for (int i = 0; i < runs(); ++i) {
        E2E_JOB job;
        start_job(job);
        E2E_RUN r = job.run({"--at", "8 heartbeat off"}, {}, 120);
        ASSERT_FALSE(r.of("heartbeat_state").empty()) << "the heartbeats never stopped";
        double last = -1;
        for (const auto& l : r.of("sent", "heartbeat")) last = event_wall(r, l);
        ASSERT_GT(last, 0);
        FIGURES f = figures(job, r, last);
        printf(
            "heartbeats stop: powered off after %.2f s, exited after %.2f s (from the last "
            "heartbeat)\n",
            f.powered_off, f.exited);
        expect_lost_client_ending(job, r);
        EXPECT_GT(f.powered_off, 25);
        EXPECT_LT(f.powered_off, 45);
        EXPECT_GE(f.exited, f.powered_off);
        EXPECT_LT(f.exited, 50);
    }
}

TEST(ClientLost, DISABLED_ClientProcessDies) {
    for (int i = 0; i < runs(); ++i) {
        E2E_JOB job;
        start_job(job);
        pid_t client = fork();
        if (client == 0) {
            pause();
            _exit(0);
        }
        ASSERT_GT(client, 0);
        // The client dies, and its heartbeats stop with it.
        job.start({"--client-pid=" + std::to_string(client), "--at", "8 heartbeat off"}, {}, 120);
        bool off = wait_for(
            [&] {
                for (const auto& l : job.events_so_far()) {
                    if (json_field(l, "event") == "heartbeat_state") return true;
                }
                return job.ended();
            },
            60);
        // The runtime probes the process every 10 s: the deaths are spread
        // over that period, so that the slowest case is among them.
        usleep(static_cast<useconds_t>((0.3 + i * 10.0 / runs()) * 1e6));
        kill(client, SIGKILL);
        double died = wall_now();
        waitpid(client, nullptr, 0);
        ASSERT_TRUE(off);
        E2E_RUN r = job.finish();
        FIGURES f = figures(job, r, died);
        printf(
            "client process dies (%.1f s after the heartbeats stop): powered off after %.2f s, "
            "exited after %.2f s\n",
            0.3 + i * 10.0 / runs(), f.powered_off, f.exited);
        expect_lost_client_ending(job, r);
        EXPECT_GT(f.powered_off, 0);
        EXPECT_LT(f.powered_off, 20);
        EXPECT_GE(f.exited, f.powered_off);
        EXPECT_LT(f.exited, 25);
    }
}

}  // namespace

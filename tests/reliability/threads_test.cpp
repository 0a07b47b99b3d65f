// Threads: a whole job in which the client toggles suspend and resume many
// times, changes a preference and lets the program checkpoint, so that the
// timer thread's flags, the deferred suspend of a critical section and the
// main loop meet in every order. Built in the tsan preset, this runs the
// ThreadSanitizer build of the program and both stand-ins, and every report
// they write (TSAN_OPTIONS log_path, set here) fails the test; in the other
// presets it checks the same job under its sanitizers.
//
// GW_TOGGLES sets the number of suspend/resume pairs (default 10, the CI
// run; tests/reliability/threads_under_tsan.sh runs 100). Each state lasts
// 1.1 s, longer than a pass of the loop, so every request is acted on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e_support.h"
#include "reliability_support.h"

namespace {

using namespace gw_reliability;
using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;

// Sanitizer reports the run's programs wrote under `dir` (log_path files).
std::vector<std::string> reports(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        out.push_back(e.path().string() + ":\n" + gw_e2e::read_text(e.path().string()));
    }
    return out;
}

TEST(Threads, SuspendResumeTogglesPreferenceChangeAndCheckpointsInOneJob) {
    const int toggles = env_int("GW_TOGGLES", 10);
    E2E_JOB job;
    const std::string report_dir = job.root + "/sanitizer";
    std::filesystem::create_directories(report_dir);
    // Reports of the program, the stand-ins and this process go to files;
    // halting at the first would hide the rest.
    std::string tsan = "log_path=" + report_dir + "/tsan:halt_on_error=0:second_deadlock_stack=1";
    setenv("TSAN_OPTIONS", tsan.c_str(), 1);

    // Suspend for 1.1 s, run for 1.1 s, after a 3 s start; a preference
    // change in the middle. The job lasts past the last toggle: elapsed time
    // grows only while it runs.
    std::string script = "3 suspend\n+1.1 resume\n";
    for (int i = 1; i < toggles; ++i) {
        script += "+1.1 suspend\n+1.1 resume\n";
        if (i == toggles / 2) script += "+0 reread pref.cpu_usage_limit=50\n";
    }
    gw_e2e::write_text(job.root + "/schedule.txt", script);
    const int duration = static_cast<int>(toggles * 1.1 + 8);
    job.guest("cpu 0.05\n");
    job.job("<job_duration>" + std::to_string(duration) +
            "</job_duration>\n<minimum_checkpoint_interval>3</minimum_checkpoint_interval>");
    E2E_RUN r = job.run({"--checkpoint-period", "1", "--script", job.root + "/schedule.txt"},
                        {"--checkpoint_offset", "0"}, duration + toggles * 1.1 + 120);
    unsetenv("TSAN_OPTIONS");

    EXPECT_EQ(r.exit_status, 0) << job.log();
    EXPECT_TRUE(r.finish_called);
    // Every request went out, the VM followed them, the preference change
    // reached the program and it checkpointed.
    EXPECT_EQ(r.of("unsent").size(), 0u);
    int suspends = 0, resumes = 0;
    for (const auto& l : r.of("sent", "control_request")) {
        suspends += gw_e2e::json_field(l, "reason") == "suspend";
        resumes += gw_e2e::json_field(l, "reason") == "resume";
    }
    EXPECT_EQ(suspends, toggles);
    EXPECT_EQ(resumes, toggles);
    // Every suspend paused the VM (snapshots pause it too).
    EXPECT_GE(job.vbox_calls_with(" pause"), toggles) << job.log();
    EXPECT_GE(job.vbox_calls_with(" resume"), toggles) << job.log();
    EXPECT_GE(job.vbox_calls_with("snapshot " + E2E_JOB::vm_name() + " take"), 1) << job.log();
    std::string log = job.log();
    size_t first = log.find("Preference change detected");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Preference change detected", first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
    for (const auto& rep : reports(report_dir)) ADD_FAILURE() << rep;
    expect_nothing_left(job);
    printf(
        "%d suspend/resume pairs, %d pause and %d resume calls, %d snapshots, %zu sanitizer "
        "reports\n",
        toggles, job.vbox_calls_with(" pause"), job.vbox_calls_with(" resume"),
        job.vbox_calls_with(" take"), reports(report_dir).size());
}

}  // namespace

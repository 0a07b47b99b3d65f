// Killed at any moment: the program (or the VM process) is killed with
// SIGKILL at random moments of a job that checkpoints every two seconds, and
// the client restarts it in the same slot, as a volunteer's client would.
//
// What must hold for every moment: the checkpoint file, whenever it is seen,
// is one whole line of four sane fields; the elapsed time it records never
// goes down, and a restarted run reports no less progress than it; after the
// last restart the job completes; at the end VirtualBox holds no VM, disk or
// snapshot of the job and no VM process of the home is left.
//
// GW_KILL_MOMENTS sets how many kills each case delivers (default 3, the CI
// run; tests/reliability/killed_at_any_moment.sh runs 50) and GW_KILL_SEED
// the random seed (default: from the clock, printed so a failure can be
// repeated). Each case prints a table of where the kills landed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "reliability_support.h"

namespace {

using namespace gw_reliability;
using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;
using gw_e2e::json_field;

constexpr double JOB_DURATION = 10;  // seconds of elapsed time
// Seconds an ending takes after its decision: the removal, the 5 s wait
// after it and the 2 s pause of kelvo_finish.
constexpr double TEARDOWN = 8;
const char* const JOB =
    "<job_duration>10</job_duration>\n"
    "<minimum_checkpoint_interval>2</minimum_checkpoint_interval>";
const char* const GUEST = "cpu 0.05\nat 0 log guest booting\n";

unsigned seed() {
    static const unsigned s = [] {
        int v = env_int("GW_KILL_SEED", 0);
        unsigned chosen =
            v ? static_cast<unsigned>(v)
              : static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
        printf("GW_KILL_SEED=%u\n", chosen);
        return chosen;
    }();
    return s;
}

// Watches "vbox_checkpoint.txt" of a slot: every version seen must be one
// whole "%f %f %d %d\n" line with sane values, and its elapsed time must never
// go down.
struct CHECKPOINT_WATCH {
    std::string file;
    double last_elapsed = 0;  // of the last version seen
    int versions = 0;         // distinct contents seen
    std::vector<std::string> faults;
    std::string last_text;

    void look() {
        std::string text = gw_e2e::read_text(file);
        if (text.empty() || text == last_text) return;
        // A file is replaced whole, so even an empty one would be a fault; but
        // read_text cannot tell an empty file from a missing one, and a
        // missing one is the state before the first write.
        last_text = text;
        ++versions;
        static const std::regex line(
            R"(^([0-9]+\.[0-9]{6}) ([0-9]+\.[0-9]{6}) ([0-9]+) ([0-9]+)\n$)");
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            faults.push_back("torn or malformed checkpoint file: '" + text + "'");
            return;
        }
        double elapsed = atof(m[1].str().c_str());
        if (elapsed + 1e-9 < last_elapsed) {
            faults.push_back("checkpoint elapsed time went down from " +
                             std::to_string(last_elapsed) + " to " + std::to_string(elapsed));
        }
        last_elapsed = elapsed;
    }
};

// Where in the job a kill landed, from the calls made and the log so far
// (the run's own lines start at `run_log_start`).
std::string phase(const E2E_JOB& job, size_t run_log_start) {
    auto calls = job.vbox_commands();
    std::string log = job.log();
    std::string run_log = run_log_start < log.size() ? log.substr(run_log_start) : "";
    // A restart that found the ending decided, in its own teardown.
    if (run_log.find("before a restart; finishing it.") != std::string::npos) return "finishing";
    size_t online = run_log.find("Reporting VM Process ID to KELVO.");
    if (online != std::string::npos &&
        run_log.find("Deregistering VM.", online) != std::string::npos) {
        return "teardown";
    }
    if (calls.empty()) return "start-up";
    const std::string& last = calls.back();
    auto starts = [&](const char* p) { return last.rfind(p, 0) == 0; };
    if (log.find("called kelvo_finish") != std::string::npos || starts("unregistervm") ||
        starts("closemedium")) {
        return "teardown";
    }
    bool started = false;
    for (const auto& c : calls) started |= c.rfind("startvm", 0) == 0;
    if (starts("snapshot") && last.find("restore") != std::string::npos) return "restore";
    if (starts("snapshot")) return "snapshot";
    if (starts("startvm")) return "start";
    if (!started) {
        for (const auto& c : calls) {
            if (c.rfind("createvm", 0) == 0 || c.rfind("registervm", 0) == 0) return "creation";
        }
        return "start-up";
    }
    if (log.rfind("Reporting VM Process ID to KELVO.") == std::string::npos ||
        log.rfind("Reporting VM Process ID to KELVO.") < log.rfind("starting")) {
        return "online wait";
    }
    if (starts("controlvm") && last.find("poweroff") != std::string::npos) return "teardown";
    return "loop";
}

// The last `n` lines of the call log, as the stand-in wrote them.
std::string last_calls(const E2E_JOB& job, size_t n) {
    auto lines = gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"));
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        out += lines[i] + "\n";
    }
    return out;
}

// What a whole case found, printed as its table.
struct TALLY {
    std::map<std::string, int> by_phase;
    int kills = 0, runs = 0, completed_jobs = 0, ended_before_kill = 0;
    int finished_by_marker = 0;  // restarts that found the ending decided and finished it
    void print(const char* title) const {
        printf(
            "%s: %d kills in %d runs, %d jobs ended (%d restarts finished an ending decided "
            "before the kill), %d runs ended before their kill\n",
            title, kills, runs, completed_jobs, finished_by_marker, ended_before_kill);
        for (const auto& [p, n] : by_phase) printf("  %-12s %3d\n", p.c_str(), n);
    }
};

// The run's status reports after its first (which reports 0 by design): the
// elapsed time each stands for must not be below what the last checkpoint
// written before the run recorded.
void expect_progress_kept(const E2E_RUN& r, double checkpoint_elapsed) {
    auto f = r.fractions();
    for (size_t i = 1; i < f.size(); ++i) {
        EXPECT_GE(f[i] * JOB_DURATION + 1e-6, checkpoint_elapsed)
            << "report " << i << " of a run restarted from elapsed time " << checkpoint_elapsed;
    }
}

// Starts the run and watches the checkpoint file until `until` says stop or
// the run ends; true when it ended by itself.
bool watch(E2E_JOB& job, CHECKPOINT_WATCH& cw, double seconds,
           const std::function<bool()>& until = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        cw.look();
        if (job.ended()) return true;
        if (until && until()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cw.look();
    return job.ended();
}

const std::vector<std::string> SIM_ARGS = {"--checkpoint-period", "1"};
const std::vector<std::string> PROGRAM_ARGS = {"--checkpoint_offset", "0"};

TEST(KilledAtAnyMoment, ProgramKilledAndRestartedInItsSlotCompletesTheJob) {
    const int moments = env_int("GW_KILL_MOMENTS", 3);
    std::mt19937 rng(seed());
    TALLY tally;
    while (tally.kills < moments) {
        E2E_JOB job;
        job.guest(GUEST);
        job.job(JOB);
        CHECKPOINT_WATCH cw;
        cw.file = job.path("vbox_checkpoint.txt");
        bool completed = false;
        std::string last_phase = "none";
        while (!completed) {
            double restored = cw.last_elapsed;
            const size_t log_before = job.log().size();  // this run's lines come after
            job.start(SIM_ARGS, PROGRAM_ARGS, 120);
            ++tally.runs;
            // A moment anywhere from the start to a little past the end of
            // what is left: start-up and start (about 2 s), the rest of the
            // job, the teardown. A restart that finishes an ending decided
            // before its kill takes about as long as the teardown.
            std::uniform_real_distribution<double> at(0, 3 + JOB_DURATION - restored + TEARDOWN);
            double delay = tally.kills < moments ? at(rng) : 1e9;
            bool ended = watch(job, cw, delay);
            if (!ended) {
                std::string where = phase(job, log_before);
                auto programs = children_named(job.sim_pid, "guestwarden");
                ASSERT_EQ(programs.size(), 1u) << "no running program found to kill";
                kill(programs[0], SIGKILL);
                last_phase = where;
                ++tally.kills;
                ++tally.by_phase[where];
            } else {
                ended = watch(job, cw, 120);
                ++tally.ended_before_kill;
            }
            E2E_RUN r = job.finish();
            cw.look();
            expect_progress_kept(r, restored);
            if (r.exit_status && !r.temporary_exit) {
                // Also after a kill in the teardown (the disk perhaps gone
                // already): the restart finishes the ending it finds decided.
                EXPECT_EQ(r.exit_status, 0) << "killed in " << last_phase << "\n" << job.log();
                EXPECT_TRUE(r.finish_called);
                if (job.log().find("before a restart; finishing it.", log_before) !=
                    std::string::npos) {
                    ++tally.finished_by_marker;
                }
                completed = true;
            } else if (ended) {
                // Ended by itself without finishing: only a temporary exit
                // may do that, and the client restarts it.
                EXPECT_TRUE(r.temporary_exit) << job.log();
            }
            ASSERT_FALSE(HasFailure()) << "seed " << seed() << "\n" << job.log();
            if (tally.runs > 4 * moments + 20) FAIL() << "the job does not complete";
        }
        ++tally.completed_jobs;
        for (const auto& f : cw.faults) ADD_FAILURE() << f;
        EXPECT_GT(cw.versions, 1) << "the checkpoint file was never rewritten";
        expect_nothing_left(job);
        ASSERT_FALSE(HasFailure()) << "seed " << seed() << "\n" << job.log();
    }
    tally.print("program killed");
}

TEST(KilledAtAnyMoment, VmProcessKilledEndsTheJobAndLeavesNothing) {
    const int moments = env_int("GW_KILL_MOMENTS", 3);
    std::mt19937 rng(seed() + 1);
    TALLY tally;
    std::map<std::string, int> endings;
    for (int i = 0; i < moments; ++i) {
        E2E_JOB job;
        job.guest(GUEST);
        job.job(JOB);
        CHECKPOINT_WATCH cw;
        cw.file = job.path("vbox_checkpoint.txt");
        job.start(SIM_ARGS, PROGRAM_ARGS, 120);
        ++tally.runs;
        // Once the VM process is there, any moment until past the job's end.
        ASSERT_FALSE(watch(job, cw, 60, [&] { return !vm_processes(job.home).empty(); }))
            << job.log();
        std::uniform_real_distribution<double> at(0, JOB_DURATION + 2);
        bool ended = watch(job, cw, at(rng));
        if (!ended) {
            auto vms = vm_processes(job.home);
            std::string where = phase(job, 0);
            if (vms.size() == 1) {
                kill(vms[0], SIGKILL);
                ++tally.kills;
                ++tally.by_phase[where];
            }
        } else {
            ++tally.ended_before_kill;
        }
        ASSERT_TRUE(watch(job, cw, 60)) << "the program did not end; its last calls:\n"
                                        << last_calls(job, 2) << "its log:\n"
                                        << job.log();
        E2E_RUN r = job.finish();
        // Killed inside the loop: a premature shutdown, status 194. Earlier
        // (the online wait) it is a failed start; either way the job is over
        // and the VM removed. A temporary ending must complete on restart.
        std::string ending = r.temporary_exit ? "temporary exit"
                             : r.exit_status  ? "finish " + std::to_string(*r.exit_status)
                                              : "none";
        ++endings[ending];
        EXPECT_NE(ending, "none") << job.log();
        EXPECT_TRUE(r.exit_status.has_value()) << "no exit record: a crash?\n" << job.log();
        if (r.temporary_exit) {
            E2E_RUN again = job.run(SIM_ARGS, PROGRAM_ARGS, 120);
            EXPECT_TRUE(again.finish_called) << job.log();
        }
        for (const auto& f : cw.faults) ADD_FAILURE() << f;
        expect_nothing_left(job);
        ASSERT_FALSE(HasFailure()) << "seed " << seed() << "\n" << job.log();
        ++tally.completed_jobs;
    }
    tally.print("VM process killed");
    for (const auto& [e, n] : endings) printf("  ending %-16s %3d\n", e.c_str(), n);
}

}  // namespace

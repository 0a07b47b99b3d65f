// The fault matrix against the real program: every sub-command of a clean
// job has expected endings, a representative subset of cells runs here, and
// DISABLED_FullMatrix (run by run_fault_matrix.sh) runs them all, several
// at once, and prints the table. DISABLED_StateUnreadableForGood (run by the
// same script) is the one case that needs a job of its own.
#include "fault_matrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace fault_matrix;

TEST(FaultMatrixTable, ReadsWithoutErrorsAndNamesEveryFaultKindOfEveryCommand) {
    TABLE t = load_table();
    for (const auto& e : t.errors) ADD_FAILURE() << "unreadable line " << e;
    // Every command of the table has a cell for every kind at its first use.
    for (const auto& c : t.commands) {
        for (const auto& k : fault_kinds()) {
            bool found = false;
            for (const auto& cell : t.cells) {
                found |= cell.key == c.key && cell.use == 1 && cell.kind == k.name;
            }
            EXPECT_TRUE(found) << c.key << " / " << k.name;
        }
    }
    // A cell is named once.
    std::set<std::string> names;
    for (const auto& cell : t.cells) EXPECT_TRUE(names.insert(cell.name()).second) << cell.name();
}

TEST(FaultMatrixTable, CommandKeysTellTheUsesApart) {
    struct Case {
        std::vector<std::string> args;
        const char* key;
    } cases[] = {
        {{"--version"}, "--version"},
        {{"list", "hostinfo"}, "list hostinfo"},
        {{"modifyvm", "vm", "--memory", "64"}, "modifyvm --memory"},
        {{"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "ide"},
         "storagectl --add"},
        {{"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}, "storagectl --remove"},
        {{"controlvm", "vm", "pause"}, "controlvm pause"},
        {{"snapshot", "vm", "take", "kelvo_6"}, "snapshot take"},
        {{"closemedium", "disk", "/s/vm_image.vdi"}, "closemedium disk"},
        {{"closemedium", "disk", "/s/vm_image.vdi", "--delete"}, "closemedium disk --delete"},
        {{"showvminfo", "vm", "--machinereadable"}, "showvminfo"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(command_key(c.args), c.key);
}

TEST(FaultMatrixTable, EndingsCompareByKindReasonAndStatusByte) {
    auto e = [](const char* t) { return parse_ending(t).value_or(ENDING{"?", "", 0}); };
    EXPECT_EQ(e("fatal 0x80080005"), e("fatal 5"));  // the process status is the low byte
    EXPECT_FALSE(e("fatal 5") == e("fatal-kept 5"));
    EXPECT_EQ(e("temporary -").reason, "");
    EXPECT_FALSE(e("temporary a b.") == e("temporary a c."));
    EXPECT_EQ(e("complete").text(), "complete");
    for (const char* bad : {"", "complete now", "fatal", "fatal x", "temporary", "done"}) {
        EXPECT_FALSE(parse_ending(bad)) << bad;
    }
}

// A clean run of the matrix's job: it completes, and every sub-command it
// issues has a row in the table, so that a new command cannot go untested.
TEST(FaultMatrixCleanJob, CompletesAndEveryCommandItIssuesIsInTheTable) {
    TABLE t = load_table();
    E2E_JOB job;
    write_job(job);
    OUTCOME o = run_once(job, sim_args(true), RUN_BOUND);
    EXPECT_EQ(o.ending.text(), "complete") << job.log();
    std::set<std::string> keys;
    for (const auto& l :
         gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"))) {
        auto args = call_args(l);
        // The checks above ("list vms" ...) are the test's own.
        if (!args.empty() && args[0] == "list" && args.size() > 1 &&
            (args[1] == "vms" || args[1] == "hdds")) {
            continue;
        }
        if (args.size() > 3 && args[0] == "snapshot" && args[3] == "--machinereadable") continue;
        keys.insert(command_key(args));
    }
    for (const auto& k : keys) EXPECT_TRUE(t.command(k)) << "no row for '" << k << "'";
    for (const auto& c : t.commands) EXPECT_TRUE(keys.count(c.key)) << "not issued: " << c.key;
    // Each later use the table names happens in a clean job.
    std::vector<std::string> texts = job.vbox_commands();
    for (const auto& cell : t.cells) {
        if (cell.use == 1) continue;
        int n = 0;
        for (const auto& l :
             gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"))) {
            n += command_key(call_args(l)) == cell.key;
        }
        EXPECT_GE(n, cell.use) << cell.name();
    }
}

void expect_cell(const CELL_RESULT& r) {
    printf("%s\n", result_line(r).c_str());
    for (const auto& f : r.failures) ADD_FAILURE() << r.cell.name() << ": " << f;
}

class FaultMatrixCi : public ::testing::TestWithParam<CELL> {};

TEST_P(FaultMatrixCi, EndsAsExpected) {
    TABLE t = load_table();
    expect_cell(run_cell(t, GetParam()));
}

std::vector<CELL> ci_cells() {
    std::vector<CELL> out;
    for (const auto& c : load_table().cells) {
        if (c.ci) out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrixCi, ::testing::ValuesIn(ci_cells()),
                         [](const auto& info) { return info.param.name(); });

// Every cell, GW_FAULT_MATRIX_JOBS (default 8) at a time, each in its own
// VirtualBox home and slot; GW_FAULT_MATRIX_FILTER keeps the cells whose
// name contains it.
TEST(FaultMatrix, DISABLED_FullMatrix) {
    TABLE t = load_table();
    ASSERT_TRUE(t.errors.empty());
    std::vector<CELL> cells;
    const char* filter = getenv("GW_FAULT_MATRIX_FILTER");
    for (const auto& c : t.cells) {
        if (!filter || c.name().find(filter) != std::string::npos) cells.push_back(c);
    }
    int jobs = atoi(getenv("GW_FAULT_MATRIX_JOBS") ? getenv("GW_FAULT_MATRIX_JOBS") : "8");
    jobs = std::max(1, std::min(jobs, 32));
    std::vector<CELL_RESULT> results(cells.size());
    std::atomic<size_t> next{0};
    std::mutex out;
    double t0 = now_seconds();
    std::vector<std::thread> workers;
    for (int w = 0; w < jobs; ++w) {
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < cells.size();) {
                results[i] = run_cell(t, cells[i]);
                std::lock_guard<std::mutex> lock(out);
                fprintf(stderr, "[%zu/%zu] %s\n", i + 1, cells.size(),
                        result_line(results[i]).c_str());
            }
        });
    }
    for (auto& w : workers) w.join();
    int ok = 0, temporary = 0, restarted = 0;
    double longest = 0;
    printf("\n%-4s %-34s %-2s %-7s %-58s %7s  %-14s %s\n", "", "command", "at", "fault", "ending",
           "time", "left", "restart");
    for (const auto& r : results) {
        printf("%s\n", result_line(r).c_str());
        ok += r.ok();
        longest = std::max(longest, r.run.seconds);
        if (r.run.ending.kind == "temporary") {
            ++temporary;
            restarted += r.restart && r.restart->ending.kind == "complete";
        }
        for (const auto& f : r.failures) ADD_FAILURE() << r.cell.name() << ": " << f;
    }
    printf(
        "\n%d of %zu cells as expected; %d temporary exits, %d restarts completed; longest "
        "cell %.0f s (bound %.0f s); %.0f s in all with %d at once\n",
        ok, results.size(), temporary, restarted, longest, RUN_BOUND, now_seconds() - t0, jobs);
}

// The polls of the loop fail for good (every showvminfo from the 8th on, the
// loop's fourth pass): the VM's state is never learnt again. The matrix's
// 12 s job completes before that matters, so this case runs a job without a
// duration, which nothing else would end until the client gives up: the
// loop gives the VM up after 300 s of polls without a state and asks for a
// restart, after a power-off whose wait for the VM to go off sees no state
// either (300 s more). The restart, with VirtualBox answering again, lets the
// guest shut down and completes the job. About 11 minutes; skipped when
// GW_FAULT_MATRIX_FILTER is set and not part of its name.
TEST(FaultMatrix, DISABLED_StateUnreadableForGood) {
    const CELL cell{"showvminfo", 8, "fail-on",
                    *parse_ending("temporary VM job unmanageable, restarting later."), false};
    const char* filter = getenv("GW_FAULT_MATRIX_FILTER");
    if (filter && *filter && cell.name().find(filter) == std::string::npos) {
        GTEST_SKIP() << "filtered out: " << cell.name();
    }
    // The longest run: the 8th state read (reads come once a minute when
    // nothing changes, so about two minutes in), 300 s without a state, the
    // 300 s wait of the power-off, the start and some slack.
    constexpr double bound = 800;
    TABLE t = load_table();
    const COMMAND_ROW* row = t.command(cell.key);
    ASSERT_TRUE(row);
    E2E_JOB job;
    std::filesystem::create_directories(job.path("shared"));
    job.guest("cpu 0.05\nat 0 log guest booting\nat 1 wait-for go_on.txt\nat 2 poweroff\n");
    job.job(
        "<minimum_checkpoint_interval>3600</minimum_checkpoint_interval>\n"
        "<enable_shared_directory/>");
    job.faults(row->pattern + " | " + std::to_string(cell.use - 1) + " | hang 0\n" + row->pattern +
               " | * | fail 0x80004005 Operation failed\n");

    CELL_RESULT res{cell, run_once(job, sim_args(false), bound + 30), std::nullopt, {}};
    const std::string log = job.log();
    // Given up by the rule, at its bound: "... in N polls in a row (S seconds) ...".
    const std::string line = "ERROR: VM state could not be read in ";
    size_t at = log.find(line);
    int polls = 0, seconds = 0;
    if (at == std::string::npos ||
        sscanf(log.c_str() + at + line.size(), "%d polls in a row (%d seconds)", &polls,
               &seconds) != 2) {
        res.failures.push_back("no give-up line in the log");
    } else if (polls < 10 || seconds < 300 || seconds > 330) {
        res.failures.push_back("given up after " + std::to_string(polls) + " polls, " +
                               std::to_string(seconds) + " s");
    }
    if (at != std::string::npos && log.find("Powering off VM.", at) == std::string::npos) {
        res.failures.push_back("no power-off after the give-up");
    }
    // The restart's guest shuts down at once.
    check_run(job, res, bound, [&job] { job.write("shared/go_on.txt", ""); });
    keep_logs(job, res);
    expect_cell(res);
    if (!res.ok()) ADD_FAILURE() << log;
}

}  // namespace

// Cost of one process-table build from each source, and of the question the
// driver asks every tenth second (the CPU time of a process tree).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "procinfo.h"

static void BM_TableFromProc(benchmark::State& state) {
    PROC_MAP table;
    for (auto _ : state) {
        procinfo_setup(table);
        benchmark::DoNotOptimize(table.size());
    }
    state.counters["processes"] = static_cast<double>(table.size());
}
BENCHMARK(BM_TableFromProc)->Unit(benchmark::kMillisecond);

static void BM_TableFromPs(benchmark::State& state) {
    PROC_MAP table;
    for (auto _ : state) {
        procinfo_setup_from_ps(table);
        benchmark::DoNotOptimize(table.size());
    }
}
BENCHMARK(BM_TableFromPs)->Unit(benchmark::kMillisecond);

static void BM_ProcessTreeCpuTime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(getpid()));
}
BENCHMARK(BM_ProcessTreeCpuTime)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Cost of one check of the guest's trickle triggers (relay_trickles) while
// a folder of 300,000 files that the guest planted under a trigger's name
// is being removed, next to a check with nothing to do.
//
// Goal: a check costs at most 0.2 s however much the guest planted (the
// monitoring loop's pass is one second, and a busy relay is checked every
// pass); the removal is bounded per check, so the figure is about
// TRICKLE_CLEANUP_BUDGET removals. The folder is made again, untimed,
// whenever the checks have removed it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "guest_triggers.h"
#include "vbox.h"

namespace {

constexpr int PLANTED = 300000;

struct SLOT {
    std::string path;
    SLOT() {
        char tmpl[] = "/tmp/trickle_relay_bench.XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
        if (!path.empty() && chdir(path.c_str()) == 0) mkdir("shared", 0755);
    }
    ~SLOT() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

bool plant() {
    if (mkdir("shared/trickle.xml", 0755) != 0) return false;
    for (int i = 0; i < PLANTED; ++i) {
        int fd = open(("shared/trickle.xml/" + std::to_string(i)).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

void BM_CheckWhileRemovingPlantedFiles(benchmark::State& state) {
    SLOT slot;
    VBOX_VM vm;
    vm.trickle_trigger_files = {"trickle.xml"};
    TRICKLE_RELAY relay;
    struct stat st;
    for (auto _ : state) {
        if (lstat("shared/trickle.xml", &st) != 0) {
            state.PauseTiming();
            if (!plant()) state.SkipWithError("cannot plant the files");
            relay = TRICKLE_RELAY{};
            state.ResumeTiming();
        }
        relay_trickles(vm, relay, 0, false);
    }
}
BENCHMARK(BM_CheckWhileRemovingPlantedFiles)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_CheckWithNothingToDo(benchmark::State& state) {
    SLOT slot;
    VBOX_VM vm;
    vm.trickle_trigger_files = {"a.xml", "b.xml", "c.xml"};
    TRICKLE_RELAY relay;
    for (auto _ : state) relay_trickles(vm, relay, 0, false);
}
BENCHMARK(BM_CheckWithNothingToDo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

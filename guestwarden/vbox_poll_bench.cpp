// Cost of one poll(true) of a running VM against the VBoxManage stand-in,
// next to one bare "VBoxManage -q showvminfo NAME --machinereadable" run in
// the same iterations, with a 10 KB and a 100 MB VBox.log.
//
// Goals: a poll costs at most 1.15 times the bare command (the state query
// is the one run it must make; the log refresh and the guest-line echo must
// add little), and a poll with a 100 MB log at most 1.2 times one with a
// 10 KB log (the slot's log copy costs what changed, not the log's size).
// Each iteration times one bare run and one poll back to back, so both see
// the same machine load; the figures are printed as counters, and the log
// ratio after the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

// Per log size: the mean poll cost (ms) and its ratio to the bare command.
struct FIGURES {
    double poll_ms = 0;
    double poll_per_bare = 0;
};
std::map<long, FIGURES>& figures_by_log_size() {
    static std::map<long, FIGURES> m;
    return m;
}

// Appends `bytes` of VM-log-shaped lines to the VM's log (the VM process
// writes it with O_APPEND too, so nothing is overwritten).
bool pad_vm_log(const std::string& path, long bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line = "00:00:01.000000 PGM: padding line of an ordinary VM log, for size\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    long left = bytes;
    bool ok = true;
    while (left > 0 && ok) {
        size_t n = std::min(static_cast<size_t>(left), chunk.size());
        ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        left -= static_cast<long>(n);
    }
    close(fd);
    return ok;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_PollVsBareShowvminfo(benchmark::State& state) {
    const long log_bytes = state.range(0);
    VmUnderTest t;
    if (!t.make_vm(IDLE_GUEST) || t.vm.start() != 0 || !pad_vm_log(t.vm_log_path(), log_bytes)) {
        state.SkipWithError("could not start a VM with the padded log");
        return;
    }
    // The first refresh copies the whole log; the polls measured refresh it.
    t.vm.poll(true);
    if (!t.vm.online) {
        state.SkipWithError("the VM is not online");
        return;
    }
    const std::vector<std::string> bare = {"showvminfo", t.vm.vm_name, "--machinereadable"};
    double bare_s = 0, poll_s = 0;
    for (auto _ : state) {
        auto a = std::chrono::steady_clock::now();
        t.vbm(bare);
        bare_s += seconds_since(a);
        auto b = std::chrono::steady_clock::now();
        t.vm.poll(true);
        poll_s += seconds_since(b);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare_s / n * 1e3;
    state.counters["poll_ms"] = poll_s / n * 1e3;
    state.counters["poll/bare"] = bare_s > 0 ? poll_s / bare_s : 0;
    state.counters["vm_log_MB"] = static_cast<double>(log_bytes) / (1 << 20);
    figures_by_log_size()[log_bytes] = {poll_s / n * 1e3, bare_s > 0 ? poll_s / bare_s : 0};
}

constexpr long KB10 = 10 * 1024;
constexpr long MB100 = 100L << 20;

BENCHMARK(BM_PollVsBareShowvminfo)
    ->Arg(KB10)
    ->Arg(MB100)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto& m = figures_by_log_size();
    if (m.count(KB10) && m.count(MB100) && m[KB10].poll_ms > 0 && m[KB10].poll_per_bare > 0) {
        printf("poll with a 100 MB VBox.log / poll with a 10 KB VBox.log: %.3f (goal <= 1.2)\n",
               m[MB100].poll_ms / m[KB10].poll_ms);
        // The same with each poll measured against its own bare runs, which
        // takes out a change of the machine's load between the two runs.
        printf("the same, each relative to its bare command: %.3f\n",
               m[MB100].poll_per_bare / m[KB10].poll_per_bare);
    }
    return 0;
}

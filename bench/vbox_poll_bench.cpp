// Cost of one poll(true) of a running VM against the VBoxManage stand-in,
// next to one bare "VBoxManage -q showvminfo NAME --machinereadable" run,
// for a VM with a 10 KB VBox.log and one with a 100 MB VBox.log.
//
// Goals: a poll costs at most 1.15 times the bare command (the state query
// is the one run it must make; the log refresh and the guest-line echo must
// add little), and a poll with a 100 MB log at most 1.2 times one with a
// 10 KB log (the slot's log copy costs what changed, not the log's size).
// Each iteration times, back to back, a bare run and a poll of each VM, so
// every figure sees the same machine load. Each VM has its own home and
// slot; the working directory follows the VM being polled (the slot is
// where its log copy goes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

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

// A running VM whose log has been padded to `log_bytes` and polled once (the
// first refresh copies the whole log; the polls measured refresh it).
bool prepare(VmUnderTest& t, long log_bytes) {
    t.vm.virtualbox_home_directory = t.home.home;  // its own home, whichever is current
    if (!t.make_vm(IDLE_GUEST) || t.vm.start() != 0) return false;
    if (!pad_vm_log(t.vm_log_path(), log_bytes)) return false;
    t.vm.poll(true);
    return t.vm.online;
}

struct TIMED {
    double bare = 0, poll = 0;  // seconds in all
};

// One bare state query and one poll of `t`, from its slot.
void measure(VmUnderTest& t, TIMED& sum) {
    using clock = std::chrono::steady_clock;
    if (chdir(t.home.slot.c_str()) != 0) return;
    auto a = clock::now();
    t.vboxmanage({"showvminfo", t.vm.vm_name, "--machinereadable"});
    auto b = clock::now();
    t.vm.poll(true);
    auto c = clock::now();
    sum.bare += std::chrono::duration<double>(b - a).count();
    sum.poll += std::chrono::duration<double>(c - b).count();
}

std::string& summary() {
    static std::string text;
    return text;
}

constexpr long KB10 = 10 * 1024;
constexpr long MB100 = 100L << 20;

void BM_PollVsBareShowvminfo(benchmark::State& state) {
    VmUnderTest small("kelvo_small_log");
    if (!prepare(small, KB10)) {
        state.SkipWithError("could not start the VM with a 10 KB log");
        return;
    }
    VmUnderTest big("kelvo_big_log");
    if (!prepare(big, MB100)) {
        state.SkipWithError("could not start the VM with a 100 MB log");
        return;
    }
    TIMED s, b;
    for (auto _ : state) {
        measure(small, s);
        measure(big, b);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["10KB_bare_ms"] = s.bare / n * 1e3;
    state.counters["10KB_poll_ms"] = s.poll / n * 1e3;
    state.counters["10KB_poll/bare"] = s.bare > 0 ? s.poll / s.bare : 0;
    state.counters["100MB_bare_ms"] = b.bare / n * 1e3;
    state.counters["100MB_poll_ms"] = b.poll / n * 1e3;
    state.counters["100MB_poll/bare"] = b.bare > 0 ? b.poll / b.bare : 0;
    state.counters["100MB/10KB_poll"] = s.poll > 0 ? b.poll / s.poll : 0;
    // The last (longest) run's figures, printed once at the end.
    char line[256];
    snprintf(line, sizeof line,
             "poll/bare: %.3f with a 10 KB log, %.3f with a 100 MB log (goal <= 1.15); "
             "poll 100 MB / 10 KB log: %.3f (goal <= 1.2)\n",
             s.bare > 0 ? s.poll / s.bare : 0, b.bare > 0 ? b.poll / b.bare : 0,
             s.poll > 0 ? b.poll / s.poll : 0);
    summary() = line;
}

BENCHMARK(BM_PollVsBareShowvminfo)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fputs(summary().c_str(), stdout);
    return 0;
}

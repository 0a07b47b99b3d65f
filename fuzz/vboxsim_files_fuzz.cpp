// Fuzz target for the VirtualBox stand-in's readers of its own files, which
// tests write by hand or damage on purpose: the guest description of a disk
// image, the registry and a machine's settings file, the fault rules (one
// per line, and the whole file through the take-and-count-down path) and
// the configuration file.
//
// Checks beyond surviving: a description's values stay in their documented
// ranges and its events in time order; a registry or settings text that
// reads back is written out and must read again to the same text; the
// snapshot tree of every machine read lists each snapshot once.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faults.h"
#include "guest.h"
#include "os_util.h"
#include "registry.h"
#include "sim_config.h"
#include "text_util.h"

using namespace vboxsim;

namespace {

std::string home_dir;

void check_guest(const std::string& text) {
    std::string error;
    auto g = parse_guest(text, error);
    (void)image_uuid(text);
    if (!g) {
        if (error.empty()) abort();
        return;
    }
    auto in = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
    if (!in(g->cpu_share, 0, 1) || !in(g->net_tx, 0, 1e12) || !in(g->net_rx, 0, 1e12)) abort();
    if (g->progress &&
        (!in(g->progress->duration, 0.001, 1e7) || !in(g->progress->interval, 0.01, 1e7) ||
         !is_safe_shared_name(g->progress->file))) {
        abort();
    }
    for (size_t i = 0; i < g->events.size(); i++) {
        const GuestEvent& ev = g->events[i];
        if (!in(ev.at, 0, 1e7)) abort();
        if (i && ev.at < g->events[i - 1].at) abort();
        if (ev.action == GuestAction::Cpu && !in(ev.a, 0, 1)) abort();
    }
}

void check_snapshots(const Machine& m) {
    auto tree = snapshot_tree(m);
    if (tree.size() != m.snapshots.size()) abort();
}

void check_registry(const std::string& text) {
    std::string error;
    if (auto r = parse_registry(text, error)) {
        for (const auto& m : r->machines) check_snapshots(m);
        const std::string once = serialize_registry(*r);
        auto again = parse_registry(once, error);
        if (!again || serialize_registry(*again) != once) abort();
    }
    if (auto m = parse_machine(text, error)) {
        check_snapshots(*m);
        const std::string once = serialize_machine(*m);
        auto again = parse_machine(once, error);
        if (!again || serialize_machine(*again) != once) abort();
    }
}

void check_faults(const std::string& text) {
    const auto lines = split(text, '\n');
    for (const auto& line : lines) {
        auto rule = parse_fault_rule(line);
        if (!rule) continue;
        if (rule->pattern.empty() || rule->count < -1) abort();
        const Fault& f = rule->fault;
        if ((f.kind == FaultKind::Hang || f.kind == FaultKind::ServiceDown) &&
            !(f.seconds >= 0 && f.seconds <= 3600)) {
            abort();
        }
        if (f.kind == FaultKind::Exit && (f.exit_code < 0 || f.exit_code > 255)) abort();
    }
    // The whole text as the home's fault file, matched against its own first
    // line (the command text) twice, so that a count is lowered and the
    // rewritten file read back.
    HomePaths home{home_dir};
    if (write_file_atomic(home.faults(), text) != 0) return;
    const std::string command = lines.empty() ? std::string() : lines[0].substr(0, 200);
    (void)take_fault(home, command);
    (void)take_fault(home, command);
}

void check_config(const std::string& text) {
    if (write_file_atomic(home_dir + "/vboxsim.conf", text) != 0) return;
    SimConfig c = load_config(home_dir);
    (void)c.version_text();
    (void)c.at_least(7, 1);
    (void)c.extpack_display_name();
    (void)c.patch();
    if (!(c.transition_s >= 0 && c.transition_s <= 60)) abort();
}

void remove_home() {
    remove_tree(home_dir);
}

}  // namespace

// The home is made in memory where the machine has such a file system: the
// target writes two files for every input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char in_memory[] = "/dev/shm/vboxsim_files_fuzz_XXXXXX";
    char on_disk[] = "/tmp/vboxsim_files_fuzz_XXXXXX";
    const char* made = mkdtemp(in_memory);
    if (!made) made = mkdtemp(on_disk);
    if (!made) abort();
    home_dir = made;
    atexit(remove_home);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_guest(text);
    check_registry(text);
    check_faults(text);
    check_config(text);
    return 0;
}

// libc_floor_probe: uses what the C library calls of libc_floor.cpp serve in
// the static C++ runtime (std::random_device, shared ownership across
// threads, an exception unwound through frames of a thread and of the main
// program) and prints "libc floor ok" when all of it works. The release test
// runs it, built like the package's programs, under the oldest C library the
// release supports. Not installed.
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Noinline frames between the throw and the catch, so the unwinder has to
// find each one's frame table.
[[gnu::noinline]] void throw_from_depth(int depth) {
    if (depth == 0) throw std::runtime_error("unwound");
    throw_from_depth(depth - 1);
    asm volatile("");  // not a tail call
}

bool caught_through(int depth) {
    try {
        throw_from_depth(depth);
    } catch (const std::runtime_error& e) {
        return std::string(e.what()) == "unwound";
    }
    return false;
}

}  // namespace

int main() {
    std::random_device rd;
    std::set<unsigned> seen;
    for (int i = 0; i < 16; ++i) seen.insert(rd());
    if (seen.size() < 15) {
        fputs("libc_floor_probe: std::random_device repeats itself\n", stderr);
        return 1;
    }
    auto shared = std::make_shared<int>(0);
    bool in_thread = false;
    std::thread t([&in_thread, copy = shared] { in_thread = caught_through(8) && *copy == 0; });
    t.join();
    if (!in_thread || !caught_through(16) || shared.use_count() != 1) {
        fputs("libc_floor_probe: an exception was not caught where it should be\n", stderr);
        return 1;
    }
    puts("libc floor ok");
    return 0;
}

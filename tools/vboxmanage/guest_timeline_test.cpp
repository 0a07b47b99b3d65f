// The guest's run-time timeline: a restore from a saved position goes on
// where the save left it, a held "wait-for" included, with the rates its
// events had set; a fresh start at a time passes over what was due; the
// guest's stops end a pass before its progress is written.
#include "guest_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_dir.h"

namespace vboxsim {
namespace {

struct RECORDER : GuestHost {
    std::vector<std::string> lines;
    int stops = 0;
    void guest_line(const std::string& text) override { lines.push_back(text); }
    void hypervisor_line(const std::string& line) override { lines.push_back("vm: " + line); }
    void guest_power_off() override { ++stops; }
    void guest_guru() override { ++stops; }
    void guest_abort() override { ++stops; }
    void guest_unlogged_pause() override { ++stops; }
};

GuestDescription guest(const std::string& text) {
    std::string err;
    auto g = parse_guest(text, err);
    EXPECT_TRUE(g) << err;
    return g ? *g : GuestDescription();
}

const char* const TIMELINE =
    "progress p.txt 100\n"
    "at 1 cpu 0.5\n"
    "at 2 log one\n"
    "at 3 wait-for go\n"
    "at 4 log two\n"
    "at 5 poweroff\n";

TEST(GuestTimeline, ResumesAtASavedPositionHeldAtAWaitFor) {
    TestDir d;
    RECORDER host;
    GuestTimeline t(host);
    t.set_guest(guest(TIMELINE), d.path, "");
    // Saved at guest time 5.5 while held at the wait-for (event 2).
    t.resume_at(5.5, 2);
    EXPECT_EQ(t.cpu_share(), 0.5);  // set before the save
    EXPECT_FALSE(t.step());
    EXPECT_TRUE(host.lines.empty());  // still held: "one" is not repeated
    EXPECT_EQ(d.read("p.txt"), "0.055000\n");
    d.write("go", "");
    EXPECT_TRUE(t.step());  // "two", then the power-off ends the pass
    EXPECT_EQ(host.lines, std::vector<std::string>{"two"});
    EXPECT_EQ(host.stops, 1);
    EXPECT_EQ(t.next_event(), 5u);
}

TEST(GuestTimeline, AFreshStartAtATimePassesOverWhatWasDue) {
    TestDir d;
    RECORDER host;
    GuestTimeline t(host);
    t.set_guest(guest(TIMELINE), d.path, "");
    t.start(3.5);
    EXPECT_EQ(t.next_event(), 3u);
    EXPECT_EQ(t.cpu_share(), 0.5);
    EXPECT_FALSE(t.step());
    EXPECT_TRUE(host.lines.empty());
    t.start(0);
    EXPECT_EQ(t.cpu_share(), 0);
    EXPECT_EQ(t.tick(true), 0);  // the first tick only starts the count
}

}  // namespace
}  // namespace vboxsim

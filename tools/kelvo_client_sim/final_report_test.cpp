// The final report: marker files, wait statuses and the stand-in's exit status.
#include "final_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "test_support.h"

namespace clientsim {
namespace {

// Wait statuses as the kernel encodes them.
int exited(int code) {
    // The exit code sits in bits 8 to 15 with the low seven bits zero, which is what WIFEXITED
    // tests: 194 becomes 0xC200.
    return (code & 0xff) << 8;
}
int signalled(int sig) {
    // A signal number in the low seven bits means death by that signal; the core dump bit 0x80
    // stays clear.
    return sig & 0x7f;
}

// Goes from the full three lines down to empty text. "soon" must leave the delay unset yet still
// let the second line through as the reason, and "60" shows that the final newline is optional.
TEST(TemporaryExit, Contents) {
    const struct {
        const char* text;
        std::optional<long> delay;
        const char* reason;
        bool notice;
    } cases[] = {
        {"86400\n", 86400, "", false},
        {"600\nWaiting to acquire lock\n", 600, "Waiting to acquire lock", false},
        {"86400\nVM hypervisor failed\nnotice\n", 86400, "VM hypervisor failed", true},
        {"", std::nullopt, "", false},
        {"soon\nx\n", std::nullopt, "x", false},
        {"60", 60, "", false},
    };
    for (const auto& c : cases) {
        FinalReport r;
        parse_temporary_exit(c.text, &r);
        EXPECT_EQ(r.temporary_exit_delay, c.delay) << c.text;
        EXPECT_EQ(r.temporary_exit_reason, c.reason) << c.text;
        EXPECT_EQ(r.temporary_exit_notice, c.notice) << c.text;
    }
}

// Reads the same directory twice, before and after the marker files exist, so the change in the
// report can come only from them.
TEST(FinalReport, ReadsTheMarkersOfTheSlot) {
    testing::TempDir slot;
    std::string err;
    // With an empty slot both markers must read as absent.
    FinalReport none = read_final_report(slot.path(), exited(0), false, false);
    EXPECT_FALSE(none.finish_called);
    EXPECT_FALSE(none.temporary_exit);
    ASSERT_TRUE(write_file(slot.file("kelvo_finish_called"), "", &err));
    ASSERT_TRUE(
        write_file(slot.file("kelvo_temporary_exit"), "600\nWaiting to acquire lock\n", &err));
    const FinalReport r = read_final_report(slot.path(), exited(0), false, false);
    EXPECT_TRUE(r.finish_called);
    EXPECT_TRUE(r.temporary_exit);
    EXPECT_EQ(r.temporary_exit_text, "600\nWaiting to acquire lock\n");
    EXPECT_EQ(report_text(r),
              "application exited with status 0\nkelvo_finish_called: present\n"
              "kelvo_temporary_exit: present, restart after 600 s, reason \"Waiting to acquire "
              "lock\"\n");
    // Compared as whole text, which pins the member order, the escaped newlines in "text" and the
    // nesting of the temporary exit object.
    EXPECT_EQ(report_json(r).text(),
              "{\"event\":\"exit\",\"exit_status\":0,\"signal\":null,\"timed_out\":false,"
              "\"interrupted\":false,\"finish_called\":true,\"temporary_exit\":{\"text\":\"600\\n"
              "Waiting to acquire lock\\n\",\"delay\":600,\"reason\":\"Waiting to acquire lock\","
              "\"notice\":false},\"sim_exit_status\":0}");
}

// Pairs wait statuses with the two flags. The row with exit code 0 and a timeout matters most: it
// shows that the flag wins even when the application ended cleanly.
TEST(FinalReport, ExitStatusOfTheStandIn) {
    const struct {
        int wait_status;
        bool timed_out;
        bool interrupted;
        int expected;
    } cases[] = {
        {exited(0), false, false, 0},
        {exited(194), false, false, 194},
        {exited(1), false, false, 1},
        {exited(255), false, false, 255},
        {signalled(SIGKILL), false, false, 137},
        {signalled(SIGSEGV), false, false, 139},
        {signalled(SIGTERM), true, false, kExitTimeout},
        {exited(0), true, false, kExitTimeout},
        {signalled(SIGTERM), false, true, kExitInterrupt},
    };
    testing::TempDir slot;
    // The slot stays empty throughout, so the result depends only on the wait status and the
    // flags.
    for (const auto& c : cases) {
        const FinalReport r =
            read_final_report(slot.path(), c.wait_status, c.timed_out, c.interrupted);
        EXPECT_EQ(sim_exit_status(r), c.expected) << c.wait_status;
    }
    // The counterpart of the report above for a signal: exit_status and temporary_exit turn null
    // and signal carries the number.
    const FinalReport killed = read_final_report(slot.path(), signalled(SIGKILL), false, false);
    EXPECT_EQ(report_json(killed).text(),
              "{\"event\":\"exit\",\"exit_status\":null,\"signal\":9,\"timed_out\":false,"
              "\"interrupted\":false,\"finish_called\":false,\"temporary_exit\":null,"
              "\"sim_exit_status\":137}");
}

}  // namespace
}  // namespace clientsim

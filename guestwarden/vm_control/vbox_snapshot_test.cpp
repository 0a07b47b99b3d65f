// Checkpoint snapshots against the VBoxManage stand-in: the name taken, the
// older snapshots deleted bottom-up, a failed take or delete, teardown's
// quiet clean-up, and a restore that must not claim success when nothing
// was restored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "error.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

// The snapshots of the VM as (name, uuid) from the machine-readable list,
// in list order, and the current one's UUID.
struct SnapshotList {
    std::vector<std::pair<std::string, std::string>> snapshots;
    // Stays empty when the list holds no CurrentSnapshotUUID line, as for a VM without snapshots.
    std::string current;
};

SnapshotList list_snapshots(const VmUnderTest& t) {
    std::string out;
    t.vboxmanage({"snapshot", t.vm.vm_master_name, "list", "--machinereadable"}, &out);
    SnapshotList list;
    std::istringstream in(out);
    std::string line, name;
    // Takes the text between the first and the last quote, so quotes inside a name survive. For
    // SnapshotName="s1" the quotes are at 13 and 16, which gives two characters from position 14:
    // s1. A line without quotes gives an empty string.
    auto value = [](const std::string& l) {
        size_t q = l.find('"');
        return q == std::string::npos ? std::string() : l.substr(q + 1, l.rfind('"') - q - 1);
    };
    // Only the start of a line is compared, so a key may carry a suffix after SnapshotName or
    // SnapshotUUID, and CurrentSnapshotUUID is not mistaken for a list entry. A snapshot is stored
    // at its UUID line with the last name seen, so the name line has to come first.
    while (std::getline(in, line)) {
        if (line.rfind("SnapshotName", 0) == 0) name = value(line);
        if (line.rfind("SnapshotUUID", 0) == 0) list.snapshots.push_back({name, value(line)});
        if (line.rfind("CurrentSnapshotUUID", 0) == 0) list.current = value(line);
    }
    return list;
}

// A VM with snapshots s1 <- s2 <- s3 (s3 current), taken while it is off.
void take_three(VmUnderTest& t) {
    // Each take becomes the child of the snapshot current at that moment, which makes the chain. A
    // failed ASSERT here leaves only this helper, not the calling test.
    for (const char* n : {"s1", "s2", "s3"})
        ASSERT_EQ(t.vboxmanage({"snapshot", t.vm.vm_master_name, "take", n}), 0);
}

}  // namespace

// Two checkpoints in a row: the first has nothing older to remove, the second must take its own
// snapshot and then delete the first. The second call's commands are compared in full, including
// their order.
TEST(CreateSnapshot, TakesOneNamedAfterTheElapsedSecondsAndKeepsOnlyIt) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);

    testing::internal::CaptureStderr();
    ASSERT_EQ(t.vm.create_snapshot(3600.9), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "Creating new snapshot for VM.\n")) << log;
    EXPECT_TRUE(has(log, "Checkpoint completed.\n")) << log;
    SnapshotList first = list_snapshots(t);
    ASSERT_EQ(first.snapshots.size(), 1u);
    EXPECT_EQ(first.snapshots[0].first, "kelvo_3600");

    // Drops the commands of the start and of the first checkpoint, so that the comparison below
    // sees only the second one.
    t.home.clear_calls();
    ASSERT_EQ(t.vm.create_snapshot(59.99), 0);
    // Copied before list_snapshots runs its own list command, which must not count as one of the
    // checkpoint's calls.
    std::vector<Argv> seen = t.home.call_args();
    SnapshotList second = list_snapshots(t);
    ASSERT_EQ(second.snapshots.size(), 1u);
    EXPECT_EQ(second.snapshots[0].first, "kelvo_59");
    EXPECT_EQ(second.current, second.snapshots[0].second);
    // Paused for the take, running again afterwards, the older one deleted.
    std::vector<Argv> expected = {
        {"controlvm", t.vm.vm_name, "pause"},
        {"snapshot", t.vm.vm_name, "take", "kelvo_59"},
        {"snapshot", t.vm.vm_name, "list"},
        {"controlvm", t.vm.vm_name, "resume"},
        {"showvminfo", t.vm.vm_name, "--machinereadable"},
        {"snapshot", t.vm.vm_name, "list"},
        {"snapshot", t.vm.vm_name, "delete", first.snapshots[0].second},
    };
    // The first list comes before the resume: it checks that the take really became the current
    // snapshot while the VM is still paused. The second list belongs to the clean-up. The delete
    // goes by UUID because names can repeat: 0 and 0.5 seconds both give kelvo_0.
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(t.state(), "running");
    // start() does not set this flag; it comes from a state read such as the showvminfo after the
    // resume.
    EXPECT_TRUE(t.vm.online);
    EXPECT_FALSE(t.vm.suspended);
}

// The fraction is dropped, not rounded: 59.99 gives 59 and -3.7 gives -3. The 1e12 case does not
// fit in 32 bits, and NaN and infinity have no defined conversion to an integer in C++, so they
// must end up as 0.
TEST(CreateSnapshot, NameIsTheElapsedTimeTruncatedTowardZero) {
    struct Case {
        double elapsed;
        const char* name;
    } cases[] = {
        {3600.9, "kelvo_3600"},
        {59.99, "kelvo_59"},
        {0, "kelvo_0"},
        {0.5, "kelvo_0"},
        {-0.5, "kelvo_0"},
        {-3.7, "kelvo_-3"},
        {1e12 + 0.25, "kelvo_1000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "kelvo_0"},
        {std::numeric_limits<double>::infinity(), "kelvo_0"},
    };
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    // The VM is never started, and a pause of a powered-off VM fails and is retried. Answering
    // controlvm with silent success lets each case reach the take.
    t.home.faults("controlvm * | * | silent\n");
    for (const auto& c : cases) {
        // Without this the takes of earlier cases would be counted too. The snapshots themselves
        // stay, so the neighbouring kelvo_0 cases also show that a take succeeds while an older
        // snapshot has the same name.
        t.home.clear_calls();
        EXPECT_EQ(t.vm.create_snapshot(c.elapsed), 0) << c.name;
        auto takes = calls_of(t.home, "snapshot", "take");
        ASSERT_EQ(takes.size(), 1u) << c.name;
        EXPECT_EQ(takes[0], (Argv{"snapshot", t.vm.vm_name, "take", c.name}));
    }
}

TEST(CreateSnapshot, AFailedTakeLeavesTheVmPausedAndIsRetried) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);
    // A fault reads as command pattern, which matching call, and action; the star in the middle
    // makes every take fail, retries included.
    t.home.faults("snapshot * take * | * | fail 0x80bb0003 Snapshot failed\n");
    // start() has already recorded at least one wait while looking for the VM's process id.
    recorded_waits().clear();
    testing::internal::CaptureStderr();
    int rc = t.vm.create_snapshot(10);
    std::string log = testing::internal::GetCapturedStderr();
    // The tool's code comes back unchanged as a signed int: 0x80bb0003 is -2135228413.
    EXPECT_EQ(rc, int(0x80bb0003u));
    // One try and five retries, with a one-second wait before each retry, hence five waits.
    EXPECT_EQ(calls_of(t.home, "snapshot", "take").size(), 6u);
    EXPECT_EQ(recorded_waits(), std::vector<double>(5, 1.0));
    EXPECT_TRUE(has(log, "Error in create new snapshot for VM: ")) << log;
    EXPECT_FALSE(has(log, "Checkpoint completed.")) << log;
    EXPECT_TRUE(calls_of(t.home, "controlvm", "resume").empty());
    // A failed command ends the checkpoint there: neither the check of the current snapshot nor
    // the clean-up runs.
    EXPECT_TRUE(calls_of(t.home, "snapshot", "list").empty());
    EXPECT_EQ(t.state(), "paused");
    EXPECT_TRUE(t.vm.suspended);
}

// A take whose answer reads like success but that left no new current
// snapshot is a failed take: with no snapshot, or with an older one still
// current, a checkpoint recorded for it would restore the wrong state.
TEST(CreateSnapshot, ATakeThatTookNothingIsAFailure) {
    const char* const NOT_TAKEN = "ERROR: snapshot 'kelvo_12' is not the VM's current snapshot";
    const char* const FAILED = "Error in create new snapshot for VM: ";
    struct Case {
        const char* name;
        const char* fault;
        bool older;  // an older snapshot is current before the take
        // A take that exits 0 without taking anything is caught by the
        // list read after it; one that exits otherwise (or dies) is a
        // failed command already.
        const char* seen_as;
    } cases[] = {
        {"silent, exit 0", "snapshot * take * | * | silent\n", false, NOT_TAKEN},
        {"silent, exit 1", "snapshot * take * | * | exit 1\n", false, FAILED},
        {"killed", "snapshot * take * | * | signal KILL\n", false, FAILED},
        {"silent, older snapshot current", "snapshot * take * | * | silent\n", true, NOT_TAKEN},
        {"exit 1, older snapshot current", "snapshot * take * | * | exit 1\n", true, FAILED},
    };
    for (const auto& c : cases) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        ASSERT_EQ(t.vm.start(), 0) << c.name;
        // Has to come before the fault is set, since the fault would make this take fail as well.
        // It leaves kelvo_5 as the current snapshot.
        if (c.older) {
            ASSERT_EQ(t.vm.create_snapshot(5), 0) << c.name;
        }
        t.home.faults(c.fault);
        t.home.clear_calls();
        testing::internal::CaptureStderr();
        int rc = t.vm.create_snapshot(12);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(rc, 0) << c.name << log;
        // Tells the two ways of failing apart: a command that failed, or one that exited 0 but
        // whose snapshot is not the current one.
        EXPECT_TRUE(has(log, c.seen_as)) << c.name << log;
        EXPECT_FALSE(has(log, "Checkpoint completed.")) << c.name << log;
        // Left paused for the caller to power off, nothing deleted.
        EXPECT_TRUE(calls_of(t.home, "controlvm", "resume").empty()) << c.name;
        // The older snapshot is the only state left to go back to, so a failed take must not
        // remove it.
        EXPECT_TRUE(calls_of(t.home, "snapshot", "delete").empty()) << c.name;
        EXPECT_EQ(list_snapshots(t).snapshots.size(), c.older ? 1u : 0u) << c.name;
    }
}

TEST(CleanupSnapshots, DeletesBottomUpAndKeepsTheCurrentUnlessAsked) {
    for (bool include_current : {false, true}) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        take_three(t);
        SnapshotList before = list_snapshots(t);
        ASSERT_EQ(before.snapshots.size(), 3u);
        // The loop below relies on this order: index 0 is the oldest, index 2 the current one.
        ASSERT_EQ(before.current, before.snapshots[2].second);
        t.home.clear_calls();
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.vm.cleanup_snapshots(include_current), 0);
        std::string log = testing::internal::GetCapturedStderr();

        std::vector<Argv> deletes = calls_of(t.home, "snapshot", "delete");
        std::vector<Argv> expected;
        // With the current one included the order is s3, s2, s1, so each snapshot has lost its
        // child before it is deleted; otherwise s2, s1, and s3 stays.
        for (int i = include_current ? 2 : 1; i >= 0; --i)
            expected.push_back({"snapshot", t.vm.vm_name, "delete", before.snapshots[i].second});
        EXPECT_EQ(deletes, expected) << include_current;
        SnapshotList after = list_snapshots(t);
        if (include_current) {
            EXPECT_TRUE(after.snapshots.empty());
        } else {
            ASSERT_EQ(after.snapshots.size(), 1u);
            EXPECT_EQ(after.snapshots[0].first, "s3");
        }
        // Counts the log notes, one for each delete: three with the current snapshot included, two
        // without.
        size_t notes = 0;
        for (size_t p = log.find("Deleting stale snapshot.\n"); p != std::string::npos;
             p = log.find("Deleting stale snapshot.\n", p + 1))
            ++notes;
        EXPECT_EQ(notes, expected.size());
    }
}

TEST(CleanupSnapshots, AFailedDeleteStopsTheWalk) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    take_three(t);
    // Only the first delete fails. A retry or a step on to s1 would succeed and show up as a
    // second call and a shorter list.
    t.home.faults("snapshot * delete * | 1 | fail 0x80bb0002 The machine is busy\n");
    t.home.clear_calls();
    testing::internal::CaptureStderr();
    int rc = t.vm.cleanup_snapshots(false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, int(0x80bb0002u));
    EXPECT_EQ(calls_of(t.home, "snapshot", "delete").size(), 1u);
    EXPECT_TRUE(has(log, "Error in delete stale snapshot for VM: ")) << log;
    EXPECT_EQ(list_snapshots(t).snapshots.size(), 3u);
}

TEST(CleanupSnapshots, TeardownOfAVmWithoutSnapshotsIsQuiet) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    for (bool include_current : {true, false}) {
        t.home.clear_calls();
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.vm.cleanup_snapshots(include_current), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(has(log, "Error in")) << log;
        EXPECT_FALSE(has(log, "Deleting")) << log;
        // A single list and no delete: an empty list is a success, not an error.
        EXPECT_EQ(t.home.call_args(), (std::vector<Argv>{{"snapshot", t.vm.vm_name, "list"}}));
    }
    // During teardown a failing list is returned but not logged; otherwise logged.
    t.home.faults("snapshot * list | * | fail 0x80bb0001 Could not find a registered machine\n");
    for (bool include_current : {true, false}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(t.vm.cleanup_snapshots(include_current), int(0x80bb0001u));
        std::string log = testing::internal::GetCapturedStderr();
        // Including the current snapshot is what marks a teardown: the code is returned in both
        // cases, but logged only when include_current is false.
        EXPECT_EQ(has(log, "Error in enumerate snapshot(s) for VM: "), !include_current) << log;
    }
}

TEST(RestoreSnapshot, RestoresTheCurrentSnapshot) {
    VmUnderTest t;
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    ASSERT_EQ(t.vm.start(), 0);
    ASSERT_EQ(t.vm.create_snapshot(30), 0);
    // poweroff() returns 0 without sending a command when the online flag is false, so the flag is
    // refreshed first; the VM has to be off for the restore.
    t.vm.poll(false);
    ASSERT_EQ(t.vm.poweroff(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.vm.restore_snapshot(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "Restore from previously saved snapshot.\n")) << log;
    EXPECT_TRUE(has(log, "Restore completed.\n")) << log;
    // An online snapshot comes back as a saved state.
    EXPECT_EQ(t.state(), "saved");
}

// A restore is judged by the tool's result and by VirtualBox's text for a
// VM without snapshots, never by the wording of its informational line.
TEST(RestoreSnapshot, JudgedByTheResultAndTheNoSnapshotsText) {
    struct Case {
        const char* name;
        bool with_snapshot;
        const char* config;  // extra stand-in configuration
        const char* faults;
        int rc;
        const char* state;  // afterwards; "" when not checked
    } cases[] = {
        {"no snapshot", false, "", "", ERR_NOT_FOUND, "poweroff"},
        {"usual wording", true, "", "", 0, "saved"},
        {"other wording", true, "restore_wording = Snapshot restore in progress\n", "", 0, "saved"},
        {"no wording at all", true, "restore_wording =\n", "", 0, "saved"},
        {"silent tool", false, "", "snapshot * restorecurrent | * | silent\n", 0, ""},
        {"service went away", true, "", "snapshot * restorecurrent | * | rpc\n", int(0x800706BAu),
         "poweroff"},
        {"failure with a code", true, "",
         "snapshot * restorecurrent | * | fail 0x80bb0002 The machine is not mutable\n",
         int(0x80bb0002u), "poweroff"},
    };
    for (const auto& c : cases) {
        VmUnderTest t;
        ASSERT_TRUE(t.make_vm(IDLE_GUEST));
        // Leaves a powered-off VM with one snapshot taken while it ran. That is why a successful
        // restore ends in "saved" and a failed one leaves "poweroff".
        if (c.with_snapshot) {
            ASSERT_EQ(t.vm.start(), 0) << c.name;
            ASSERT_EQ(t.vm.create_snapshot(30), 0) << c.name;
            t.vm.poll(false);
            ASSERT_EQ(t.vm.poweroff(), 0) << c.name;
        }
        t.home.config(c.config);
        t.home.faults(c.faults);
        testing::internal::CaptureStderr();
        int rc = t.vm.restore_snapshot();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.name << log;
        EXPECT_EQ(has(log, "Restore completed."), c.rc == 0) << c.name << log;
        // Only the missing snapshot gets this message; the other failures return their code with
        // neither line in the log.
        EXPECT_EQ(has(log, "Restore did not happen."), c.rc == ERR_NOT_FOUND) << c.name << log;
        // Holds for the failing cases too: a restore is not retried.
        EXPECT_EQ(calls_of(t.home, "snapshot", "restorecurrent").size(), 1u) << c.name;
        // An online snapshot comes back as a saved state.
        if (*c.state) {
            // Skipped for the silent tool, which exits 0 and counts as a success although this VM
            // has no snapshot to restore.
            EXPECT_EQ(t.state(), c.state) << c.name;
        }
    }
}

TEST(SnapshotCommands, TheVmNameStaysOneArgument) {
    // Holds spaces, quotes, a command substitution, a semicolon, a backslash and a line feed, each
    // of which would split or change the name if a shell ever parsed the command.
    const std::string name = "kelvo a \"b\" $(x) `y`; z\\\nq";
    VmUnderTest t(name);
    ASSERT_TRUE(t.make_vm(IDLE_GUEST));
    // The VM stays off, so pausing and resuming it do nothing.
    t.home.faults("controlvm * | * | silent\n");
    // Gives the second checkpoint an older snapshot to delete, so that the delete command is
    // covered with this name as well.
    ASSERT_EQ(t.vm.create_snapshot(1), 0);
    std::string first = list_snapshots(t).current;
    t.home.clear_calls();
    ASSERT_EQ(t.vm.create_snapshot(2), 0);
    EXPECT_EQ(t.vm.restore_snapshot(), 0);
    std::vector<Argv> expected = {
        {"controlvm", name, "pause"},
        {"snapshot", name, "take", "kelvo_2"},
        {"snapshot", name, "list"},
        {"controlvm", name, "resume"},
        {"showvminfo", name, "--machinereadable"},
        {"snapshot", name, "list"},
        {"snapshot", name, "delete", first},
        {"snapshot", name, "restorecurrent"},
    };
    // Compared before the next list_snapshots, whose own command is not part of the expected
    // calls.
    EXPECT_EQ(t.home.call_args(), expected);
    SnapshotList left = list_snapshots(t);
    ASSERT_EQ(left.snapshots.size(), 1u);
    EXPECT_EQ(left.snapshots[0].first, "kelvo_2");
}

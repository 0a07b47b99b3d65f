// The readers of QEMU's output as tables: the texts are QEMU 7.2's own as
// seen on this project's machines (the greeting, query-block, the start
// errors), plus the shapes a broken or hostile peer might send.
#include "qemu_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

namespace {

// parse_json reports success as 0. The check is EXPECT and not ASSERT because a fatal gtest
// assertion needs a function returning void; after a bad text the caller goes on with whatever `v`
// then holds, and the failure names the text.
JSON_VALUE json(const std::string& text) {
    JSON_VALUE v;
    EXPECT_EQ(parse_json(text, v), 0) << text;
    return v;
}

// Both sources of a version are compared through qemu_version_text, so one string such as "7.2.22"
// checks major, minor and micro together.
TEST(QemuOutput, VersionFromTheGreetingAndFromVersionText) {
    QEMU_VERSION v;
    // Fatal, since the next check reads `v`. The parts come as micro, minor, major, the reverse of
    // the struct's order, so a reader that went by position instead of by key would give 22.2.7.
    ASSERT_TRUE(qmp_greeting_version(
        json(R"({"QMP": {"version": {"qemu": {"micro": 22, "minor": 2, "major": 7}, "package": )"
             R"("Debian 1:7.2+dfsg-7+deb12u18"}, "capabilities": ["oob"]}})"),
        v));
    EXPECT_EQ(qemu_version_text(v), "7.2.22");

    // The rows fail at different depths: an ordinary answer without "QMP", a greeting lacking
    // micro, then a major that is text, negative or a fraction, and last a top level that is an
    // array and has no keys to look up.
    const char* bad_greetings[] = {
        R"({"return": {}})",
        R"({"QMP": {"version": {"qemu": {"major": 7, "minor": 2}}}})",
        R"({"QMP": {"version": {"qemu": {"major": "7", "minor": 2, "micro": 0}}}})",
        R"({"QMP": {"version": {"qemu": {"major": -1, "minor": 2, "micro": 0}}}})",
        R"({"QMP": {"version": {"qemu": {"major": 7.5, "minor": 2, "micro": 0}}}})",
        R"([1])",
    };
    for (const char* text : bad_greetings) {
        // Three distinct non-zero parts make a partial write visible. For the row without micro, a
        // reader that stored values as it found them would leave 7.2.3 here; it has to check all
        // three parts before it writes the first.
        QEMU_VERSION untouched{1, 2, 3};
        EXPECT_FALSE(qmp_greeting_version(json(text), untouched)) << text;
        EXPECT_EQ(qemu_version_text(untouched), "1.2.3") << text;
    }

    // `version` counts only where `ok` is true. Two parts are enough, the third reading as 0
    // ("8.1" gives 8.1.0), but a dot must be followed by a digit ("7." is refused) and an overlong
    // part such as 1234567 is refused rather than cut short. The row for 10.0.2 has no newline, so
    // the end of the text also ends the first line.
    struct CASE {
        const char* text;
        bool ok;
        const char* version;
    } texts[] = {
        {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)\nCopyright (c) 2003-2022 "
         "Fabrice Bellard and the QEMU Project developers\n",
         true, "7.2.22"},
        {"QEMU emulator version 6.0.0\n", true, "6.0.0"},
        {"QEMU emulator version 8.1\n", true, "8.1.0"},
        {"QEMU emulator version 10.0.2 (v10.0.2)", true, "10.0.2"},
        {"", false, ""},
        {"qemu-system-x86_64: unknown option\n", false, ""},
        {"QEMU emulator version x.y\n", false, ""},
        {"QEMU emulator version 7.\n", false, ""},
        {"QEMU emulator version 1234567.1.1\n", false, ""},
        // The version must be on the first line.
        {"warning: something\nQEMU emulator version 7.2.0\n", false, ""},
    };
    for (const CASE& c : texts) {
        // A fresh value for each row, so that a version parsed from an earlier row cannot pass for
        // this one's.
        QEMU_VERSION got;
        EXPECT_EQ(parse_qemu_version_text(c.text, got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(qemu_version_text(got), c.version) << c.text;
        }
    }
}

// The rows catch comparisons that do not go part by part from the left: 5.2.99 has the larger
// minor and micro yet is below 6.0.0, and 10.0.0 is above it although "10" sorts before "6" as
// text.
TEST(QemuOutput, VersionComparison) {
    struct CASE {
        QEMU_VERSION v;
        bool at_least_6_0;
    } cases[] = {
        {{6, 0, 0}, true}, {{5, 2, 99}, false}, {{7, 2, 22}, true},
        {{6, 0, 1}, true}, {{0, 0, 0}, false},  {{10, 0, 0}, true},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(qemu_version_at_least(c.v, 6, 0, 0), c.at_least_6_0) << qemu_version_text(c.v);
    }
    // With 6.0.0 as the limit, minor and micro can never turn an equal major into a refusal, so a
    // limit of 7.1.0 covers that. The limit itself passes, and 7.0.9 fails because minor 0 < 1
    // settles it before micro is looked at.
    EXPECT_TRUE(qemu_version_at_least({7, 1, 0}, 7, 1, 0));
    EXPECT_FALSE(qemu_version_at_least({7, 0, 9}, 7, 1, 0));
}

TEST(QemuOutput, RunStateToFlags) {
    // The columns stand in the order of QEMU_STATE_FLAGS. They are plain bools filled by position,
    // so a column added or moved here must be matched in every row, or the values shift to other
    // flags without a compile error.
    struct CASE {
        const char* status;
        bool known, online, suspended, saving, restoring, crashed, disk_error;
    } cases[] = {
        {"running", true, true, false, false, false, false, false},
        {"paused", true, true, true, false, false, false, false},
        {"suspended", true, true, true, false, false, false, false},
        {"save-vm", true, true, false, true, false, false, false},
        {"finish-migrate", true, true, false, true, false, false, false},
        {"postmigrate", true, true, false, true, false, false, false},
        {"prelaunch", true, true, false, false, true, false, false},
        {"restore-vm", true, true, false, false, true, false, false},
        {"inmigrate", true, true, false, false, true, false, false},
        {"io-error", true, true, true, false, false, false, true},
        {"internal-error", true, false, false, false, false, true, false},
        {"guest-panicked", true, false, false, false, false, true, false},
        {"watchdog", true, false, false, false, false, true, false},
        {"shutdown", true, false, false, false, false, false, false},
        {"debug", true, false, false, false, false, false, false},
        {"colo", true, false, false, false, false, false, false},
        // Unknown: no flag at all, so nothing is concluded from it.
        {"", false, false, false, false, false, false, false},
        {"Running", false, false, false, false, false, false, false},
        {"running ", false, false, false, false, false, false, false},
        {"exploded", false, false, false, false, false, false, false},
    };
    // All seven flags are compared, the false ones too, so a state that sets one flag too many
    // fails as well, for instance "paused" also reported as saving.
    for (const CASE& c : cases) {
        QEMU_STATE_FLAGS f = qemu_state_flags(c.status);
        EXPECT_EQ(f.known, c.known) << c.status;
        EXPECT_EQ(f.online, c.online) << c.status;
        EXPECT_EQ(f.suspended, c.suspended) << c.status;
        EXPECT_EQ(f.saving, c.saving) << c.status;
        EXPECT_EQ(f.restoring, c.restoring) << c.status;
        EXPECT_EQ(f.crashed, c.crashed) << c.status;
        EXPECT_EQ(f.disk_error, c.disk_error) << c.status;
    }
}

// The exit code sits in the second byte and the low seven bits stay 0, which is what marks a
// normal exit: exited(1) is 0x100. The mask keeps the code within the eight bits a parent process
// gets to see.
int exited(int code) {
    return (code & 0xff) << 8;  // as waitpid reports a normal exit
}
// The signal number takes the low seven bits, so signalled(SIGKILL) is 9. The core dump bit, 0x80,
// stays clear.
int signalled(int sig) {
    return sig & 0x7f;  // as waitpid reports a death by signal
}

TEST(QemuOutput, ShutdownReasonAndExitStatusToEnding) {
    // The two helpers build the status by hand, so the system's own macros must read them back
    // correctly first. ASSERT stops the test here otherwise, since the endings in the table would
    // then be judged on meaningless statuses.
    ASSERT_TRUE(WIFEXITED(exited(1)) && WEXITSTATUS(exited(1)) == 1);
    ASSERT_TRUE(WIFSIGNALED(signalled(SIGKILL)) && WTERMSIG(signalled(SIGKILL)) == SIGKILL);
    // `facts` is filled by position: reason, by guest, panicked, started, quit sent, kill sent,
    // wait status. Five bools in a row mean that reordering QEMU_EXIT_FACTS would still compile
    // and quietly change the cases.
    struct CASE {
        // Several rows differ in one fact only, to show which fact decides. SIGKILL is ended_by_us
        // with kill_sent and killed_outside without it; exit 1 is failed_to_start before the guest
        // ran and crashed after. Having sent a kill is not enough by itself: with exit 1 the
        // process did not die of that signal, so it is crashed.
        const char* what;
        QEMU_EXIT_FACTS facts;
        QEMU_ENDING ending;
    } cases[] = {
        {"guest powered off",
         {"guest-shutdown", true, false, true, false, false, exited(0)},
         QEMU_ENDING::guest_poweroff},
        {"panic with panic=-1 under -no-reboot",
         {"guest-reset", true, false, true, false, false, exited(0)},
         QEMU_ENDING::guest_reset},
        {"pvpanic event, then our quit",
         {"host-qmp-quit", false, true, true, true, false, exited(0)},
         QEMU_ENDING::guest_panic},
        {"panic reason",
         {"guest-panic", true, false, true, false, false, exited(0)},
         QEMU_ENDING::guest_panic},
        {"our quit",
         {"host-qmp-quit", false, false, true, true, false, exited(0)},
         QEMU_ENDING::ended_by_us},
        {"our kill",
         {"", false, false, true, false, true, signalled(SIGKILL)},
         QEMU_ENDING::ended_by_us},
        {"a SIGKILL nobody here sent (OOM killer)",
         {"", false, false, true, false, false, signalled(SIGKILL)},
         QEMU_ENDING::killed_outside},
        {"a segfault",
         {"", false, false, true, false, false, signalled(SIGSEGV)},
         QEMU_ENDING::crashed},
        {"our kill, but it died of its own abort first",
         {"", false, false, true, false, true, exited(1)},
         QEMU_ENDING::crashed},
        {"exit 1 before the guest ran (a start error)",
         {"", false, false, false, false, false, exited(1)},
         QEMU_ENDING::failed_to_start},
        {"exit 1 after the start",
         {"", false, false, true, false, false, exited(1)},
         QEMU_ENDING::crashed},
        // The host shutting down signals every process: a temporary stop.
        {"SIGTERM from outside: host-signal, exit 0",
         {"host-signal", false, false, true, false, false, exited(0)},
         QEMU_ENDING::host_signal},
        {"SIGTERM from outside that killed it before its handler",
         {"", false, false, true, false, false, signalled(SIGTERM)},
         QEMU_ENDING::host_signal},
        {"our SIGTERM",
         {"", false, false, true, false, true, signalled(SIGTERM)},
         QEMU_ENDING::ended_by_us},
        {"a quit nobody here sent",
         {"host-qmp-quit", false, false, true, false, false, exited(0)},
         QEMU_ENDING::crashed},
        // A guest-shutdown reason not claimed by the guest is no power-off.
        {"guest-shutdown without guest",
         {"guest-shutdown", false, false, true, false, false, exited(0)},
         QEMU_ENDING::crashed},
        {"exit 0 and no event at all",
         {"", false, false, true, false, false, exited(0)},
         QEMU_ENDING::ended_without_word},
    };
    for (const CASE& c : cases) {
        QEMU_ENDING got = qemu_ending(c.facts);
        // gtest cannot print the name of an enum class value, so the ending's log name is added to
        // the message.
        EXPECT_EQ(got, c.ending) << c.what << ": got " << qemu_ending_name(got);
    }
}

// The first half takes one whole answer through qmp_disk_snapshots and on to
// newest_checkpoint_snapshot, the same path QEMU_VM uses to choose what to restore and which
// snapshots to keep. The table then gives the second function hand-made lists for its tie-breaks.
TEST(QemuOutput, SnapshotsOfTheBootDiskAndTheNewestCheckpoint) {
    // query-block as QEMU 7.2 answered with two checkpoints, a floppy and
    // an empty CD drive.
    JSON_VALUE answer = json(
        R"({"return": [{"io-status": "ok", "device": "ide0-hd0", "locked": false, "removable": false,)"
        R"( "inserted": {"node-name": "disk0", "drv": "qcow2", "image": {"virtual-size": 25165824,)"
        R"( "filename": "vm_image.qcow2", "format": "qcow2", "snapshots": [)"
        R"({"icount": 0, "vm-clock-nsec": 9871234567, "name": "kelvo_600", "date-sec": 1767400100,)"
        R"( "date-nsec": 1, "vm-clock-sec": 9, "id": "1", "vm-state-size": 92397568},)"
        R"({"vm-clock-nsec": 0, "name": "kelvo_1200", "date-sec": 1767400700, "date-nsec": 5,)"
        R"( "vm-clock-sec": 19, "id": "2", "vm-state-size": 92401152}]}}, "qdev": "/machine/x"},)"
        R"({"device": "floppy0", "inserted": {"node-name": "#block391", "image": {"snapshots": []}}},)"
        R"({"device": "ide1-cd0", "removable": true}]})");
    // Only the first device may contribute: the floppy has another node name, and the empty drive
    // has no "inserted" object at all.
    std::vector<QEMU_SNAPSHOT> snaps = qmp_disk_snapshots(answer, "disk0");
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].name, "kelvo_600");
    EXPECT_EQ(snaps[0].id, "1");
    EXPECT_EQ(snaps[0].date_sec, 1767400100);
    EXPECT_EQ(snaps[1].vm_state_size, 92401152);
    // Both hold VM state, so the date decides: 1767400700 is 600 seconds after 1767400100.
    EXPECT_EQ(newest_checkpoint_snapshot(snaps), "kelvo_1200");
    // The "return" array alone reads the same; another node or a broken
    // answer gives none.
    EXPECT_EQ(qmp_disk_snapshots(*answer.array_of("return"), "disk0").size(), 2u);
    EXPECT_TRUE(qmp_disk_snapshots(answer, "cache0").empty());
    EXPECT_TRUE(
        qmp_disk_snapshots(json(R"({"error": {"class": "GenericError"}})"), "disk0").empty());
    // Wrong types inside the array, a number for "inserted" and a number for a whole device, are
    // passed over like devices of another node.
    EXPECT_TRUE(qmp_disk_snapshots(json(R"({"return": [{"inserted": 5}, 7]})"), "disk0").empty());
    // The node is found but its image has no "snapshots" key, which reads as a disk without
    // snapshots.
    EXPECT_TRUE(
        qmp_disk_snapshots(
            json(R"({"return": [{"inserted": {"node-name": "disk0", "image": {}}}]})"), "disk0")
            .empty());

    // A snapshot is written as name, id, date, VM state size. The number in the tag plays no part
    // in the choice: kelvo_3 at date 70 beats kelvo_9 at date 50, though its id is lower too. On
    // equal dates ids compare as numbers, so 12 beats 7, where a text comparison would pick "7".
    // "kelvo" without the underscore counts as foreign.
    struct CASE {
        const char* what;
        std::vector<QEMU_SNAPSHOT> snaps;
        const char* newest;
    } cases[] = {
        {"none", {}, ""},
        {"only foreign tags", {{"before-update", "1", 50, 10}, {"kelvo", "2", 60, 10}}, ""},
        {"a disk-only snapshot holds no VM state", {{"kelvo_5", "1", 50, 0}}, ""},
        {"newest by date", {{"kelvo_9", "3", 50, 10}, {"kelvo_3", "1", 70, 10}}, "kelvo_3"},
        {"same second: the higher id",
         {{"kelvo_2", "7", 70, 10}, {"kelvo_1", "12", 70, 10}},
         "kelvo_1"},
        {"same second, ids not numbers: the later in the list",
         {{"kelvo_1", "x", 70, 10}, {"kelvo_2", "y", 70, 10}},
         "kelvo_2"},
        {"foreign newer tag ignored", {{"kelvo_1", "1", 50, 10}, {"mine", "2", 99, 10}}, "kelvo_1"},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(newest_checkpoint_snapshot(c.snaps), c.newest) << c.what;
    }
}

TEST(QemuOutput, ErrorTextToFailureClass) {
    struct CASE {
        // The KVM rows share much of their wording, such as "failed to initialize kvm", so the
        // system's reason has to tell them apart: no such file means missing, permission denied
        // means disabled, busy means in use.
        const char* text;
        QEMU_FAILURE failure;
        // A mounted share counts as temporary too. take_snapshot relies on that class directly: it
        // retries on share_mounted and gives up at once, with ERR_EXEC, on any other refusal.
        bool temporary;
    } cases[] = {
        {"qemu-system-x86_64: -accel kvm: Could not access KVM kernel module: No such file or "
         "directory\nqemu-system-x86_64: -accel kvm: failed to initialize kvm: No such file or "
         "directory\n",
         QEMU_FAILURE::kvm_missing, false},
        {"Could not access KVM kernel module: Permission denied\nqemu-system-x86_64: -accel kvm: "
         "failed to initialize kvm: Permission denied\n",
         QEMU_FAILURE::kvm_disabled, false},
        {"ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\nqemu-system-x86_64: -accel "
         "kvm: failed to initialize kvm: Device or resource busy\n",
         QEMU_FAILURE::kvm_in_use, true},
        {"qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\n",
         QEMU_FAILURE::host_out_of_memory, true},
        {"qemu-system-x86_64: -netdev user,id=net0,hostfwd=tcp:127.0.0.1:35022-:22: Could not set "
         "up host forwarding rule 'tcp:127.0.0.1:35022-:22'\n",
         QEMU_FAILURE::port_taken, true},
        {"qemu-system-x86_64: -drive file=vm_image.qcow2,format=qcow2: Failed to get \"write\" "
         "lock\nIs another process using the image [vm_image.qcow2]?\n",
         QEMU_FAILURE::image_locked, true},
        {"Migration is disabled when VirtFS export path '/slots/3/shared' is mounted in the guest "
         "using mount_tag 'shared'",
         QEMU_FAILURE::share_mounted, true},
        {"Error while writing VM state: No space left on device", QEMU_FAILURE::disk_full, true},
        // A busy device that is not KVM is not the VirtualBox conflict.
        {"Could not open '/dev/sr0': Device or resource busy", QEMU_FAILURE::none, false},
        {"", QEMU_FAILURE::none, false},
        {"qemu-system-x86_64: -vnc 127.0.0.1:-1000: can't convert to a number: -1000",
         QEMU_FAILURE::none, false},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(qemu_failure_class(c.text), c.failure) << c.text;
        // Goes through the class found for the text, not the expected one, so this checks the full
        // way from error text to the decision to try again.
        EXPECT_EQ(is_qemu_failure_temporary(qemu_failure_class(c.text)), c.temporary) << c.text;
    }
}

TEST(QemuOutput, FailurePhraseOfTheStartErrorLine) {
    // The start's error line carries these phrases as they stand: the
    // explanation of an ending reads them back.
    struct CASE {
        // A new failure class needs a row here and one in the table above, as nothing in these
        // loops notices an enumerator that has none.
        QEMU_FAILURE failure;
        const char* phrase;
    } cases[] = {
        {QEMU_FAILURE::kvm_in_use, "KVM is in use by another hypervisor"},
        {QEMU_FAILURE::kvm_missing, "KVM is not available"},
        {QEMU_FAILURE::kvm_disabled, "KVM is disabled or not permitted"},
        {QEMU_FAILURE::host_out_of_memory, "the host is out of memory"},
        {QEMU_FAILURE::port_taken, "a forwarded port is taken"},
        {QEMU_FAILURE::image_locked, "the disk image is locked by another QEMU"},
        {QEMU_FAILURE::disk_full, "the host disk is full"},
        {QEMU_FAILURE::share_mounted, "the guest has its shared folder mounted"},
        {QEMU_FAILURE::none, "an unknown error"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    for (const CASE& c : cases) EXPECT_STREQ(qemu_failure_phrase(c.failure), c.phrase);
    // 99 is no enumerator, but the cast is well defined because an enum class has int as its
    // underlying type. The function must still return a phrase, as callers may print the pointer
    // directly.
    EXPECT_STREQ(qemu_failure_phrase(static_cast<QEMU_FAILURE>(99)), "an unknown error");
}

// A line keeps the event's name and its data and drops the timestamp. Keys stay in the order the
// peer sent them, and the spaces between tokens go.
TEST(QemuOutput, EventsAsLinesOfTheEventLog) {
    struct CASE {
        const char* event;
        const char* line;
    } cases[] = {
        {R"({"timestamp": {"seconds": 1767400100, "microseconds": 5}, "event": "SHUTDOWN",)"
         R"( "data": {"guest": true, "reason": "guest-shutdown"}})",
         R"(SHUTDOWN {"guest":true,"reason":"guest-shutdown"})"},
        {R"({"event": "STOP"})", "STOP"},
        {R"({"event": "BLOCK_IO_ERROR", "data": {"device": "", "node-name": "disk0",)"
         R"( "operation": "write", "action": "stop", "nospace": true, "reason": "No space left"}})",
         R"(BLOCK_IO_ERROR {"device":"","node-name":"disk0","operation":"write","action":"stop",)"
         R"("nospace":true,"reason":"No space left"})"},
        {R"({"event": "JOB_STATUS_CHANGE", "data": {"status": "concluded", "id": "s1",)"
         R"( "n": [1, -2.5, null]}})",
         R"(JOB_STATUS_CHANGE {"status":"concluded","id":"s1","n":[1,-2.5,null]})"},
        // The peer's strings cannot break the line or the quoting.
        {R"({"event": "X\nY", "data": {"k\"": "a\u001b[2J\\b\nc"}})",
         R"(X?Y {"k\"":"a\u001b[2J\\b\u000ac"})"},
        // Not events: nothing to write.
        {R"({"return": {}})", ""},
        {R"({"event": ""})", ""},
        {R"({"event": 5})", ""},
    };
    // json() also checks that the text parses, so the rows expecting an empty line are valid JSON
    // that is refused for its content: no "event", an empty name, or a name that is a number.
    for (const CASE& c : cases) EXPECT_EQ(qemu_event_line(json(c.event)), c.line) << c.event;
}

}  // namespace

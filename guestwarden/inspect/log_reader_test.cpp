// The log reader on the stderr.txt of each ending the end-to-end tests
// produce (tests/fixtures/logs, one file per row of the table of endings),
// on runs of them put together and cut, and on texts that are barely logs.
#include "log_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "endings.h"
#include "explain.h"
#include "test_dir.h"

namespace {

// The environment variable GW_SOURCE_DIR, when set and not empty, wins over the compile-time macro
// of the same name, so a built test can be pointed at another source tree. A file that can't be
// opened raises no error here: the result is an empty string, and a caller has to check for that
// itself.
std::string fixture(const std::string& name) {
    const char* e = getenv("GW_SOURCE_DIR");
    std::ifstream in(std::string(e && *e ? e : GW_SOURCE_DIR) + "/tests/fixtures/logs/" + name +
                     ".txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A run may match no row, and then its ending pointer is null. Turning that into "(none)" lets the
// tables below state "no row" as an expected value, and a failed comparison prints names instead
// of pointers.
std::string ending_name(const LOG_RUN& r) {
    return r.ending ? r.ending->name : "(none)";
}

// Only one of the last two members counts in a given row: status is checked for completed and
// fatal runs, reason for temporary exits. The other is filled with 0 or nullptr and never
// compared.
struct FIXTURE_CASE {
    const char* name;  // the file, and the row it must be read as
    RUN_END how;
    int status;          // finished: the status
    const char* reason;  // temporary exit: the reason, nullptr for none
};

// One name serves as both the fixture's file name and the row's name, so renaming a row of the
// endings table means renaming its log file too. Each fixture must hold exactly one run.
TEST(LogReader, EachEndingIsRecognisedFromARealLogOfIt) {
    const FIXTURE_CASE cases[] = {
        {"job_complete", RUN_END::completed, 0, nullptr},
        {"vm_exited", RUN_END::completed, 0, nullptr},
        {"job_ended_before_restart", RUN_END::completed, 0, nullptr},
        {"aborted", RUN_END::fatal, 194, nullptr},
        {"premature_shutdown", RUN_END::fatal, 194, nullptr},
        {"guest_out_of_memory", RUN_END::fatal, 205, nullptr},
        {"vm_extensions_disabled", RUN_END::fatal, -148, nullptr},
        {"vm_extensions_not_supported", RUN_END::fatal, -2147467259, nullptr},
        {"register_only", RUN_END::fatal, -108, nullptr},
        {"job_duration_exceeded", RUN_END::fatal, 197, nullptr},
        {"client_lost", RUN_END::temporary_exit, 0, nullptr},
        {"running_host_out_of_memory", RUN_END::temporary_exit, 0,
         "VM Hypervisor was unable to allocate enough memory."},
        {"start_host_out_of_memory", RUN_END::temporary_exit, 0,
         "VM Hypervisor was unable to allocate enough memory to start VM."},
        {"vm_extensions_in_use", RUN_END::temporary_exit, 0,
         "Forign VM Hypervisor locked hardware acceleration features."},
        {"media_unusable", RUN_END::fatal, -163, nullptr},
        {"client_upgrade_needed", RUN_END::temporary_exit, 0,
         "Please upgrade KELVO to the latest version."},
        {"kernel_driver_missing", RUN_END::temporary_exit, 0,
         "Please update/recompile VirtualBox kernel drivers."},
        {"no_64bit_without_hw_virtualization", RUN_END::temporary_exit, 0,
         "This host cannot run 64-bit VMs: no hardware virtualisation (VT-x/AMD-V) is "
         "available."},
    };
    for (const FIXTURE_CASE& c : cases) {
        // The ASSERT lines in this loop leave the whole test at the first failure, so later rows
        // are then not tried; the trace names the row that stopped it.
        SCOPED_TRACE(c.name);
        std::string text = fixture(c.name);
        // A missing or misnamed fixture comes back as empty text. Stopping here tells that apart
        // from a log the reader could not make sense of.
        ASSERT_FALSE(text.empty());
        LOG_READING r = read_guestwarden_log(text);
        ASSERT_TRUE(r.readable) << r.problem;
        ASSERT_EQ(r.runs.size(), 1u);
        const LOG_RUN& run = r.runs[0];
        EXPECT_EQ(ending_name(run), c.name);
        EXPECT_EQ(run.how, c.how);
        // Inferred is for an ending worked out from other messages when the runtime's own ending
        // line is absent, as in the pause_failed run further down. These fixtures must be
        // recognised without that fallback.
        EXPECT_FALSE(run.inferred);
        if (c.how == RUN_END::temporary_exit) {
            // A nullptr in the table is a claim too: for client_lost the run must report that it
            // has no reason, not an empty or made-up one.
            EXPECT_EQ(run.has_reason, c.reason != nullptr);
            if (c.reason) {
                EXPECT_EQ(run.reason, c.reason);
            }
        } else {
            EXPECT_TRUE(run.has_status);
            EXPECT_EQ(run.status, c.status);
        }
        EXPECT_FALSE(run.deciding_lines.empty());
        // A full start time such as "2027-01-04 05:00:00" is 10 characters of date, a space and 8
        // of time: 19. A start without its date would be shorter.
        EXPECT_EQ(run.start.size(), 19u) << run.start;
        EXPECT_GE(run.duration, 0);
    }
}

// The QEMU backend's endings, from the lines it and the driver write: its
// own account ("QEMU ended: ...", "ERROR: QEMU failed to start the VM
// (...)") decides over the generic line of the same status or reason that
// comes with it.
TEST(LogReader, QemuEndingsAreToldByTheBackendsOwnLines) {
    // Several of these rows end in the same way and differ only in the backend's line.
    // qemu_port_taken and qemu_image_locked share one temporary-exit reason, qemu_kvm_disabled and
    // qemu_kvm_missing share status -148. The words in brackets after "QEMU failed to start the
    // VM" are what tells such a pair apart, so changing them in the backend breaks the match here.
    struct CASE {
        const char* ending;
        // The backend's line comes first in each list, ahead of the generic message. The check on
        // the first deciding line below relies on that order.
        std::vector<std::string> lines;  // messages of the run, in order
        const char* last;                // the runtime's ending line
    } cases[] = {
        {"premature_shutdown_guest_poweroff",
         {"QEMU ended: guest power-off (SHUTDOWN guest-shutdown, exit status 0)",
          "VM Premature Shutdown Detected."},
         "called kelvo_finish(194)"},
        {"premature_shutdown_guest_panic",
         {"QEMU ended: guest panic (GUEST_PANICKED, SHUTDOWN guest-panic, exit status 0)",
          "VM Premature Shutdown Detected."},
         "called kelvo_finish(194)"},
        {"premature_shutdown_qemu_crashed",
         {"QEMU ended: QEMU crashed (signal 11)", "VM Premature Shutdown Detected."},
         "called kelvo_finish(11)"},
        {"qemu_killed_outside",
         {"QEMU ended: killed from outside (host out of memory) (signal 9)",
          "NOTE: QEMU has failed to allocate enough memory to continue."},
         "called kelvo_temporary_exit(86400): VM Hypervisor was unable to allocate enough memory."},
        {"qemu_kvm_in_use",
         {"ERROR: QEMU failed to start the VM (KVM is in use by another hypervisor): "
          "ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy",
          "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
          "acceleration"},
         "called kelvo_temporary_exit(86400): Forign VM Hypervisor locked hardware acceleration "
         "features."},
        {"qemu_start_host_out_of_memory",
         {"ERROR: QEMU failed to start the VM (the host is out of memory): qemu-system-x86_64: "
          "cannot set up guest memory 'pc.ram': Cannot allocate memory"},
         "called kelvo_temporary_exit(86400): VM Hypervisor was unable to allocate enough memory "
         "to start VM."},
        {"qemu_port_taken",
         {"ERROR: QEMU failed to start the VM (a forwarded port is taken): Could not set up host "
          "forwarding rule 'tcp:127.0.0.1:35022-:22'",
          "NOTE: VM session lock error encountered."},
         "called kelvo_temporary_exit(86400): VM environment needed to be cleaned up."},
        {"qemu_image_locked",
         {"ERROR: QEMU failed to start the VM (the disk image is locked by another QEMU): "
          "Failed to get \"write\" lock"},
         "called kelvo_temporary_exit(86400): VM environment needed to be cleaned up."},
        {"qemu_kvm_disabled",
         {"ERROR: QEMU failed to start the VM (KVM is disabled or not permitted): Could not "
          "access KVM kernel module: Permission denied",
          "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
         "called kelvo_finish(-148)"},
        {"qemu_kvm_missing",
         {"ERROR: QEMU failed to start the VM (KVM is not available): Could not access KVM "
          "kernel module: No such file or directory"},
         "called kelvo_finish(-148)"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.ending);
        // The log imitates two writers. The program's lines carry date, time and process id, while
        // the runtime's last line carries only time and id. The id 4242 is the same throughout,
        // which is what makes all of it one run.
        std::string log = "2027-01-04 05:00:00 (4242): guestwarden (7.5.1): starting\n";
        for (const std::string& l : c.lines) log += "2027-01-04 05:00:05 (4242): " + l + "\n";
        log += std::string("05:00:06 (4242): ") + c.last + "\n";
        LOG_READING r = read_guestwarden_log(log);
        ASSERT_EQ(r.runs.size(), 1u);
        const LOG_RUN& run = r.runs[0];
        // Without the QEMU line, "VM Premature Shutdown Detected." followed by kelvo_finish(194)
        // reads as plain premature_shutdown, as the interleaved test below expects. Getting the
        // more specific name here shows that the backend's line took precedence.
        EXPECT_EQ(ending_name(run), c.ending);
        // QEMU's line is among those that decided it, and the explanation
        // gives the row's words.
        ASSERT_FALSE(run.deciding_lines.empty());
        EXPECT_NE(run.deciding_lines.front().find("QEMU"), std::string::npos)
            << run.deciding_lines.front();
        // The next line follows the pointer, so a run without a row has to stop the test here
        // instead of crashing it.
        ASSERT_NE(run.ending, nullptr);
        EXPECT_NE(explain_text(r, "x").find(run.ending->meaning), std::string::npos);
    }
}

// Both this ending and client_upgrade_needed are temporary exits, so only the row chosen decides
// which advice is printed. The test therefore looks for the right advice and also for the absence
// of the wrong one.
TEST(LogReader, ARefused64BitGuestIsExplainedByTheHostNotTheClient) {
    LOG_READING r = read_guestwarden_log(fixture("no_64bit_without_hw_virtualization"));
    std::string text = explain_text(r, "stderr.txt");
    EXPECT_NE(text.find("enables VT-x or AMD-V in the computer's BIOS or UEFI set-up"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("upgrades the kelvo client"), std::string::npos) << text;
}

TEST(LogReader, StartFailureNamesVirtualBoxsErrorAndPrematureShutdownTheVmLog) {
    LOG_READING r = read_guestwarden_log(fixture("vm_extensions_not_supported"));
    ASSERT_EQ(r.runs.size(), 1u);
    // Calling back() on an empty vector is undefined behaviour, hence ASSERT and not EXPECT before
    // it. The last error is the one taken because it lies nearest to the run's end.
    ASSERT_FALSE(r.runs[0].vbox_errors.empty());
    // This reference points into r. It dangles once r is assigned the next reading below, so it
    // may only be used up to that point.
    const LOG_VBOX_ERROR& e = r.runs[0].vbox_errors.back();
    EXPECT_EQ(e.item, "start VM");
    EXPECT_EQ(e.command, "startvm");
    // VirtualBox's result codes are logged as signed 32-bit numbers: -2147467259 is 0x80004005,
    // the code named NS_ERROR_FAILURE.
    EXPECT_EQ(e.code, -2147467259);
    EXPECT_EQ(e.code_name, "NS_ERROR_FAILURE");
    EXPECT_NE(e.message.find("VERR_VMX_NO_VMX"), std::string::npos) << e.message;
    std::string text = explain_text(r, "x");
    EXPECT_NE(text.find("VirtualBox error: start VM (startvm): NS_ERROR_FAILURE"),
              std::string::npos)
        << text;

    r = read_guestwarden_log(fixture("premature_shutdown"));
    ASSERT_EQ(r.runs.size(), 1u);
    ASSERT_FALSE(r.runs[0].vm_log_tail.empty());
    // The tail keeps the order of the log, so the last thing the VM wrote before it went away is
    // at its back.
    EXPECT_NE(r.runs[0].vm_log_tail.back().find("the VM process terminates unexpectedly"),
              std::string::npos);
    r = read_guestwarden_log(fixture("guest_out_of_memory"));
    ASSERT_FALSE(r.runs[0].guest_faults.empty());
    EXPECT_NE(r.runs[0].guest_faults[0].find("EXIT_OUT_OF_MEMORY"), std::string::npos);

    // A guest's kernel panic on its console, in the VM log's tail.
    std::string panic = fixture("premature_shutdown");
    // The heading includes the blank line after it. Inserting at tail + heading.size() makes the
    // panic the first line of the VM log's tail; placed any earlier it would split the heading.
    // Its own newline keeps the line that follows whole.
    const std::string heading = "    VM Execution Log:\n\n";
    size_t tail = panic.find(heading);
    ASSERT_NE(tail, std::string::npos);
    panic.insert(tail + heading.size(),
                 "[    5.012] Kernel panic - not syncing: Attempted to kill init!\n");
    r = read_guestwarden_log(panic);
    // Exactly one fault also shows that the unchanged fixture adds none of its own, and that the
    // panic line is not reported twice.
    ASSERT_EQ(r.runs[0].guest_faults.size(), 1u);
    EXPECT_EQ(r.runs[0].guest_faults[0],
              "[    5.012] Kernel panic - not syncing: Attempted to kill init!");
}

// A log written before its lines were escaped still holds a guest's raw
// terminal sequences: the explanation prints them escaped, in text and JSON.
TEST(LogReader, ExplainPrintsOutsideTextEscaped) {
    std::string log = fixture("premature_shutdown");
    const std::string line = "the VM process terminates unexpectedly";
    // The search runs from the end because the position wanted is the last occurrence, should the
    // same words also stand earlier in the log.
    size_t at = log.rfind(line);  // in the VM log's tail
    ASSERT_NE(at, std::string::npos);
    // The added bytes cover the different kinds of unprintable input: ESC and BEL, the control
    // character U+009B in valid UTF-8 (c2 9b), a bare 9b byte, and ff, which is never valid UTF-8.
    // The literal is split after each 9b on purpose: a hex escape takes every hex digit that
    // follows, so "\x9b" joined to "2J" or "31m" would be read as a different, too large number.
    log.insert(at + line.size(),
               " \x1b]0;owned\x07 \xc2\x9b"
               "2J \x9b"
               "31m \xff");
    LOG_READING r = read_guestwarden_log(log);
    const std::string text = explain_text(r, "x");
    EXPECT_NE(text.find("unexpectedly \\x1b]0;owned\\x07 \\u009b2J \\x9b31m \\xff"),
              std::string::npos)
        << text;
    for (const std::string& out : {text, explain_json(r, "x")}) {
        // The search is by byte, so the bare "\x9b" also finds a 9b left inside a longer UTF-8
        // character. The output may not contain that byte in any position.
        for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "\x9b", "\xff"}) {
            EXPECT_EQ(out.find(raw), std::string::npos) << out;
        }
    }
}

// A log the runtime cycled is read with its archive, the archive first.
TEST(Explain, ReadsTheCycledLogsArchiveFirst) {
    TestDir dir;
    dir.write("stderr.old", fixture("aborted"));
    dir.write("stderr.txt", fixture("job_complete"));
    // Pulls the endings out of the JSON in order by plain text search, without a parser. The key
    // with its colon and the value's opening quote is 10 characters, hence p + 10: for
    // "ending":"aborted" at position 0 the value starts at 10, the closing quote is at 17, and 7
    // characters are taken. This works because row names contain no quotes, and an ending that is
    // not a string is passed over.
    auto runs_of = [](const std::string& out) {
        std::vector<std::string> endings;
        for (size_t p = out.find("\"ending\":\""); p != std::string::npos;
             p = out.find("\"ending\":\"", p + 1)) {
            size_t start = p + 10;
            endings.push_back(out.substr(start, out.find('"', start) - start));
        }
        return endings;
    };
    // run_explain prints its result instead of returning it, so standard output is captured around
    // the call. GoogleTest allows one capture at a time: each has to be fetched with
    // GetCapturedStdout before the next begins.
    testing::internal::CaptureStdout();
    // Given the directory, the command finds both files itself. The archive holds the older runs,
    // so reading it first keeps the runs in the order they happened.
    EXPECT_EQ(run_explain(dir.path, true), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(runs_of(out), (std::vector<std::string>{"aborted", "job_complete"})) << out;
    // Without an archive, the log alone.
    ASSERT_EQ(unlink(dir.file("stderr.old").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_explain(dir.file("stderr.txt"), true), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(runs_of(out), (std::vector<std::string>{"job_complete"})) << out;
}

// The ending's own line only sums up; the ERROR line before it names the
// cause, and is shown with it.
TEST(LogReader, TheErrorLinesJustBeforeAnEndingAreAmongTheDecidingLines) {
    // In both fixtures the ending line gives just a status or a general reason. The error text
    // listed here is the part that tells the user what was actually wrong.
    const struct {
        const char* fixture;
        const char* error;
    } cases[] = {
        {"media_unusable", "ERROR: the disk image 'vm_image.vdi' is not in the slot"},
        {"client_upgrade_needed", "ERROR: Invalid configuration.  VM type requires acceleration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        LOG_READING r = read_guestwarden_log(fixture(c.fixture));
        ASSERT_EQ(r.runs.size(), 1u);
        const std::vector<std::string>& lines = r.runs[0].deciding_lines;
        // With two lines or more, front and back are different lines, so the cause and the ending
        // line are checked separately. The order is that of the log: cause first, the runtime's
        // call last.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(lines.front().find(c.error), std::string::npos) << lines.front();
        EXPECT_NE(lines.back().find("called kelvo_"), std::string::npos) << lines.back();
        std::string text = explain_text(r, "x");
        size_t decided = text.find("Decided by:");
        ASSERT_NE(decided, std::string::npos) << text;
        // The search starts at the "Decided by:" heading, so the same error text printed in an
        // earlier section can't satisfy it.
        EXPECT_NE(text.find(c.error, decided), std::string::npos) << text;
    }
    // An ERROR long before the ending (here: a run's start-up, then a
    // whole job) is not the ending's cause.
    std::string text = fixture("job_complete");
    // Takes the first line's start up to and including "): ", that is its time and process id.
    // Lines built with it count as part of the same run, which the check for a single run below
    // confirms.
    std::string prefix = text.substr(0, text.find("): ") + 3);
    size_t second = text.find('\n') + 1;
    // Once inserted, the ERROR is the log's second line, and searching for a newline from "second"
    // finds that line's own end. The filler goes right behind it, so at least 71 lines lie between
    // the ERROR and the ending. If the reader is changed to look back further, the 70 has to grow
    // with it.
    text.insert(second, prefix + "ERROR: something early.\n");
    std::string filler;
    for (int i = 0; i < 70; ++i) filler += prefix + "Status Report: line\n";
    text.insert(text.find('\n', second) + 1, filler);
    LOG_READING r = read_guestwarden_log(text);
    ASSERT_EQ(r.runs.size(), 1u);
    for (const std::string& l : r.runs[0].deciding_lines) {
        EXPECT_EQ(l.find("something early"), std::string::npos) << l;
    }
}

// A clean-up that gave up: the ending's words say the VM was removed, the
// log and the trace file say it was not.
TEST(Explain, ACleanUpThatGaveUpSaysTheVmIsStillRegisteredAndCountsItsFailures) {
    std::string log = fixture("aborted");
    LOG_READING before = read_guestwarden_log(log);
    // The unchanged log serves as the baseline: this sentence is printed when there are no
    // failures, and the end of the test checks that it disappears once the trace adds some.
    EXPECT_NE(explain_text(before, "x").find("no failed VBoxManage command"), std::string::npos);
    // Time and process id are copied from the fixture. The id 2696 ties the inserted lines, and
    // the trace's calls further down, to the fixture's run.
    std::string p = "2027-01-01 01:28:53 (2696): ";
    size_t at = log.find(p + "Removing virtual disk drive from VirtualBox.\n");
    ASSERT_NE(at, std::string::npos);
    at = log.find('\n', at) + 1;
    // The inserted lines tell of three removals: a note after the first, a note after the second,
    // and after the third the warning that gives up. That is why 2 notes are expected below but "3
    // removals" in the explanation.
    log.insert(at,
               p +
                   "NOTE: the VM or its disk is still registered after the removal; removing it "
                   "again.\n" +
                   p +
                   "NOTE: the VM or its disk is still registered after the removal; "
                   "removing it again.\n" +
                   p + "VM was NOT successfully terminated.\n" + p +
                   "WARNING: the VM or its disk is still registered after 3 removals; it is "
                   "left behind.\n");
    std::string trace;
    // Writes one record in the layout of vbox_trace.txt: a line with time and process id, then
    // command, exit code and output, closed by a blank line.
    auto call = [&](const std::string& command, int code) {
        trace += "2027-01-01 01:28:53 (2696):\nCommand: VBoxManage -q " + command +
                 "\nExit Code: " + std::to_string(code) + "\nOutput:\nsome output\n\n";
    };
    call("showvminfo \"kelvo_a42fd5712f0c36a1\" --machinereadable", -2135228415);  // a query
    // Twenty rounds of three failing calls make the 60 failures expected below. The trace holds
    // three more records that must stay out of the count: the failed query before the loop, the
    // closemedium that returned 0, and the failed call of process 9999.
    for (int round = 0; round < 20; ++round) {
        call("controlvm \"kelvo_a42fd5712f0c36a1\" poweroff", -2135228405);
        call("unregistervm \"kelvo_a42fd5712f0c36a1\" --delete", -2135228405);
        call("closemedium disk \"/slot/vm_image.vdi\" --delete", -2135228404);
    }
    call("closemedium disk \"/slot/vm_image.vdi\" --delete", 0);
    // A call of another process id is another run's.
    trace +=
        "2027-01-01 01:28:53 (9999):\nCommand: VBoxManage -q unregistervm x\nExit Code: "
        "1\n";
    LOG_READING r = read_guestwarden_log(log);
    // The trace is merged into a reading that already has its runs, since its calls are assigned
    // to them by process id. It has to happen before the explanation is made, or the counts would
    // be missing from it.
    add_trace_facts(r, trace);
    ASSERT_EQ(r.runs.size(), 1u);
    const LOG_RUN& run = r.runs[0];
    EXPECT_EQ(run.still_registered_notes, 2);
    EXPECT_TRUE(run.left_registered);
    EXPECT_TRUE(run.poweroff_failed);
    EXPECT_EQ(run.cleanup_failures, 60);
    // The command lines have the name in quotes; the stored name must be without them, as it is
    // put into the unregistervm command suggested to the user.
    EXPECT_EQ(run.vm_name, "kelvo_a42fd5712f0c36a1");
    std::string text = explain_text(r, "x");
    for (const char* t :
         {"But the VM is still registered: the clean-up could not remove it (3 removals) and "
          "could not power it off, so it may still run",
          "VBoxManage unregistervm kelvo_a42fd5712f0c36a1 --delete",
          "60 failed clean-up call(s), run quietly (vbox_trace.txt): run 1: controlvm poweroff "
          "20x, unregistervm 20x, closemedium 20x",
          "2 note(s) that the VM or its disk was still registered after a removal"}) {
        EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
    }
    EXPECT_EQ(text.find("no failed VBoxManage command"), std::string::npos) << text;
    std::string json = explain_json(r, "x");
    EXPECT_NE(json.find("\"left_registered\":true"), std::string::npos) << json;
    EXPECT_NE(json.find("\"cleanup_failures\":60"), std::string::npos) << json;
}

// A run without a checkpoint says when the first was due; the time the VM
// spent paused by the client is counted, up to the end when never resumed.
TEST(Explain, NoCheckpointSaysWhenTheFirstWasDueAndTheSuspendedTimeIsShown) {
    // The prefix stops after the minutes, so each line below begins with its seconds: the log runs
    // from second 00 to second 50 of one minute, all under process id 77.
    std::string p = "2027-01-01 10:00:";
    std::string log = p + "00 (77): guestwarden (7.5.26104): starting\n" + p +
                      "00 (77): Feature: Checkpoint interval offset (27 seconds)\n" + p +
                      "00 (77): Detected: Minimum checkpoint interval (600.000000 seconds)\n" + p +
                      "05 (77): VM state change detected. (old = 'running', new = 'paused')\n" + p +
                      "15 (77): VM state change detected. (old = 'paused', new = 'running')\n" + p +
                      "20 (77): VM state change detected. (old = 'running', new = 'paused')\n" + p +
                      "50 (77): Stopping VM.\n";
    LOG_READING r = read_guestwarden_log(log);
    ASSERT_EQ(r.runs.size(), 1u);
    // The first checkpoint is due after the minimum interval plus the offset: 600 + 27 = 627
    // seconds.
    EXPECT_EQ(first_checkpoint_due(r.runs[0]), 627);
    // The first pause lasts from second 05 to 15, which is 10. The second begins at 20 and is
    // never resumed, so it is counted up to the run's last line at 50, which is 30. Together 40.
    EXPECT_EQ(r.runs[0].suspended, 40);
    std::string text = explain_text(r, "x");
    EXPECT_NE(text.find("no checkpoint (the first was due at 627 s); suspended 40s"),
              std::string::npos)
        << text;
    // A run that went on from an earlier checkpoint counts from that one:
    // not guessed either.
    std::string restored = log;
    // The line goes in just before the first state change, so the interval and offset are still in
    // the log. The -1 therefore comes from the restore itself and not from missing start-up lines.
    restored.insert(restored.find(p + "05 (77)"),
                    p + "01 (77): Restore from previously saved snapshot.\n");
    r = read_guestwarden_log(restored);
    EXPECT_EQ(first_checkpoint_due(r.runs[0]), -1);
    // Without the start-up lines the schedule is not known and not guessed.
    r = read_guestwarden_log(p + "00 (78): Stopping VM.\n");
    EXPECT_EQ(first_checkpoint_due(r.runs[0]), -1);
    // The newline in the searched text matters: it shows that the sentence ends there, with
    // neither a due time nor a suspended time after it.
    EXPECT_NE(explain_text(r, "x").find("; no checkpoint\n"), std::string::npos);
}

// The runs must come out in the order they were joined, and each keeps its own ending. Two of the
// three are followed by another run, hence 2 restarts.
TEST(LogReader, ThreeRunsWithTemporaryExitsThenCompletion) {
    std::string text = fixture("running_host_out_of_memory") + fixture("vm_extensions_in_use") +
                       fixture("job_complete");
    LOG_READING r = read_guestwarden_log(text);
    ASSERT_EQ(r.runs.size(), 3u);
    EXPECT_EQ(r.restarts, 2);
    EXPECT_EQ(ending_name(r.runs[0]), "running_host_out_of_memory");
    EXPECT_EQ(ending_name(r.runs[1]), "vm_extensions_in_use");
    EXPECT_EQ(ending_name(r.runs[2]), "job_complete");
    EXPECT_EQ(r.runs[0].how, RUN_END::temporary_exit);
    EXPECT_EQ(r.runs[2].how, RUN_END::completed);
    std::string text_out = explain_text(r, "slot");
    EXPECT_NE(text_out.find("Runs (3):"), std::string::npos) << text_out;
    EXPECT_NE(text_out.find("restarts: 2"), std::string::npos) << text_out;
}

TEST(LogReader, ALogCutInTheMiddleOfARunEndsItAsKilled) {
    std::string whole = fixture("job_complete");
    size_t cut = whole.find("Successfully started VM.");
    ASSERT_NE(cut, std::string::npos);
    // Ten characters of the message remain, "Successful", with no newline after them. The reader
    // must still take this unfinished last line as part of the run.
    std::string text = fixture("vm_extensions_in_use") + whole.substr(0, cut + 10);  // mid-line
    LOG_READING r = read_guestwarden_log(text);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0].how, RUN_END::temporary_exit);
    EXPECT_EQ(r.runs[1].how, RUN_END::killed);
    // Nothing in the cut log says how the run ended, so it is reported as killed with no row, and
    // the last line it managed to write is its single deciding line.
    EXPECT_EQ(r.runs[1].ending, nullptr);
    ASSERT_EQ(r.runs[1].deciding_lines.size(), 1u);
    EXPECT_NE(r.runs[1].deciding_lines[0].find("Successf"), std::string::npos);
    EXPECT_NE(explain_text(r, "x").find("The last run: killed"), std::string::npos);
}

struct TEXT_CASE {
    const char* name;
    const char* text;
    bool readable;
    // An unreadable text must give 0 runs, and the two members after this one are then ignored.
    // The values in those rows are only fillers.
    size_t runs;
    // The last run is the one whose process id appeared last, not the one that wrote the last
    // line. With two writers interleaved, process 12 writes the final line, yet the last run is
    // that of process 13, which has no ending and so counts as killed.
    RUN_END last_how;
    const char* last_ending;  // the row's name, "(none)"
};

TEST(LogReader, TextsOfEveryShape) {
    // Some rows differ from a neighbour in one detail. After the same shutdown message, status 256
    // gives premature_shutdown_exit_code, where 194 would give premature_shutdown. The status
    // 99999999999 does not fit in 32 bits: the line still makes the log readable, but it isn't
    // accepted as an ending, so the run is killed and not given a cut-off number. A month of 13
    // makes a line no log line at all.
    const TEXT_CASE cases[] = {
        {"empty", "", false, 0, RUN_END::killed, "(none)"},
        {"not a log", "hello\nworld\n\x01\xff", false, 0, RUN_END::killed, "(none)"},
        {"prefix without pid", "2024-01-02 03:04:05 (): x\n", false, 0, RUN_END::killed, "(none)"},
        {"bad month", "2024-13-02 03:04:05 (12): x\n", false, 0, RUN_END::killed, "(none)"},
        {"runtime line only", "03:04:05 (12): called kelvo_finish(0)\n", true, 1,
         RUN_END::completed, "job_complete"},
        {"older version: the temporary exit known by its line",
         "2024-01-02 03:04:05 (12): guestwarden (7.5.26104): starting\n"
         "2024-01-02 03:04:06 (12): ERROR: Checkpoint maintenance failed, rescheduling task for "
         "a later time. (-2135228409)\n"
         "2024-01-02 03:04:06 (12): Powering off VM.\n",
         true, 1, RUN_END::temporary_exit, "checkpoint_failed"},
        {"a reason this version does not know",
         "03:04:05 (12): called kelvo_temporary_exit(86400): Something new.\n", true, 1,
         RUN_END::temporary_exit, "(none)"},
        {"quit: a restart without a reason",
         "2024-01-02 03:04:05 (12): Powering off VM.\n"
         "03:04:07 (12): called kelvo_temporary_exit(86400)\n",
         true, 1, RUN_END::temporary_exit, "quit"},
        {"crash",
         "2024-01-02 03:04:05 (12): Starting VM.\nSIGSEGV: segmentation violation\n\n"
         "Crashed executable name: guestwarden\n\nExiting...\n",
         true, 1, RUN_END::crashed, "crashed"},
        {"two writers interleaved",
         "2024-01-02 03:04:05 (12): guestwarden (7.5.26104): starting\n"
         "2024-01-02 03:04:05 (13): something else\n"
         "2024-01-02 03:04:06 (12): VM Premature Shutdown Detected.\n"
         "03:04:08 (12): called kelvo_finish(194)\n",
         true, 2, RUN_END::killed, "(none)"},
        {"a VM exit code",
         "2024-01-02 03:04:06 (12): VM Premature Shutdown Detected.\n"
         "03:04:08 (12): called kelvo_finish(256)\n",
         true, 1, RUN_END::fatal, "premature_shutdown_exit_code"},
        {"a status passed on with no line of its own",
         "03:04:08 (12): called kelvo_finish(-2135228412)\n", true, 1, RUN_END::fatal,
         "start_failed"},
        {"a status out of range", "03:04:08 (12): called kelvo_finish(99999999999)\n", true, 1,
         RUN_END::killed, "(none)"},
        // The lines as the program writes them for its newer endings.
        {"SIGTERM",
         "2024-01-02 03:04:05 (12): NOTE: SIGTERM received (the system or the client is ending "
         "the program): the VM is powered off and stays registered; the job restarts later from "
         "its last checkpoint.\n"
         "03:04:07 (12): called kelvo_temporary_exit(86400): Ended by SIGTERM; restarting later.\n",
         true, 1, RUN_END::temporary_exit, "sigterm"},
        {"a disk image that is a client link file",
         "2024-01-02 03:04:05 (12): ERROR: the disk image 'vm_image.vdi' is a client link file "
         "(<soft_link>), not the disk image: the disk image has to be copied into the slot, not "
         "linked.\n"
         "2024-01-02 03:04:05 (12): ERROR: the job's media cannot be used as packaged; the job "
         "cannot run.\n"
         "03:04:05 (12): called kelvo_finish(-163)\n",
         true, 1, RUN_END::fatal, "media_unusable"},
        {"a job file past a bound",
         "2024-01-02 03:04:05 (12): ERROR: the job file asks for more than 100 forwarded ports "
         "(the nports of all port_forward elements together), the most a job may have; the "
         "project must change its job file. The job cannot run.\n"
         "2024-01-02 03:04:05 (12): can't parse job file: -112\n"
         "03:04:05 (12): called kelvo_finish(-112)\n",
         true, 1, RUN_END::fatal, "job_file_unreadable"},
    };
    for (const TEXT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        LOG_READING r = read_guestwarden_log(c.text);
        EXPECT_EQ(r.readable, c.readable) << r.problem;
        ASSERT_EQ(r.runs.size(), c.runs);
        if (!c.readable) {
            EXPECT_FALSE(r.problem.empty());
            EXPECT_NE(explain_text(r, "x").find("cannot explain it: "), std::string::npos);
            // An unreadable text has no runs, and back() on the empty vector below would be
            // undefined.
            continue;
        }
        EXPECT_EQ(r.runs.back().how, c.last_how);
        EXPECT_EQ(ending_name(r.runs.back()), c.last_ending);
    }
}

// Three process ids make three runs, in the order in which each id first appears.
TEST(LogReader, InterleavedRunKeepsItsOwnLinesAndTheOldVersionIsMarkedInferred) {
    LOG_READING r = read_guestwarden_log(
        "2024-01-02 03:04:05 (12): guestwarden (7.5.26104): starting\n"
        "2024-01-02 03:04:05 (13): something else\n"
        "2024-01-02 03:04:06 (12): VM Premature Shutdown Detected.\n"
        "03:04:08 (12): called kelvo_finish(194)\n"
        "2024-01-02 23:59:59 (14): ERROR: VM task failed to pause, rescheduling task for a "
        "later time.\n"
        "00:00:03 (14): nothing more\n");
    ASSERT_EQ(r.runs.size(), 3u);
    EXPECT_EQ(ending_name(r.runs[0]), "premature_shutdown");
    EXPECT_EQ(r.runs[0].start, "2024-01-02 03:04:05");
    // The runtime's line has no date, so the date is taken over from the dated lines before it.
    // The run then lasts from 03:04:05 to 03:04:08, 3 seconds.
    EXPECT_EQ(r.runs[0].end, "2024-01-02 03:04:08");
    EXPECT_EQ(r.runs[0].duration, 3);
    EXPECT_EQ(ending_name(r.runs[2]), "pause_failed");
    // Process 14 has no line calling kelvo_finish or kelvo_temporary_exit. Its ending is concluded
    // from the ERROR message, and the reason checked next does not occur in the log: it has to be
    // supplied by the reader.
    EXPECT_TRUE(r.runs[2].inferred);
    EXPECT_EQ(r.runs[2].reason, "VM job unmanageable, restarting later.");
    // A time without a date that is earlier than the one before it means that a day has passed.
    // From 23:59:59 to 00:00:03 the date moves on to the 3rd and the duration is 1 + 3 = 4
    // seconds, not a negative number.
    EXPECT_EQ(r.runs[2].end, "2024-01-03 00:00:03");  // past midnight
    EXPECT_EQ(r.runs[2].duration, 4);
}

TEST(LogReader, FailedCommandsAreGroupedByCommandAndCodeWithTheirNames) {
    // The layout of a failed command as the program logs it: item and code on the dated line, then
    // the command, then VBoxManage's output. The block closes with a blank line, whereas the two
    // failures added below are ended by the next dated line, so both ways are covered.
    std::string block =
        "2024-01-02 03:04:05 (12): Error in pause VM for VM: -2135228409\n"
        "Command:\n"
        "VBoxManage -q controlvm \"kelvo_x\" pause\n"
        "Output:\n"
        "VBoxManage: error: The machine 'kelvo_x' is already locked for a session\n"
        "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
        "SessionMachine\n"
        "\n";
    std::string text = block + block + block +
                       "2024-01-02 03:05:05 (12): Error in host info for VM: -2146959355\n"
                       "Command:\nVBoxManage -q list hostinfo\nOutput:\n"
                       "2024-01-02 03:05:06 (12): Error in create for VM: -2147024891\n"
                       "Command:\nVBoxManage -q createvm --name x\nOutput:\n"
                       "VBoxManage: error: Permission denied\n"
                       "2024-01-02 03:05:07 (12): Checkpoint written: Elapsed Time: '600.000000'\n"
                       "03:05:08 (12): called kelvo_finish(-2147024891)\n";
    LOG_READING r = read_guestwarden_log(text);
    // Five failures fall into three groups, in the order first seen: the pause failure three
    // times, then host info and create once each.
    ASSERT_EQ(r.failed_commands.size(), 3u);
    EXPECT_EQ(r.failed_commands[0].item, "pause VM");
    EXPECT_EQ(r.failed_commands[0].command, "controlvm");
    EXPECT_EQ(r.failed_commands[0].count, 3);
    EXPECT_EQ(r.failed_commands[0].code_name, "VBOX_E_INVALID_OBJECT_STATE");
    EXPECT_EQ(r.lock_errors, 3);
    EXPECT_EQ(r.service_errors, 1);
    ASSERT_EQ(r.runs.size(), 1u);
    // The checkpoint comes from the elapsed time in the "Checkpoint written" line, '600.000000',
    // kept as whole seconds.
    EXPECT_EQ(r.runs[0].checkpoint, 600);
    const LOG_VBOX_ERROR& last = r.runs[0].vbox_errors.back();
    EXPECT_EQ(last.code_name, "E_ACCESSDENIED");
    // The "VBoxManage: error: " in front of the output line is stripped, which leaves the words
    // meant for a reader.
    EXPECT_EQ(last.message, "Permission denied");
    // The runtime's status is the failed command's own code, -2147024891 (0x80070005), passed on
    // unchanged. Such a result code as the final status is read as start_failed.
    EXPECT_EQ(ending_name(r.runs[0]), "start_failed");
    std::string out = explain_text(r, "x");
    EXPECT_NE(out.find("3x  pause VM (controlvm): VBOX_E_INVALID_OBJECT_STATE -2135228409 "
                       "(0x80bb0007)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("checkpoint at 600 s"), std::string::npos) << out;
    std::string json = explain_json(r, "x");
    EXPECT_NE(json.find("\"code_name\":\"E_ACCESSDENIED\",\"message\":\"Permission denied\""),
              std::string::npos)
        << json;
    EXPECT_EQ(json.back(), '\n');
}

TEST(LogReader, ResultCodeNames) {
    // The codes are written unsigned because values such as 0x80bb0007 don't fit in a positive
    // int. The cast below turns that one into -2135228409, the form found in the logs. For an
    // unknown code, and for 0, the name must be an empty string and not a null pointer, which
    // EXPECT_STREQ would treat as different.
    const std::pair<unsigned int, const char*> cases[] = {
        {0x80bb0007u, "VBOX_E_INVALID_OBJECT_STATE"},
        {0x80070005u, "E_ACCESSDENIED"},
        {0x80bb0001u, "VBOX_E_OBJECT_NOT_FOUND"},
        {0x800706bau, "RPC_S_SERVER_UNAVAILABLE"},
        {0x12345678u, ""},
        {0u, ""}};
    for (const auto& [code, name] : cases) {
        EXPECT_STREQ(vbox_result_name(static_cast<int>(code)), name) << std::hex << code;
    }
}

}  // namespace

// QEMU_VM without QEMU: a scripted QMP peer on a socketpair for the
// snapshot faults (the 9p refusal retried and then "not now", a job that
// never concludes, a connection that closes mid-command), a child process
// that ends in each way QEMU can for the reading of its ending, and the
// slot's log files for the console echo and the log's tails.
#include "qemu_vm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "capture_stderr.h"
#include "error.h"
#include "test_dir.h"

namespace {

// Puts a QEMU_VM into a chosen state by setting its fields, then gives it substitutes for what it
// talks to: one end of a socketpair as its QMP connection, a forked child as its process, shell
// scripts as programs, and hand-written log files. PEER_SESSION runs the other end of the
// connection on its own thread and takes each reply from the test's callback, behind which
// SNAPSHOT_PEER can keep tags and jobs. That callback state has no lock. The tests therefore close
// vm.qmp and let the session's scope end, which joins the thread, before they read what it
// recorded.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Installed as runner_sleep, it makes the record's pauses between tries take no time.
void no_sleep(double) {}

// A snapshot-save job that ends with this error makes take_snapshot() resume the guest for a
// moment and try again, rather than fail at once.
const char* const SHARE_REFUSAL =
    "Migration is disabled when VirtFS export path '/slot/shared' is mounted in the guest using "
    "mount_tag 'shared'";

// A QMP peer thread answering the client's commands by name with `answer`
// (which returns the whole reply: answer line and any event lines, or ""
// to close the connection) until the client closes.
struct PEER_SESSION {
    std::thread peer;
    std::atomic<bool> running{true};  // the peer's VM: "stop" and "cont" switch it

    PEER_SESSION(QEMU_VM& vm,
                 std::function<std::string(const std::string& name, const std::string& id,
                                           const JSON_VALUE& args, PEER_SESSION& s)>
                     answer) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The record now owns this end, and closing vm.qmp is what ends the session. The peer
        // sends nothing until a command arrives, so there is no QMP greeting to read.
        vm.qmp.adopt(sv[0]);
        // Started in the constructor's body, when `running` already has its value. The callback is
        // copied, but what it captured by reference is not, so the test's variables must outlive
        // the session.
        peer = std::thread([this, answer, fd = sv[1]] {
            std::string pending;
            for (;;) {
                // A stream socket keeps no borders between messages: one read may bring half a
                // command or several. Complete lines are taken off the front of `pending`, and the
                // rest waits for the next read.
                size_t nl = pending.find('\n');
                if (nl == std::string::npos) {
                    char buf[4096];
                    ssize_t n = read(fd, buf, sizeof buf);
                    // 0 means that the client closed its end, a negative value an error. Either
                    // way the thread ends, which is what the destructor waits for.
                    if (n <= 0) break;
                    pending.append(buf, static_cast<size_t>(n));
                    continue;
                }
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                JSON_VALUE v;
                if (parse_json(line, v) != 0) break;
                const std::string* name = v.string_of("execute");
                int64_t id = 0;
                // The answer has to carry the command's id so that the client can match the two. A
                // command without one is answered with 0.
                v.integer_of("id", id);
                const JSON_VALUE* args = v.object_of("arguments");
                std::string n = name ? *name : "";
                // Switched before the reply is sent, so once the client has its answer, `running`
                // already shows the new state.
                if (n == "stop") running = false;
                if (n == "cont") running = true;
                std::string reply =
                    answer(n, std::to_string(id), args ? *args : JSON_VALUE(), *this);
                // An empty reply leads straight to close(fd), and the client sees the connection
                // end while it is waiting for an answer.
                if (reply.empty()) break;
                // Without MSG_NOSIGNAL, a client that has already closed would cause SIGPIPE,
                // which kills the whole test program instead of ending this loop.
                if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            }
            close(fd);
        });
    }
    // Waits until the loop has ended. If vm.qmp is still open and the callback has not closed the
    // connection, the thread sits in read() and this never returns, so tests call vm.qmp.close()
    // first.
    ~PEER_SESSION() { peer.join(); }
};

// `value` is spliced in as raw JSON and must be valid as it stands. For id 7 and no value the line
// is {"return": {}, "id": 7}.
std::string ok(const std::string& id, const std::string& value = "{}") {
    return R"({"return": )" + value + R"(, "id": )" + id + "}\r\n";
}

// The event says only that the job is over, not whether it succeeded; an error is found by asking
// query-jobs.
std::string concluded(const std::string& job) {
    return R"({"event": "JOB_STATUS_CHANGE", "data": {"status": "concluded", "id": ")" + job +
           "\"}}\r\n";
}

// query-block of a boot disk with the given checkpoint tags, oldest first.
std::string snapshots_answer(const std::string& id, const std::vector<std::string>& tags) {
    std::string list;
    // Ids count from 1 and dates from 1000, so for two tags the first gets id 1 and date 1000, the
    // second id 2 and date 1001. The last tag in the list is therefore the newest.
    for (size_t i = 0; i < tags.size(); ++i) {
        list += std::string(i ? "," : "") + R"({"name": ")" + tags[i] + R"(", "id": ")" +
                std::to_string(i + 1) + R"(", "date-sec": )" + std::to_string(1000 + i) +
                R"(, "vm-state-size": 1000})";
    }
    return ok(id, R"([{"device": "ide0-hd0", "inserted": {"node-name": "disk0", "image": )"
                  R"({"snapshots": [)" +
                      list + "]}}}]");
}

// The disk's snapshots as a snapshot peer keeps them, and its jobs.
struct SNAPSHOT_PEER {
    int refusals = 0;          // saves refused with the 9p text before one is taken; -1: all
    bool conclude = true;      // false: a job that never concludes
    int late_ms = 0;           // each answer comes this late
    bool event_first = false;  // a job's conclusion comes before its command's answer
    std::vector<std::string> tags;
    std::vector<std::string> commands;  // every command heard, in order
    std::string job, job_error;

    // Jobs take effect at once: the tags have changed before the command is even answered. What
    // remains for the client to learn is that the job concluded and whether it left an error.
    std::string answer(const std::string& name, const std::string& id, const JSON_VALUE& args) {
        commands.push_back(name);
        if (late_ms) std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
        if (name == "query-block") return snapshots_answer(id, tags);
        if (name == "snapshot-save" || name == "snapshot-delete" || name == "snapshot-load") {
            // Both members are dereferenced unchecked, so the record has to send a job-id and a
            // tag with each of the three snapshot commands.
            job = *args.string_of("job-id");
            const std::string tag = *args.string_of("tag");
            // Only the latest job is remembered. Its error is cleared here so that a successful
            // try after a refusal does not report the old text.
            job_error.clear();
            if (name == "snapshot-save") {
                // With 2, the first save finds 2 and the second finds 1, and both are refused; the
                // third finds 0 and is taken. A negative count is never changed, because the first
                // half of the test already decides.
                if (refusals < 0 || refusals-- > 0) {
                    job_error = SHARE_REFUSAL;
                } else {
                    tags.push_back(tag);
                }
            }
            // A tag that is not in the list changes nothing and is still reported as a success.
            if (name == "snapshot-delete") std::erase(tags, tag);
            // The command is accepted but its event never comes. The record waits for that event,
            // so it runs into its snapshot timeout.
            if (!conclude) return ok(id);
            // Both orders are played because a short job can be over before its command is
            // answered. An event read while waiting for the answer must be kept, or the wait for
            // the conclusion would time out.
            return event_first ? concluded(job) + ok(id) : ok(id) + concluded(job);
        }
        if (name == "query-jobs") {
            std::string error = job_error.empty() ? "" : R"(, "error": ")" + job_error + "\"";
            return ok(id, R"([{"id": ")" + job + R"(", "status": "concluded")" + error + "}]");
        }
        return ok(id);
    }
};

// A record set up for snapshots against a peer: no process of its own, no
// real waits.
void snapshot_record(QEMU_VM& vm) {
    vm.runner_sleep = no_sleep;
    vm.qmp_timeout = 2;
    vm.snapshot_timeout = 2;
    // This is what ends the tries when every save is refused. It still has to leave room for the
    // case with three refusals and answers that come 4 ms late.
    vm.share_retry_limit = 0.3;
}

TEST(QemuVm, TheShareRefusalIsRetriedWhileTheGuestRunsThenNotNow) {
    // The record writes its event log into the slot, the working directory.
    TestDir slot;
    ScopedChdir in_slot(slot.path);
    ASSERT_TRUE(in_slot.ok);
    // left_running is false in every row: take_snapshot() leaves the VM paused whether it
    // succeeded or gave up, and resuming is the caller's part.
    struct CASE {
        int refusals;
        int late_ms;
        bool event_first;
        int rc;
        bool left_running;  // the peer's VM state after the take
    } cases[] = {
        {0, 0, false, 0, false},
        {3, 4, true, 0, false},
        {2, 0, true, 0, false},
        {-1, 1, false, ERR_RETRY, false},  // paused, as after a failure: the caller resumes
    };
    for (const CASE& c : cases) {
        QEMU_VM vm;
        snapshot_record(vm);
        SNAPSHOT_PEER state;
        state.refusals = c.refusals;
        state.late_ms = c.late_ms;
        state.event_first = c.event_first;
        state.tags = {"kelvo_10"};
        int rc = 0;
        bool running = true;
        std::string log;
        {
            PEER_SESSION peer(vm,
                              [&](const std::string& n, const std::string& id, const JSON_VALUE& a,
                                  PEER_SESSION&) { return state.answer(n, id, a); });
            // The fraction is cut off, not rounded: 42.9 is stored as kelvo_42.
            log = stderr_of([&] { rc = vm.take_snapshot(42.9); });
            running = peer.running;
            vm.qmp.close();
        }
        EXPECT_EQ(rc, c.rc) << c.refusals;
        EXPECT_EQ(running, c.left_running) << c.refusals;
        // Three refusals mean four saves and three conts. For the endless refusal the number
        // depends on how many tries fit into the limit, so only "more than one" is asked there.
        int saves = static_cast<int>(
            std::count(state.commands.begin(), state.commands.end(), std::string("snapshot-save")));
        if (c.refusals >= 0) {
            EXPECT_EQ(saves, c.refusals + 1);
            EXPECT_EQ(state.tags, (std::vector<std::string>{"kelvo_10", "kelvo_42"}));
            // Between two tries the guest ran: a cont, then a stop again.
            EXPECT_EQ(static_cast<int>(std::count(state.commands.begin(), state.commands.end(),
                                                  std::string("cont"))),
                      c.refusals);
        } else {
            EXPECT_GT(saves, 1) << "tried again before giving up";
            EXPECT_EQ(state.tags, std::vector<std::string>{"kelvo_10"});
            EXPECT_TRUE(has(log,
                            "NOTE: no snapshot now: the guest keeps its shared folder "
                            "mounted"))
                << log;
            // A guest that holds its shared folder is an ordinary state to be tried again later,
            // so the log has a NOTE and the return code is ERR_RETRY.
            EXPECT_FALSE(has(log, "ERROR")) << log;
        }
    }
}

TEST(QemuVm, FinishResumesAndDeletesEveryOtherCheckpoint) {
    // The record writes its event log into the slot, the working directory.
    TestDir slot;
    ScopedChdir in_slot(slot.path);
    ASSERT_TRUE(in_slot.ok);
    QEMU_VM vm;
    snapshot_record(vm);
    SNAPSHOT_PEER state;
    // kelvo_30 is last, so it has the newest date, and it also has the highest number. "other"
    // lacks the prefix and stands between the checkpoints to show that names are looked at, not
    // just positions.
    state.tags = {"kelvo_10", "other", "kelvo_20", "kelvo_30"};
    bool running = false;
    {
        PEER_SESSION peer(vm, [&](const std::string& n, const std::string& id, const JSON_VALUE& a,
                                  PEER_SESSION&) {
            // Answered here because SNAPSHOT_PEER replies to unknown commands with an empty
            // object, which holds no status for the record to read.
            if (n == "query-status") return ok(id, R"({"status": "running"})");
            return state.answer(n, id, a);
        });
        EXPECT_EQ(vm.finish_snapshot(), 0);
        running = peer.running;
        vm.qmp.close();
    }
    EXPECT_TRUE(running);
    // Only checkpoints are ours to delete.
    EXPECT_EQ(state.tags, (std::vector<std::string>{"other", "kelvo_30"}));
}

TEST(QemuVm, ASnapshotJobThatNeverConcludesOrAClosedConnectionFailsInTime) {
    // The record writes its event log into the slot, the working directory.
    TestDir slot;
    ScopedChdir in_slot(slot.path);
    ASSERT_TRUE(in_slot.ok);
    for (bool closes : {false, true}) {
        QEMU_VM vm;
        snapshot_record(vm);
        SNAPSHOT_PEER state;
        // Used when the connection stays open. When it closes, the save gets no answer at all, and
        // this setting plays no part.
        state.conclude = false;
        int rc = 0;
        auto started = std::chrono::steady_clock::now();
        {
            PEER_SESSION peer(vm,
                              [&](const std::string& n, const std::string& id, const JSON_VALUE& a,
                                  PEER_SESSION&) -> std::string {
                                  // The connection ends in the middle of the save.
                                  if (closes && n == "snapshot-save") return "";
                                  return state.answer(n, id, a);
                              });
            stderr_of([&] { rc = vm.take_snapshot(50); });
            vm.qmp.close();
        }
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The two failures must be told apart: a timeout is recoverable and may be tried again, a
        // lost connection is not. The 10 s bound leaves slack over the 2 s timeouts and still
        // catches a wait that hangs.
        EXPECT_EQ(rc, closes ? ERR_READ : ERR_TIMEOUT) << closes;
        EXPECT_EQ(vm.is_error_recoverable(rc), !closes) << closes;
        EXPECT_LT(took, 10) << closes;
        EXPECT_FALSE(vm.qmp.is_open() && closes);
    }
}

TEST(QemuVm, StateDirectoryIsTheClientsFolderElseHome) {
    // The project directory wins when it has text, and the result is its sibling, with the ".."
    // left in the path. Null and empty count alike as not set, and then HOME is used; with
    // neither, there is no directory.
    struct CASE {
        const char* project_dir;
        const char* home;
        std::string dir;
    } cases[] = {
        {"/var/lib/kelvo/projects/p", "/home/v", "/var/lib/kelvo/projects/p/../guestwarden"},
        {"", "/home/v", "/home/v/.guestwarden"},
        {nullptr, "/home/v", "/home/v/.guestwarden"},
        {"", "", ""},
        {nullptr, nullptr, ""},
    };
    for (const CASE& c : cases) EXPECT_EQ(qemu_state_directory(c.project_dir, c.home), c.dir);
}

TEST(QemuVm, HowTheProcessEndedSetsTheFlagsAndIsLoggedOnce) {
    // The flags come from the last QMP events together with how the process ended. Exit 0 alone
    // can be a guest's power-off, a panic or a stop by the host, and SIGKILL without a SHUTDOWN
    // event is read as the host running out of memory.
    struct CASE {
        const char* what;
        std::string events;  // what QMP said before the end
        int exit_code;       // -1: ended by `sig`
        int sig;
        bool crashed, saved, host_oom;
        const char* logged;
    } cases[] = {
        {"guest power-off",
         R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-shutdown"}})", 0, 0,
         false, false, false, "QEMU ended: guest power-off (exit 0, SHUTDOWN guest-shutdown)"},
        {"panic",
         R"({"event": "GUEST_PANICKED", "data": {"action": "pause"}})"
         "\n"
         R"({"event": "SHUTDOWN", "data": {"guest": true, "reason": "guest-panic"}})",
         0, 0, true, false, false, "QEMU ended: guest panic"},
        {"OOM killer", "", -1, SIGKILL, true, false, true,
         "QEMU ended: killed from outside (host out of memory) (signal 9, no SHUTDOWN event)"},
        {"host shutting down",
         R"({"event": "SHUTDOWN", "data": {"guest": false, "reason": "host-signal"}})", 0, 0, false,
         true, false, "QEMU ended: stopped by the host"},
        // (SIGILL rather than SIGSEGV: a sanitizer's runtime in the child
        // catches SIGSEGV and exits instead of dying by it.)
        {"illegal instruction", "", -1, SIGILL, true, false, false,
         "QEMU ended: QEMU crashed (signal 4"},
        {"exit 1 while running", "", 1, 0, true, false, false, "QEMU ended: QEMU crashed (exit 1"},
    };
    for (const CASE& c : cases) {
        TestDir dir;
        ScopedChdir cd(dir.path);
        QEMU_VM vm;
        // Holds the child back until the test lets it go, so the record can first see it as
        // running.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        vm.vm_start_time = boot_clock_time();
        pid_t child = fork();
        if (child == 0) {
            char b = 0;
            // Cases that end by a signal never get a byte. The child also keeps its own copy of
            // the writing end, so the parent's close does not wake it; it stays blocked until the
            // signal comes.
            if (read(go[0], &b, 1) == 1 && c.exit_code >= 0) _exit(c.exit_code);
            pause();
            _exit(99);
        }
        close(go[0]);
        vm.vm_pid = child;
        // The kernel may give a pid to another process later. The start time stored beside it lets
        // the record tell its own process from such a newcomer.
        vm.vm_pid_start_ticks = vm_process_start_ticks(child);
        vm.exit_facts.started = true;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        vm.qmp.adopt(sv[0]);
        std::string said = c.events.empty() ? "" : c.events + "\n";
        // Written before the process ends and then closed. The bytes stay in the socket's buffer,
        // so the record can still read QEMU's last events afterwards and then finds the end of the
        // connection.
        ASSERT_EQ(write(sv[1], said.data(), said.size()), static_cast<ssize_t>(said.size()));
        close(sv[1]);
        EXPECT_TRUE(vm.check_vm_process()) << c.what;
        if (c.exit_code >= 0) {
            ASSERT_EQ(write(go[1], "x", 1), 1);
        } else {
            kill(child, c.sig);
        }
        close(go[1]);
        std::string log = stderr_of([&] {
            EXPECT_TRUE(wait_for([&] { return !vm.check_vm_process(); }, 10)) << c.what;
            EXPECT_TRUE(vm.poll(false)) << c.what;
            // A second poll after the end was already noticed; without it, the check that the
            // ending is logged once would prove little.
            vm.poll(false);
        });
        EXPECT_FALSE(vm.online) << c.what;
        EXPECT_EQ(vm.crashed, c.crashed) << c.what;
        EXPECT_EQ(vm.saved, c.saved) << c.what;
        EXPECT_EQ(vm.is_logged_failure_host_out_of_memory(), c.host_oom) << c.what;
        EXPECT_TRUE(has(log, c.logged)) << c.what << ": " << log;
        EXPECT_EQ(log.find("QEMU ended"), log.rfind("QEMU ended")) << "logged once: " << log;
        unsigned long code = 0;
        vm.get_vm_exit_code(code);
        // The code is 0 exactly for the cases that exit with 0. Cases ended by a signal have
        // exit_code -1 here, so they must give something other than 0.
        EXPECT_EQ(code == 0, c.exit_code == 0) << c.what;
        EXPECT_NE(kill(child, 0), 0) << "reaped: " << c.what;
        if (!c.events.empty()) {
            // Characters 11 to 18 are the start of the event's name, just after {"event": and the
            // opening quote: "SHUTDOWN", or "GUEST_PA" for the panic case.
            EXPECT_TRUE(has(dir.read("qemu_events.log"), c.events.substr(11, 8))) << c.what;
        }
    }
}

TEST(QemuVm, TheConsoleIsEchoedAsGuestLinesBoundedAndEscaped) {
    TestDir dir;
    ScopedChdir cd(dir.path);
    QEMU_VM vm;
    std::string log;
    EXPECT_EQ(vm.get_vm_log(log, true), ERR_NOT_FOUND);
    dir.write("qemu_stderr.log", "qemu-system-x86_64: warning: a warning\n");
    // One text for four rules: the carriage return is dropped, the escape byte is shown as \x1b, a
    // known word marks the guest's job as out of memory, and the unfinished last line is held
    // back.
    dir.write("qemu_console.log", "hello\r\nred \x1b[31mtext\nEXIT_OUT_OF_MEMORY\npart");
    log = stderr_of([&] { vm.refresh_vm_log(); });
    EXPECT_TRUE(has(log, "Guest Log: hello\n")) << log;
    EXPECT_TRUE(has(log, "Guest Log: red \\x1b[31mtext\n")) << log;
    EXPECT_FALSE(has(log, "part")) << "a line not ended yet waits: " << log;
    EXPECT_TRUE(vm.is_logged_failure_guest_job_out_of_memory());
    EXPECT_TRUE(vm.state_reads.log_changed);
    EXPECT_TRUE(has(vm.vm_log, "a warning"));
    EXPECT_TRUE(has(vm.vm_log, "EXIT_OUT_OF_MEMORY"));
    // A warning is not a failure of the host.
    EXPECT_FALSE(vm.is_logged_failure_vm_extensions_in_use());

    // Completes the "part" left over from the first refresh, so the two pieces must come out as
    // one line, "partly done".
    std::string more = "ly done\n";
    for (int i = 0; i < 310; ++i) more += "line " + std::to_string(i) + "\n";
    {
        std::ofstream out(dir.file("qemu_console.log"), std::ios::app);
        out << more;
    }
    // The record sets this flag and the test clears it, so each later check speaks about the
    // refresh that follows.
    vm.state_reads.log_changed = false;
    log = stderr_of([&] {
        vm.refresh_vm_log();
        // Brings out the count of the held lines now, without waiting for the minute to pass.
        vm.log_held_line_counts(true);
    });
    EXPECT_TRUE(has(log, "Guest Log: partly done\n")) << log;
    EXPECT_TRUE(has(log, "Guest Log: line 295\n"));
    EXPECT_FALSE(has(log, "Guest Log: line 296\n")) << "300 lines a minute";
    EXPECT_TRUE(has(log, "14 more guest lines")) << log;
    EXPECT_TRUE(vm.state_reads.log_changed);

    // Past its bound, the file is cut back once all of it was echoed, and
    // what comes after is echoed from its start.
    vm.console_log_limit = 100;
    // The earlier lines have used up this minute's 300. Without a new bound, "one more" would be
    // held back and not echoed.
    vm.guest_line_bound = RATE_BOUND();  // a fresh minute
    log = stderr_of([&] {
        // The stream is a temporary and closes at the end of the statement, so the line is in the
        // file before the refresh reads it.
        std::ofstream(dir.file("qemu_console.log"), std::ios::app) << "one more\n";
        vm.refresh_vm_log();
    });
    EXPECT_TRUE(has(log, "Guest Log: one more\n")) << log;
    EXPECT_TRUE(has(log, "NOTE: the guest console's file reached")) << log;
    EXPECT_EQ(dir.read("qemu_console.log"), "");
    // The reading position has to go back to 0 together with the cut. The file now holds just 14
    // bytes, and from the old position they would never be seen.
    log = stderr_of([&] {
        std::ofstream(dir.file("qemu_console.log"), std::ios::app) << "after the cut\n";
        vm.refresh_vm_log();
    });
    EXPECT_TRUE(has(log, "Guest Log: after the cut\n")) << log;
    EXPECT_FALSE(has(log, "reached")) << log;

    // Nothing new: nothing echoed, nothing changed.
    vm.state_reads.log_changed = false;
    log = stderr_of([&] { vm.refresh_vm_log(); });
    EXPECT_EQ(log, "");
    EXPECT_FALSE(vm.state_reads.log_changed);

    // QEMU's own failure text is read from its standard error only.
    dir.write("qemu_stderr.log", "ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\n");
    // No refresh comes between the write and this call, so the answer has to come from the file as
    // it is now.
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_in_use());
}

TEST(QemuVm, InitializeFindsQemuImgBesideTheEmulatorAndNeedsVersion6) {
    // Versions from 6.0.0 on are accepted, and a trailing package name is not taken into the
    // version. A version that is too old is still kept for hypervisor_version(). A program that
    // prints no version gives ERR_BAD_FORMAT, one that cannot be run gives ERR_FORK.
    struct CASE {
        const char* version_line;  // what the fake emulator prints; null: no emulator there
        int rc;
        const char* version;
        const char* logged;
    } cases[] = {
        {"QEMU emulator version 7.2.22 (Debian 1:7.2+dfsg-7+deb12u18)", 0, "7.2.22", ""},
        {"QEMU emulator version 6.0.0", 0, "6.0.0", ""},
        {"QEMU emulator version 5.2.0", ERR_BAD_FORMAT, "5.2.0",
         "ERROR: QEMU 5.2.0 is too old: guestwarden needs QEMU 6.0 or newer."},
        {"no version here", ERR_BAD_FORMAT, "", "gave no version"},
        {nullptr, ERR_FORK, "", "gave no version"},
    };
    for (const CASE& c : cases) {
        TestDir dir;
        ScopedChdir cd(dir.path);
        ScopedEnv home("HOME", dir.path);
        // Fixes the accelerator so that the result does not depend on what this host offers.
        ScopedEnv accel("GUESTWARDEN_QEMU_ACCEL", "tcg");
        std::string emulator = dir.file("bin/qemu-system-x86_64");
        std::filesystem::create_directory(dir.file("bin"));
        if (c.version_line) {
            dir.write("bin/qemu-system-x86_64",
                      std::string("#!/bin/sh\necho '") + c.version_line + "'\n");
            // The record runs the script as a program, so it needs the execute permission that a
            // newly written file lacks.
            std::filesystem::permissions(dir.file("bin/qemu-system-x86_64"),
                                         std::filesystem::perms::owner_all);
        }
        dir.write("bin/qemu-img", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(dir.file("bin/qemu-img"), std::filesystem::perms::owner_all);
        ScopedEnv qemu("GUESTWARDEN_QEMU", emulator);
        QEMU_VM vm;
        int rc = 0;
        std::string log = stderr_of([&] { rc = vm.initialize(); });
        EXPECT_EQ(rc, c.rc) << c.version_line;
        EXPECT_EQ(vm.hypervisor_version(), c.version) << c.version_line;
        EXPECT_TRUE(has(log, c.logged)) << log;
        EXPECT_EQ(vm.emulator, emulator);
        if (rc == 0) {
            EXPECT_EQ(vm.qemu_img, dir.file("bin/qemu-img")) << "the emulator's own qemu-img";
            EXPECT_EQ(vm.accel, "tcg");
            EXPECT_EQ(vm.state_directory, dir.path + "/.guestwarden");
            EXPECT_TRUE(std::filesystem::is_directory(vm.state_directory));
        }
    }
}

TEST(QemuVm, WhatUserNetworkingCannotDoIsLoggedOnceAndDoesNotFail) {
    QEMU_VM vm;
    // A value that no meter would give by chance; it shows below that a failed call did not write
    // to its argument.
    double bytes = 1234;
    std::string log = stderr_of([&] {
        // Repeated so that "logged once" can fail. The caps report success although nothing is
        // limited, while the meters return an error; sent and received bytes share one note.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(vm.set_cpu_usage(50), 0);
            EXPECT_EQ(vm.set_network_usage(100), 0);
            EXPECT_EQ(vm.get_vm_network_bytes_sent(bytes), ERR_NOT_IMPLEMENTED);
            EXPECT_EQ(vm.get_vm_network_bytes_received(bytes), ERR_NOT_IMPLEMENTED);
        }
        // No cap asked: nothing to say.
        EXPECT_EQ(vm.set_cpu_usage(100), 0);
        EXPECT_EQ(vm.set_network_usage(0), 0);
    });
    EXPECT_EQ(bytes, 1234) << "a failed meter leaves the count alone";
    for (const char* note : {"NOTE: QEMU cannot cap the VM's CPU use",
                             "NOTE: QEMU cannot cap the VM's network throughput",
                             "NOTE: QEMU's user networking counts no bytes"}) {
        EXPECT_TRUE(has(log, note)) << log;
        EXPECT_EQ(log.find(note), log.rfind(note)) << "once: " << note;
    }
    EXPECT_TRUE(has(log, "the client's suspend and resume throttling still applies"));

    // Before the start the cable's state is only recorded: the start sets it.
    EXPECT_EQ(vm.set_network_access(false), 0);
    EXPECT_TRUE(vm.network_suspended);
}

TEST(QemuVm, TheLaunchHasACacheDiskOnlyWhereVirtualBoxAttachesOne) {
    struct CASE {
        bool iso, cache;
        const char* cache_disk;
    } cases[] = {
        {false, false, ""},
        {false, true, ""},  // VirtualBox attaches the cache disk only beside a context ISO
        {true, false, ""},
        {true, true, "vm_cache.qcow2"},
    };
    // launch() only describes the start, so the emulator's path need not exist. The cache disk's
    // name also shows the change of format: vm_cache.vdi becomes vm_cache.qcow2.
    for (const CASE& c : cases) {
        QEMU_VM vm;
        vm.emulator = "/opt/qemu/bin/qemu-system-x86_64";
        vm.accel = "tcg";
        vm.enable_isocontextualization = c.iso;
        vm.enable_cache_disk = c.cache;
        vm.cache_disk_filename = "vm_cache.vdi";
        QEMU_LAUNCH l = vm.launch();
        EXPECT_EQ(l.cache_disk, c.cache_disk) << c.iso << c.cache;
        EXPECT_EQ(l.emulator, vm.emulator);
        EXPECT_EQ(l.accel, "tcg");
        EXPECT_EQ(l.disk, "vm_image.qcow2");
    }
}

TEST(QemuVm, TheStartStopsWaitingForQmpWhenTheJobIsToEnd) {
    TestDir dir;
    ScopedChdir cd(dir.path);
    // An emulator that never opens its monitor.
    dir.write("qemu-system-x86_64", "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(dir.file("qemu-system-x86_64"), std::filesystem::perms::owner_all);
    QEMU_VM vm;
    vm.emulator = dir.file("qemu-system-x86_64");
    std::atomic<int> stop{0};
    vm.stop_request = &stop;
    // start() blocks the test's own thread, so the request has to come from another one, after the
    // wait for QMP has begun. `stop` is atomic because both threads use it.
    std::thread asker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = 1;
    });
    auto started = std::chrono::steady_clock::now();
    int rc = 0;
    std::string log = stderr_of([&] { rc = vm.start(); });
    asker.join();
    // The same code as for a wait that ran out; only the log line tells that the job's end cut it
    // short.
    EXPECT_EQ(rc, ERR_TIMEOUT);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5);
    EXPECT_TRUE(has(log, "Stopped waiting for the VM's process: the job is ending.")) << log;
    ASSERT_GT(vm.vm_pid, 0);
    EXPECT_TRUE(vm.check_vm_process()) << "left for the owner to power off";
    // Nothing answers QMP: the power-off kills at once, and only its own child.
    log = stderr_of([&] { EXPECT_EQ(vm.poweroff(), 0); });
    EXPECT_TRUE(has(log, "VM was successfully terminated.")) << log;
    EXPECT_FALSE(vm.check_vm_process());
}

TEST(QemuVm, APauseOnADiskErrorReadsAsSuspendedAndIsLoggedOnce) {
    TestDir dir;
    ScopedChdir cd(dir.path);
    QEMU_VM vm;
    vm.qmp_timeout = 2;
    vm.vm_start_time = boot_clock_time();
    // The child does nothing but exist: the record needs a live process before it believes what
    // QMP says about the VM.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    vm.vm_pid = child;
    vm.vm_pid_start_ticks = vm_process_start_ticks(child);
    // The driver resumes the VM; QEMU pauses it again at its next write.
    const char* states[] = {"io-error", "running", "io-error", "running"};
    int asked = 0;
    std::string log;
    std::vector<bool> suspended;
    {
        PEER_SESSION peer(vm,
                          [&](const std::string& n, const std::string& id, const JSON_VALUE&,
                              PEER_SESSION&) -> std::string {
                              if (n != "query-status") return ok(id);
                              return ok(
                                  id, std::string(R"({"status": ")") + states[asked++ % 4] + "\"}");
                          });
        log = stderr_of([&] {
            for (int i = 0; i < 4; ++i) {
                EXPECT_TRUE(vm.read_state(false));
                EXPECT_TRUE(vm.online);
                suspended.push_back(vm.suspended);
            }
        });
        vm.qmp.close();
    }
    kill(child, SIGKILL);
    // check_vm_process() also reaps the killed child, so it is polled until the process is gone.
    EXPECT_TRUE(wait_for([&] { return !vm.check_vm_process(); }, 10));
    EXPECT_EQ(suspended, (std::vector<bool>{true, false, true, false}));
    const std::string note = "NOTE: QEMU paused the VM on a disk error";
    EXPECT_TRUE(has(log, note)) << log;
    // The disk error is seen twice with a running state in between, and still gives one note:
    // going back to running does not make it new.
    EXPECT_EQ(log.find(note), log.rfind(note)) << log;
}

}  // namespace

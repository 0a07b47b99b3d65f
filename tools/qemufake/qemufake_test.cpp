// The fake QEMU driven as the backend drives QEMU: started with the
// backend's command line in a slot of its own, its disk converted by the
// fake qemu-img, spoken to through the backend's QMP client, its host probe
// run by the backend's probe, its errors read by the backend's classifier.
// Only what the fault tests rely on: the run states and events, the
// snapshot jobs and their persistence across processes, each fault, each
// ending and each start error. Cases that depend on timing run with the
// fake answering at once and late.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "json_line.h"
#include "qemu_discovery.h"
#include "qemu_launch.h"
#include "qemu_output.h"
#include "qmp_client.h"
#include "test_dir.h"
#include "vbox.h"

extern char** environ;

namespace {

const std::string FAKE_BIN = GW_QEMUFAKE_BIN_DIR;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long start_ticks(pid_t pid) {
    std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && in >> field; ++i)
        if (i == 22) return atoll(field.c_str());
    return 0;
}

// Runs `argv` in `dir` with standard error to `err_file`; the child's pid.
pid_t spawn_in(const std::vector<std::string>& argv, const std::string& dir,
               const std::string& err_file) {
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (auto& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// A job's slot with the fake's folder beside it, and one fake at a time.
struct FAKE_SLOT {
    TestDir dir;
    std::string slot = dir.file("slot"), fake = dir.file("fake");
    ScopedEnv env{"QEMUFAKE_DIR", fake};
    VBOX_VM vm;
    QEMU_LAUNCH launch;
    pid_t pid = -1;
    int wait_status = 0;
    QMP_CLIENT qmp;

    // `guest`: the stand-in's guest description; `conf`: qemufake.conf lines.
    explicit FAKE_SLOT(const std::string& guest, const std::string& conf = "") {
        std::filesystem::create_directories(slot + "/shared");
        std::filesystem::create_directories(fake);
        config(conf);
        write_text_file(slot + "/vm_image.vdi", guest);
        vm.memory_size_mb = "256";
        vm.enable_shared_directory = true;
        vm.enable_floppyio = true;
        vm.floppy_image_filename = "floppy.img";
        write_text_file(slot + "/floppy.img", std::string(28672, '\0'));
        launch.emulator = FAKE_BIN + "/qemu-system-x86_64";
        launch.accel = "tcg";
    }
    ~FAKE_SLOT() { kill_fake(); }

    void config(const std::string& conf) const {
        write_text_file(fake + "/qemufake.conf",
                        "owner_pid = " + std::to_string(getpid()) + "\nowner_start = " +
                            std::to_string(start_ticks(getpid())) + "\n" + conf);
    }
    void faults(const std::string& rules) const {
        write_text_file(fake + "/qemufake-faults", rules);
    }
    std::string read(const std::string& name) const { return read_text_file(slot + "/" + name); }

    int convert() const {
        pid_t p = spawn_in({FAKE_BIN + "/qemu-img", "convert", "-f", "vdi", "-O", "qcow2",
                            "vm_image.vdi", "vm_image.qcow2"},
                           slot, slot + "/qemu_img.log");
        int status = 0;
        waitpid(p, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Starts the fake (paused, as the backend does) and, with `connect`,
    // connects and negotiates.
    bool start(bool connect = true) {
        qmp.close();
        pid = spawn_in(qemu_command_line(vm, launch), slot, slot + "/qemu_stderr.log");
        if (pid <= 0 || !connect) return pid > 0;
        JSON_VALUE greeting;
        return qmp.connect_path(slot + "/qemu_qmp.sock", 5) == 0 && qmp.handshake(5, greeting) == 0;
    }
    // Waits up to `seconds` for the fake to end; its wait status.
    bool ended(double seconds = 10) {
        double end = now() + seconds;
        while (pid > 0) {
            if (waitpid(pid, &wait_status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            if (now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void kill_fake() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            pid = -1;
        }
    }
    // A command's answer, "" when none came.
    std::string run(const std::string& name, const std::string& args = "", double timeout = 5) {
        JSON_VALUE a;
        int rc = qmp.execute(name, args, a, timeout);
        if (rc) return "rc " + std::to_string(rc);
        std::string e = qmp_error_text(a);
        return e.empty() ? "ok" : e;
    }
    std::string status() {
        JSON_VALUE a;
        if (qmp.execute("query-status", "", a, 5) != 0) return "";
        const JSON_VALUE* r = a.object_of("return");
        const std::string* s = r ? r->string_of("status") : nullptr;
        return s ? *s : "";
    }
    // The job's error text ("" on success), "rc N" when waiting failed.
    std::string job(const std::string& verb, const std::string& id, const std::string& tag,
                    double timeout = 5) {
        std::string args = "{\"job-id\":\"" + id + "\",\"tag\":\"" + tag + "\"" +
                           (verb == "delete" ? "" : ",\"vmstate\":\"disk0\"") +
                           ",\"devices\":[\"disk0\"]}";
        std::string r = run("snapshot-" + verb, args);
        if (r != "ok") return r;
        std::string error;
        int rc = qmp.wait_job(id, timeout, error);
        return rc ? "rc " + std::to_string(rc) : error;
    }
    std::vector<QEMU_SNAPSHOT> snapshots() {
        JSON_VALUE a;
        if (qmp.execute("query-block", "", a, 5) != 0) return {};
        return qmp_disk_snapshots(a, "disk0");
    }
    // The names of the events queued so far (taken from the queue).
    std::vector<std::string> events() {
        qmp.poll_events();
        std::vector<std::string> out;
        JSON_VALUE e;
        while (qmp.next_event(e)) {
            const std::string* name = e.string_of("event");
            const JSON_VALUE* data = e.object_of("data");
            const std::string* reason = data ? data->string_of("reason") : nullptr;
            const std::string* status = data ? data->string_of("status") : nullptr;
            std::string text = name ? *name : "?";
            if (reason) text += " " + *reason;
            if (status) text += " " + *status;
            out.push_back(text);
        }
        return out;
    }
    double fraction() const { return atof(read("shared/fraction_done.txt").c_str()); }
};

const char* const PROGRESS_GUEST = "progress fraction_done.txt 100 0.05\n";

// Both timings of the fake: answers at once and 50 ms late.
class FakeTiming : public ::testing::TestWithParam<double> {
  protected:
    std::string conf() const { return "answer_delay = " + std::to_string(GetParam()) + "\n"; }
};
INSTANTIATE_TEST_SUITE_P(Delays, FakeTiming, ::testing::Values(0.0, 0.05));

TEST_P(FakeTiming, RunsPausesAndQuitsAsQemu) {
    FAKE_SLOT f(PROGRESS_GUEST, conf());
    ASSERT_EQ(f.convert(), 0);
    ASSERT_TRUE(f.start());
    EXPECT_EQ(f.status(), "prelaunch");
    EXPECT_FALSE(f.read("qemu.pid").empty());
    EXPECT_EQ(f.run("cont"), "ok");
    EXPECT_EQ(f.status(), "running");
    ASSERT_TRUE(wait_for([&] { return f.fraction() > 0.005; }, 10));
    EXPECT_EQ(f.run("stop"), "ok");
    double paused = f.fraction();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.fraction(), paused);  // the guest clock stands still
    EXPECT_EQ(f.status(), "paused");
    EXPECT_EQ(f.run("stop"), "ok");  // a second stop: no event
    EXPECT_EQ(f.run("cont"), "ok");
    EXPECT_EQ(f.run("set_link", R"({"name":"net0","up":false})"), "ok");
    EXPECT_EQ(f.run("set_link", R"({"name":"nic9","up":false})"), "Device 'nic9' not found");
    EXPECT_EQ(f.run("no-such-thing"), "The command no-such-thing has not been found");
    EXPECT_EQ(f.run("quit"), "ok");
    ASSERT_TRUE(f.ended());
    EXPECT_TRUE(WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) == 0);
    auto events = f.events();
    EXPECT_EQ(events,
              (std::vector<std::string>{"RESUME", "STOP", "RESUME", "SHUTDOWN host-qmp-quit"}));
    EXPECT_FALSE(std::filesystem::exists(f.slot + "/qemu.pid"));
    // The call log: the start's argv, each command, the exit.
    std::string calls = read_text_file(f.fake + "/qemufake-calls.jsonl");
    EXPECT_NE(calls.find("\"argv\":[\"" + f.launch.emulator + "\",\"-S\""), std::string::npos);
    EXPECT_NE(calls.find("\"qmp\":\"set_link\",\"arguments\":{\"name\":\"net0\",\"up\":false}"),
              std::string::npos);
    EXPECT_NE(calls.find("\"exit\":0"), std::string::npos);
}

TEST_P(FakeTiming, CheckpointsPersistAcrossProcessesAndRestoreTheGuestsProgress) {
    FAKE_SLOT f(PROGRESS_GUEST, conf());
    ASSERT_EQ(f.convert(), 0);
    ASSERT_TRUE(f.start());
    ASSERT_EQ(f.run("cont"), "ok");
    ASSERT_TRUE(wait_for([&] { return f.fraction() >= 0.02; }, 10));
    f.events();
    EXPECT_EQ(f.job("save", "s1", "kelvo_2"), "");
    // A save of a running VM stops and resumes it itself.
    EXPECT_EQ(f.events(), (std::vector<std::string>{
                              "JOB_STATUS_CHANGE created", "JOB_STATUS_CHANGE running", "STOP",
                              "RESUME", "JOB_STATUS_CHANGE waiting", "JOB_STATUS_CHANGE pending",
                              "JOB_STATUS_CHANGE concluded", "JOB_STATUS_CHANGE null"}));
    EXPECT_EQ(f.status(), "running");
    EXPECT_EQ(f.job("save", "s2", "kelvo_2"),
              "Snapshot 'kelvo_2' already exists in one or more devices");
    ASSERT_EQ(f.run("stop"), "ok");
    EXPECT_EQ(f.job("save", "s3", "kelvo_3"), "");
    EXPECT_EQ(f.status(), "paused");  // a paused VM stays paused
    double saved = f.fraction();
    EXPECT_EQ(f.job("delete", "d1", "kelvo_2"), "");
    auto snaps = f.snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(newest_checkpoint_snapshot(snaps), "kelvo_3");
    EXPECT_GT(snaps[0].vm_state_size, 0);
    ASSERT_EQ(f.run("cont"), "ok");
    ASSERT_TRUE(wait_for([&] { return f.fraction() > saved + 0.01; }, 10));
    f.kill_fake();  // as a killed run leaves it

    // The next process finds the snapshot and goes on from its progress.
    ASSERT_TRUE(f.start());
    EXPECT_EQ(newest_checkpoint_snapshot(f.snapshots()), "kelvo_3");
    EXPECT_EQ(f.job("load", "l1", "kelvo_3"), "");
    EXPECT_EQ(f.job("load", "l2", "kelvo_9"),
              "Snapshot 'kelvo_9' does not exist in one or more devices");
    std::filesystem::remove(f.slot + "/shared/fraction_done.txt");
    ASSERT_EQ(f.run("cont"), "ok");
    ASSERT_TRUE(wait_for([&] { return !f.read("shared/fraction_done.txt").empty(); }, 10));
    EXPECT_GE(f.fraction(), saved);
    EXPECT_LT(f.fraction(), saved + 0.01);
}

TEST(FakeFaults, SnapshotJobsAndAnswers) {
    FAKE_SLOT f(PROGRESS_GUEST);
    ASSERT_EQ(f.convert(), 0);
    f.faults(
        "snapshot-save*kelvo_1* | 2 | refuse\n"
        "snapshot-save*kelvo_2* | 1 | never\n"
        "query-name | 1 | late 0.5\n"
        "query-kvm | 1 | error GenericError KVM is confused\n");
    ASSERT_TRUE(f.start());
    ASSERT_EQ(f.run("cont"), "ok");
    // Refused twice with QEMU's 9p text (the share's path as given), then taken.
    for (const char* id : {"a", "b"}) {
        std::string e = f.job("save", id, "kelvo_1");
        EXPECT_EQ(e,
                  "Migration is disabled when VirtFS export path 'shared' is mounted in the "
                  "guest using mount_tag 'shared'");
        EXPECT_EQ(qemu_failure_class(e), QEMU_FAILURE::share_mounted);
    }
    EXPECT_EQ(f.job("save", "c", "kelvo_1"), "");
    // A job that never concludes.
    EXPECT_EQ(f.job("save", "d", "kelvo_2", 0.5), "rc " + std::to_string(ERR_TIMEOUT));
    EXPECT_EQ(f.run("job-dismiss", R"({"id":"d"})"),
              "Job 'd' in state 'running' cannot accept command verb 'dismiss'");
    // A late answer is dropped by the client; the next command is answered.
    EXPECT_EQ(f.run("query-name", "", 0.2), "rc " + std::to_string(ERR_TIMEOUT));
    EXPECT_EQ(f.run("query-status", "", 2), "ok");
    EXPECT_EQ(f.run("query-kvm"), "KVM is confused");
    EXPECT_EQ(f.status(), "running");
}

TEST(FakeFaults, TheSocketClosesAtTheNthCommandAndTheNextClientIsServed) {
    FAKE_SLOT f(PROGRESS_GUEST, "close_at_command = 3\n");
    ASSERT_EQ(f.convert(), 0);
    ASSERT_TRUE(f.start());  // qmp_capabilities is the first
    EXPECT_EQ(f.run("cont"), "ok");
    EXPECT_EQ(f.run("query-status"), "rc " + std::to_string(ERR_READ));
    EXPECT_FALSE(f.qmp.is_open());
    JSON_VALUE greeting;
    ASSERT_EQ(f.qmp.connect_path(f.slot + "/qemu_qmp.sock", 5), 0);
    ASSERT_EQ(f.qmp.handshake(5, greeting), 0);
    EXPECT_EQ(f.status(), "running");  // the VM ran on
}

// How the guest's endings end the fake, as QEMU ends.
TEST(FakeEndings, GuestEndingsAsQemuEndsThem) {
    struct CASE {
        const char* guest;
        const char* conf;
        std::vector<std::string> last_events;
        int exit_code;  // -N: killed by signal N
    } cases[] = {
        {"at 0.1 poweroff\n", "", {"SHUTDOWN guest-shutdown"}, 0},
        {"at 0.1 guru\n", "", {"GUEST_PANICKED", "SHUTDOWN guest-panic"}, 0},
        {"at 0.1 abort\n", "", {}, -SIGKILL},
        {"", "signal_at = 0.1 SEGV\n", {}, -SIGSEGV},
        {"", "disk_full_at = 0.1\n", {"BLOCK_IO_ERROR", "STOP"}, 1000},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.guest) + c.conf);
        FAKE_SLOT f(std::string("at 0.05 oom\n") + c.guest, c.conf);
        ASSERT_EQ(f.convert(), 0);
        ASSERT_TRUE(f.start());
        ASSERT_EQ(f.run("cont"), "ok");
        if (c.exit_code == 1000) {
            ASSERT_TRUE(wait_for([&] { return f.status() == "io-error"; }, 10));
            EXPECT_EQ(f.events(), (std::vector<std::string>{
                                      "RESUME", "BLOCK_IO_ERROR No space left on device", "STOP"}));
            continue;
        }
        ASSERT_TRUE(f.ended());
        std::vector<std::string> events = f.events();
        // The events up to the end of the stream, then the end.
        std::vector<std::string> tail(events.begin() + 1, events.end());
        EXPECT_EQ(tail, c.last_events);
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) == c.exit_code);
        } else {
            EXPECT_TRUE(WIFSIGNALED(f.wait_status) && WTERMSIG(f.wait_status) == -c.exit_code);
            EXPECT_TRUE(std::filesystem::exists(f.slot + "/qemu.pid"));  // a killed QEMU's stays
        }
        EXPECT_NE(f.read("qemu_console.log").find("EXIT_OUT_OF_MEMORY\n"), std::string::npos);
    }
}

// Each start error with QEMU's text (read by the backend's classifier), exit 1.
TEST(FakeStart, StartErrorsAsQemuGivesThem) {
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);

    struct CASE {
        const char* what;
        QEMU_FAILURE failure;
        std::string text;
    } cases[] = {
        {"kvm busy", QEMU_FAILURE::kvm_in_use,
         "ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy"},
        {"kvm busy once", QEMU_FAILURE::kvm_in_use,
         "failed to initialize kvm: Device or resource busy"},
        {"memory", QEMU_FAILURE::host_out_of_memory,
         "cannot set up guest memory 'pc.ram': Cannot allocate memory"},
        {"port", QEMU_FAILURE::port_taken,
         "Could not set up host forwarding rule 'tcp:127.0.0.1:" + std::to_string(port) + "-:22'"},
        {"lock", QEMU_FAILURE::image_locked, "Failed to get \"write\" lock"},
        {"not converted", QEMU_FAILURE::none, "Image is not in qcow2 format"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.what);
        FAKE_SLOT f("");
        std::string what = c.what;
        if (what != "not converted")
            ASSERT_EQ(f.convert(), 0);
        else
            std::filesystem::copy_file(f.slot + "/vm_image.vdi", f.slot + "/vm_image.qcow2");
        if (what == "kvm busy") {
            f.config("kvm = busy\n");
            f.launch.accel = "kvm";
        }
        if (what == "kvm busy once") f.faults("start | 1 | kvm-busy\n");
        if (what == "memory") f.config("host_memory_mb = 200\n");
        if (what == "port") {
            f.vm.enable_network = true;
            f.vm.pf_host_port = port;
            f.vm.pf_guest_port = 22;
        }
        pid_t first = -1;
        if (what == "lock") {
            ASSERT_TRUE(f.start());
            first = f.pid;
            f.pid = -1;
            f.launch.qmp_socket = "other.sock";
            f.launch.pidfile = "other.pid";
        }
        ASSERT_TRUE(f.start(false));
        ASSERT_TRUE(f.ended());
        EXPECT_TRUE(WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) == 1);
        std::string err = f.read("qemu_stderr.log");
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(qemu_failure_class(err), c.failure) << err;
        if (what == "kvm busy once") {  // the rule is used up: the next start runs
            ASSERT_TRUE(f.start());
            EXPECT_EQ(f.status(), "prelaunch");
        }
        if (first > 0) {
            kill(first, SIGKILL);
            waitpid(first, nullptr, 0);
        }
    }
    close(taken);
}

// The backend's discovery against the fake: its version, its probe, and the
// probe's faults.
TEST(FakeStart, VersionAndHostProbe) {
    TestDir d;
    std::string fake = d.file("fake");
    std::filesystem::create_directories(fake);
    ScopedEnv env("QEMUFAKE_DIR", fake);
    std::string emulator = FAKE_BIN + "/qemu-system-x86_64";
    QEMU_VERSION v;
    ASSERT_EQ(qemu_emulator_version(emulator, v), 0);
    EXPECT_EQ(qemu_version_text(v), "7.2.22");
    write_text_file(fake + "/qemufake.conf", "version = 5.2.0\n");
    ASSERT_EQ(qemu_emulator_version(emulator, v), 0);
    EXPECT_FALSE(qemu_version_at_least(v, 6, 0, 0));

    QEMU_PROBE probe;
    ASSERT_EQ(run_qemu_probe(emulator, "kvm", d.path, 5, probe), 0);
    EXPECT_TRUE(probe.passed) << probe.output;
    write_text_file(fake + "/qemufake-faults", "probe | 1 | hang\n");
    ASSERT_EQ(run_qemu_probe(emulator, "kvm", d.path, 1, probe), 0);
    EXPECT_TRUE(probe.timed_out);
    EXPECT_FALSE(probe.passed);
    write_text_file(fake + "/qemufake.conf", "kvm = missing\n");
    ASSERT_EQ(run_qemu_probe(emulator, "kvm", d.path, 5, probe), 0);
    EXPECT_FALSE(probe.passed);
    EXPECT_EQ(probe.failure, QEMU_FAILURE::kvm_missing) << probe.output;
    ASSERT_EQ(run_qemu_probe(emulator, "tcg", d.path, 5, probe), 0);
    EXPECT_TRUE(probe.passed);  // KVM's state means nothing to TCG
}

}  // namespace

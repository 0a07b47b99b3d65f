// QEMU_VM against the real QEMU under TCG (label "qemu"; skipped without
// QEMU or the reference guest's boot disk, target qemu_guest_disk): the
// whole lifecycle of a job's VM in a slot, a QEMU that a killed run left
// behind, and a start that QEMU refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "capture_stderr.h"
#include "error.h"
#include "floppyio.h"
#include "qemu_guest_files.h"
#include "qemu_vm.h"
#include "test_dir.h"

namespace {

// Boots virtual machines in temporary slot directories and judges them from outside: by the
// guest's progress file in the shared folder, by process ids and /proc, and by the logs that QEMU
// writes. A Slot changes the working directory, because the record works with relative file names,
// and sets the environment, so it has to exist before initialize() runs. After that come
// configure(), a register-only run where the guest needs its context, and then the real run. Tests
// end with cleanup() or by killing what they started, since a QEMU can outlive its record.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The reference guest's disk, as a job package brings it.
std::string boot_disk() {
    return std::string(GW_BIN_DIR) + "/../qemu-guest/vm_image.vdi";
}

// Why the real guest cannot run here ("" when it can).
std::string guest_missing() {
    // Gives the first reason it finds. The boot disk is checked apart from the other files because
    // it is a build target of its own and may be absent when they are there.
    gw_qemu::QemuGuestFiles files = gw_qemu::qemu_guest_files(GW_BIN_DIR);
    if (!files.missing.empty()) return files.missing;
    if (access(boot_disk().c_str(), R_OK) != 0)
        return "the guest's boot disk is not built (cmake --build --preset default --target "
               "qemu_guest_disk)";
    return "";
}

// A slot with the job's disk, as the client lays it out, the working
// directory for the scope; QEMU under TCG, ports reserved inside it.
struct Slot {
    // The order of the members matters: cd and home read dir.path, so dir is built first, and it
    // is destroyed last, after the working directory and the environment have been put back.
    TestDir dir;
    ScopedChdir cd{dir.path};
    ScopedEnv accel{"GUESTWARDEN_QEMU_ACCEL", "tcg"};
    ScopedEnv home{"HOME", dir.path};
    ScopedEnv emulator{"GUESTWARDEN_QEMU", "", true};

    Slot() {
        // The slot gets a copy because cleanup() deletes vm_image.vdi from it, as the lifecycle
        // test checks; the built disk has to stay for the next test.
        std::filesystem::copy_file(boot_disk(), dir.file("vm_image.vdi"));
        std::filesystem::create_directory(dir.file("shared"));
    }
    // Text that does not begin with a number gives 0 from atof, so an empty file reads as "no
    // progress yet" and a wait for more than 0 simply goes on.
    double fraction() const { return atof(dir.read("shared/fraction_done.txt").c_str()); }
};

// The job's options for the reference guest.
void configure(QEMU_VM& vm) {
    vm.vm_master_name = "gw_qemu_test";
    vm.image_filename = "vm_image.vdi";
    vm.memory_size_mb = "256";
    vm.vm_cpu_count = "1";
    vm.enable_shared_directory = true;
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy.img";
}

// Registers the VM and hands the guest its context, so that it does not
// wait for one.
void register_with_context(QEMU_VM& vm) {
    vm.register_only = true;
    // A register-only run reports ERR_FOPEN, not 0, when it has done its work. It also creates
    // floppy_io, which is why the context can be sent before the guest starts. A failed ASSERT
    // leaves only this helper, and the calling test continues.
    ASSERT_EQ(vm.run(false), ERR_FOPEN);
    vm.register_only = false;
    ASSERT_NE(vm.floppy_io, nullptr);
    std::string context = "KELVO_USERNAME=alice\n";
    ASSERT_EQ(vm.floppy_io->send(context), static_cast<int>(context.size()));
}

// The nice value of every thread of `pid`; empty when it cannot be read.
std::vector<int> thread_nice_values(int pid) {
    std::vector<int> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string stat = read_text_file(e.path().string() + "/stat");
        // The command name stands in parentheses and may itself hold spaces or ")", so counting
        // fields is reliable only after the last ")".
        size_t p = stat.rfind(')');
        if (p == std::string::npos) continue;
        // Fields after ")": 3 (state) ... 19 (nice).
        std::istringstream in(stat.substr(p + 1));
        std::string field;
        // The first word read is field 3 and the loop stops after field 19, so 17 words are read
        // and `field` is left holding the nice value.
        for (int i = 3; i <= 19 && in >> field; ++i) {
        }
        out.push_back(atoi(field.c_str()));
    }
    return out;
}

bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback port without a listener refuses at once, so this can be polled cheaply. A failed
    // socket() gives -1, on which connect fails too, and the answer is false.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(QemuVmQemu, LifecyclePauseSnapshotRestoreAndNothingLeftBehind) {
    std::string missing = guest_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Slot slot;
    QEMU_VM vm;
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_STREQ(vm.hypervisor_name(), "QEMU");
    EXPECT_FALSE(vm.hypervisor_version().empty());
    configure(vm);
    vm.enable_remotedesktop = true;
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    register_with_context(vm);
    EXPECT_EQ(vm.is_registered(), 0);
    EXPECT_TRUE(slot.dir.exists("vm_image.qcow2"));

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(vm.run(false), 0) << slot.dir.read("qemu_stderr.log");
    double start_seconds = seconds_since(start);
    // Kept in a local because the checks after the power-off, and the comparison with the
    // restarted QEMU, still need the old process id.
    const int first_pid = vm.vm_pid;
    ASSERT_GT(first_pid, 0);
    EXPECT_TRUE(vm.poll(false));
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);
    // Remote desktop listens on loopback at the reserved port.
    ASSERT_GT(vm.rd_host_port, 0);
    EXPECT_TRUE(wait_for([&] { return accepts_connections(vm.rd_host_port); }, 5));
    ASSERT_TRUE(wait_for([&] { return slot.fraction() > 0; }, 60))
        << slot.dir.read("qemu_console.log");
    double to_guest_program = seconds_since(start);

    // Every thread gets the priority, the virtual CPU's too.
    vm.lower_vm_process_priority();
    for (int nice : thread_nice_values(first_pid)) EXPECT_EQ(nice, 10);
    // The loop above would also pass on an empty list. Asking for more than one thread shows that
    // there was something to check besides the main thread.
    EXPECT_GT(thread_nice_values(first_pid).size(), 1u);

    // Paused, the guest writes nothing.
    auto pause_start = std::chrono::steady_clock::now();
    ASSERT_EQ(vm.pause(), 0);
    double pause_seconds = seconds_since(pause_start);
    EXPECT_TRUE(vm.poll(false));
    EXPECT_TRUE(vm.suspended);
    // Read only after pause() has returned, so a last write made before the pause took hold is not
    // mistaken for one made during it. The wait after it means something only if a running guest
    // would write within 1.5 s.
    std::string paused_at = slot.dir.read("shared/fraction_done.txt");
    usleep(1500 * 1000);
    EXPECT_EQ(slot.dir.read("shared/fraction_done.txt"), paused_at);
    auto resume_start = std::chrono::steady_clock::now();
    ASSERT_EQ(vm.resume(), 0);
    double resume_seconds = seconds_since(resume_start);
    EXPECT_TRUE(
        wait_for([&] { return slot.dir.read("shared/fraction_done.txt") != paused_at; }, 10));

    // Two checkpoints: the older one is deleted, the VM runs on.
    ASSERT_EQ(vm.take_snapshot(12.7), 0);
    EXPECT_TRUE(vm.suspended);
    ASSERT_EQ(vm.finish_snapshot(), 0);
    auto snapshot_start = std::chrono::steady_clock::now();
    ASSERT_EQ(vm.take_snapshot(20), 0);
    double snapshot_seconds = seconds_since(snapshot_start);
    // The VM is still paused here, so this is exactly the progress held in the snapshot. Read
    // after finish_snapshot(), it could already be ahead of it.
    double at_snapshot = slot.fraction();
    ASSERT_EQ(vm.finish_snapshot(), 0);
    double qcow2_mb = std::filesystem::file_size(slot.dir.file("vm_image.qcow2")) / 1e6;
    std::vector<QEMU_SNAPSHOT> snaps;
    ASSERT_EQ(vm.list_snapshots(snaps), 0);
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].name, "kelvo_20");
    EXPECT_TRUE(vm.poll(false));
    EXPECT_TRUE(vm.online && !vm.suspended);
    // The guest gets well past the snapshot before the power-off.
    ASSERT_TRUE(wait_for([&] { return slot.fraction() > at_snapshot + 0.08; }, 30));
    double at_poweroff = slot.fraction();

    ASSERT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.check_vm_process());
    EXPECT_TRUE(vm.poll(false));
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);
    // Signal 0 only asks whether the process exists. An ended child that nobody waited for would
    // still be found, so a failure here shows that poweroff() also reaped it.
    EXPECT_NE(kill(first_pid, 0), 0) << "the first QEMU was reaped";
    EXPECT_TRUE(has(slot.dir.read("qemu_events.log"), "SHUTDOWN"));

    // The program restarts: a new record, the ports from its checkpoint,
    // restores the checkpoint. The guest goes on from the snapshot's
    // progress, without booting again.
    QEMU_VM restarted;
    ASSERT_EQ(restarted.initialize(), 0);
    configure(restarted);
    restarted.enable_remotedesktop = true;
    restarted.rd_host_port = vm.rd_host_port;
    // The progress file survives the power-off. Its old text is remembered so that the wait below
    // ends at a write of the restored guest, not at what the first one left.
    std::string stale = slot.dir.read("shared/fraction_done.txt");
    auto restore_start = std::chrono::steady_clock::now();
    ASSERT_EQ(restarted.run(true), 0) << slot.dir.read("qemu_stderr.log");
    double restore_seconds = seconds_since(restore_start);
    EXPECT_NE(restarted.vm_pid, first_pid);
    EXPECT_EQ(restarted.rd_host_port, vm.rd_host_port) << "the checkpoint's port, still free";
    ASSERT_TRUE(wait_for([&] { return slot.dir.read("shared/fraction_done.txt") != stale; }, 10))
        << "the restored guest writes its progress at once";
    double restored = slot.fraction();
    EXPECT_LT(restored, at_poweroff) << "restored from the snapshot (" << at_snapshot << ")";
    EXPECT_GE(restored, at_snapshot);
    EXPECT_FALSE(has(slot.dir.read("qemu_console.log"), "context received"))
        << "a restored guest does not start its program again";

    const int second_pid = restarted.vm_pid;
    // Called while the VM is still running, so cleanup() has to end and reap QEMU as well as
    // delete the slot's files.
    restarted.cleanup();
    EXPECT_NE(kill(second_pid, 0), 0);
    printf(
        "start %.3f s, to the guest's first progress %.1f s, pause %.4f s, resume %.4f s, "
        "snapshot %.3f s (qcow2 %.1f MB after it), restore %.3f s\n",
        start_seconds, to_guest_program, pause_seconds, resume_seconds, snapshot_seconds, qcow2_mb,
        restore_seconds);
    for (const char* f : {"vm_image.qcow2", "vm_image.vdi", "vm_floppy.img", "qemu.pid",
                          "qemu_self.pid", "qemu_qmp.sock", "qemu_vm.json"}) {
        EXPECT_FALSE(slot.dir.exists(f)) << f;
    }
}

TEST(QemuVmQemu, AQemuLeftByAKilledRunIsEndedByTheNextStart) {
    std::string missing = guest_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Slot slot;
    int left_pid = 0;
    {
        // The killed run: its QEMU goes on, nobody powers it off.
        QEMU_VM killed;
        ASSERT_EQ(killed.initialize(), 0);
        configure(killed);
        register_with_context(killed);
        ASSERT_EQ(killed.run(false), 0) << slot.dir.read("qemu_stderr.log");
        // The record goes out of scope without a power-off, and its destructor must leave QEMU
        // alone. The process remains a child of this test, which matters for the waitpid below.
        left_pid = killed.vm_pid;
    }
    ASSERT_EQ(kill(left_pid, 0), 0);

    QEMU_VM next;
    ASSERT_EQ(next.initialize(), 0);
    configure(next);
    // The new record has registered nothing itself; it has to recognise the VM from what the
    // earlier record left in the slot.
    ASSERT_EQ(next.is_registered(), 0);
    // Before the start the leftover counts as the VM running.
    EXPECT_TRUE(next.poll(false));
    EXPECT_TRUE(next.online);
    CapturedStderr log;
    ASSERT_EQ(next.run(false), 0) << slot.dir.read("qemu_stderr.log");
    EXPECT_TRUE(has(log.text(), "of an earlier run (PID = '" + std::to_string(left_pid)))
        << log.text();
    int status = 0;
    // With WNOHANG, waitpid gives 0 for a child that still runs, so getting the pid back shows
    // that the leftover had ended by the time run() returned.
    EXPECT_EQ(waitpid(left_pid, &status, WNOHANG), left_pid) << "the leftover has ended";
    EXPECT_TRUE(next.poll(false));
    EXPECT_TRUE(next.online);
    next.cleanup();
    EXPECT_FALSE(slot.dir.exists("vm_image.qcow2"));
}

TEST(QemuVmQemu, AStartRefusedForATakenPortIsLoggedAndRecoverable) {
    std::string missing = guest_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Slot slot;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is 0, so the kernel picks a free port and getsockname tells which. The listener
    // stays open until the checks are done, so QEMU cannot get that port.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int taken = ntohs(a.sin_port);

    QEMU_VM vm;
    ASSERT_EQ(vm.initialize(), 0);
    configure(vm);
    vm.enable_network = true;
    vm.port_forwards.push_back({taken, 22, false});
    CapturedStderr log;
    // No context is sent first: QEMU exits over the forwarding rule before a guest could wait for
    // one.
    int rc = vm.run(false);
    EXPECT_EQ(rc, ERR_EXEC);
    EXPECT_TRUE(vm.is_error_recoverable(rc));
    EXPECT_TRUE(has(log.text(), "ERROR: QEMU failed to start the VM (a forwarded port is taken): "))
        << log.text();
    EXPECT_TRUE(has(log.text(), "Could not set up host forwarding rule")) << log.text();
    EXPECT_FALSE(vm.check_vm_process());
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
    close(listener);
    vm.cleanup();
}

TEST(QemuVmQemu, TheSystemIsReadyWhenTheAcceleratorRunsTheBios) {
    // Only the emulator is needed here, not the guest's disk, so the command is looked for
    // directly instead of through guest_missing().
    if (system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "QEMU is not installed";
    TestDir dir;
    ScopedChdir cd(dir.path);
    ScopedEnv home("HOME", dir.path);
    ScopedEnv emulator("GUESTWARDEN_QEMU", "", true);
    for (const char* accel : {"tcg", "no-such-accel"}) {
        // Set anew on each pass and before initialize(), which reads it. The unknown accelerator
        // sends the same probe down its failing path, where a message must be given.
        ScopedEnv env("GUESTWARDEN_QEMU_ACCEL", accel);
        QEMU_VM vm;
        ASSERT_EQ(vm.initialize(), 0);
        std::string message;
        bool ready = vm.is_system_ready(message);
        EXPECT_EQ(ready, std::string(accel) == "tcg") << accel << ": " << message;
        EXPECT_EQ(message.empty(), ready) << message;
        EXPECT_FALSE(dir.exists("qemu_probe.log")) << "the probe leaves nothing behind";
    }
}

TEST(QemuVmQemu, QemuDiesWithAKilledGuestwarden) {
    std::string missing = guest_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Slot slot;
    int report[2];
    // The pipe is made before the fork so that both processes have it. The child plays the
    // program, because the test could not kill itself and still look at the result.
    ASSERT_EQ(pipe(report), 0);
    pid_t warden = fork();
    if (warden == 0) {
        // The program: starts its QEMU, then is killed outright.
        close(report[0]);
        QEMU_VM vm;
        int pid = 0;
        if (vm.initialize() == 0) {
            configure(vm);
            vm.enable_floppyio = false;
            // On failure pid stays 0 and is sent all the same, so the parent fails with QEMU's own
            // error text instead of waiting for a report.
            if (vm.run(false) == 0) pid = vm.vm_pid;
        }
        if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
        pause();
        _exit(0);
    }
    // While the parent held its own writing end, a child that died without reporting would leave
    // the read below blocked for good. Closed, the read returns 0 and the assertion fails.
    close(report[1]);
    int qemu_pid = 0;
    ASSERT_EQ(read(report[0], &qemu_pid, sizeof qemu_pid), static_cast<ssize_t>(sizeof qemu_pid));
    close(report[0]);
    ASSERT_GT(qemu_pid, 0) << slot.dir.read("qemu_stderr.log");
    EXPECT_TRUE(vm_process_is_running(qemu_pid, 0));
    // SIGKILL cannot be caught, so no destructor or handler in the child gets to end QEMU.
    // Whatever ends it has to work without the program's help.
    kill(warden, SIGKILL);
    waitpid(warden, nullptr, 0);
    EXPECT_TRUE(wait_for([&] { return !vm_process_is_running(qemu_pid, 0); }, 10))
        << "QEMU outlived the program that started it";
    // When the expectation above has failed, QEMU must still not be left running after the test.
    if (vm_process_is_running(qemu_pid, 0)) kill(qemu_pid, SIGKILL);
}

}  // namespace

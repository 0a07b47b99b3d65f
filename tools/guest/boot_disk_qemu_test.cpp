// The reference guest's bootable disk (target qemu_guest_disk) under the real
// QEMU (label "qemu"; skipped without QEMU or the built disk), started by a
// command line written out here as a QEMU backend would: the disk converted
// to qcow2, the share as 9p, the floppy exchange image on the floppy drive,
// the serial console in a file and QMP on a Unix socket. It shows that the
// guest boots from the VDI, takes the floppy's context and answers it,
// writes its progress into the share and its lines to the console, and that
// a snapshot of the running guest is taken: the guest has the 9p share
// mounted only while it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "floppyio.h"
#include "qemu_guest_files.h"
#include "test_dir.h"

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A QEMU child in `dir` with `args`; killed at the end of the scope if it
// is still there.
class QemuChild {
  public:
    QemuChild(const std::string& dir, const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (chdir(dir.c_str()) != 0) _exit(126);
            int err = open("qemu_stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~QemuChild() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    QemuChild(const QemuChild&) = delete;
    QemuChild& operator=(const QemuChild&) = delete;

    // Whether it has ended (`status` then holds its wait status).
    bool ended(int& status) {
        if (reaped_) {
            status = status_;
            return true;
        }
        if (pid_ <= 0 || waitpid(pid_, &status_, WNOHANG) != pid_) return pid_ <= 0;
        reaped_ = true;
        status = status_;
        return true;
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// QMP: one JSON object a line; events are kept apart from the answers.
class Qmp {
  public:
    ~Qmp() {
        if (fd_ >= 0) close(fd_);
    }
    bool connect_to(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof a.sun_path) return false;
        memcpy(a.sun_path, path.c_str(), path.size());
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        close(fd_);
        fd_ = -1;
        return false;
    }
    // The next line that is not an event ("" after `timeout_s`).
    std::string answer(double timeout_s = 10) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            size_t nl;
            while ((nl = buf_.find('\n')) != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (has(line, "\"event\"")) {
                    events += line + "\n";
                } else {
                    return line;
                }
            }
            double left = timeout_s - seconds_since(start);
            if (left <= 0) return "";
            timeval tv{0, 20000};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char chunk[4096];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return "";
            if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string execute(const std::string& json, double timeout_s = 10) {
        std::string line = json + "\n";
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return "";
        return answer(timeout_s);
    }
    std::string events;

  private:
    int fd_ = -1;
    std::string buf_;
};

// A snapshot job run to its end: "" when it concluded without an error,
// else the job's error (or why there is none to read).
std::string snapshot_save(Qmp& qmp, const std::string& id, const std::string& tag) {
    std::string r =
        qmp.execute(R"({"execute":"snapshot-save","arguments":{"job-id":")" + id + R"(","tag":")" +
                    tag + R"(","vmstate":"disk0","devices":["disk0"]}})");
    if (!has(r, "\"return\"")) return "refused: " + r;
    std::string jobs;
    auto start = std::chrono::steady_clock::now();
    do {
        jobs = qmp.execute(R"({"execute":"query-jobs"})");
        if (has(jobs, "\"concluded\"")) break;
        usleep(20000);
    } while (seconds_since(start) < 20);
    qmp.execute(R"({"execute":"job-dismiss","arguments":{"id":")" + id + "\"}}");
    if (!has(jobs, "\"concluded\"")) return "the job did not conclude: " + jobs;
    size_t at = jobs.find("\"error\"");
    return at == std::string::npos ? "" : jobs.substr(at);
}

TEST(GuestBootDiskQemu, BootsReadsTheFloppyWritesTheShareAndTheConsoleAndIsSnapshotted) {
    gw_qemu::QemuGuestFiles files = gw_qemu::qemu_guest_files(GW_BIN_DIR);
    if (!files.missing.empty()) GTEST_SKIP() << files.missing;
    std::string vdi = std::string(GW_BIN_DIR) + "/../qemu-guest/vm_image.vdi";
    if (access(vdi.c_str(), R_OK) != 0)
        GTEST_SKIP() << "the guest's boot disk is not built (cmake --build --preset default "
                        "--target qemu_guest_disk)";
    TestDir dir;
    ASSERT_LT(dir.file("qmp.sock").size(), 100u) << "a Unix socket's path is at most 107 bytes";
    std::filesystem::create_directory(dir.file("shared"));
    // A VDI blocks every snapshot, even under an overlay: the disk is converted.
    std::string convert =
        "qemu-img convert -f vdi -O qcow2 '" + vdi + "' '" + dir.file("vm_image.qcow2") + "'";
    ASSERT_EQ(system(convert.c_str()), 0) << convert;
    const std::string context = "KELVO_USERNAME=alice\n";
    FloppyIO host(dir.file("vm_floppy.img").c_str(), 0);
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(host.send(context), static_cast<int>(context.size()));

    auto start = std::chrono::steady_clock::now();
    QemuChild qemu(dir.path,
                   {"qemu-system-x86_64",
                    "-machine",
                    "pc",
                    "-accel",
                    "tcg",
                    "-m",
                    "256",
                    "-smp",
                    "1",
                    "-nodefaults",
                    "-no-user-config",
                    "-display",
                    "none",
                    "-name",
                    "gw-boot-disk-test",
                    "-drive",
                    "file=vm_image.qcow2,format=qcow2,if=ide,index=0,media=disk,node-name=disk0",
                    "-drive",
                    "file=vm_floppy.img,format=raw,if=floppy,index=0",
                    "-virtfs",
                    "local,path=shared,mount_tag=shared,security_model=none",
                    "-chardev",
                    "file,id=con,path=qemu_console.log",
                    "-serial",
                    "chardev:con",
                    "-qmp",
                    "unix:qmp.sock,server=on,wait=off"});
    Qmp qmp;
    int status = 0;
    ASSERT_TRUE(
        wait_for([&] { return qmp.connect_to(dir.file("qmp.sock")) || qemu.ended(status); }, 10) &&
        !qemu.ended(status))
        << dir.read("qemu_stderr.log");
    ASSERT_TRUE(has(qmp.answer(), "\"QMP\""));
    ASSERT_TRUE(has(qmp.execute(R"({"execute":"qmp_capabilities"})"), "\"return\""));

    // The context came through the floppy into the share, and the answer
    // went back onto the floppy.
    auto console = [&] { return dir.read("qemu_console.log"); };
    ASSERT_TRUE(wait_for([&] { return dir.read("shared/fraction_done.txt") != ""; }, 40))
        << console() << dir.read("qemu_stderr.log");
    double booted = seconds_since(start);
    EXPECT_EQ(dir.read("shared/context.txt"), context);
    std::string answer;
    EXPECT_TRUE(wait_for(
        [&] {
            FloppyIO reread(dir.file("vm_floppy.img").c_str(), F_NOCREATE | F_KEEP);
            return reread.ready() && reread.receive(&answer) > 0 && answer == context;
        },
        5))
        << "the guest's answer: '" << answer << "'";
    EXPECT_TRUE(has(console(), "guestwarden-guest: context received")) << console();
    EXPECT_TRUE(has(console(), "guestwarden-guest: working for")) << console();

    // A snapshot of the running guest: QEMU refuses it while the share is
    // mounted, and the guest mounts it only for its writes, so a few tries
    // (as a backend makes them) are enough.
    int refusals = 0;
    std::string error;
    auto save_start = std::chrono::steady_clock::now();
    for (;;) {
        error = snapshot_save(qmp, "save" + std::to_string(refusals), "kelvo_1");
        if (error.empty() || !has(error, "is mounted") || seconds_since(save_start) > 5) break;
        ++refusals;
        usleep(100000);
    }
    EXPECT_EQ(error, "") << refusals << " refusals before";
    EXPECT_TRUE(has(qmp.execute(R"({"execute":"query-block"})"), "\"kelvo_1\""));
    EXPECT_TRUE(has(qmp.execute(R"({"execute":"query-status"})"), "\"running\""));
    // The guest goes on after the snapshot.
    std::string before = dir.read("shared/fraction_done.txt");
    EXPECT_TRUE(wait_for([&] { return dir.read("shared/fraction_done.txt") != before; }, 10));

    qmp.execute(R"({"execute":"quit"})");
    EXPECT_TRUE(wait_for([&] { return qemu.ended(status); }, 10));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    RecordProperty("boot_seconds", std::to_string(booted));
    printf("boot to first progress %.1f s, %d snapshot refusals, whole test %.1f s\n", booted,
           refusals, seconds_since(start));
}

}  // namespace

// One whole job on the QEMU backend against the fake QEMU
// (tools/qemufake/README.md): the e2e fixture's slot, with the fake's
// folder (QEMUFAKE_DIR) in the fixture's root, GUESTWARDEN_QEMU at the
// fake's emulator and the program run with --hypervisor qemu. The fake
// names this test process as its owner, so it ends with a killed test.
//
// A case gives the guest (the stand-in's description), the job file's
// elements, the fake's configuration and fault rules, a preparation, and
// the ending the job must give: an exit status, or a temporary exit (the
// client restarts the job later) with its reason. Every case also checks
// that nothing of the job's QEMU is left running, and a job that is over
// leaves no disk, socket or pidfile.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_dir.h"

namespace gw_qemufake {

struct FAKE_CASE {
    // PORT_TAKEN: the job forwards a host port that this process holds.
    // IMAGE_HELD: a first run registers the VM and is quit; then a QEMU
    // that no run of the program started holds the converted disk.
    enum PREPARE { NONE, PORT_TAKEN, IMAGE_HELD };
    static constexpr int TEMPORARY = -1;

    const char* name;
    const char* guest;
    const char* job;     // elements of vbox_job.xml
    const char* conf;    // qemufake.conf lines
    const char* faults;  // qemufake-faults rules
    PREPARE prepare;
    int exit_status;         // TEMPORARY: a temporary exit
    const char* reason;      // the temporary exit's reason ("" for any)
    const char* expect_log;  // a text the program's log must hold ("" for none)
    bool checkpoint;         // a checkpoint must be recorded, and no checkpoint fail
    double timeout = 60;     // seconds the client stand-in gives the run
};

inline void PrintTo(const FAKE_CASE& c, std::ostream* os) {
    *os << c.name;
}

inline std::string fake_bin_dir() {
    return gw_e2e::bin_dir() + "/../qemufake-bin";
}

// The fake's processes still alive that run in `slot`.
inline std::vector<pid_t> fake_processes(const std::string& slot) {
    std::vector<pid_t> out;
    const std::string emulator = fake_bin_dir() + "/qemu-system-x86_64";
    for (pid_t pid : gw_e2e::process_ids()) {
        auto argv = gw_e2e::process_argv(pid);
        if (argv.empty() || argv[0].find("qemu-system-x86_64") == std::string::npos) continue;
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == slot)
            out.push_back(pid);
    }
    return out;
}

// A TCP port on 127.0.0.1 held by a listening socket of this process.
struct HELD_PORT {
    int fd = -1;
    int port = 0;
    HELD_PORT() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~HELD_PORT() {
        if (fd >= 0) close(fd);
    }
    HELD_PORT(const HELD_PORT&) = delete;
    HELD_PORT& operator=(const HELD_PORT&) = delete;
};

// A fake started by hand on the slot's converted disk (as a QEMU that some
// other program left running would be), holding its write lock; killed
// at the end of the scope.
struct IMAGE_HOLDER {
    pid_t pid = -1;
    explicit IMAGE_HOLDER(const gw_e2e::E2E_JOB& job) {
        pid = fork();
        if (pid == 0) {
            if (chdir(job.slot.c_str()) != 0) _exit(127);
            execl((fake_bin_dir() + "/qemu-system-x86_64").c_str(), "qemu-system-x86_64", "-S",
                  "-drive", "file=vm_image.qcow2,format=qcow2,node-name=disk0,if=ide", "-qmp",
                  "unix:holder.sock,server=on,wait=off", nullptr);
            _exit(127);
        }
        wait_for([&] { return std::filesystem::exists(job.slot + "/holder.sock"); }, 10);
    }
    ~IMAGE_HOLDER() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    IMAGE_HOLDER(const IMAGE_HOLDER&) = delete;
    IMAGE_HOLDER& operator=(const IMAGE_HOLDER&) = delete;
};

// Runs the case; `more` (when given) makes the case's own checks after the
// common ones.
inline void run_fake_case(
    const FAKE_CASE& c,
    const std::function<void(const gw_e2e::E2E_JOB&, const gw_e2e::E2E_RUN&)>& more = nullptr) {
    gw_e2e::E2E_JOB job;
    const std::string fake = job.root + "/qemufake";
    std::filesystem::create_directories(fake);
    ScopedEnv qemu("GUESTWARDEN_QEMU", fake_bin_dir() + "/qemu-system-x86_64");
    ScopedEnv dir("QEMUFAKE_DIR", fake);
    gw_e2e::write_text(fake + "/qemufake.conf",
                       "owner_pid = " + std::to_string(getpid()) + "\nowner_start = " +
                           std::to_string(gw_e2e::process_start_ticks(getpid())) + "\n" + c.conf);
    gw_e2e::write_text(fake + "/qemufake-faults", c.faults);
    job.guest(c.guest);
    std::string elements = std::string(c.job) + "\n<enable_shared_directory/>";
    HELD_PORT port;
    if (c.prepare == FAKE_CASE::PORT_TAKEN) {
        elements += "\n<enable_network/>\n<port_forward><host_port>" + std::to_string(port.port) +
                    "</host_port><guest_port>22</guest_port></port_forward>";
    }
    job.job(elements);
    const std::vector<std::string> program = {"--hypervisor", "qemu", "--checkpoint_offset", "0"};
    std::unique_ptr<IMAGE_HOLDER> holder;
    if (c.prepare == FAKE_CASE::IMAGE_HELD) {
        gw_e2e::E2E_RUN first = job.run({"--at", "3 quit"}, program, c.timeout);
        ASSERT_TRUE(first.temporary_exit) << job.log();
        ASSERT_TRUE(job.exists("vm_image.qcow2")) << job.log();
        holder = std::make_unique<IMAGE_HOLDER>(job);
    }

    gw_e2e::E2E_RUN r = job.run({"--checkpoint-period", "1"}, program, c.timeout);
    std::string log = job.log();
    // The job ended by itself, not at the client stand-in's deadline.
    EXPECT_NE(r.temporary_exit_reason(), "Ended by SIGTERM; restarting later.") << log;
    if (c.exit_status == FAKE_CASE::TEMPORARY) {
        EXPECT_TRUE(r.temporary_exit) << log;
        EXPECT_FALSE(r.finish_called) << log;
        EXPECT_EQ(r.exit_status, 0) << log;
        if (*c.reason) {
            EXPECT_EQ(r.temporary_exit_reason(), c.reason) << log;
        }
    } else {
        EXPECT_FALSE(r.temporary_exit) << log;
        EXPECT_EQ(r.exit_status, c.exit_status) << log;
    }
    if (*c.expect_log) {
        EXPECT_NE(log.find(c.expect_log), std::string::npos) << log;
    }
    if (c.checkpoint) {
        EXPECT_GT(atof(job.read("vbox_checkpoint.txt").c_str()), 0) << log;
        EXPECT_EQ(log.find("Checkpoint maintenance failed"), std::string::npos) << log;
    }
    if (more) more(job, r);
    holder.reset();
    // Nothing of the job's QEMU is left running.
    EXPECT_TRUE(wait_for([&] { return fake_processes(job.slot).empty(); }, 10)) << log;
    // A job that is over leaves no disk, socket or pidfile.
    if (c.exit_status != FAKE_CASE::TEMPORARY) {
        for (const char* name : {"vm_image.qcow2", "qemu_qmp.sock", "qemu.pid", "qemu_self.pid"})
            EXPECT_FALSE(job.exists(name)) << name;
    }
}

}  // namespace gw_qemufake

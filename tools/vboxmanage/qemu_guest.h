// The real guest of the VM process's QEMU mode: a qemu-system-x86_64 child
// (software emulation; KVM hangs on these machines) booting the kernel and
// initramfs a guest description's "qemu" line names, with the machine's
// floppy image on the floppy drive, its first shared folder as 9p
// ("mount_tag=shared") and a qcow2 scratch disk in the machine's Snapshots
// folder (where VirtualBox keeps saved states and snapshot disks, and which
// `unregistervm --delete` removes) that holds the saved state and the
// snapshots. Control goes over QMP on a Unix
// socket; the serial console is read line by line.
//
// Not thread-safe: the VM process's one thread owns it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "guest.h"

namespace vboxsim {

struct QemuLaunch {
    QemuSpec boot;           // kernel and initramfs as absolute paths
    std::string folder;      // the machine's Snapshots folder: scratch disk, QMP socket
    std::string floppy;      // the floppy image ("" = none)
    std::string shared;      // host path of the shared folder ("" = none)
    int memory_mb = 128;     // at least 96: less does not boot
    std::string resume_tag;  // snapshot to load before running ("" = fresh boot)
};

// The tag of the state `savestate` leaves, and the file in the machine's
// Snapshots folder that names the snapshot a restarted VM loads (written by
// savestate and by the restore of an online snapshot, removed by a fresh
// boot and by the restore of an offline one).
constexpr const char* kQemuSavedTag = "vboxsim-saved";
std::string qemu_snapshot_folder(const std::string& machine_folder);
std::string qemu_resume_file(const std::string& machine_folder);
// Whether the machine has run a QEMU guest (its scratch disk exists).
bool has_qemu_scratch(const std::string& machine_folder);

class QemuGuest {
  public:
    QemuGuest() = default;
    ~QemuGuest();
    QemuGuest(const QemuGuest&) = delete;
    QemuGuest& operator=(const QemuGuest&) = delete;

    // Starts QEMU (stopped first when a snapshot is to be loaded, which
    // then is) and connects to QMP. Empty on success, else why not.
    std::string start(const QemuLaunch& l);

    // QMP: pause, resume, quit. Empty on success, else QEMU's error.
    std::string stop();
    std::string cont();
    void quit();
    // Saves, loads or deletes snapshot `tag` on the scratch disk. A save is
    // retried while the guest has the 9p share mounted (QEMU refuses then)
    // for up to `retry_s` seconds; a stopped guest is let run for 50 ms
    // between the tries, so that it can unmount.
    std::string save(const std::string& tag, double retry_s = 20);
    std::string load(const std::string& tag);
    std::string remove(const std::string& tag);

    // Duty cycle of the CPU execution cap: the process is stopped with
    // SIGSTOP while `run` is false.
    void set_running(bool run);

    // Lines of the serial console (`console`) and of QEMU's own standard
    // error (`errors`) that have come since the last call; both bounded.
    void take_output(std::vector<std::string>& console, std::vector<std::string>& errors);

    // Whether QEMU has ended; `exit_code` gets its status (-signal when
    // killed). A guest that powered off ends with 0.
    bool ended(int& exit_code);
    pid_t pid() const { return pid_; }

  private:
    std::optional<std::string> command(const std::string& json, double timeout_s);
    std::string run_job(const std::string& verb, const std::string& tag, double timeout_s);
    void kill_now();

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1, qmp_fd_ = -1;
    std::string out_buf_, err_buf_, qmp_buf_;
    std::string socket_path_;
    bool sigstopped_ = false;
    bool stopped_ = false;  // by QMP stop (a paused VM)
    bool reaped_ = false;
    int exit_code_ = 0;
};

}  // namespace vboxsim

// The reference guest program's parts (guestwarden-guest, see README.md):
// its options, the floppy exchange through FloppyIO's guest layout on a
// mirror of the disk, the shared folder, and the job itself.
//
// Not thread-safe: the program has one thread.
#pragma once

#include <string>
#include <vector>

#include "exchange_device.h"

namespace gw_guest {

struct GuestOptions {
    std::string floppy = "/dev/fd0";              // the exchange image's device ("" = none)
    std::string mirror = "/tmp/gw_exchange.img";  // FloppyIO's file, in RAM
    std::string shared = "/mnt/shared";           // where the shared folder is (mounted)
    std::string mount_9p;                        // a 9p tag: mounted on `shared` only while writing
    double seconds = 10;                         // guest seconds of work
    double interval = 1;                         // guest seconds between progress writes
    std::string progress = "fraction_done.txt";  // in the shared folder ("" = none)
    std::string trickle;       // trickle trigger file in the shared folder ("" = none)
    double trickle_every = 0;  // guest seconds between trickles (0 = one halfway)
    std::string context_file = "context.txt";  // copy of the host's context ("" = none)
    double context_wait = 60;                  // guest seconds to wait for the host's context
    double memory_mb = 0;                      // working set the job holds (MiB; 0 = none)
    std::string console = "/dev/ttyS0";        // where the lines go ("" = standard output)
};

// Parses "--name value" pairs (argv[0] is the program). False with `error`
// set on an unknown name, a missing value or a bad number; "--help" gives
// false with an empty error.
bool parse_options(const std::vector<std::string>& args, GuestOptions& o, std::string& error);

// The options' summary for --help.
std::string usage();

// Whether the host has raised its flag in `image` (a whole image).
bool host_flag_raised(const std::string& image);

// One exchange step through FloppyIO in its guest layout: the disk's image
// is copied into `mirror`, FloppyIO works on that file, and the sectors it
// changed go back to the disk (the flag last). `receive` takes the host's
// text and lowers the host's flag; `send` writes the guest's text and raises
// the guest's flag. 0, a FloppyIO code (< 0) or an errno value (> 0).
int exchange_receive(ExchangeDevice& dev, const std::string& mirror, std::string& text);
int exchange_send(ExchangeDevice& dev, const std::string& mirror, const std::string& text);

// Whether `dir` is the root of a mounted file system.
bool is_mount_point(const std::string& dir);

// The shared folder. Under VirtualBox it is the folder its guest additions
// mounted on `dir` (used as it is), or VirtualBox's shared folder `tag`
// mounted here once (vboxsf) and kept. Where that is missing (QEMU), the 9p
// export `tag` is mounted only between `begin` and `end`: QEMU refuses to
// snapshot a VM while its 9p export is mounted. Without a tag, `dir` is used
// as it is.
class SharedFolder {
  public:
    SharedFolder(std::string dir, std::string tag) : dir_(std::move(dir)), tag_(std::move(tag)) {}
    ~SharedFolder() { end(); }
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;

    // Mounts the folder (retrying for up to `wait_s` seconds). 0 or errno.
    int begin(double wait_s = 10);
    void end();
    // Replaces `name` whole: written under a temporary name, then renamed,
    // so that the host never reads half of it. 0 or errno.
    int write_file(const std::string& name, const std::string& text);
    bool exists(const std::string& name) const;

  private:
    enum class Kind { Unknown, AsItIs, NinePee };
    std::string dir_, tag_;
    Kind kind_ = Kind::Unknown;
    bool mounted_ = false;
};

// Whether `need_mb` MiB fit into what the kernel's /proc/meminfo text
// `meminfo` calls MemAvailable; `available_mb` gets that figure (-1 when the
// text has none, which counts as enough: the allocation then decides).
bool memory_available(const std::string& meminfo, double need_mb, double& available_mb);

// The guest's clock (CLOCK_MONOTONIC: stops while the VM is paused and goes
// back with a snapshot that is restored), in seconds.
double guest_clock();

// The whole job: context from the floppy (copied into the shared folder and
// echoed back), then `seconds` of CPU work with progress and trickle files.
// With `memory_mb`, the job first takes that working set; when it does not
// fit, it logs "EXIT_OUT_OF_MEMORY" (the line the host watches for), stays
// up for `oom_linger_s` guest seconds so that the host sees the line before
// the VM goes off, and returns kExitOutOfMemory.
// Lines for the console go to `log`. Returns the program's exit status.
constexpr int kExitOutOfMemory = 3;
int run_job(const GuestOptions& o, void (*log)(const std::string& line), double oom_linger_s = 60,
            const char* meminfo_path = "/proc/meminfo");

}  // namespace gw_guest

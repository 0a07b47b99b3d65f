// The simulated guest: the description a VM's disk image holds, and the
// parser for it. The description is a small text file (format in README.md):
// settings that hold from boot ("cpu", "net", "progress", "chatter",
// "start-error", "uuid", "qemu") and a timeline of "at <seconds> <action>" lines keyed to the
// guest's own clock, which only runs while the VM runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vboxsim {

enum class GuestAction {
    Log,            // "VMMDev: Guest Log: <text>" in VBox.log
    VmLog,          // a raw VBox.log line
    Write,          // replace a file in the shared folder
    Append,         // append to a file in the shared folder
    WritePart,      // truncate and write a file in place (the rest comes by Append)
    Symlink,        // plant a symbolic link in the shared folder
    Fifo,           // plant a FIFO
    Mkdir,          // make a directory
    BigFile,        // a file of a given size, written as a sparse file
    WaitFor,        // the timeline holds until a name exists in the shared folder
    Cpu,            // change the CPU share
    Net,            // change the traffic rates
    FloppyRead,     // echo the floppy's host-to-guest text (optionally to a file)
    FloppyWrite,    // write the guest-to-host text
    Oom,            // the guest's job reports EXIT_OUT_OF_MEMORY
    PowerOff,       // the guest shuts down
    Guru,           // the VM stops with a guru meditation
    Abort,          // the VM process dies
    UnloggedPause,  // the VM pauses without a state line in VBox.log
};

struct GuestEvent {
    double at = 0;
    GuestAction action = GuestAction::Log;
    std::string file;     // the shared-folder name of the file actions, FloppyRead's copy
    std::string text;     // Log, VmLog, the writes, FloppyWrite (escapes resolved); link target
    double a = 0, b = 0;  // Cpu share; Net tx and rx bytes per guest second; BigFile size
};

// A guest that relays its console: a "Guest Log:" line every `interval`
// guest seconds, numbered.
struct ChatterSpec {
    double interval = 0.5;
    std::string text = "console";  // each line is "<text> <n>"
};

struct ProgressSpec {
    std::string file;
    double duration = 0;  // the fraction reaches 1 at this guest time
    double interval = 1;  // seconds of guest time between writes
};

// A real guest instead of the simulated one: QEMU boots KERNEL with INITRD
// and the rest of the line on the kernel command line (see qemu_guest.h).
struct QemuSpec {
    std::string kernel, initrd;  // as written; relative to the disk image's folder
    std::string append;          // extra kernel command line
};

struct GuestDescription {
    std::string uuid;      // the medium UUID stored in the image, if any
    double cpu_share = 0;  // share of one CPU burnt while running, 0..1
    double net_tx = 0;     // bytes per guest second while the cable is in
    double net_rx = 0;
    std::string start_error;       // a VERR_ status: the VM fails to power on
    std::string start_error_text;  // message of that failure
    std::optional<ProgressSpec> progress;
    std::optional<ChatterSpec> chatter;
    std::optional<QemuSpec> qemu;    // set: the timeline is not run, QEMU is
    std::vector<GuestEvent> events;  // in time order (stable for equal times)
};

// Largest description read from an image; the rest of a big file is ignored.
constexpr size_t kMaxGuestDescription = 65536;

// Parses a description. On a bad line returns nullopt and sets `error` to
// "line N: <what was expected>".
std::optional<GuestDescription> parse_guest(const std::string& text, std::string& error);

// Whether a guest-supplied file name stays inside the shared folder: a
// relative path without "." or ".." segments.
bool is_safe_shared_name(const std::string& name);

// The medium UUID an image claims (its "uuid" line), or empty.
std::string image_uuid(const std::string& text);

}  // namespace vboxsim

// guestwarden-guest: the reference guest-side program (see README.md).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "guest_job.h"
#include "util.h"

namespace {

// The serial console, when it opened; else the lines go to standard output.
// Under QEMU the serial port is the guest's only way to the host's log (there
// are no guest additions), so the lines go there straight, whatever console
// the kernel was given.
int g_console = -1;

// VirtualBox's VMM device takes text written to its I/O port 0x504 as the
// "Guest Log:" lines of the VM's log, without guest additions. Written only
// where that device is on the PCI bus (vendor 80ee, device cafe): on any
// other machine the port may belong to something else.
constexpr unsigned short kVmmDevLogPort = 0x504;
bool g_vmmdev_log = false;

bool has_vmmdev() {
    DIR* d = opendir("/sys/bus/pci/devices");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        std::string dev = std::string("/sys/bus/pci/devices/") + e->d_name;
        std::string vendor, device;
        if (read_file_string((dev + "/vendor").c_str(), vendor, 16) == 0 &&
            read_file_string((dev + "/device").c_str(), device, 16) == 0 &&
            vendor.rfind("0x80ee", 0) == 0 && device.rfind("0xcafe", 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

void open_vmmdev_log() {
#if defined(__x86_64__) || defined(__i386__)
    g_vmmdev_log = has_vmmdev() && ioperm(kVmmDevLogPort, 1, 1) == 0;
#endif
}

void vmmdev_log(const std::string& text) {
#if defined(__x86_64__) || defined(__i386__)
    if (!g_vmmdev_log) return;
    for (char c : text) outb(static_cast<unsigned char>(c), kVmmDevLogPort);
#else
    (void)text;
#endif
}

void console_line(const std::string& line) {
    std::string text = "guestwarden-guest: " + line + "\n";
    vmmdev_log(text);
    if (g_console < 0) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(g_console, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a console that takes nothing loses the line, not the job
        done += static_cast<size_t>(n);
    }
}

// Opens `dev` for the lines if it is a terminal. Opened without waiting for
// a carrier, then blocking again so that no line is cut short.
int open_console(const std::string& dev) {
    if (dev.empty()) return -1;
    int fd = open(dev.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!isatty(fd)) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    gw_guest::GuestOptions o;
    std::string error;
    if (!gw_guest::parse_options(args, o, error)) {
        if (!error.empty()) fprintf(stderr, "guestwarden-guest: %s\n", error.c_str());
        fputs(gw_guest::usage().c_str(), error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 2;
    }
    g_console = open_console(o.console);
    open_vmmdev_log();
    return gw_guest::run_job(o, console_line);
}

// Discovery of the emulator, its version and a working accelerator.
#include "qemu_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "error.h"
#include "subprocess.h"

namespace {

constexpr const char* EMULATOR_NAME = "qemu-system-x86_64";
// A bare name, because the emulator runs with the probe's folder as its working directory; this
// process reaches the same file through `dir`. It also keeps the folder's path, which may hold a
// comma, out of the -chardev option.
constexpr const char* PROBE_FILE = "qemu_probe.log";

// The file type is checked as well as the permission: access() with X_OK also succeeds on a folder
// that may be entered.
bool is_executable_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// At most `cap` bytes of `path`; empty when it cannot be read.
std::string read_head(const std::string& path, size_t cap) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return text;
    // Sized to the cap for fread, then cut to the count it returns, so a short file leaves no
    // padding.
    text.resize(cap);
    text.resize(fread(text.data(), 1, cap, f));
    fclose(f);
    return text;
}

}  // namespace

namespace {

// The first executable regular file `name` in the folders of `path_env`.
std::string find_on_path(const char* name, const char* path_env) {
    if (!path_env) return "";
    std::string path = path_env;
    // `start` may equal the length: with "a:" the last round sees the empty entry after the colon,
    // then `start` becomes 3 and the loop ends.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
    }
    return "";
}

}  // namespace

std::string find_qemu_emulator(const char* override_path, const char* path_env) {
    // Returned without a look at the file, so a wrong override shows up later, when the version is
    // asked for.
    if (override_path && *override_path) return override_path;
    return find_on_path(EMULATOR_NAME, path_env);
}

std::string find_qemu_img(const std::string& emulator, const char* path_env) {
    // "/opt/q/qemu-system-x86_64" gives "/opt/q/qemu-img". An override without a slash has no
    // folder to look in and goes straight to the PATH search.
    size_t slash = emulator.rfind('/');
    if (slash != std::string::npos) {
        std::string beside = emulator.substr(0, slash + 1) + "qemu-img";
        if (is_executable_file(beside)) return beside;
    }
    return find_on_path("qemu-img", path_env);
}

int qemu_emulator_version(const std::string& emulator, QEMU_VERSION& version) {
    SUBPROCESS_OPTIONS o;
    o.timeout = 10;
    o.max_output = 64 * 1024;
    SUBPROCESS_RESULT r;
    int rc = run_subprocess({emulator, "--version"}, o, r);
    if (rc) return rc;
    // An emulator ended by a signal counts as a bad format too, even if it had printed its
    // version.
    if (!r.exited || r.exit_status != 0) return ERR_BAD_FORMAT;
    return parse_qemu_version_text(r.output, version) ? 0 : ERR_BAD_FORMAT;
}

int run_qemu_probe(const std::string& emulator, const std::string& accel, const std::string& dir,
                   double timeout, QEMU_PROBE& probe) {
    probe = QEMU_PROBE();
    std::string log = dir + "/" + PROBE_FILE;
    // A log left by an earlier run could hold both BIOS texts and turn a failed probe into a pass.
    unlink(log.c_str());
    // reboot-timeout=0: SeaBIOS reboots at once when nothing boots, and
    // -no-reboot makes that reboot QEMU's exit.
    std::vector<std::string> argv = {emulator,
                                     "-machine",
                                     "pc",
                                     "-accel",
                                     accel,
                                     "-m",
                                     "32",
                                     "-nodefaults",
                                     "-no-user-config",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-boot",
                                     "strict=on,reboot-timeout=0",
                                     "-chardev",
                                     "file,id=probe,path=" + std::string(PROBE_FILE),
                                     "-device",
                                     "isa-debugcon,iobase=0x402,chardev=probe"};
    SUBPROCESS_OPTIONS o;
    o.timeout = timeout;
    o.kill_grace = 1;
    o.max_output = 64 * 1024;
    o.dir = dir;
    SUBPROCESS_RESULT r;
    int rc = run_subprocess(argv, o, r);
    // Read and removed before any return, so a timeout or a failed start leaves no log behind
    // either.
    std::string bios = read_head(log, 64 * 1024);
    unlink(log.c_str());
    // Other errors, the timeout among them, are findings about the accelerator: they go into
    // `probe` and the call returns 0, so a caller must still look at `passed`.
    if (rc == ERR_FORK) return rc;
    probe.output = r.output;
    probe.failure = qemu_failure_class(r.output);
    probe.timed_out = rc == ERR_TIMEOUT;
    // The banner shows that guest code ran, the second text that the BIOS got as far as looking
    // for a disk; exit status 0 alone proves neither.
    probe.passed = rc == 0 && r.exited && r.exit_status == 0 &&
                   bios.find("SeaBIOS") != std::string::npos &&
                   bios.find("No bootable device") != std::string::npos;
    return 0;
}

// The host check: facts gathered once, judged by pure rules, printed as text
// or JSON. The judgements reuse the start-up's notes, so that a volunteer
// reads here what a failed job would have said a day later.
#include "host_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app_init_data.h"
#include "error.h"
#include "filesys.h"
#include "kelvo_api.h"
#include "startup_rules.h"
#include "vbox.h"

namespace {

constexpr size_t MAX_CPUINFO = 8u << 20;  // far more than a host of thousands of CPUs has
// The check waits longer for the BIOS probe than a start does
// (QEMU_PROBE_TIMEOUT), so that it can tell a slow accelerator from a
// hanging one: a probe that takes more than half of a start's limit is a
// warning, since a busy host would then defer jobs.
constexpr double CHECK_PROBE_TIMEOUT = 2 * QEMU_PROBE_TIMEOUT;

// The line feed is left out because the callers work on single lines. The carriage return is in,
// so a line ending in CR LF parses the same.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Whether `list` (words separated by white space) holds `word` whole.
bool has_word(std::string_view list, std::string_view word) {
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_blank(list[i])) ++i;
        // Words are compared whole, so "vmx" is not found in "vmx_other". After trailing blanks
        // the start equals the list's length, which substr accepts; the empty word it gives
        // matches nothing but an empty `word`.
        size_t start = i;
        while (i < list.size() && !is_blank(list[i])) ++i;
        if (list.substr(start, i - start) == word) return true;
    }
    return false;
}

// Returns a view into the caller's text, without copying, so it is valid only as long as that
// text.
std::string_view strip_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The whole of a small file the kernel makes up as it is read (its size is
// reported as 0), at most `limit` bytes. False when it cannot be opened or
// read.
bool read_proc_text(const char* path, std::string& text, size_t limit) {
    text.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    bool ok = true;
    while (text.size() < limit) {
        // Asking for no more than what is left keeps the text within the limit. A file that
        // reaches the limit is cut there and still counts as read.
        ssize_t n = read(fd, buf, std::min(sizeof buf, limit - text.size()));
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        // What was read before the error stays in the text, so a caller has to look at the result
        // and not at whether the text is empty.
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// Whether a file can be created in the existing directory `dir`; 0 or the
// errno of the attempt. Nothing stays behind: an unnamed file where the file
// system has them, else a unique hidden name removed at once.
int probe_create_in(const std::string& dir) {
    // O_TMPFILE is given the directory itself and makes a file without a name, which vanishes on
    // close. Any failure here, also that of a file system without support for it, leads to the
    // second attempt, and only that one's errno is reported.
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    std::string name = dir + "/.guestwarden-probe-XXXXXX";
    // mkostemp replaces the six X in the string itself, so the name that unlink gets below is the
    // one that was created.
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    unlink(name.c_str());
    return 0;
}

// Works on the text alone and looks nothing up: "a/b/" gives "a", "/a" gives "/", and "a" gives
// ".". "/" and "." are their own parents, so a loop that climbs with this function has to stop at
// them itself.
std::string parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" is "a/b"
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string error_text(int error) {
    // An error of 0 gives an empty string, so callers can append the result without a test; EACCES
    // gives " (Permission denied)".
    return error ? std::string(" (") + strerror(error) + ")" : std::string();
}

std::string result_text(int result) {
    char buf[64];
    snprintf(buf, sizeof buf, "result %d", result);
    return buf;
}

// Puts a check's line together. Texts are stored as given; evaluate_host escapes details and
// actions once all the lines are there.
HOST_CHECK_ITEM item(const char* name, const char* label, CHECK_STATUS status, std::string detail,
                     std::string action = "") {
    HOST_CHECK_ITEM i;
    i.name = name;
    i.label = label;
    i.status = status;
    i.detail = std::move(detail);
    i.action = std::move(action);
    return i;
}

const char* const REINSTALL_ACTION =
    "reinstall VirtualBox; the failing command and its output are logged on standard error";

HOST_CHECK_ITEM home_item(const HOST_FACTS& f) {
    const DIR_PROBE& p = f.home_probe;
    // The remark about the client's folder becomes part of the name, so it appears in whichever of
    // the lines below is chosen.
    std::string where = f.home;
    if (f.home_client_folder) where += " (the client's folder: HOME is not set)";
    const char* use_another =
        "give this user write access to it, or set VBOX_USER_HOME to a directory it may write";
    // The cases are told apart by `exists` first, because `writable` has two meanings: for an
    // existing home that a file can be made in it, for a missing one that it can be created below
    // `created_in`.
    if (p.exists && !p.is_directory) {
        return item("home", "VirtualBox home", CHECK_STATUS::problem, where + " is not a directory",
                    "remove it, or set VBOX_USER_HOME to a directory this user may write");
    }
    if (p.exists) {
        if (p.writable)
            return item("home", "VirtualBox home", CHECK_STATUS::ok, where + ", writable");
        return item("home", "VirtualBox home", CHECK_STATUS::problem,
                    where + " is not writable: no file can be created in it" + error_text(p.error),
                    use_another);
    }
    if (p.writable) {
        return item("home", "VirtualBox home", CHECK_STATUS::ok,
                    where + " does not exist yet; it can be created in " + p.created_in);
    }
    // `created_in` is empty when the search for an existing directory above failed; then only the
    // error is given.
    return item("home", "VirtualBox home", CHECK_STATUS::problem,
                where + " does not exist and cannot be created" +
                    (p.created_in.empty() ? std::string() : " in " + p.created_in) +
                    error_text(p.error),
                use_another);
}

// Whether `path` names something below the directory `dir`.
bool is_below(const std::string& path, const std::string& dir) {
    // Trailing slashes are dropped so that "/home/a/" and "/home/a" count as the same directory.
    // The character after the prefix must be a slash, which keeps "/home/ab/x" from counting as
    // below "/home/a". The directory itself, with or without a slash at its end, is not below
    // itself.
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return !d.empty() && path.size() > d.size() + 1 && path.compare(0, d.size(), d) == 0 &&
           path[d.size()] == '/';
}

HOST_CHECK_ITEM guest_additions_item(const HOST_FACTS& f) {
    const char* name = "guest_additions";
    const char* label = "guest additions";
    const char* install = GUEST_ADDITIONS_INSTALL_ADVICE;
    // An answer without an image is a warning, because only jobs with a context ISO image need
    // one. A warning leaves VirtualBox usable in evaluate_host.
    if (f.guest_additions_result == 0 && f.guest_additions.empty()) {
        return item(name, label, CHECK_STATUS::warning,
                    "VirtualBox names no guest additions image (usual for a distribution's "
                    "package, which ships it apart): jobs with a context ISO image "
                    "(enable_isocontextualization) cannot run here; others can",
                    install);
    }
    // A failed query is a problem and not a warning, and a single problem among the VirtualBox
    // lines makes evaluate_host count that hypervisor as unusable.
    if (f.guest_additions_result != 0) {
        return item(
            name, label, CHECK_STATUS::problem,
            std::string(HYPERVISOR_NOT_DETECTED_NOTE) +
                (f.guest_additions.empty() ? " VirtualBox names no default guest additions image"
                                           : " \"VBoxManage list systemproperties\" failed (" +
                                                 result_text(f.guest_additions_result) + ")"),
            install);
    }
    const std::string affected =
        "jobs with a context ISO image (enable_isocontextualization) attach it to their VM";
    if (!f.guest_additions_file) {
        return item(
            name, label, CHECK_STATUS::warning,
            f.guest_additions + " is named by VirtualBox but is not a file, and " + affected,
            install);
    }
    // The image is a file by now, but the home was probed before VBoxManage ran. If the home was
    // missing then, a file inside it has appeared since, so it cannot be part of an installation.
    if (!f.home_probe.exists && is_below(f.guest_additions, f.home)) {
        return item(name, label, CHECK_STATUS::warning,
                    f.guest_additions + " lies in the VirtualBox home, which did not exist " +
                        "before this check: it is no image VirtualBox was installed with, and " +
                        affected,
                    install);
    }
    return item(name, label, CHECK_STATUS::ok, f.guest_additions);
}

// The fix of a missing kernel driver, in the words of the package that warned.
std::string driver_fix(const HOSTINFO_CHECK& h) {
    if (h.driver_warning == DRIVER_WARNING::device_missing) {
        return "install the kernel module package of the distribution's VirtualBox with the "
               "headers of the running kernel (Debian and Ubuntu: virtualbox-dkms and "
               "linux-headers-generic, as the warning says), then load it (sudo modprobe "
               "vboxdrv) or restart the computer";
    }
    // Oracle's wrapper names the command of its release.
    size_t sudo = h.driver_advice.find("sudo ");
    // Everything from "sudo " to the end of the advice is taken as the command, so an advice
    // ending in "run sudo /sbin/vboxconfig" gives "sudo /sbin/vboxconfig". Advice without sudo
    // falls back to that same command.
    std::string command =
        sudo == std::string::npos ? "sudo /sbin/vboxconfig" : h.driver_advice.substr(sudo);
    return "rebuild and load VirtualBox's kernel module: run \"" + command +
           "\" (install the running kernel's headers first if it asks for them), or reinstall "
           "VirtualBox";
}

// Whether 64-bit guests can run: they need VT-x or AMD-V, which VirtualBox
// reports in "list hostinfo" and the processor flags show. From 6.1 no
// guest at all starts without it.
HOST_CHECK_ITEM guest_64bit_item(const HOST_FACTS& f) {
    const char* name = "guest_64bit";
    const char* label = "64-bit guests";
    // Each source can say no only if it was read. "Unknown" is kept apart from "no", so a failed
    // query does not make a host look unfit.
    bool vbox_says_no = f.host.hw_virtualization_known && !f.host.hw_virtualization;
    bool flags_say_no = f.cpuinfo_read && f.cpu.flags_found && !f.cpu.vmx && !f.cpu.svm;
    if (!vbox_says_no && !flags_say_no) {
        // Neither source says no, but that may be because neither was available. One that could be
        // read is enough for ok; with none the answer is a warning.
        if (!f.host.hw_virtualization_known && !(f.cpuinfo_read && f.cpu.flags_found))
            return item(name, label, CHECK_STATUS::warning, "unknown (no host information)");
        return item(name, label, CHECK_STATUS::ok, "hardware virtualisation available");
    }
    // When both sources say no, VirtualBox's statement is the one quoted, as it is the one that
    // can make this a problem.
    std::string why = vbox_says_no ? "VirtualBox reports no hardware virtualisation (\"Processor "
                                     "supports HW virtualization: no\")"
                                   : "the processor shows neither vmx (VT-x) nor svm (AMD-V)";
    std::string action =
        "enable VT-x or AMD-V in the computer's BIOS or UEFI set-up, or, when this host is "
        "itself a virtual machine, nested virtualisation in the hypervisor underneath";
    const VBOX_FAMILY& family = vbox_family(f.version);
    // The version counts only if VBoxManage gave it. 6.0 has major 6 and minor 0 and gives false,
    // while 6.1 and 7.0 give true. The minor number is compared only within major 6, otherwise 7.0
    // would fail the test.
    bool no_raw_mode = f.version_checked && f.version_result == 0 &&
                       (family.major > 6 || (family.major == 6 && family.minor >= 1));
    // VirtualBox's own word decides a problem; the flags alone may miss a
    // hypervisor's nested support, so they only warn.
    if (vbox_says_no && no_raw_mode) {
        return item(name, label, CHECK_STATUS::problem,
                    why +
                        ": jobs with a 64-bit guest (os_name ending in _64) cannot run here, "
                        "and VirtualBox 6.1 and later start no VM at all without it",
                    action);
    }
    // Here only the processor flags say no, so the line stays a warning even for 6.1 and later.
    if (no_raw_mode) {
        return item(name, label, CHECK_STATUS::warning,
                    why +
                        ": jobs with a 64-bit guest (os_name ending in _64) cannot run here, "
                        "and where VirtualBox 6.1 or later finds none either, no VM starts",
                    action);
    }
    // Left over are the cases without a known version of 6.1 or later, for instance 6.0. Such a
    // version can still run 32-bit guests in software, hence no problem even when VirtualBox
    // itself reports no support.
    return item(name, label, CHECK_STATUS::warning,
                why +
                    ": jobs with a 64-bit guest (os_name ending in _64) cannot run here; "
                    "32-bit guests can",
                action + "; until then only 32-bit jobs run here");
}

HOST_CHECK_ITEM cpu_item(const HOST_FACTS& f) {
    const CPU_VIRT_FLAGS& c = f.cpu;
    const char* name = "cpu_virtualization";
    const char* label = "hardware virtualisation";
    // The lines made here are ok or a warning, never a problem, so processor flags alone do not
    // make evaluate_host count VirtualBox as unusable.
    if (!f.cpuinfo_read) {
        return item(name, label, CHECK_STATUS::warning, "/proc/cpuinfo could not be read");
    }
    if (!c.flags_found) {
        return item(name, label, CHECK_STATUS::warning,
                    "/proc/cpuinfo names no processor flags (not an x86 host?)");
    }
    if (c.vmx && c.svm) return item(name, label, CHECK_STATUS::ok, "VT-x (vmx) and AMD-V (svm)");
    if (c.vmx) return item(name, label, CHECK_STATUS::ok, "Intel VT-x (vmx)");
    if (c.svm) return item(name, label, CHECK_STATUS::ok, "AMD-V (svm)");
    std::string action =
        c.hypervisor ? "turn on nested virtualisation in the hypervisor underneath this host"
                     : std::string(
                           "enable it in the computer's BIOS (Intel calls it 'VT-x', AMD calls it "
                           "'AMD-V'); more information: ") +
                           VM_EXTENSIONS_HELP_URL;
    return item(name, label, CHECK_STATUS::warning,
                "the processor shows neither vmx (VT-x) nor svm (AMD-V): jobs whose VM needs "
                "hardware acceleration will fail",
                action);
}

HOST_CHECK_ITEM hypervisor_item(const HOST_FACTS& f) {
    const char* name = "hypervisor";
    const char* label = "hypervisor underneath";
    // Without flags the absence of the hypervisor flag proves nothing, so the answer is unknown
    // instead of "none".
    if (!f.cpuinfo_read || !f.cpu.flags_found) {
        return item(name, label, CHECK_STATUS::warning, "unknown (no processor flags)");
    }
    if (!f.cpu.hypervisor) return item(name, label, CHECK_STATUS::ok, "none");
    // vmx or svm seen together with the hypervisor flag means that the layer underneath offers
    // nested virtualisation. It stays a warning, for the loss of speed.
    if (f.cpu.vmx || f.cpu.svm) {
        return item(name, label, CHECK_STATUS::warning,
                    "this host is itself a virtual machine; its hypervisor passes hardware "
                    "virtualisation through, so VMs run nested (slower)");
    }
    return item(name, label, CHECK_STATUS::warning,
                "this host is itself a virtual machine and its hypervisor does not pass "
                "hardware virtualisation through",
                "turn on nested virtualisation in the hypervisor underneath, or run jobs on a "
                "host that is not a virtual machine");
}

// ---- QEMU ---------------------------------------------------------------

const char* const QEMU_INSTALL_ACTION =
    "install QEMU 6.0 or later (Debian and Ubuntu: the packages qemu-system-x86 and "
    "qemu-utils), or put the folder holding qemu-system-x86_64 on PATH";
// For a host where KVM is not there at all: no device, or a probe that found KVM missing.
// KVM_GROUP_ACTION is for a device that exists but does not let this account in.
const char* const KVM_ENABLE_ACTION =
    "enable VT-x or AMD-V in the computer's BIOS or UEFI set-up and load KVM (sudo modprobe "
    "kvm_intel, or kvm_amd); on a virtual machine, enable nested virtualisation in the "
    "hypervisor underneath";
const char* const KVM_GROUP_ACTION =
    "give the account the client runs under access to /dev/kvm (Debian and Ubuntu: sudo "
    "usermod -aG kvm USER, then restart the client)";

// The first line of a program's output, for a detail.
std::string first_line(const std::string& text) {
    // Leading line breaks are skipped, so "\n\nabc\ndef" gives "abc". The line is cut after 300
    // bytes to keep the report readable, and empty output gives an empty string.
    size_t b = 0;
    while (b < text.size() && (text[b] == '\n' || text[b] == '\r')) ++b;
    size_t e = text.find('\n', b);
    return text.substr(b, std::min(e == std::string::npos ? text.size() : e, b + 300) - b);
}

// The first line of the probe's output that names the failure (QEMU
// prefixes its own errors with its program name), else the first line.
std::string probe_error_line(const std::string& output) {
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(pos, end - pos);
        // Each line is classified by itself, so the line shown is the one that names the failure,
        // even after harmless warnings.
        if (qemu_failure_class(line) != QEMU_FAILURE::none) return line.substr(0, 300);
        // For a last line without a line feed this steps past the end of the text, which ends the
        // loop.
        pos = end + 1;
    }
    return first_line(output);
}

HOST_CHECK_ITEM kvm_probe_item(const QEMU_HOST_FACTS& q) {
    const char* name = "kvm_probe";
    const char* label = "KVM probe";
    char took[64];
    snprintf(took, sizeof took, "%.2f s", q.probe_seconds);
    std::string accel = q.accel == "kvm" ? "KVM" : q.accel;
    // The tests go in order of how far the probe got: not started, passed slowly, passed, hung,
    // ended early. The failure class is looked at only in the last case, where there is output to
    // explain it.
    if (q.probe_result != 0) {
        return item(name, label, CHECK_STATUS::problem,
                    "the emulator could not be started (" + result_text(q.probe_result) + ")",
                    QEMU_INSTALL_ACTION);
    }
    // Has to come before the plain pass, which would take it too. With a start's limit of T
    // seconds and this check waiting 2 T, a pass at 0.4 T is ok, while one at 0.6 T or 1.5 T is a
    // warning: it passed here, but the second would have failed a start.
    if (q.probe.passed && q.probe_seconds > QEMU_PROBE_TIMEOUT / 2) {
        char limit[32];
        snprintf(limit, sizeof limit, "%.0f s", QEMU_PROBE_TIMEOUT);
        return item(name, label, CHECK_STATUS::warning,
                    "the emulator's BIOS ran under " + accel + " in " + took +
                        ", slowly: the probe before each start gives up after " + limit +
                        ", so on a busy host jobs may be deferred",
                    "run jobs under VirtualBox here, or enable nested virtualisation in the "
                    "hypervisor underneath if this host is a virtual machine");
    }
    if (q.probe.passed) {
        return item(name, label, CHECK_STATUS::ok,
                    "the emulator's BIOS ran under " + accel + " in " + took);
    }
    // A hang is kept apart from an error because it needs other advice: KVM opened, so neither the
    // kernel module nor the permissions are at fault. The time shown is the one measured, not the
    // limit.
    if (q.probe.timed_out) {
        return item(name, label, CHECK_STATUS::problem,
                    "the emulator's BIOS did not finish under " + accel + " within " + took + ": " +
                        accel +
                        " opens but hangs on this host (as under a hypervisor without nested "
                        "virtualisation), so a VM would hang too",
                    "enable nested virtualisation in the hypervisor underneath, or run jobs "
                    "under VirtualBox on this host");
    }
    // The quoted line is the emulator's own text. It is put in unescaped here and made harmless to
    // a terminal with the other details at the end of evaluate_host.
    std::string said = probe_error_line(q.probe.output);
    std::string qemu_says = said.empty() ? std::string() : "; QEMU says: " + said;
    switch (q.probe.failure) {
        case QEMU_FAILURE::kvm_in_use:
            return item(name, label, CHECK_STATUS::problem,
                        "KVM is in use by another hypervisor (VirtualBox holds VT-x or AMD-V "
                        "while its VMs run)" +
                            qemu_says,
                        "stop the other hypervisor's VMs while QEMU jobs run; where VirtualBox "
                        "runs jobs, jobs with <hypervisor>auto</hypervisor> take VirtualBox");
        case QEMU_FAILURE::kvm_missing:
            return item(name, label, CHECK_STATUS::problem, "KVM is not available" + qemu_says,
                        KVM_ENABLE_ACTION);
        case QEMU_FAILURE::kvm_disabled:
            return item(name, label, CHECK_STATUS::problem,
                        "KVM is disabled or not permitted" + qemu_says, KVM_GROUP_ACTION);
        case QEMU_FAILURE::host_out_of_memory:
            return item(
                name, label, CHECK_STATUS::problem,
                "the host is out of memory: even the probe's 32 MB could not be had" + qemu_says,
                "free memory, or let fewer jobs run at once");
        // A failure without a class of its own gets the general line below, which still quotes
        // what QEMU said.
        default:
            break;
    }
    return item(name, label, CHECK_STATUS::problem,
                "the emulator ended without running its BIOS to the end" + qemu_says,
                "reinstall QEMU (Debian and Ubuntu: qemu-system-x86); its own words are in this "
                "line");
}

HOST_CHECK_ITEM kvm_device_item(const QEMU_HOST_FACTS& q) {
    const char* name = "kvm_device";
    const char* label = "/dev/kvm";
    // The device is looked at only when the accelerator is KVM. With another one this is a
    // warning, so that QEMU still counts as usable when its probe passes under that accelerator.
    if (!q.kvm_checked) {
        return item(name, label, CHECK_STATUS::warning,
                    "not used: GUESTWARDEN_QEMU_ACCEL asks for the accelerator " + q.accel +
                        " (for tests only: far too slow for jobs)",
                    "unset GUESTWARDEN_QEMU_ACCEL: jobs run under KVM");
    }
    if (!q.kvm_exists) {
        return item(name, label, CHECK_STATUS::problem,
                    "does not exist: KVM is not loaded, or the processor offers no hardware "
                    "virtualisation",
                    KVM_ENABLE_ACTION);
    }
    // A device that exists can still refuse this account, so existence and opening are judged
    // apart and lead to different advice: load KVM, or join its group.
    if (q.kvm_open_error != 0) {
        return item(name, label, CHECK_STATUS::problem,
                    "cannot be opened for reading and writing" + error_text(q.kvm_open_error),
                    KVM_GROUP_ACTION);
    }
    return item(name, label, CHECK_STATUS::ok, "opens for reading and writing");
}

// Which hypervisor a job with `setting` would get here and whether it
// could run there.
HOST_CHECK_ITEM job_item(const char* name, const char* setting, HYPERVISOR_REQUEST request,
                         const HOST_FACTS& f, const HOST_BACKENDS& usable) {
    std::string label = std::string("a job with <hypervisor>") + setting + "</hypervisor>";
    // A job that names no hypervisor is treated like one that asks for VirtualBox, so one line
    // speaks for both.
    if (request == HYPERVISOR_REQUEST::virtualbox) label += " or none";
    // choose_hypervisor makes the choice from the facts; this function only words it and compares
    // it with what is usable.
    HYPERVISOR_CHOICE c = choose_hypervisor(request, HYPERVISOR_REQUEST::unset, hypervisor_host(f));
    const char* deferred = ": the job is deferred a day at a time";
    // What a job cannot get is a warning here, never a problem. The cause already stands as a
    // problem in the lines above, and a second one would raise the number host_report_text gives.
    if (c.backend == HYPERVISOR::none) {
        return item(name, label.c_str(), CHECK_STATUS::warning,
                    "would find " + c.detected + deferred,
                    "install VirtualBox, or QEMU 6.0 or later with KVM working (the lines above "
                    "say what is missing)");
    }
    bool qemu = c.backend == HYPERVISOR::qemu;
    std::string under = qemu ? "QEMU" : "VirtualBox";
    // The version is added with a space in front, and left out when it is not known, so that the
    // sentence reads well either way.
    std::string version =
        qemu ? (f.qemu.version_checked && f.qemu.version_result == 0
                    ? " " + qemu_version_text(f.qemu.version) + " with " +
                          (f.qemu.accel == "kvm" ? std::string("KVM") : f.qemu.accel)
                    : std::string())
             : (f.version.empty() ? std::string() : " " + f.version);
    // Asked for by name, the job gets what it asks for; auto says why.
    std::string why;
    size_t auto_reason = c.detected.find("auto: ");
    if (request == HYPERVISOR_REQUEST::automatic && auto_reason != std::string::npos) {
        // Only the opening parenthesis is added here; the text from "auto: " to the end has to
        // bring the closing one.
        why = " (" + c.detected.substr(auto_reason);
    }
    // Being chosen is not the same as being able to run: a VBoxManage that is found can be picked
    // although its installation has problems, so the verdict comes from `usable`.
    if (qemu ? usable.qemu : usable.virtualbox) {
        return item(name, label.c_str(), CHECK_STATUS::ok,
                    "would run under " + under + version + why);
    }
    return item(name, label.c_str(), CHECK_STATUS::warning,
                "would ask for " + under + why + ", which cannot run it here" + deferred,
                "fix the problems of the " + under + " lines above");
}

}  // namespace

CPU_VIRT_FLAGS parse_cpu_virt_flags(std::string_view cpuinfo) {
    CPU_VIRT_FLAGS flags;
    size_t pos = 0;
    while (pos < cpuinfo.size()) {
        size_t end = cpuinfo.find('\n', pos);
        if (end == std::string_view::npos) end = cpuinfo.size();
        // The file is read line by line as views into the text, without copying. A last line
        // without a line feed is handled by taking the end of the text as its end.
        std::string_view line = cpuinfo.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = line.find(':');
        // The key is compared whole, so the line "vmx flags" that newer Linux kernels write is not
        // mistaken for "flags". Hosts that use another key, such as "Features" on ARM, leave
        // flags_found false.
        if (colon == std::string_view::npos || strip_blanks(line.substr(0, colon)) != "flags") {
            continue;
        }
        std::string_view list = line.substr(colon + 1);
        flags.flags_found = true;
        // Linux repeats the flags for each processor. They are joined with "or", so a feature
        // counts as soon as one processor shows it.
        flags.vmx = flags.vmx || has_word(list, "vmx");
        flags.svm = flags.svm || has_word(list, "svm");
        flags.hypervisor = flags.hypervisor || has_word(list, "hypervisor");
    }
    return flags;
}

DIR_PROBE probe_directory(const std::string& path) {
    DIR_PROBE probe;
    // An empty path can be neither looked up nor climbed from, so it is reported as missing.
    if (path.empty()) {
        probe.error = ENOENT;
        return probe;
    }
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as that directory.
    if (stat(path.c_str(), &st) == 0) {
        probe.exists = true;
        probe.is_directory = S_ISDIR(st.st_mode);
        if (!probe.is_directory) {
            probe.error = ENOTDIR;
            return probe;
        }
        probe.error = probe_create_in(path);
        probe.writable = probe.error == 0;
        return probe;
    }
    // Saved at once, because the lstat below may overwrite errno.
    int stat_error = errno;
    struct stat lst;
    // The order of the two tests matters: lstat is asked only after ENOENT, where its success
    // means that the name exists as a link whose target does not.
    if (stat_error != ENOENT || lstat(path.c_str(), &lst) == 0) {
        // Not missing but unreachable (a file on the way, no permission, a
        // link loop) or a link to nothing: it cannot be created either.
        probe.error = stat_error;
        return probe;
    }
    // Missing: VirtualBox creates it, and the directories on the way, below
    // the nearest one that exists.
    std::string dir = path;
    for (;;) {
        // Climbs one level at a time: for "/home/u/a/b" with only "/home/u" there, it tries
        // "/home/u/a" and then stops at "/home/u".
        dir = parent_of(dir);
        if (stat(dir.c_str(), &st) == 0) break;
        // "/" and "." have no parent other than themselves, so without this test the loop would
        // not end. An error other than ENOENT means that the way up is blocked, not that a level
        // is missing.
        if (errno != ENOENT || dir == "/" || dir == ".") {
            probe.error = errno;
            return probe;
        }
    }
    // Set before the tests below, so that a failure can still name the directory where creating
    // was tried.
    probe.created_in = dir;
    if (!S_ISDIR(st.st_mode)) {
        probe.error = ENOTDIR;
        return probe;
    }
    // The home itself is not created. Being able to make a file in the nearest directory stands
    // for being able to make the home there.
    probe.error = probe_create_in(dir);
    probe.writable = probe.error == 0;
    return probe;
}

std::vector<HOST_CHECK_ITEM> evaluate_qemu(const QEMU_HOST_FACTS& q) {
    std::vector<HOST_CHECK_ITEM> items;
    const char* label = "QEMU emulator";
    // The lines follow the order in which gather_qemu_facts works. Each early return matches a
    // point where gathering stopped, so facts that were not gathered are not judged as if they
    // were bad.
    if (q.emulator.empty()) {
        items.push_back(item("qemu", label, CHECK_STATUS::problem,
                             "qemu-system-x86_64 not found on the search path (PATH): jobs "
                             "that ask for QEMU cannot run here",
                             QEMU_INSTALL_ACTION));
        return items;
    }
    items.push_back(item("qemu", label, CHECK_STATUS::ok,
                         q.emulator + (q.overridden ? " (named by GUESTWARDEN_QEMU)" : "")));
    if (!q.version_checked) return items;
    label = "QEMU version";
    if (q.version_result != 0) {
        items.push_back(
            item("qemu_version", label, CHECK_STATUS::problem,
                 "\"" + q.emulator + " --version\" failed (" + result_text(q.version_result) + ")",
                 q.overridden ? std::string("check what GUESTWARDEN_QEMU names, or "
                                            "unset it to use the one on PATH")
                              : std::string(QEMU_INSTALL_ACTION)));
        return items;
    }
    const std::string version = qemu_version_text(q.version);
    if (q.version.major < QEMU_MIN_MAJOR) {
        items.push_back(item("qemu_version", label, CHECK_STATUS::problem,
                             version +
                                 " is older than 6.0, whose snapshots can leave the job's floppy "
                                 "image out: jobs would never checkpoint",
                             QEMU_INSTALL_ACTION));
    } else {
        items.push_back(item("qemu_version", label, CHECK_STATUS::ok, version));
    }
    // Judged for an old QEMU too, so that one report names both things to install.
    if (q.qemu_img.empty()) {
        items.push_back(item("qemu_img", "qemu-img", CHECK_STATUS::problem,
                             "not found beside the emulator nor on PATH: the job's disk image "
                             "cannot be converted to the qcow2 that QEMU's snapshots need",
                             "install qemu-img (Debian and Ubuntu: the package qemu-utils)"));
    } else {
        items.push_back(item("qemu_img", "qemu-img", CHECK_STATUS::ok, q.qemu_img));
    }
    // KVM is not looked at for a version that is too old. Without this return kvm_checked would be
    // false and kvm_device_item would blame the accelerator variable for it.
    if (q.version.major < QEMU_MIN_MAJOR) return items;
    items.push_back(kvm_device_item(q));
    // No probe was run when the device is missing or cannot be opened; the device's own line then
    // holds the problem.
    if (q.probe_run) items.push_back(kvm_probe_item(q));
    return items;
}

HYPERVISOR_HOST hypervisor_host(const HOST_FACTS& f) {
    HYPERVISOR_HOST h;
    // Means only that the program was found, while QEMU counts as found only once it has told its
    // version. A broken VirtualBox can therefore still be chosen, which is why job_item also looks
    // at what is usable.
    h.vboxmanage_found = !f.vboxmanage.empty();
    h.qemu_found = f.qemu.version_checked && f.qemu.version_result == 0;
    h.qemu_major = f.qemu.version.major;
    h.qemu_minor = f.qemu.version.minor;
    h.qemu_micro = f.qemu.version.micro;
    // All three are needed: the probe was run, the emulator could be started, and its BIOS ran to
    // the end. Facts that were not gathered thus read as not passed.
    h.kvm_probe_passed = f.qemu.probe_run && f.qemu.probe_result == 0 && f.qemu.probe.passed;
    h.accelerator = f.qemu.accel;
    return h;
}

// Judges the facts without running anything, so the same facts give the same report. The order of
// the steps counts: lines on VirtualBox and the host, the verdict on them, lines on QEMU with
// their verdict, and last the job lines that need both verdicts.
HOST_CHECK_REPORT evaluate_host(const HOST_FACTS& f, HOST_BACKENDS* backends) {
    HOST_CHECK_REPORT r;
    auto& items = r.items;
    if (f.vboxmanage.empty()) {
        items.push_back(item(
            "vboxmanage", "VBoxManage", CHECK_STATUS::problem,
            std::string("not found on the search path (PATH). ") + HYPERVISOR_NOT_DETECTED_NOTE,
            "install VirtualBox, or put the folder holding VBoxManage on PATH"));
    } else {
        items.push_back(item("vboxmanage", "VBoxManage", CHECK_STATUS::ok, f.vboxmanage));
    }

    // Skipped when VBoxManage was not found, so one missing program makes one problem and not a
    // row of them that follow from it.
    if (f.version_checked) {
        const char* label = "VirtualBox version";
        // A failed command is judged before the text of the version, which may then be empty or of
        // no use.
        if (f.version_result != 0) {
            items.push_back(item("version", label, CHECK_STATUS::problem,
                                 std::string(HYPERVISOR_NOT_DETECTED_NOTE) +
                                     " \"VBoxManage --version\" failed (" +
                                     result_text(f.version_result) + ")",
                                 REINSTALL_ACTION));
        } else if (is_blacklisted_virtualbox_version(f.version)) {
            items.push_back(
                item("version", label, CHECK_STATUS::problem,
                     f.version + " is a release known not to work: jobs do not start on it",
                     blacklisted_version_advice()));
        } else if (f.version.empty()) {
            items.push_back(
                item("version", label, CHECK_STATUS::warning, "VBoxManage printed no version"));
        } else {
            items.push_back(item("version", label, CHECK_STATUS::ok, f.version));
        }
    }

    // These facts exist only after a version query that worked. Defaults would otherwise read as a
    // failed installation.
    if (f.installation_checked) {
        items.push_back(guest_additions_item(f));
        if (f.system_ready) {
            items.push_back(item("host_ready", "host readiness", CHECK_STATUS::ok,
                                 "VirtualBox answers \"list hostinfo\""));
        } else if (f.host.driver_missing) {
            // A missing driver is told apart from other failures because it has a known fix, which
            // driver_fix words for the package that gave the warning.
            items.push_back(item("host_ready", "host readiness", CHECK_STATUS::problem,
                                 "VirtualBox's kernel driver is missing, so no VM can start; "
                                 "VirtualBox says: " +
                                     f.host.driver_advice,
                                 driver_fix(f.host)));
        } else {
            items.push_back(
                item("host_ready", "host readiness", CHECK_STATUS::problem,
                     HYPERVISOR_NO_COMMUNICATION_NOTE,
                     f.ready_message.empty()
                         ? "check the VirtualBox installation: \"VBoxManage list hostinfo\" failed "
                           "(logged on standard error)"
                         : f.ready_message));
        }
        // The pack matters only for remote desktop, so its absence is at most a warning, and from
        // 7.2.6 not even that.
        if (f.extpack_installed) {
            items.push_back(item("extpack", "extension pack", CHECK_STATUS::ok,
                                 "installed (remote desktop available)"));
        } else if (vbox_has_builtin_vrde(f.version)) {
            items.push_back(item("extpack", "extension pack", CHECK_STATUS::ok,
                                 "none needed: from 7.2.6 remote desktop is part of VirtualBox"));
        } else {
            items.push_back(item("extpack", "extension pack", CHECK_STATUS::warning,
                                 "not installed: jobs run, but cannot offer remote desktop "
                                 "(enable_remotedesktop) to the volunteer",
                                 "install the VirtualBox Extension Pack if jobs are to offer "
                                 "remote desktop"));
        }
    }

    items.push_back(home_item(f));
    items.push_back(cpu_item(f));
    items.push_back(guest_64bit_item(f));
    items.push_back(hypervisor_item(f));

    HOST_BACKENDS usable;
    // Has to be worked out before the QEMU lines are added, or a missing QEMU would make
    // VirtualBox unusable. A problem with the VirtualBox home counts here and does not touch QEMU.
    usable.virtualbox = std::none_of(items.begin(), items.end(), [](const HOST_CHECK_ITEM& i) {
        return i.status == CHECK_STATUS::problem;
    });
    std::vector<HOST_CHECK_ITEM> qemu = evaluate_qemu(f.qemu);
    usable.qemu = std::none_of(qemu.begin(), qemu.end(), [](const HOST_CHECK_ITEM& i) {
        return i.status == CHECK_STATUS::problem;
    });
    items.insert(items.end(), qemu.begin(), qemu.end());
    items.push_back(
        job_item("job_virtualbox", "virtualbox", HYPERVISOR_REQUEST::virtualbox, f, usable));
    items.push_back(job_item("job_qemu", "qemu", HYPERVISOR_REQUEST::qemu, f, usable));
    items.push_back(job_item("job_auto", "auto", HYPERVISOR_REQUEST::automatic, f, usable));

    // One usable hypervisor is enough, so a report can be ready and still contain problems, such
    // as a missing VBoxManage on a host where QEMU works.
    r.ready = usable.virtualbox || usable.qemu;
    // Paths, versions and program output end up in these two fields, so both are escaped here for
    // all lines at once, and the JSON carries the escaped text too. Names and labels are fixed
    // texts of this file and need none.
    for (auto& i : items) {
        i.detail = one_line(i.detail);
        i.action = one_line(i.action);
    }
    // A caller that does not need the verdict for each hypervisor may pass a null pointer.
    if (backends) *backends = usable;
    return r;
}

std::string host_report_text(const HOST_CHECK_REPORT& report, const HOST_BACKENDS* backends) {
    std::string out = check_items_text(report.items);
    int problems = 0;
    // The comparison adds 1 for each problem. Those of both hypervisors are counted together.
    for (const auto& i : report.items) problems += i.status == CHECK_STATUS::problem;
    // Says more only when QEMU alone is usable, because jobs that name no hypervisor then cannot
    // run. With VirtualBox usable, or without `backends`, the general line below is used.
    if (report.ready && backends && backends->qemu && !backends->virtualbox) {
        out +=
            "result: only jobs with <hypervisor>qemu</hypervisor> or auto could run on this "
            "host (under QEMU); jobs without <hypervisor> need VirtualBox\n";
    } else if (report.ready) {
        out += "result: a job could run on this host\n";
    } else {
        out += "result: " + std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
               "; no job can run on this host until fixed\n";
    }
    return out;
}

namespace {

void gather_virtualbox_facts(VBOX_VM& vm, HOST_FACTS& facts) {
    vm.trace_files = false;
    // The home as start-up chooses it. Without the runtime the init data
    // are the defaults (no sandbox); nothing is created or exported here.
    auto aid = std::make_unique<APP_INIT_DATA>();
    kelvo_get_init_data_p(aid.get());
    VBOX_HOME_CHOICE choice = choose_virtualbox_home(getenv("VBOX_USER_HOME"), getenv("HOME"),
                                                     aid->using_sandbox, aid->project_dir);
    facts.home = choice.path;
    facts.home_client_folder = choice.client_folder;
    vm.virtualbox_home_directory = choice.path;
    // Probed before VBoxManage runs, since VirtualBox creates its home.
    facts.home_probe = probe_directory(choice.path);

    std::string cpuinfo;
    // Read before the search for VBoxManage, since evaluate_host judges the processor also on a
    // host without VirtualBox.
    facts.cpuinfo_read = read_proc_text("/proc/cpuinfo", cpuinfo, MAX_CPUINFO);
    facts.cpu = parse_cpu_virt_flags(cpuinfo);

    facts.vboxmanage = find_on_search_path("VBoxManage", getenv("PATH"));
    // Each return leaves the later "checked" fields false, and evaluate_host leaves out the lines
    // that depend on them.
    if (facts.vboxmanage.empty()) return;
    facts.version_checked = true;
    facts.version_result = vm.get_version_information(vm.virtualbox_version);
    facts.version = vm.virtualbox_version;
    if (facts.version_result != 0) return;
    facts.installation_checked = true;
    facts.guest_additions_result = vm.get_guest_additions(vm.virtualbox_guest_additions);
    facts.guest_additions = vm.virtualbox_guest_additions;
    struct stat st;
    // Only a regular file, or a link to one, counts; a directory or a dead path that VirtualBox
    // names is reported as no file.
    facts.guest_additions_file = !facts.guest_additions.empty() &&
                                 stat(facts.guest_additions.c_str(), &st) == 0 &&
                                 S_ISREG(st.st_mode);
    facts.system_ready = vm.is_system_ready(facts.ready_message);
    // evaluate_host is given no VBOX_VM, so what it judges about the driver and hardware
    // virtualisation has to be copied into the facts.
    facts.host = vm.host_info;
    facts.extpack_installed = vm.is_extpack_installed();
}

}  // namespace

void gather_host_facts(VBOX_VM& vm, HOST_FACTS& facts) {
    // The QEMU facts are gathered even when the VirtualBox part stopped early, because either
    // hypervisor can make the host ready.
    gather_virtualbox_facts(vm, facts);
    gather_qemu_facts(facts.qemu, "/dev/kvm", CHECK_PROBE_TIMEOUT);
}

void gather_qemu_facts(QEMU_HOST_FACTS& q, const char* kvm_device, double probe_timeout) {
    // Starts from defaults, so facts of an earlier call cannot show through where this one returns
    // early.
    q = QEMU_HOST_FACTS();
    const char* override_path = getenv("GUESTWARDEN_QEMU");
    // A variable that is set but empty counts as not set; GUESTWARDEN_QEMU_ACCEL and TMPDIR are
    // treated the same way below.
    q.overridden = override_path && *override_path;
    q.emulator = find_qemu_emulator(override_path, getenv("PATH"));
    if (q.emulator.empty()) return;
    q.version_checked = true;
    q.version_result = qemu_emulator_version(q.emulator, q.version);
    if (q.version_result != 0) return;
    // Looked for before the test of the version, since evaluate_qemu reports qemu-img for an old
    // QEMU as well.
    q.qemu_img = find_qemu_img(q.emulator, getenv("PATH"));
    const char* accel = getenv("GUESTWARDEN_QEMU_ACCEL");
    if (accel && *accel) q.accel = accel;
    if (q.version.major < QEMU_MIN_MAJOR) return;
    if (q.accel == "kvm") {
        q.kvm_checked = true;
        struct stat st;
        q.kvm_exists = stat(kvm_device, &st) == 0;
        if (!q.kvm_exists) return;
        // Opened for reading and writing because a device that is merely there may still be closed
        // to this account. The descriptor is not kept; the probe below is given only the
        // accelerator's name.
        int fd = open(kvm_device, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            q.kvm_open_error = errno;
            return;
        }
        close(fd);
    }
    // The probe writes its BIOS's banner to a file of its folder: a private
    // one, so that the check writes nothing where it is run.
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/guestwarden-check-XXXXXX";
    // A folder that cannot be made is recorded as a probe that failed. If probe_run stayed false,
    // evaluate_qemu would leave the line out and QEMU could count as usable without having been
    // tried.
    if (!mkdtemp(dir.data())) {
        q.probe_run = true;
        q.probe_result = ERR_FOPEN;
        return;
    }
    // The steady clock does not jump when the system's time is set, which would otherwise make a
    // probe look slow or quick.
    auto t0 = std::chrono::steady_clock::now();
    q.probe_run = true;
    q.probe_result = run_qemu_probe(q.emulator, q.accel, dir, probe_timeout, q.probe);
    q.probe_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::error_code ec;
    // The form with an error code does not throw; a folder that cannot be removed does not change
    // the verdict.
    std::filesystem::remove_all(dir, ec);
}

std::string host_report_json(const HOST_CHECK_REPORT& report, const HOST_BACKENDS& backends) {
    // The extra member is passed without a comma in front, as check_report_json adds it. The line
    // then begins like {"ready":true,"hypervisors":{"virtualbox":false,"qemu":true},"checks":[.
    return check_report_json(report, std::string("\"hypervisors\":{\"virtualbox\":") +
                                         (backends.virtualbox ? "true" : "false") +
                                         ",\"qemu\":" + (backends.qemu ? "true" : "false") + "}");
}

int run_host_check(bool json) {
    auto vm = std::make_unique<VBOX_VM>();
    HOST_FACTS facts;
    gather_host_facts(*vm, facts);
    HOST_BACKENDS backends;
    HOST_CHECK_REPORT report = evaluate_host(facts, &backends);
    std::string out =
        json ? host_report_json(report, backends) : host_report_text(report, &backends);
    fputs(out.c_str(), stdout);
    fflush(stdout);
    // Warnings do not change the exit status, nor do the problems of one hypervisor while the
    // other is usable: 1 means that neither can run a job.
    return report.ready ? 0 : 1;
}

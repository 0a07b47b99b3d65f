/*
 * Turns the command line into a DRIVER_OPTIONS and produces the texts that go with it: the usage,
 * the note for an unknown argument, the version and the list of option names. Parsing is one pass
 * from left to right that prints nothing and never fails; whatever it can't use becomes a line in
 * `notes` or an entry in `unknown`, for the caller to log or refuse. Number values go through
 * strict readers that accept a text only as a whole, so a bad value leaves the field as it was.
 * The usage text takes its element list from the job file reader's table, and its folder of
 * references from the caller, for which installed_docs_dir can find one.
 */
#include "driver_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gw_version.h"
#include "job_file.h"

namespace {

// The whole of `text` as a finite floating-point number.
bool read_real(const char* text, double& value) {
    if (!text || !*text) return false;
    // strtod sets errno on a range error but doesn't clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    double v = strtod(text, &end);
    // Each test catches a different text: "four" converts nothing, "2x" stops at the x, "1e999"
    // overflows with ERANGE, and "nan" and "inf" are read in full by strtod and are stopped only
    // by isfinite. `value` is written only after all of them pass.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// The whole of `text` as a decimal int.
bool read_int(const char* text, int& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // The int limits are tested on the long because long may be wider: 99999999999 fits a 64-bit
    // long without ERANGE and would be changed by the cast. "2.5" fails earlier, as strtol stops
    // at the point.
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

// Builds one line for `notes`, such as "Ignoring --nthreads '2x': not a number". The value is
// quoted so that an empty one still shows, as ''.
std::string ignored_value(const char* option, const char* value, const char* why) {
    std::string note = "Ignoring ";
    note += option;
    note += " '";
    note += value;
    note += "': ";
    note += why;
    return note;
}

}  // namespace

// The header's extern declaration gives this constant external linkage; a const at namespace scope
// would otherwise be private to this source file.
const char* const GUESTWARDEN_VERSION = GW_VERSION;

// rfind with position 0 can match only at the first character, so it is a "starts with" test. An
// empty argument has no dash and is called "argument".
std::string unknown_option_note(const std::string& arg) {
    const char* what = arg.rfind('-', 0) == 0 ? "option" : "argument";
    return std::string("NOTE: ignoring unknown ") + what + " '" + arg + "'";
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The parser doesn't consult this list: a new option needs its own comparison in
// parse_driver_options as well as an entry here.
const std::vector<std::string>& driver_option_names() {
    static const std::vector<std::string> names = {
        "--trickle",           "--nthreads",   "--vmimage",    "--register_only",
        "--checkpoint_offset", "--hypervisor", "--check-host", "--check-job",
        "--explain",           "--json",       "--version",    "--help"};
    return names;
}

// Options without a required value are handled first, each ending in `continue`; what is left is
// either an option that needs a value or unknown. A repeated option overwrites the earlier one,
// but only when its new value is usable.
void parse_driver_options(int argc, char** argv, DRIVER_OPTIONS& opts) {
    if (!argv) return;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        if (!strcmp(arg, "--register_only")) {
            opts.register_only = true;
            continue;
        }
        if (!strcmp(arg, "--help")) {
            opts.help = true;
            continue;
        }
        if (!strcmp(arg, "--check-host")) {
            opts.check_host = true;
            continue;
        }
        if (!strcmp(arg, "--explain")) {
            // The path is optional: the next argument unless it is an option.
            opts.explain = true;
            // Advancing `i` consumes the path, which would otherwise come round again as an
            // unknown argument. Only a leading "--" marks an option here, so a path with a single
            // dash is taken.
            if (i + 1 < argc && argv[i + 1] && strncmp(argv[i + 1], "--", 2) != 0) {
                opts.explain_path = argv[++i];
            }
            continue;
        }
        if (!strcmp(arg, "--json")) {
            opts.json = true;
            continue;
        }
        if (!strcmp(arg, "--version")) {
            opts.version = true;
            continue;
        }
        if (!strcmp(arg, "--check-job")) {
            opts.check_job = true;
            if (i + 1 < argc && argv[i + 1] && strncmp(argv[i + 1], "--", 2) != 0) {
                opts.check_job_dir = argv[++i];
            }
            continue;
        }
        bool trickle = !strcmp(arg, "--trickle");
        bool nthreads = !strcmp(arg, "--nthreads");
        bool vmimage = !strcmp(arg, "--vmimage");
        bool offset = !strcmp(arg, "--checkpoint_offset");
        bool hypervisor = !strcmp(arg, "--hypervisor");
        // An unknown argument takes no value with it: in "--Trickle 5" both words end up in
        // `unknown`, one after the other.
        if (!trickle && !nthreads && !vmimage && !offset && !hypervisor) {
            opts.unknown.push_back(arg);  // ignored
            continue;
        }
        // The bound is tested before the entry is read, so nothing at or beyond argc is touched. A
        // null entry counts as a missing value too, and parsing ends there.
        if (i + 1 >= argc || !argv[i + 1]) {
            opts.notes.push_back(std::string("Ignoring ") + arg + ": it has no value");
            break;
        }
        // The value is consumed before it is checked, so a rejected one isn't read again as an
        // option.
        const char* value = argv[++i];
        double real = 0;
        int whole = 0;
        if (trickle) {
            if (read_real(value, real)) {
                opts.trickle_period = real;
            } else {
                opts.notes.push_back(ignored_value(arg, value, "not a number of seconds"));
            }
        } else if (nthreads) {
            if (read_real(value, real)) {
                opts.nthreads = real;
            } else {
                opts.notes.push_back(ignored_value(arg, value, "not a number"));
            }
        } else if (vmimage) {
            if (read_int(value, whole)) {
                opts.vmimage = whole;
            } else {
                opts.notes.push_back(ignored_value(arg, value, "not a whole number"));
            }
        } else if (hypervisor) {
            HYPERVISOR_REQUEST r = parse_hypervisor_request(value);
            // Both results mean that no usable name was given; testing them here keeps an earlier
            // good choice and leaves a note instead.
            if (r != HYPERVISOR_REQUEST::unset && r != HYPERVISOR_REQUEST::invalid) {
                opts.hypervisor = r;
            } else {
                opts.notes.push_back(ignored_value(arg, value, "not virtualbox, qemu or auto"));
            }
        } else if (read_int(value, whole) && whole >= 0 && whole <= 599) {
            // This branch is "--checkpoint_offset" by elimination, so another option with a value
            // must be tested before it. The flag tells an explicit 0 from an option not given, as
            // the number alone is 0 in both cases.
            opts.checkpoint_offset_set = true;
            opts.checkpoint_offset = whole;
        } else {
            opts.notes.push_back(ignored_value(arg, value, "not a whole number of seconds 0-599"));
        }
    }
}

// Works on the path's text first: "/opt/gw/bin/guestwarden" gives the folder "/opt/gw/bin", whose
// last part must be exactly "bin", and then "/opt/gw/share/doc/guestwarden/docs". A relative
// "bin/guestwarden" has no second slash and gives the empty string.
std::string installed_docs_dir(const std::string& executable) {
    size_t slash = executable.rfind('/');
    if (slash == std::string::npos) return "";
    std::string bin = executable.substr(0, slash);
    size_t up = bin.rfind('/');
    if (up == std::string::npos || bin.substr(up + 1) != "bin") return "";
    std::string docs = bin.substr(0, up) + "/share/doc/guestwarden/docs";
    struct stat st;
    std::string file = docs + "/job-file.md";
    // One regular file stands for the whole folder; endings.md isn't looked for.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return docs;
}

std::string driver_usage(const char* program, const std::string& docs) {
    std::string usage = "Usage: ";
    // A null or empty program name falls back to "guestwarden".
    usage += program && *program ? program : "guestwarden";
    usage +=
        " [OPTIONS]\n"
        "Runs the job of the current slot directory in a VM (VirtualBox, or QEMU with KVM)\n"
        "for the kelvo client.\n"
        "\n"
        "  --trickle SECONDS          send a \"cpu_time\" trickle every SECONDS of elapsed time\n"
        "  --nthreads N               give the VM N CPUs instead of the client's count\n"
        "  --vmimage N                use the disk image vm_image_N.vdi instead of vm_image.vdi\n"
        "  --register_only            create or register the VM, then stop without starting it\n"
        "  --checkpoint_offset N      delay the first checkpoint by N seconds (0-599) instead\n"
        "                             of a random offset\n"
        "  --hypervisor NAME          virtualbox, qemu or auto: the hypervisor to run the job\n"
        "                             with, over the job file's <hypervisor> (default:\n"
        "                             virtualbox; auto: VirtualBox when VBoxManage is on\n"
        "                             PATH, else QEMU with KVM)\n"
        "  --check-host               check whether this host can run VM jobs (VirtualBox,\n"
        "                             its kernel driver, home directory, the processor;\n"
        "                             QEMU, qemu-img and KVM) and what each <hypervisor>\n"
        "                             setting would run under, one line per check, touching\n"
        "                             no VM; exit 0 when a job could run, 1 otherwise\n"
        "  --check-job [DIR]          check the job package in DIR (default: the current\n"
        "                             folder) as the program would read it: vbox_job.xml,\n"
        "                             the disk image and other media, and, with VBoxManage\n"
        "                             on PATH, the OS type and memory; one line per finding,\n"
        "                             touching no VM and writing nothing; exit 0 when the\n"
        "                             package would run, 1 otherwise\n"
        "  --explain [PATH]           read the job's log (PATH: a slot directory or its\n"
        "                             stderr.txt, default the current directory) and tell\n"
        "                             how each run ended and what to do; touches no VM\n"
        "  --json                     with --check-host, --check-job or --explain: print the\n"
        "                             report as one JSON object\n"
        "  --version                  print the version and exit\n"
        "  --help                     print this text and exit\n"
        "\n"
        "Environment:\n"
        "  VBOX_USER_HOME             VirtualBox's home folder (default: $HOME/.VirtualBox;\n"
        "                             a sandboxed client's own folder whatever it says)\n"
        "  GUESTWARDEN_QEMU           the QEMU emulator to run instead of the\n"
        "                             qemu-system-x86_64 on PATH (tests point it at a fake)\n"
        "  GUESTWARDEN_QEMU_ACCEL     QEMU's accelerator instead of kvm; tcg is for tests\n"
        "                             only, never for volunteers: far too slow for jobs\n"
        "\n"
        "Run by hand (no init_data.xml in the folder), an unknown option is refused with\n"
        "exit status 2 and nothing is written; under the client it is logged and ignored.\n"
        "Started by the client, the program logs to stderr.txt in the slot. The job file\n"
        "and the package are described in " +
        (docs.empty() ? std::string("docs") : docs) +
        "/job-file.md, the endings (exit\n"
        "statuses and reasons) in " +
        (docs.empty() ? std::string("docs") : docs) +
        "/endings.md.\n"
        "\n"
        "The job file vbox_job.xml in the slot describes the VM and the job. Its elements:\n";
    // One list: the reader's own table.
    std::string line(1, ' ');
    for (const JOB_ELEMENT& e : job_elements()) {
        // The 2 counts the space before the name and the comma after it, so no line passes 79
        // columns unless a single name is too long. With 70 characters in `line`, a name of 7
        // still fits (79) and one of 8 starts a new line. Each line begins with one space, which
        // with the name's own makes the indent of two.
        if (line.size() + strlen(e.name) + 2 > 79) {
            usage += line;
            usage += '\n';
            line.assign(1, ' ');
        }
        line += ' ';
        line += e.name;
        line += ',';
    }
    // A full line is flushed only when another name follows, so the last name and its comma are
    // still in `line` here.
    line.pop_back();  // the last comma
    usage += line;
    usage += '\n';
    return usage;
}

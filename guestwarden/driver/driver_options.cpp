#include "driver_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The whole of `text` as a finite floating-point number.
bool read_real(const char* text, double& value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text, &end);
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
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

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
        if (!strcmp(arg, "--json")) {
            opts.json = true;
            continue;
        }
        bool trickle = !strcmp(arg, "--trickle");
        bool nthreads = !strcmp(arg, "--nthreads");
        bool vmimage = !strcmp(arg, "--vmimage");
        bool offset = !strcmp(arg, "--checkpoint_offset");
        if (!trickle && !nthreads && !vmimage && !offset) continue;  // unknown: ignored
        if (i + 1 >= argc || !argv[i + 1]) {
            opts.notes.push_back(std::string("Ignoring ") + arg + ": it has no value");
            break;
        }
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
        } else if (read_int(value, whole) && whole >= 0 && whole <= 599) {
            opts.checkpoint_offset_set = true;
            opts.checkpoint_offset = whole;
        } else {
            opts.notes.push_back(ignored_value(arg, value, "not a whole number of seconds 0-599"));
        }
    }
}

std::string driver_usage(const char* program) {
    std::string usage = "Usage: ";
    usage += program && *program ? program : "guestwarden";
    usage +=
        " [OPTIONS]\n"
        "Runs the job of the current slot directory in a VirtualBox VM for the kelvo client.\n"
        "\n"
        "  --trickle SECONDS          send a \"cpu_time\" trickle every SECONDS of elapsed time\n"
        "  --nthreads N               give the VM N CPUs instead of the client's count\n"
        "  --vmimage N                use the disk image vm_image_N.vdi instead of vm_image.vdi\n"
        "  --register_only            create or register the VM, then stop without starting it\n"
        "  --checkpoint_offset N      delay the first checkpoint by N seconds (0-599) instead\n"
        "                             of a random offset\n"
        "  --check-host               check whether this host can run VM jobs (VirtualBox,\n"
        "                             its kernel driver, home directory, the processor),\n"
        "                             one line per check, touching no VM; exit 0 when a job\n"
        "                             could run, 1 otherwise\n"
        "  --json                     with --check-host: print the report as one JSON object\n"
        "  --help                     print this text and exit\n"
        "\n"
        "The job file vbox_job.xml in the slot describes the VM and the job. Its elements:\n"
        "  values: os_name, memory_size_mb, vm_disk_controller_type, vm_disk_controller_model,\n"
        "    job_duration, minimum_checkpoint_interval, fraction_done_filename, pf_guest_port,\n"
        "    pf_host_port, port_forward (host_port, guest_port, nports, is_remote),\n"
        "    copy_to_shared, trickle_trigger_file, completion_trigger_file\n"
        "  switches (<name/>, or <name>1</name>): enable_network, network_bridged_mode,\n"
        "    enable_shared_directory, enable_floppyio, enable_cache_disk,\n"
        "    enable_isocontextualization, enable_remotedesktop, enable_tarn_dataformat,\n"
        "    poll_every_second (read the VM's state every second, not only when it can\n"
        "    have changed and at most 10 s apart)\n";
    return usage;
}

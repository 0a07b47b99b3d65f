// The QEMU installation: the emulator and qemu-img, the version the
// backend needs (the QMP snapshot jobs that leave the floppy out came with
// 6.0), the accelerator, the folder of port reservations, and the probe
// that shows the accelerator runs guest code.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app_init_data.h"
#include "error.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "qemu_discovery.h"
#include "qemu_vm.h"

std::string qemu_state_directory(const char* project_dir, const char* home) {
    if (project_dir && *project_dir) return std::string(project_dir) + "/../guestwarden";
    if (home && *home) return std::string(home) + "/.guestwarden";
    return "";
}

QEMU_VM::QEMU_VM() {
    // QEMU is this program's child and runs each virtual CPU in a thread.
    priority_every_thread = true;
}

QEMU_VM::~QEMU_VM() = default;

const char* QEMU_VM::hypervisor_name() const {
    return "QEMU";
}

std::string QEMU_VM::hypervisor_version() const {
    return version_known ? qemu_version_text(version) : "";
}

int QEMU_VM::initialize() {
    emulator = find_qemu_emulator(getenv("GUESTWARDEN_QEMU"), getenv("PATH"));
    if (emulator.empty()) {
        gw_log("ERROR: QEMU (qemu-system-x86_64) was not found on PATH.\n");
        return ERR_NOT_FOUND;
    }
    qemu_img = find_qemu_img(emulator, getenv("PATH"));
    if (qemu_img.empty()) {
        gw_log("ERROR: qemu-img was not found beside %s or on PATH.\n", emulator.c_str());
        return ERR_NOT_FOUND;
    }
    int rc = qemu_emulator_version(emulator, version);
    if (rc) {
        gw_log("ERROR: '%s --version' gave no version (%d).\n", emulator.c_str(), rc);
        return rc == ERR_TIMEOUT || rc == ERR_FORK ? rc : ERR_BAD_FORMAT;
    }
    version_known = true;
    if (!qemu_version_at_least(version, 6, 0, 0)) {
        gw_log("ERROR: QEMU %s is too old: guestwarden needs QEMU 6.0 or newer.\n",
               qemu_version_text(version).c_str());
        return ERR_BAD_FORMAT;
    }
    const char* accel_env = getenv("GUESTWARDEN_QEMU_ACCEL");
    accel = accel_env && *accel_env ? accel_env : "kvm";

    auto aid = std::make_unique<APP_INIT_DATA>();  // large: keep it off the stack
    kelvo_get_init_data_p(aid.get());
    state_directory = qemu_state_directory(aid->project_dir, getenv("HOME"));
    if (!state_directory.empty() && mkdir(state_directory.c_str(), 0775) != 0 && errno != EEXIST) {
        // Without the folder ports are taken unreserved (port_reservation.h).
        gw_log("NOTE: cannot create %s; host ports are not reserved.\n", state_directory.c_str());
    }
    return 0;
}

bool QEMU_VM::is_system_ready(std::string& message) {
    if (probe_passed) return true;
    QEMU_PROBE probe;
    if (run_qemu_probe(emulator, accel, probe_directory, QEMU_PROBE_TIMEOUT, probe) != 0) {
        message = "QEMU could not be started for its accelerator probe.";
        return false;
    }
    if (probe.passed) return true;
    if (probe.timed_out) {
        char limit[32];
        snprintf(limit, sizeof limit, "%.0f", QEMU_PROBE_TIMEOUT);
        message = "QEMU's " + accel + " probe did not finish within " + limit +
                  " seconds: the accelerator hangs.";
    } else if (probe.failure != QEMU_FAILURE::none) {
        message = std::string("QEMU's ") + accel +
                  " probe failed: " + qemu_failure_phrase(probe.failure) + ".";
    } else {
        message = "QEMU's " + accel + " probe did not run the BIOS.";
    }
    return false;
}

// The VirtualBox installation as start-up finds it: the user-home directory
// (and the environment every VBoxManage run sees), the version, the
// guest-additions image, the extension pack and the host's readiness.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app_init_data.h"
#include "error.h"
#include "filesys.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "vbox.h"

// Picks the directory without touching the disk or the environment; initialize acts on the answer.
// VBOX_USER_HOME wins over the .VirtualBox folder in the home, but a sandbox or a null `home`
// overrides both, even when VBOX_USER_HOME is set.
VBOX_HOME_CHOICE choose_virtualbox_home(const char* vbox_user_home, const char* home,
                                        bool using_sandbox, const char* project_dir) {
    VBOX_HOME_CHOICE choice;
    if (vbox_user_home) {
        choice.path = vbox_user_home;
    } else if (home) {
        choice.path = std::string(home) + "/.VirtualBox";
    }
    // In a sandbox (or without a home) the client's own folder beside the
    // projects holds VirtualBox's state, for this and every later run.
    if (using_sandbox || !home) {
        // The path is not normalised: a project directory of /srv/projects/a gives
        // /srv/projects/a/../virtualbox, which resolves to /srv/projects/virtualbox.
        choice.path = std::string(project_dir ? project_dir : "") + "/../virtualbox";
        // Tells initialize that the folder may have to be created and must be exported as
        // VBOX_USER_HOME.
        choice.client_folder = true;
    }
    return choice;
}

const char* VBOX_VM::hypervisor_name() const {
    return "VirtualBox";
}

std::string VBOX_VM::hypervisor_version() const {
    return virtualbox_version;
}

// The home directory and the environment are settled before the first VBoxManage run, because
// child processes inherit the environment as it is when they start.
int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    kelvo_get_init_data_p(&aid);

    virtualbox_install_directory.clear();
    VBOX_HOME_CHOICE choice = choose_virtualbox_home(getenv("VBOX_USER_HOME"), getenv("HOME"),
                                                     aid.using_sandbox, aid.project_dir);
    virtualbox_home_directory = choice.path;
    if (choice.client_folder) {
        if (!kelvo_file_exists(virtualbox_home_directory.c_str())) {
            kelvo_mkdir(virtualbox_home_directory.c_str());
        }
        // The last argument lets the new value replace one already set. A failure is logged and
        // start-up goes on.
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1)) {
            gw_log("Failed to modify the VBOX_USER_HOME path.\n");
        }
    }

    int retval = get_version_information(virtualbox_version);
    // A failed version query ends start-up here, and the guest additions are not looked up.
    if (retval) return retval;
    return get_guest_additions(virtualbox_guest_additions);
}

int VBOX_VM::get_version_information(std::string& version) {
    std::string command, output;
    int retval = vbm_popen(VBM_COMMAND().word("--version"), command, output, "version check", true,
                           true, VBM_TIMEOUT, true);
    // Set even if the run failed, from whatever output there was, so callers have to go by the
    // returned code.
    version = clean_version_text(output);
    return retval;
}

int VBOX_VM::get_guest_additions(std::string& path) {
    std::string command, output;
    int retval = vbm_popen(VBM_COMMAND().word("list").word("systemproperties"), command, output,
                           "guest additions", true, true, VBM_TIMEOUT, true);
    // The output is judged before the run's own code: with no path in it the result is
    // ERR_NOT_FOUND, whatever the tool returned. The tool's code gets through only along with a
    // path.
    if (!parse_guest_additions_path(output, path)) return ERR_NOT_FOUND;
    if (path.empty()) return ERR_NOT_FOUND;
    return retval;
}

bool VBOX_VM::get_slot_directory(std::string& dir) {
    // The error_code overload reports a vanished working directory without throwing; the caller
    // then gets false and an empty `dir`.
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
    if (ec) dir.clear();
    return !dir.empty();
}

std::string VBOX_VM::slot_path(const std::string& slot_dir, const std::string& name) {
    // With no slot directory the bare name is returned, which then counts as relative to the
    // working directory.
    return slot_dir.empty() ? name : slot_dir + "/" + name;
}

bool VBOX_VM::is_virtualbox_version_newer(int major, int minor, int release) {
    return is_version_newer(virtualbox_version, major, minor, release);
}

bool VBOX_VM::is_extpack_installed() {
    std::string command, output;
    int retval = vbm_popen(VBM_COMMAND().word("list").word("extpacks"), command, output,
                           "extpack detection", false, false, VBM_TIMEOUT, true);
    // Both conditions are needed: the query can succeed and still list no pack that offers VRDE.
    return retval == 0 && extpack_output_has_vrde(output);
}

bool VBOX_VM::is_system_ready(std::string& message) {
    std::string command, output;
    int retval = vbm_popen(VBM_COMMAND().word("list").word("hostinfo"), command, output,
                           "host info", true, true, VBM_TIMEOUT, true);
    // A failed run alone makes the host unready and leaves `message` as the caller passed it. The
    // checks below are not exclusive: each that applies overwrites `message`, so a missing driver
    // is reported in preference to the others.
    bool ready = retval == 0;
    HOSTINFO_CHECK host = check_hostinfo(output);
    if (host.empty) {
        gw_log("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!host.has_processor_count) {
        gw_log("WARNING: Communication with VM Hypervisor failed.\n");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    if (host.driver_missing) {
        char prefix[256];
        // The log text spans two lines; the second gets its own prefix here so that it looks like
        // a separate entry.
        guestwarden_msg_prefix(prefix, sizeof prefix);
        gw_log(
            "WARNING: The vboxdrv kernel module is not loaded.\n%s WARNING: Please "
            "update/recompile VirtualBox kernel drivers.\n",
            prefix);
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

int VBOX_VM::get_install_directory(std::string& dir) {
    dir.clear();
    return 0;
}

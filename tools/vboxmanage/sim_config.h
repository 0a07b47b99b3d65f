// Configuration of the VBoxManage stand-in: where its home is and how the
// simulated installation looks. The home is $VBOX_USER_HOME, else
// $HOME/.VirtualBox. The optional file <home>/vboxsim.conf holds
// "key = value" lines (see README.md) that tests use to pick the version,
// the extension pack, the vboxdrv warning and the timing of transitions.
#pragma once

#include <string>

namespace vboxsim {

struct SimConfig {
    std::string version = "7.0.14";     // major.minor.patch[_suffix]
    std::string revision = "161095";    // printed after "r"; empty for none
    std::string extpack = "installed";  // installed | none
    std::string extpack_name;           // empty: the name of the version's era
    bool driver_missing = false;        // vboxdrv warning; VMs cannot start
    // A distribution's package (package = distribution) instead of Oracle's:
    // its wrapper's warning wording, no guest-additions image unless
    // `guest_additions` names one, and a version suffix ("_Ubuntu" unless
    // the version has one).
    bool distribution = false;
    bool guest_additions_set = false;  // guest_additions given in the file
    std::string guest_additions;       // path; default <home>/VBoxGuestAdditions.iso
    int processor_count = 0;           // 0: the host's count
    bool hw_virtualization = true;
    double transition_s = 0.15;     // how long intermediate states last
    double request_timeout_s = 60;  // how long a command waits for the VM process
    bool call_log = true;
    // The informational line a snapshot restore prints before its progress:
    // "Restoring snapshot 'NAME' (UUID)" by default; `restore_wording`
    // gives another text (empty: no line), as a VirtualBox that words it
    // otherwise would print. The restore itself is the same.
    bool restore_wording_set = false;
    std::string restore_wording;
    long long call_log_max_bytes = 16ll << 20;  // the call log rotates past this; 0: never
    // A process whose end ends every VM process of this home (a test's, so
    // that a test that is killed leaves no VM running); 0 for none. The
    // start tick (from /proc/PID/stat, 0 for any) guards against a reused id.
    int owner_pid = 0;
    long long owner_start = 0;

    int major() const;
    int minor() const;
    int patch() const;  // leading digits of the third number
    // "7.0.14r161095" as --version prints it.
    std::string version_text() const;
    // Whether the configured version is at least major.minor.
    bool at_least(int major, int minor) const;
    // ... at least major.minor.patch.
    bool at_least(int major, int minor, int patch) const;
    // Whether the remote-desktop server is part of VirtualBox itself (7.2.6
    // and later), so that no extension pack lists a VRDE module.
    bool builtin_vrde() const;
    // The extension pack's display name for this version.
    std::string extpack_display_name() const;
};

// Resolves the home directory (empty when neither variable is set).
std::string resolve_home();

// Reads <home>/vboxsim.conf; unknown keys and bad values are ignored, so a
// damaged file falls back to the defaults.
SimConfig load_config(const std::string& home);

}  // namespace vboxsim

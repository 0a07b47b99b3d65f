/*
 * Maps a version text to a row of a constant table by major and minor number; the release number
 * matters only for the built-in remote desktop. Both lookups parse the text with
 * parse_version_numbers, and a failed parse gives row 0 or false. The search relies on the row
 * order, so a new family has to go in at its sorted place.
 */
#include "vbox_family.h"

#include "vbox_output.h"

const VBOX_FAMILY VBOX_FAMILIES[] = {
    {"older", 0, 0, "--audio", "--clipboard", "--sataportcount", false, -1},
    {"4.2", 4, 2, "--audio", "--clipboard", "--sataportcount", true, -1},
    {"4.3", 4, 3, "--audio", "--clipboard", "--portcount", true, -1},
    {"5.x", 5, 0, "--audio", "--clipboard", "--portcount", true, -1},
    {"6.0", 6, 0, "--audio", "--clipboard", "--portcount", true, -1},
    {"6.1", 6, 1, "--audio", "--clipboard-mode", "--portcount", true, -1},
    {"7.0", 7, 0, "--audio-driver", "--clipboard-mode", "--portcount", true, -1},
    {"7.1", 7, 1, "--audio-driver", "--clipboard-mode", "--portcount", true, -1},
    // From 7.2.6 the VRDP server ships with VirtualBox; 7.2.4 still had it
    // in the extension pack.
    {"7.2", 7, 2, "--audio-driver", "--clipboard-mode", "--portcount", true, 6},
};
const size_t VBOX_FAMILIES_COUNT = sizeof VBOX_FAMILIES / sizeof VBOX_FAMILIES[0];

const VBOX_FAMILY& vbox_family(std::string_view version) {
    int major = 0, minor = 0, release = 0;
    if (!parse_version_numbers(version, major, minor, release)) return VBOX_FAMILIES[0];
    const VBOX_FAMILY* found = &VBOX_FAMILIES[0];
    // The last row not later than the version wins: 5.2.44 passes 4.2, 4.3 and 5.0, fails 6.0 and
    // gets "5.x".
    for (size_t i = 1; i < VBOX_FAMILIES_COUNT; ++i) {
        const VBOX_FAMILY& f = VBOX_FAMILIES[i];
        if (major > f.major || (major == f.major && minor >= f.minor)) found = &f;
    }
    return *found;
}

const VBOX_FAMILY& newest_vbox_family() {
    return VBOX_FAMILIES[VBOX_FAMILIES_COUNT - 1];
}

bool vbox_has_builtin_vrde(std::string_view version) {
    int major = 0, minor = 0, release = 0;
    if (!parse_version_numbers(version, major, minor, release)) return false;
    const VBOX_FAMILY& f = vbox_family(version);
    if (f.builtin_vrde_release < 0) return false;
    // A later family than the one it came with has it from its first release.
    bool later_family = major != f.major || minor != f.minor;
    // 7.2.4 fails 4 >= 6 in row 7.2; 7.3.0 gets the same row but differs in minor, so its release
    // 0 does not count against it.
    return later_family || release >= f.builtin_vrde_release;
}

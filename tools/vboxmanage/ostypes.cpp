// Guest OS type table (see ostypes.h).
#include "ostypes.h"

#include "text_util.h"

namespace vboxsim {

namespace {

// The order of the rows is the order all_ostypes hands out. Keep ids distinct even when case is
// ignored, since find_ostype returns the first match and would hide a later one.
const OsType TYPES[] = {
    {"Other", "Other/Unknown"},
    {"Other_64", "Other/Unknown (64-bit)"},
    {"Linux", "Other Linux (32-bit)"},
    {"Linux_64", "Other Linux (64-bit)"},
    {"Linux22", "Linux 2.2 (32-bit)"},
    {"Linux24", "Linux 2.4 (32-bit)"},
    {"Linux24_64", "Linux 2.4 (64-bit)"},
    {"Linux26", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
    {"Linux26_64", "Linux 2.6 / 3.x / 4.x / 5.x (64-bit)"},
    {"ArchLinux", "Arch Linux (32-bit)"},
    {"ArchLinux_64", "Arch Linux (64-bit)"},
    {"Debian", "Debian (32-bit)"},
    {"Debian_64", "Debian (64-bit)"},
    {"Fedora", "Fedora (32-bit)"},
    {"Fedora_64", "Fedora (64-bit)"},
    {"Gentoo", "Gentoo (32-bit)"},
    {"Gentoo_64", "Gentoo (64-bit)"},
    {"RedHat", "Red Hat (32-bit)"},
    {"RedHat_64", "Red Hat (64-bit)"},
    {"OpenSUSE", "openSUSE (32-bit)"},
    {"OpenSUSE_64", "openSUSE (64-bit)"},
    {"Ubuntu", "Ubuntu (32-bit)"},
    {"Ubuntu_64", "Ubuntu (64-bit)"},
    {"Oracle", "Oracle Linux (32-bit)"},
    {"Oracle_64", "Oracle Linux (64-bit)"},
    {"FreeBSD", "FreeBSD (32-bit)"},
    {"FreeBSD_64", "FreeBSD (64-bit)"},
    {"WindowsXP", "Windows XP (32-bit)"},
    {"Windows7", "Windows 7 (32-bit)"},
    {"Windows7_64", "Windows 7 (64-bit)"},
    {"Windows10", "Windows 10 (32-bit)"},
    {"Windows10_64", "Windows 10 (64-bit)"},
    {"Windows11_64", "Windows 11 (64-bit)"},
    {"DOS", "DOS"},
};

}  // namespace

// The span refers to the static table itself, so it stays valid for the whole run and a new row
// needs no count updated.
std::span<const OsType> all_ostypes() {
    return TYPES;
}

const OsType* find_ostype(const std::string& id) {
    // "ubuntu_64" finds the row "Ubuntu_64". The pointer leads into the table, so callers get the
    // id in its listed spelling and must not free it.
    for (const auto& t : TYPES)
        if (iequals(t.id, id)) return &t;
    // An unknown id does not fall back to the "Other" row; callers must handle nullptr.
    return nullptr;
}

}  // namespace vboxsim

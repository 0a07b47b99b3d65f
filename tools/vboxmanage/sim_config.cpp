// Configuration of the VBoxManage stand-in (see sim_config.h).
#include "sim_config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "os_util.h"
#include "text_util.h"

namespace vboxsim {

// Reads the simulated installation's settings from a "key = value" file and answers version
// questions about them. load_config starts from the struct's defaults, lets the lines of the file
// override them in turn, and applies the distribution rules last, once it knows which keys were
// given. The version stays text: the number methods split it again on each call, so a change to
// `version` shows at once. The at_least methods compare those numbers, and the choices that depend
// on VirtualBox's era go through them.
int SimConfig::major() const {
    return static_cast<int>(parse_int(split(version, '.')[0]).value_or(0));
}

// A version without a second part, such as "7", gives 0, as does a second part that is not wholly
// a number.
int SimConfig::minor() const {
    auto parts = split(version, '.');
    return parts.size() > 1 ? static_cast<int>(parse_int(parts[1]).value_or(0)) : 0;
}

int SimConfig::patch() const {
    auto parts = split(version, '.');
    if (parts.size() < 3) return 0;
    // The third part may carry a suffix, which parse_int would refuse: "14_Ubuntu" gives n = 2 and
    // so 14. With no leading digit the empty text gives 0.
    size_t n = 0;
    while (n < parts[2].size() && std::isdigit(static_cast<unsigned char>(parts[2][n]))) ++n;
    return static_cast<int>(parse_int(parts[2].substr(0, n)).value_or(0));
}

std::string SimConfig::version_text() const {
    return revision.empty() ? version : version + "r" + revision;
}

bool SimConfig::at_least(int maj, int min) const {
    return major() > maj || (major() == maj && minor() >= min);
}

bool SimConfig::at_least(int maj, int min, int pat) const {
    // The patch counts only when major and minor are both equal. Against 7.2.6, version 7.3.0 is
    // decided by the two-number form and passes, while 7.2.5 comes down to 5 >= 6 and fails.
    return major() != maj || minor() != min ? at_least(maj, min) : patch() >= pat;
}

bool SimConfig::builtin_vrde() const {
    return at_least(7, 2, 6);
}

std::string SimConfig::extpack_display_name() const {
    if (!extpack_name.empty()) return extpack_name;
    return at_least(7, 1) ? "Oracle VirtualBox Extension Pack"
                          : "Oracle VM VirtualBox Extension Pack";
}

std::string resolve_home() {
    const char* v = getenv("VBOX_USER_HOME");
    // A variable that is set but empty counts as unset, so the search goes on to HOME.
    if (v && *v) return absolute_path(v);
    const char* h = getenv("HOME");
    if (h && *h) return absolute_path(std::string(h) + "/.VirtualBox");
    return "";
}

SimConfig load_config(const std::string& home) {
    SimConfig c;
    c.guest_additions = home + "/VBoxGuestAdditions.iso";
    auto text = read_file_prefix(home + "/vboxsim.conf", 65536);
    if (!text) return c;
    for (const auto& raw : split(*text, '\n')) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' separates, so a value may itself contain '='.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string val = trim(line.substr(eq + 1));
        auto as_bool = [&](bool dflt) {
            if (val == "1" || val == "yes" || val == "on" || val == "true") return true;
            if (val == "0" || val == "no" || val == "off" || val == "false") return false;
            return dflt;
        };
        if (key == "version") {
            // "7.0.14r161095" or "7.0.14": split the revision off the last 'r'
            // that is followed by digits only.
            size_t r = val.rfind('r');
            if (r != std::string::npos && r + 1 < val.size() &&
                parse_int(val.substr(r + 1)).has_value()) {
                c.version = val.substr(0, r);
                c.revision = val.substr(r + 1);
            } else {
                c.version = val;
                // Clears the default revision too, so a version given without one is printed
                // without an "r" part.
                c.revision = "";
            }
        } else if (key == "extpack") {
            c.extpack = val;
        } else if (key == "extpack_name") {
            c.extpack_name = val;
        } else if (key == "driver_missing") {
            c.driver_missing = as_bool(false);
        } else if (key == "package") {
            c.distribution = val == "distribution";
        } else if (key == "guest_additions") {
            c.guest_additions_set = true;
            c.guest_additions = val;
        } else if (key == "processor_count") {
            c.processor_count = static_cast<int>(parse_int(val).value_or(0));
        } else if (key == "hw_virtualization") {
            c.hw_virtualization = as_bool(true);
        } else if (key == "transition_ms") {
            // The file counts in milliseconds and the field in seconds: 150 becomes 0.15. A value
            // that does not parse or is out of range leaves the field as it was.
            if (auto ms = parse_double(val); ms && *ms >= 0 && *ms <= 60000)
                c.transition_s = *ms / 1000;
        } else if (key == "request_timeout_ms") {
            if (auto ms = parse_double(val); ms && *ms >= 10 && *ms <= 3600000)
                c.request_timeout_s = *ms / 1000;
        } else if (key == "call_log") {
            c.call_log = as_bool(true);
        } else if (key == "call_log_max_bytes") {
            if (auto n = parse_int(val); n && *n >= 0) c.call_log_max_bytes = *n;
        } else if (key == "restore_wording") {
            c.restore_wording_set = true;
            c.restore_wording = val;
        } else if (key == "owner_pid") {
            c.owner_pid = static_cast<int>(parse_int(val).value_or(0));
        } else if (key == "owner_start") {
            c.owner_start = parse_int(val).value_or(0);
        }
    }
    // Done after the loop so that the order of the `package`, `version` and `guest_additions`
    // lines does not matter.
    if (c.distribution) {
        if (c.version.find('_') == std::string::npos) c.version += "_Ubuntu";
        // The image is a package of its own, not installed here.
        if (!c.guest_additions_set) {
            c.guest_additions_set = true;
            c.guest_additions.clear();
        }
    }
    return c;
}

}  // namespace vboxsim

// Settable init data values and the writer of "init_data.xml".
#include "init_values.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "init_data_record.h"
#include "numbers.h"

namespace clientsim {

namespace {

using Member = std::variant<int InitValues::*, double InitValues::*, bool InitValues::*,
                            std::string InitValues::*>;

// One row of the table: an element name and a pointer to the InitValues member that holds it. The
// pointer is not tied to an object, so one constant table serves every InitValues. The variant's
// alternative carries the member's type, and that type selects the parser in apply_init_setting; a
// new scalar of these four types needs only a row.
struct Setting {
    const char* name;
    Member member;
};

// Every scalar element of the file, by name.
const Setting kSettings[] = {
    {"major_version", &InitValues::major_version},
    {"minor_version", &InitValues::minor_version},
    {"release", &InitValues::release},
    {"app_version", &InitValues::app_version},
    {"app_name", &InitValues::app_name},
    {"userid", &InitValues::userid},
    {"teamid", &InitValues::teamid},
    {"hostid", &InitValues::hostid},
    {"user_name", &InitValues::user_name},
    {"team_name", &InitValues::team_name},
    {"project_dir", &InitValues::project_dir},
    {"kelvo_dir", &InitValues::kelvo_dir},
    {"authenticator", &InitValues::authenticator},
    {"wu_name", &InitValues::wu_name},
    {"result_name", &InitValues::result_name},
    {"shm_key", &InitValues::shm_key},
    {"slot", &InitValues::slot},
    {"client_pid", &InitValues::client_pid},
    {"wu_cpu_time", &InitValues::wu_cpu_time},
    {"starting_elapsed_time", &InitValues::starting_elapsed_time},
    {"using_sandbox", &InitValues::using_sandbox},
    {"vm_extensions_disabled", &InitValues::vm_extensions_disabled},
    {"user_total_credit", &InitValues::user_total_credit},
    {"user_expavg_credit", &InitValues::user_expavg_credit},
    {"host_total_credit", &InitValues::host_total_credit},
    {"host_expavg_credit", &InitValues::host_expavg_credit},
    {"resource_share_fraction", &InitValues::resource_share_fraction},
    {"checkpoint_period", &InitValues::checkpoint_period},
    {"fraction_done_start", &InitValues::fraction_done_start},
    {"fraction_done_end", &InitValues::fraction_done_end},
    {"gpu_type", &InitValues::gpu_type},
    {"gpu_device_num", &InitValues::gpu_device_num},
    {"gpu_opencl_dev_index", &InitValues::gpu_opencl_dev_index},
    {"gpu_usage", &InitValues::gpu_usage},
    {"ncpus", &InitValues::ncpus},
    {"rsc_fpops_est", &InitValues::rsc_fpops_est},
    {"rsc_fpops_bound", &InitValues::rsc_fpops_bound},
    {"rsc_memory_bound", &InitValues::rsc_memory_bound},
    {"rsc_disk_bound", &InitValues::rsc_disk_bound},
    {"computation_deadline", &InitValues::computation_deadline},
    {"vbox_window", &InitValues::vbox_window},
};

// Parses an integer in the given base and narrows it to int. `out` is written only on success, so
// a caller may pass a live field and keep its old value on failure.
bool parse_int(const std::string& s, int base, int* out) {
    long v = 0;
    // Where long has 64 bits, "99999999999" parses without trouble. The range test refuses it
    // before the cast could change its value.
    if (!parse_long(s, base, &v) || v < -2147483648L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

// Accepts exactly six lower-case spellings; "TRUE" or "on" is refused and leaves `out` untouched.
bool parse_bool(const std::string& s, bool* out) {
    if (s == "1" || s == "true" || s == "yes") {
        *out = true;
    } else if (s == "0" || s == "false" || s == "no") {
        *out = false;
    } else {
        return false;
    }
    return true;
}

// Accepts ASCII letters, digits and underscores, at least one of them. The empty case is what
// "pref." with nothing after the dot produces.
bool plain_name(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s) {
        // isalnum is undefined for negative values other than EOF, and a plain char above 0x7f can
        // be negative, hence the cast.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// The element texts the format writes unescaped must not be able to end or
// open an element.
bool safe_raw_text(const std::string& s) {
    // A '<' could start a tag and an '&' an entity. A lone '>' does neither and is allowed.
    return s.find_first_of("<&") == std::string::npos;
}

// One value of a nested record (host description, proxy settings) by its
// element name, checked for the kind `field_type` gives it: 't' a text the
// file writes unescaped, 'e' a text it escapes, 'i' an integer, 'd' a
// number, 'b' a boolean (kept as "1" or "0").
bool apply_record_setting(std::map<std::string, std::string>& values, const char* record,
                          bool (*field_type)(const std::string&, char*), const std::string& name,
                          const std::string& value, std::string* err) {
    char type = 0;
    // `field_type` is host_field_type or proxy_field_type, so the set of valid names lives with
    // those functions and not in kSettings.
    if (!field_type(name, &type)) {
        *err = std::string("unknown ") + record + " setting '" + name + "'";
        return false;
    }
    // These only receive parse results. For integers and numbers the caller's text is what gets
    // stored, not the parsed value.
    int i = 0;
    double d = 0;
    bool b = false;
    // The length limit counts bytes, so a two-byte UTF-8 character uses two of the 255. Whatever
    // is not 't', 'e', 'i' or 'd' is treated as a boolean, so a new kind letter needs its own
    // branch here.
    const bool ok = type == 't'   ? value.size() <= 255 && safe_raw_text(value)
                    : type == 'e' ? value.size() <= 255
                    : type == 'i' ? parse_int(value, 10, &i)
                    : type == 'd' ? parse_finite_double(value, &d)
                                  : parse_bool(value, &b);
    if (!ok) {
        *err = "bad value '" + value + "' for " + record + "." + name;
        return false;
    }
    // Booleans are reduced to one spelling: "yes" and "true" are both stored as "1". Setting the
    // same name again replaces the earlier value.
    values[name] = type == 'b' ? (b ? "1" : "0") : value;
    return true;
}

}  // namespace

// Handles the keys that need special treatment first (client_version, the dotted prefixes, the
// sign of ncpus), then looks the key up in kSettings. The first part that recognises the key
// decides the result.
bool apply_init_setting(InitValues& v, const std::string& key, const std::string& value,
                        std::string* err) {
    if (key == "client_version") {
        // The three numbers are collected here and copied to `v` only once all of them are valid,
        // so a bad third part does not leave a half-changed version.
        int parts[3] = {0, 0, 0};
        std::size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const std::size_t dot = value.find('.', start);
            const bool last = i == 2;
            if ((dot == std::string::npos) != last ||
                !parse_int(value.substr(start, last ? std::string::npos : dot - start), 10,
                           &parts[i]) ||
                parts[i] < 0) {
                *err = "client_version must be MAJOR.MINOR.RELEASE, not '" + value + "'";
                return false;
            }
            // For "8.0.4" this moves the start from 0 to 2 and then to 4. After the last part
            // `dot` is npos and the sum wraps to 0, which is never used because the loop ends.
            start = dot + 1;
        }
        v.major_version = parts[0];
        v.minor_version = parts[1];
        v.release = parts[2];
        return true;
    }
    // The dot is part of the match: hostid and host_total_credit also begin with "host" but belong
    // to the table below.
    if (key.rfind("host.", 0) == 0) {
        return apply_record_setting(v.host, "host", host_field_type, key.substr(5), value, err);
    }
    if (key.rfind("proxy.", 0) == 0) {
        return apply_record_setting(v.proxy, "proxy", proxy_field_type, key.substr(6), value, err);
    }
    if (key.rfind("pref.", 0) == 0) {
        const std::string name = key.substr(5);
        double d = 0;
        // Checks only how the name is spelled. Whether such a preference exists is found out
        // later, when init_data_text or check_preferences reads the map.
        if (!plain_name(name)) {
            *err = "preference name '" + name + "' must be letters, digits and underscores";
            return false;
        }
        // The parsed number is dropped; the map keeps the text as it was given.
        if (!parse_finite_double(value, &d)) {
            *err = "preference " + name + " needs a number, not '" + value + "'";
            return false;
        }
        v.prefs[name] = value;
        return true;
    }
    // A CPU count below zero means nothing (0 is the record's default).
    if (double d = 0; key == "ncpus" && (!parse_finite_double(value, &d) || d < 0)) {
        *err = "bad value '" + value + "' for ncpus (a CPU count, 0 or more)";
        return false;
    }
    for (const Setting& s : kSettings) {
        if (key != s.name) continue;
        bool ok = true;
        // The lambda is compiled once for each member type in the variant. The branches must be
        // `if constexpr`, since parse_int, for instance, cannot take the address of a double.
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(v.*member)>;
                if constexpr (std::is_same_v<T, int>) {
                    // A key is decimal or 0x hexadecimal; a leading 0 is not octal.
                    const bool hex = key == "shm_key" &&
                                     (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0);
                    ok = parse_int(value, hex ? 16 : 10, &(v.*member));
                } else if constexpr (std::is_same_v<T, double>) {
                    // Apart from ncpus, checked above, the double settings have no sign or range
                    // test here.
                    ok = parse_finite_double(value, &(v.*member));
                } else if constexpr (std::is_same_v<T, bool>) {
                    ok = parse_bool(value, &(v.*member));
                } else {
                    const bool escaped = key == "user_name" || key == "team_name";
                    const std::size_t limit = key == "gpu_type" ? 63 : 255;
                    // Only user_name and team_name may contain '<' or '&'. The member is assigned
                    // after the check, so a refused text leaves the old one in place.
                    ok = value.size() <= limit && (escaped || safe_raw_text(value));
                    if (ok) v.*member = value;
                }
            },
            s.member);
        if (!ok) *err = "bad value '" + value + "' for " + key;
        return ok;
    }
    *err = "unknown init data setting '" + key + "'";
    // project_preferences and global_preferences also end up here, because they are InitValues
    // members without a row in the table.
    return false;
}

}  // namespace clientsim

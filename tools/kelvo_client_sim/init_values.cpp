// Settable init data values and the writer of "init_data.xml".
#include "init_values.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "numbers.h"

namespace clientsim {

namespace {

using Member = std::variant<int InitValues::*, double InitValues::*, bool InitValues::*,
                            std::string InitValues::*>;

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

bool parse_int(const std::string& s, int base, int* out) {
    long v = 0;
    if (!parse_long(s, base, &v) || v < -2147483648L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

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

bool plain_name(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// The element texts the format writes unescaped must not be able to end or
// open an element.
bool safe_raw_text(const std::string& s) {
    return s.find_first_of("<&") == std::string::npos;
}

std::string xml_escape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> init_setting_names() {
    std::vector<std::string> names;
    for (const Setting& s : kSettings) names.emplace_back(s.name);
    names.emplace_back("client_version");
    names.emplace_back("pref.NAME");
    return names;
}

bool apply_init_setting(InitValues& v, const std::string& key, const std::string& value,
                        std::string* err) {
    if (key == "client_version") {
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
            start = dot + 1;
        }
        v.major_version = parts[0];
        v.minor_version = parts[1];
        v.release = parts[2];
        return true;
    }
    if (key.rfind("pref.", 0) == 0) {
        const std::string name = key.substr(5);
        double d = 0;
        if (!plain_name(name)) {
            *err = "preference name '" + name + "' must be letters, digits and underscores";
            return false;
        }
        if (!parse_finite_double(value, &d)) {
            *err = "preference " + name + " needs a number, not '" + value + "'";
            return false;
        }
        v.prefs[name] = value;
        return true;
    }
    for (const Setting& s : kSettings) {
        if (key != s.name) continue;
        bool ok = true;
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(v.*member)>;
                if constexpr (std::is_same_v<T, int>) {
                    ok = parse_int(value, key == "shm_key" ? 0 : 10, &(v.*member));
                } else if constexpr (std::is_same_v<T, double>) {
                    ok = parse_finite_double(value, &(v.*member));
                } else if constexpr (std::is_same_v<T, bool>) {
                    ok = parse_bool(value, &(v.*member));
                } else {
                    const bool escaped = key == "user_name" || key == "team_name";
                    const std::size_t limit = key == "gpu_type" ? 63 : 255;
                    ok = value.size() <= limit && (escaped || safe_raw_text(value));
                    if (ok) v.*member = value;
                }
            },
            s.member);
        if (!ok) *err = "bad value '" + value + "' for " + key;
        return ok;
    }
    *err = "unknown init data setting '" + key + "'";
    return false;
}

bool write_init_data(std::FILE* f, const InitValues& v) {
    int bad = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (std::fprintf(f, fmt, args...) < 0) bad = 1;
    };
    put("<app_init_data>\n<major_version>%d</major_version>\n<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n<app_version>%d</app_version>\n<userid>%d</userid>\n"
        "<teamid>%d</teamid>\n<hostid>%d</hostid>\n",
        v.major_version, v.minor_version, v.release, v.app_version, v.userid, v.teamid, v.hostid);
    if (!v.app_name.empty()) put("<app_name>%s</app_name>\n", v.app_name.c_str());
    if (!v.project_preferences.empty()) {
        put("<project_preferences>\n%s</project_preferences>\n", v.project_preferences.c_str());
    }
    if (!v.team_name.empty()) put("<team_name>%s</team_name>\n", xml_escape(v.team_name).c_str());
    if (!v.user_name.empty()) put("<user_name>%s</user_name>\n", xml_escape(v.user_name).c_str());
    if (!v.project_dir.empty()) put("<project_dir>%s</project_dir>\n", v.project_dir.c_str());
    if (!v.kelvo_dir.empty()) put("<kelvo_dir>%s</kelvo_dir>\n", v.kelvo_dir.c_str());
    if (!v.authenticator.empty()) {
        put("<authenticator>%s</authenticator>\n", v.authenticator.c_str());
    }
    if (!v.wu_name.empty()) put("<wu_name>%s</wu_name>\n", v.wu_name.c_str());
    if (!v.result_name.empty()) put("<result_name>%s</result_name>\n", v.result_name.c_str());
    put("<shm_key>%d</shm_key>\n", v.shm_key);
    put("<slot>%d</slot>\n<client_pid>%d</client_pid>\n<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n<using_sandbox>%d</using_sandbox>\n"
        "<vm_extensions_disabled>%d</vm_extensions_disabled>"
        "<user_total_credit>%f</user_total_credit>\n<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n",
        v.slot, v.client_pid, v.wu_cpu_time, v.starting_elapsed_time, v.using_sandbox ? 1 : 0,
        v.vm_extensions_disabled ? 1 : 0, v.user_total_credit, v.user_expavg_credit,
        v.host_total_credit, v.host_expavg_credit, v.resource_share_fraction, v.checkpoint_period,
        v.fraction_done_start, v.fraction_done_end);
    put("<gpu_type>%s</gpu_type>\n<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n<gpu_usage>%f</gpu_usage>\n"
        "<ncpus>%f</ncpus>\n<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        v.gpu_type.c_str(), v.gpu_device_num, v.gpu_opencl_dev_index, v.gpu_usage, v.ncpus,
        v.rsc_fpops_est, v.rsc_fpops_bound, v.rsc_memory_bound, v.rsc_disk_bound,
        v.computation_deadline, v.vbox_window ? 1 : 0);
    if (!v.global_preferences.empty()) {
        put("%s", v.global_preferences.c_str());
        if (v.global_preferences.back() != '\n') put("\n");
    } else if (!v.prefs.empty()) {
        put("<global_preferences>\n");
        for (const auto& [name, value] : v.prefs) {
            put("   <%s>%s</%s>\n", name.c_str(), value.c_str(), name.c_str());
        }
        put("</global_preferences>\n");
    }
    put("</app_init_data>\n");
    return bad == 0;
}

std::string init_data_text(const InitValues& v) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (!f) return std::string();
    write_init_data(f, v);
    std::fclose(f);
    std::string text(buf, len);
    std::free(buf);
    return text;
}

}  // namespace clientsim

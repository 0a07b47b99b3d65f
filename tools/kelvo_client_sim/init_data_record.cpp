// Init data values into APP_INIT_DATA and its writer.
#include "init_data_record.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "app_init_data.h"
#include "miofile.h"
#include "parse.h"
#include "slot.h"

namespace clientsim {

namespace {

template <std::size_t N>
void set_text(char (&dst)[N], const std::string& src) {
    // N is deduced from the array, so the copy is bounded by the field itself: text that is too
    // long is cut to N - 1 characters and always terminated.
    std::snprintf(dst, N, "%s", src.c_str());
}

// The "flags" line of the processor description: what a client reports as
// the processor's features.
std::string cpu_features() {
    std::string info;
    read_file("/proc/cpuinfo", &info, 1 << 20);
    // The leading newline ties the match to the start of a line, and find stops at the first
    // processor's entry. Processors whose description has no such line give an empty string.
    const std::size_t p = info.find("\nflags");
    if (p == std::string::npos) return std::string();
    const std::size_t colon = info.find(':', p);
    // Starts at p + 1 because p is itself a newline and would be found again.
    const std::size_t end = info.find('\n', p + 1);
    // A colon beyond the line end belongs to a later line. If no newline follows, end is npos, the
    // comparison is false and substr takes the rest of the text.
    if (colon == std::string::npos || colon > end) return std::string();
    std::string f = info.substr(colon + 1, end - colon - 1);
    while (!f.empty() && f.front() == ' ') f.erase(0, 1);
    return f;
}

// Fills in what the running system can tell; init_data_text calls it before applying the given
// host values, so those override it.
void describe_this_host(HOST_INFO& h) {
    h.p_ncpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    set_text(h.p_features, cpu_features());
    // The cast comes first so that the product is computed as a double and cannot overflow an
    // integer type.
    h.m_nbytes = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    utsname u{};
    if (uname(&u) == 0) {
        set_text(h.os_name, u.sysname);
        set_text(h.os_version, u.release);
    }
}

// One host description value: its element, its kind and how it is stored.
struct HostField {
    const char* name;
    char type;  // 't' text, 'i' integer, 'd' number, 'b' boolean (stored "1"/"0")
    // A plain function pointer is enough because the setters in the table are lambdas without
    // captures.
    void (*set)(HOST_INFO& h, const std::string& v);
};

// The single list of host values that can be set: host_field_type answers from it and set_fields
// stores through it, so a new value needs just one row. Numbers go through atoi or atof, which
// yield 0 for text without a number, and a boolean is true only for exactly "1".
const HostField kHostFields[] = {
    {"p_features", 't', [](HOST_INFO& h, const std::string& v) { set_text(h.p_features, v); }},
    {"p_vendor", 't', [](HOST_INFO& h, const std::string& v) { set_text(h.p_vendor, v); }},
    {"p_model", 't', [](HOST_INFO& h, const std::string& v) { set_text(h.p_model, v); }},
    {"os_name", 't', [](HOST_INFO& h, const std::string& v) { set_text(h.os_name, v); }},
    {"os_version", 't', [](HOST_INFO& h, const std::string& v) { set_text(h.os_version, v); }},
    {"virtualbox_version", 't',
     [](HOST_INFO& h, const std::string& v) { set_text(h.virtualbox_version, v); }},
    {"product_name", 't', [](HOST_INFO& h, const std::string& v) { set_text(h.product_name, v); }},
    {"p_ncpus", 'i', [](HOST_INFO& h, const std::string& v) { h.p_ncpus = std::atoi(v.c_str()); }},
    {"timezone", 'i',
     [](HOST_INFO& h, const std::string& v) { h.timezone = std::atoi(v.c_str()); }},
    {"m_nbytes", 'd',
     [](HOST_INFO& h, const std::string& v) { h.m_nbytes = std::atof(v.c_str()); }},
    {"m_swap", 'd', [](HOST_INFO& h, const std::string& v) { h.m_swap = std::atof(v.c_str()); }},
    {"d_total", 'd', [](HOST_INFO& h, const std::string& v) { h.d_total = std::atof(v.c_str()); }},
    {"d_free", 'd', [](HOST_INFO& h, const std::string& v) { h.d_free = std::atof(v.c_str()); }},
    {"p_fpops", 'd', [](HOST_INFO& h, const std::string& v) { h.p_fpops = std::atof(v.c_str()); }},
    {"p_iops", 'd', [](HOST_INFO& h, const std::string& v) { h.p_iops = std::atof(v.c_str()); }},
    {"p_vm_extensions_disabled", 'b',
     [](HOST_INFO& h, const std::string& v) { h.p_vm_extensions_disabled = v == "1"; }},
};

// One proxy setting: its element, its kind and how it is stored.
struct ProxyField {
    const char* name;
    // Only a label handed out by proxy_field_type; storing does not depend on it, and an 'e' value
    // is stored here unescaped like any other text.
    char type;  // as HostField's, and 'e' a text the writer escapes
    void (*set)(PROXY_INFO& p, const std::string& v);
};

// Works like the host table, but its setters write to the proxy record.
const ProxyField kProxyFields[] = {
    {"use_http_proxy", 'b',
     [](PROXY_INFO& p, const std::string& v) { p.use_http_proxy = v == "1"; }},
    {"use_http_auth", 'b', [](PROXY_INFO& p, const std::string& v) { p.use_http_auth = v == "1"; }},
    {"http_server_name", 't',
     [](PROXY_INFO& p, const std::string& v) { set_text(p.http_server_name, v); }},
    {"http_server_port", 'i',
     [](PROXY_INFO& p, const std::string& v) { p.http_server_port = std::atoi(v.c_str()); }},
    {"http_user_name", 'e',
     [](PROXY_INFO& p, const std::string& v) { set_text(p.http_user_name, v); }},
    {"http_user_passwd", 'e',
     [](PROXY_INFO& p, const std::string& v) { set_text(p.http_user_passwd, v); }},
    {"use_socks_proxy", 'b',
     [](PROXY_INFO& p, const std::string& v) { p.use_socks_proxy = v == "1"; }},
    {"socks_server_name", 't',
     [](PROXY_INFO& p, const std::string& v) { set_text(p.socks_server_name, v); }},
    {"socks_server_port", 'i',
     [](PROXY_INFO& p, const std::string& v) { p.socks_server_port = std::atoi(v.c_str()); }},
    {"socks5_user_name", 'e',
     [](PROXY_INFO& p, const std::string& v) { set_text(p.socks5_user_name, v); }},
    {"socks5_user_passwd", 'e',
     [](PROXY_INFO& p, const std::string& v) { set_text(p.socks5_user_passwd, v); }},
    {"no_proxy", 't', [](PROXY_INFO& p, const std::string& v) { set_text(p.no_proxy, v); }},
};

// The kind of field `name` of a field table, false for a name not in it.
template <typename Field, std::size_t N>
bool field_type_in(const Field (&fields)[N], const std::string& name, char* type) {
    // On a miss *type is left as it was, so callers must look at the result first.
    for (const Field& f : fields) {
        if (name == f.name) {
            *type = f.type;
            return true;
        }
    }
    return false;
}

// Stores each value of `values` (by element name) through a field table.
template <typename Field, std::size_t N, typename Record>
void set_fields(const Field (&fields)[N], const std::map<std::string, std::string>& values,
                Record& record) {
    for (const auto& [name, value] : values) {
        // A name without a row is skipped silently, so names have to be checked beforehand through
        // the field type functions.
        for (const Field& f : fields) {
            if (name == f.name) f.set(record, value);
        }
    }
}

// Reads a global_preferences element over the record's defaults.
bool read_prefs(const std::string& element, GLOBAL_PREFS& prefs, std::string* err) {
    MIOFILE in;
    in.init_buf_read(element.c_str());
    XML_PARSER xp(&in);
    // parse needs somewhere to put the venue flag and the mask of values it found; neither is used
    // afterwards.
    bool found_venue = false;
    GLOBAL_PREFS_MASK mask;
    if (prefs.parse(xp, "", found_venue, mask) != 0) {
        *err = "the global preferences do not read as a global_preferences element";
        return false;
    }
    return true;
}

// Lets the record's own FILE-based writer produce a string by pointing it at a memory stream. An
// empty string means that the stream could not be opened.
std::string record_text(APP_INIT_DATA& ai) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    if (!f) return std::string();
    write_init_data_file(f, ai);
    // buf and len are only reliable once the stream has been flushed or closed, so this must come
    // before the string is built.
    std::fclose(f);
    std::string text(buf, len);
    // open_memstream allocates the buffer with malloc and leaves freeing it to the caller.
    std::free(buf);
    return text;
}

// The record's default computing preferences with the given ones read over
// them.
bool set_preferences(const InitValues& v, APP_INIT_DATA& ai, std::string* err) {
    // Defaults go in first, so preferences that are not given keep a defined value.
    ai.global_preferences.defaults();
    std::string element = v.global_preferences;
    // A complete element takes precedence; the single preferences are wrapped into an element only
    // when there is none. Names and values are inserted without escaping, so they must already be
    // fit for XML.
    if (element.empty() && !v.prefs.empty()) {
        element = "<global_preferences>\n";
        for (const auto& [name, value] : v.prefs) {
            element += "<" + name + ">" + value + "</" + name + ">\n";
        }
        element += "</global_preferences>\n";
    }
    // With nothing given, the defaults stand and no parsing takes place.
    return element.empty() || read_prefs(element, ai.global_preferences, err);
}

// A preference the record does not know is dropped by its reader; say so
// rather than run with a value that never arrives.
bool preferences_arrive(const InitValues& v, const std::string& text, std::string* err) {
    // Checks against the text written from the parsed record, not against the input, so a name
    // passes only if the writer puts it out again. It tests for presence, not for an unchanged
    // value.
    for (const auto& [name, value] : v.prefs) {
        // The search begins at the preferences element, so an element of the same name earlier in
        // the record does not count as a match.
        const std::size_t start = text.find("<global_preferences>");
        if (start == std::string::npos || text.find("<" + name + ">", start) == std::string::npos) {
            *err = "unknown computing preference '" + name + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

bool host_field_type(const std::string& name, char* type) {
    return field_type_in(kHostFields, name, type);
}

bool proxy_field_type(const std::string& name, char* type) {
    return field_type_in(kProxyFields, name, type);
}

// Builds the record in layers: cleared fields, given values, host and proxy tables, then
// preferences. On false, *text is untouched if the preferences could not be parsed, but already
// filled if one of them was unknown, so rely on the result and not on the text.
bool init_data_text(const InitValues& v, std::string* text, std::string* err) {
    // The record is large (the host description carries the coprocessor
    // tables): on the heap, not the stack.
    auto ai = std::make_unique<APP_INIT_DATA>();
    // Must come before the assignments, since it would wipe them.
    ai->clear();
    ai->major_version = v.major_version;
    ai->minor_version = v.minor_version;
    ai->release = v.release;
    ai->app_version = v.app_version;
    set_text(ai->app_name, v.app_name);
    // This field is a pointer rather than an array, so it gets a heap copy of its own and does not
    // point into v. Empty preferences leave it as clear() set it.
    if (!v.project_preferences.empty())
        ai->project_preferences = strdup(v.project_preferences.c_str());
    ai->userid = v.userid;
    ai->teamid = v.teamid;
    ai->hostid = v.hostid;
    set_text(ai->user_name, v.user_name);
    set_text(ai->team_name, v.team_name);
    set_text(ai->project_dir, v.project_dir);
    set_text(ai->kelvo_dir, v.kelvo_dir);
    set_text(ai->wu_name, v.wu_name);
    set_text(ai->result_name, v.result_name);
    set_text(ai->authenticator, v.authenticator);
    ai->slot = v.slot;
    ai->client_pid = v.client_pid;
    ai->user_total_credit = v.user_total_credit;
    ai->user_expavg_credit = v.user_expavg_credit;
    ai->host_total_credit = v.host_total_credit;
    ai->host_expavg_credit = v.host_expavg_credit;
    ai->resource_share_fraction = v.resource_share_fraction;
    // The order matters: the real host is described first, then the given values replace single
    // entries, so a caller can change the processor count and keep the real memory size.
    describe_this_host(ai->host_info);
    set_fields(kHostFields, v.host, ai->host_info);
    set_fields(kProxyFields, v.proxy, ai->proxy_info);
    ai->starting_elapsed_time = v.starting_elapsed_time;
    ai->using_sandbox = v.using_sandbox;
    ai->vm_extensions_disabled = v.vm_extensions_disabled;
    ai->rsc_fpops_est = v.rsc_fpops_est;
    ai->rsc_fpops_bound = v.rsc_fpops_bound;
    ai->rsc_memory_bound = v.rsc_memory_bound;
    ai->rsc_disk_bound = v.rsc_disk_bound;
    ai->computation_deadline = v.computation_deadline;
    ai->fraction_done_start = v.fraction_done_start;
    ai->fraction_done_end = v.fraction_done_end;
    set_text(ai->gpu_type, v.gpu_type);
    ai->gpu_device_num = v.gpu_device_num;
    ai->gpu_opencl_dev_index = v.gpu_opencl_dev_index;
    ai->gpu_usage = v.gpu_usage;
    ai->ncpus = v.ncpus;
    ai->vbox_window = v.vbox_window;
    ai->checkpoint_period = v.checkpoint_period;
    ai->shm_key = v.shm_key;
    ai->wu_cpu_time = v.wu_cpu_time;

    // Ahead of record_text, so the written text includes the preferences.
    if (!set_preferences(v, *ai, err)) return false;
    *text = record_text(*ai);
    return preferences_arrive(v, *text, err);
}

// Takes the same path as init_data_text but on an otherwise cleared record, so preferences can be
// checked before the other values are known. The record is written only if the preferences parsed.
bool check_preferences(const InitValues& v, std::string* err) {
    auto ai = std::make_unique<APP_INIT_DATA>();
    ai->clear();
    return set_preferences(v, *ai, err) && preferences_arrive(v, record_text(*ai), err);
}

}  // namespace clientsim

// The values the stand-in puts into the slot's "init_data.xml", settable by
// name (the element names of the file: "result_name", "ncpus", ...). The
// file itself is written in init_data_record.
//
// Command-line options and the script's "reread" action both go through
// `apply_init_setting`, so one table decides what can be set and how a value
// is checked.
#pragma once

#include <map>
#include <string>

namespace clientsim {

struct InitValues {
    int major_version = 7;
    int minor_version = 20;
    int release = 0;
    int app_version = 0;
    std::string app_name = "guestwarden";
    int userid = 0;
    int teamid = 0;
    int hostid = 0;
    std::string user_name;
    std::string team_name;
    std::string project_dir;
    std::string kelvo_dir;
    std::string authenticator;
    std::string wu_name = "test_wu";
    std::string result_name = "test_wu_0";
    int shm_key = -1;  // -1: the mapped file "kelvo_mmap_file"
    int slot = 0;
    int client_pid = 0;
    double wu_cpu_time = 0;
    double starting_elapsed_time = 0;
    bool using_sandbox = false;
    bool vm_extensions_disabled = false;
    double user_total_credit = 0;
    double user_expavg_credit = 0;
    double host_total_credit = 0;
    double host_expavg_credit = 0;
    double resource_share_fraction = 1;
    double checkpoint_period = 60;
    double fraction_done_start = 0;
    double fraction_done_end = 1;
    std::string gpu_type;
    int gpu_device_num = -1;
    int gpu_opencl_dev_index = -1;
    double gpu_usage = 0;
    double ncpus = 1;
    double rsc_fpops_est = 0;
    double rsc_fpops_bound = 0;
    double rsc_memory_bound = 0;
    double rsc_disk_bound = 0;
    double computation_deadline = 0;
    bool vbox_window = false;

    // Raw text of the project's preferences (written inside a
    // project_preferences element), empty for none.
    std::string project_preferences;
    // Raw text of a whole global_preferences element, empty for none. When
    // empty and `prefs` is not, an element is built from `prefs`.
    std::string global_preferences;
    // Single computing preferences by element name ("cpu_usage_limit" ...).
    std::map<std::string, std::string> prefs;
    // Host description values by element name of host_info ("p_features"
    // ...), over the ones taken from this machine.
    std::map<std::string, std::string> host;
    // Proxy settings by element name of proxy_info ("http_server_name",
    // "http_user_passwd" ...); none given: the record stays cleared.
    std::map<std::string, std::string> proxy;
};

// Sets one value by its element name. Accepted besides the element names:
// "client_version" ("MAJOR.MINOR.RELEASE"), "pref.NAME" (one computing
// preference; NAME letters, digits and underscores, the value a number),
// "host.NAME" (a host description value `host_field_type` knows),
// "proxy.NAME" (a proxy setting `proxy_field_type` knows) and
// "shm_key" in decimal or 0x hexadecimal. Returns false with a message in
// `err` for an unknown name or a value that does not fit the type.
bool apply_init_setting(InitValues& v, const std::string& key, const std::string& value,
                        std::string* err);

}  // namespace clientsim

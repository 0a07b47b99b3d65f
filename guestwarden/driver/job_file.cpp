// The job description "vbox_job.xml": one pass of the pull parser over the
// root element, each known child stored in the VBOX_VM record.
#include "job_file.h"

#include <cstdio>
#include <cstring>

#include "error.h"
#include "filesys.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "miofile.h"
#include "parse.h"
#include "vbox.h"

namespace {

constexpr int PORT_MAX = 65535;

// Whether ports first .. first + count - 1 all lie in 1..65535 (an empty
// range is judged by its first port alone).
bool port_range_ok(int first, int count) {
    if (first < 1 || first > PORT_MAX) return false;
    return count <= 0 || (long long)first + count - 1 <= PORT_MAX;
}

}  // namespace

int VBOX_VM::parse_port_forward(XML_PARSER& xp) {
    int host_port = 0, guest_port = 0, nports = 1;
    bool is_remote = false;
    for (;;) {
        if (xp.next_item()) return ERR_XML_PARSE;
        if (!strcmp(xp.current_item, "/port_forward")) break;
        if (xp.parse_bool("is_remote", is_remote)) continue;
        if (xp.parse_int("host_port", host_port)) continue;
        if (xp.parse_int("guest_port", guest_port)) continue;
        if (xp.parse_int("nports", nports)) continue;
        gw_log_raw("parse_port_forward: unparsed %s\n", xp.current_item);
    }
    if (!host_port) {
        gw_log_raw("parse_port_forward: unspecified host port\n");
        return ERR_XML_PARSE;
    }
    if (!guest_port) {
        gw_log_raw("parse_port_forward: unspecified guest port\n");
        return ERR_XML_PARSE;
    }
    // A range outside the port numbers would only make rules VirtualBox
    // refuses (and a huge nports would allocate without bound).
    if (!port_range_ok(host_port, nports)) {
        gw_log_raw("parse_port_forward: host port range %d (+%d) outside 1-65535\n", host_port,
                   nports);
        return ERR_XML_PARSE;
    }
    if (!port_range_ok(guest_port, nports)) {
        gw_log_raw("parse_port_forward: guest port range %d (+%d) outside 1-65535\n", guest_port,
                   nports);
        return ERR_XML_PARSE;
    }
    for (int i = 0; i < nports; ++i) {
        PORT_FORWARD pf;
        pf.host_port = host_port + i;
        pf.guest_port = guest_port + i;
        pf.is_remote = is_remote;
        port_forwards.push_back(pf);
    }
    return 0;
}

int parse_job_xml(VBOX_VM& vm, MIOFILE& in) {
    XML_PARSER xp(&in);
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;
    for (;;) {
        if (xp.next_item()) return ERR_XML_PARSE;
        if (!xp.item_is_tag) {
            gw_log("parse_job_file(): unexpected text %s\n", xp.current_item);
            continue;
        }
        if (!strcmp(xp.current_item, "/vbox_job")) return 0;
        if (xp.parse_string("vm_disk_controller_type", vm.vm_disk_controller_type)) continue;
        if (xp.parse_string("vm_disk_controller_model", vm.vm_disk_controller_model)) continue;
        if (xp.parse_string("os_name", vm.os_name)) continue;
        if (xp.parse_string("memory_size_mb", vm.memory_size_mb)) continue;
        if (xp.parse_double("job_duration", vm.job_duration)) continue;
        if (xp.parse_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval))
            continue;
        if (xp.parse_string("fraction_done_filename", vm.fraction_done_filename)) continue;
        if (xp.parse_bool("enable_tarn_dataformat", vm.enable_tarn_dataformat)) continue;
        if (xp.parse_bool("enable_network", vm.enable_network)) continue;
        if (xp.parse_bool("network_bridged_mode", vm.network_bridged_mode)) continue;
        if (xp.parse_bool("enable_shared_directory", vm.enable_shared_directory)) continue;
        if (xp.parse_bool("enable_floppyio", vm.enable_floppyio)) continue;
        if (xp.parse_bool("enable_cache_disk", vm.enable_cache_disk)) continue;
        if (xp.parse_bool("enable_isocontextualization", vm.enable_isocontextualization)) continue;
        if (xp.parse_bool("enable_remotedesktop", vm.enable_remotedesktop)) continue;
        if (xp.parse_bool("poll_every_second", vm.poll_every_second)) continue;
        if (xp.parse_int("pf_guest_port", vm.pf_guest_port)) continue;
        if (xp.parse_int("pf_host_port", vm.pf_host_port)) continue;
        std::string value;
        if (xp.parse_string("copy_to_shared", value)) {
            vm.copy_to_shared.push_back(value);
            continue;
        }
        if (xp.parse_string("trickle_trigger_file", value)) {
            vm.trickle_trigger_files.push_back(value);
            continue;
        }
        if (xp.parse_string("completion_trigger_file", vm.completion_trigger_file)) continue;
        if (!strcmp(xp.current_item, "port_forward")) {
            vm.parse_port_forward(xp);
            continue;
        }
        gw_log("parse_job_file(): unexpected tag %s\n", xp.current_item);
    }
}

int parse_job_file(VBOX_VM& vm) {
    char path[1024];
    kelvo_resolve_filename("vbox_job.xml", path, sizeof path);
    FILE* f = kelvo_fopen(path, "r");
    if (!f) {
        gw_log("can't open job file %s\n", path);
        return ERR_FOPEN;
    }
    MIOFILE in;
    in.init_file(f);
    int retval = parse_job_xml(vm, in);
    fclose(f);
    return retval;
}

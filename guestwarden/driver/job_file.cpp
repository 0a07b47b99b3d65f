// The job description "vbox_job.xml": one pass of the pull parser over the
// root element, each known child stored in the VBOX_VM record.
#include "job_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Logs the refusal of a job file that passes one of the bounds: `what`
// names the count, `limit` the bound.
int refuse_over_limit(size_t limit, const char* what) {
    gw_log(
        "ERROR: the job file asks for more than %zu %s, the most a job may have; the project "
        "must change its job file. The job cannot run.\n",
        limit, what);
    return ERR_XML_PARSE;
}

// One "port_forward" element, the parser just after its start tag: its
// records are appended to the VM's rules unless that would take them past
// MAX_FORWARDED_PORTS, which sets `over_limit` and adds nothing. 0 or -112
// (a bad element, or the bound).
int read_port_forward(VBOX_VM& vm, XML_PARSER& xp, bool& over_limit) {
    over_limit = false;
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
    if (nports > 0 && vm.port_forwards.size() + size_t(nports) > MAX_FORWARDED_PORTS) {
        over_limit = true;
        return ERR_XML_PARSE;
    }
    for (int i = 0; i < nports; ++i) {
        PORT_FORWARD pf;
        pf.host_port = host_port + i;
        pf.guest_port = guest_port + i;
        pf.is_remote = is_remote;
        vm.port_forwards.push_back(pf);
    }
    return 0;
}

// Appends a repeatable element's value unless the list holds `limit`
// already. False at the bound.
bool append_bounded(std::vector<std::string>& list, std::string&& value, size_t limit) {
    if (list.size() >= limit) return false;
    list.push_back(std::move(value));
    return true;
}

}  // namespace

int VBOX_VM::parse_port_forward(XML_PARSER& xp) {
    bool over_limit = false;
    int rc = read_port_forward(*this, xp, over_limit);
    if (over_limit) {
        gw_log_raw("parse_port_forward: more than %zu forwarded ports\n", MAX_FORWARDED_PORTS);
    }
    return rc;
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
        if (xp.parse_int("pf_guest_port", vm.pf_guest_port)) continue;
        if (xp.parse_int("pf_host_port", vm.pf_host_port)) continue;
        std::string value;
        if (xp.parse_string("copy_to_shared", value)) {
            if (!append_bounded(vm.copy_to_shared, std::move(value), MAX_COPY_TO_SHARED)) {
                return refuse_over_limit(MAX_COPY_TO_SHARED, "copy_to_shared elements");
            }
            continue;
        }
        if (xp.parse_string("trickle_trigger_file", value)) {
            if (!append_bounded(vm.trickle_trigger_files, std::move(value),
                                MAX_TRICKLE_TRIGGER_FILES)) {
                return refuse_over_limit(MAX_TRICKLE_TRIGGER_FILES,
                                         "trickle_trigger_file elements");
            }
            continue;
        }
        if (xp.parse_string("completion_trigger_file", vm.completion_trigger_file)) continue;
        if (!strcmp(xp.current_item, "port_forward")) {
            // A bad element is reported and dropped; the bound ends the file.
            bool over_limit = false;
            read_port_forward(vm, xp, over_limit);
            if (over_limit) {
                return refuse_over_limit(MAX_FORWARDED_PORTS,
                                         "forwarded ports (the nports of all port_forward "
                                         "elements together)");
            }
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

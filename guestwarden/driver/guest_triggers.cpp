// The guest's signals in the shared folder (trickle trigger files, the
// completion file), the periodic trickle, and the graphics and remote
// desktop addresses announced once the VM is online.
//
// The trigger files are the guest's: they are read only as regular files
// of at most MAX_TRICKLE_BYTES, never through a link and never blocking
// (guest_files.h). A link, FIFO, device or folder under a trigger's name is
// logged and removed (a link itself, never what it points to).
#include "guest_triggers.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "app_init_data.h"
#include "driver.h"
#include "error.h"
#include "filesys.h"
#include "guest_files.h"
#include "gw_log.h"
#include "kelvo_api.h"
#include "miofile.h"
#include "util.h"
#include "vbox.h"

namespace {

std::string shared_path(const std::string& name) {
    return "shared/" + name;
}

// Removes a trigger file once it has been dealt with; a failure is logged
// (the same file would otherwise be dealt with again at every check).
void remove_trigger(const std::string& name) {
    if (remove_guest_file(shared_path(name)) != 0) {
        gw_log("NOTE: could not remove shared/%s\n", name.c_str());
    }
}

void note_not_regular(const char* what, const std::string& name, const GUEST_FILE_INFO& info) {
    gw_log("NOTE: %s shared/%s is a %s, not a regular file; removing it.\n", what, name.c_str(),
           info.kind);
}

// Whether the completion file is there as a regular file; anything else
// under its name is logged and removed.
bool completion_file_present(const std::string& name) {
    if (!job_file_name_allowed("completion_trigger_file", name)) return false;
    GUEST_FILE_INFO info = probe_guest_file(shared_path(name));
    if (info.status == GUEST_FILE::not_regular) {
        note_not_regular("completion trigger file", name, info);
        remove_trigger(name);
        return false;
    }
    return info.status == GUEST_FILE::regular;
}

}  // namespace

bool completion_trigger_due(double& detect_time, bool present, double now) {
    if (detect_time == 0) {
        if (present) detect_time = now;
        return false;
    }
    return now - detect_time > COMPLETION_DELAY;
}

bool trickle_period_due(double& last_report, double elapsed, double period) {
    if (std::isnan(period) || period > elapsed - last_report) return false;
    last_report = elapsed;
    return true;
}

void VBOX_VM::check_trickle_triggers() {
    for (const std::string& name : trickle_trigger_files) {
        if (!job_file_name_allowed("trickle_trigger_file", name)) continue;
        std::string text;
        GUEST_FILE_INFO info = read_guest_file(shared_path(name), text, MAX_TRICKLE_BYTES, false);
        switch (info.status) {
            case GUEST_FILE::absent:
                continue;
            case GUEST_FILE::not_regular:
                note_not_regular("trickle trigger file", name, info);
                break;
            case GUEST_FILE::too_large:
                gw_log(
                    "NOTE: trickle trigger file shared/%s holds %lld bytes, more than %zu; "
                    "dropped unsent.\n",
                    name.c_str(), info.size, MAX_TRICKLE_BYTES);
                break;
            case GUEST_FILE::unreadable:
                gw_log("can't read trickle trigger file %s\n", name.c_str());
                break;
            case GUEST_FILE::regular: {
                int rc = kelvo_send_trickle_up(name.c_str(), text.c_str());
                if (rc == 0) {
                    gw_log("sent trickle-up of variety %s\n", name.c_str());
                } else {
                    gw_log("kelvo_send_trickle_up() failed: %s\n", kelvoerror(rc));
                }
                break;
            }
        }
        // Each file is sent (or dropped) once; the guest writes a new one
        // for its next message.
        remove_trigger(name);
    }
}

void VBOX_VM::check_completion_trigger() {
    static double detect_time = 0;
    bool present = detect_time == 0 && completion_file_present(completion_trigger_file);
    if (!completion_trigger_due(detect_time, present, dtime())) return;
    write_job_ended(0);
    cleanup();
    dump_hypervisor_logs(true);
    kelvo_finish(0);
}

void check_trickle_period() {
    static double last_trickle_report_time = 0;
    if (!trickle_period_due(last_trickle_report_time, elapsed_time, trickle_period)) return;
    gw_log("Status Report: Trickle-Up Event.\n");
    char text[512];  // "%f" of any double fits
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", last_trickle_report_time);
    int rc = kelvo_send_trickle_up("cpu_time", text);
    if (rc != 0) gw_log("Sending Trickle-Up Event failed (%d).\n", rc);
}

void VBOX_VM::set_web_graphics_url() {
    for (const PORT_FORWARD& pf : port_forwards) {
        if (pf.guest_port != pf_guest_port) continue;
        char url[64];
        snprintf(url, sizeof url, "http://localhost:%d", pf.host_port);
        kelvo_web_graphics_url(url);
        return;
    }
}

void set_remote_desktop_info(APP_INIT_DATA& /*aid*/, VBOX_VM& vm) {
    if (vm.rd_host_port == 0) return;
    if (FILE* f = kelvo_fopen("vbox_remote_desktop.xml", "w")) {
        MIOFILE mf;
        mf.init_file(f);
        mf.printf("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                  vm.rd_host_port);
        fclose(f);
    } else {
        // The address does not depend on the file: the client still gets it.
        gw_log("NOTE: could not write vbox_remote_desktop.xml\n");
    }
    char addr[64];
    snprintf(addr, sizeof addr, "localhost:%d", vm.rd_host_port);
    kelvo_remote_desktop_addr(addr);
}

// Guest context: what the guest learns about its user and host through the
// floppy exchange image, written once after the VM has come online.
#include <cstdio>
#include <string>

#include "app_init_data.h"
#include "driver.h"
#include "floppyio.h"
#include "gw_log.h"
#include "util.h"
#include "vm_control.h"

namespace {

// What of a text reaches the guest: the host-to-guest area less its
// terminating NUL.
constexpr size_t FLOPPY_TEXT_MAX = FLOPPY_AREA_SIZE - 1;

void append_line(std::string& text, const char* name, const char* value) {
    text += name;
    text += '=';
    text += value;
    text += '\n';
}

}  // namespace

void set_floppy_image(APP_INIT_DATA& aid, VM_CONTROL& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_tarn_dataformat) {
        char num[64];
        append_line(text, "KELVO_USERNAME", aid.user_name);
        append_line(text, "KELVO_AUTHENTICATOR", aid.authenticator);
        snprintf(num, sizeof num, "%d", aid.userid);
        append_line(text, "KELVO_USERID", num);
        snprintf(num, sizeof num, "%d", aid.hostid);
        append_line(text, "KELVO_HOSTID", num);
        snprintf(num, sizeof num, "%.17g", aid.user_total_credit);
        append_line(text, "KELVO_USER_TOTAL_CREDIT", num);
        snprintf(num, sizeof num, "%.17g", aid.host_total_credit);
        append_line(text, "KELVO_HOST_TOTAL_CREDIT", num);
    } else if (read_file_string("init_data.xml", text, FLOPPY_TEXT_MAX) != 0) {
        // Only what fits the floppy is read; the channel would cut the rest.
        gw_log("can't write init_data.xml to floppy abstration device\n");
    }
    vm.write_floppy(text);
}

int VM_CONTROL::write_floppy(std::string& text) {
    if (!enable_floppyio || !floppy_io) return 1;
    floppy_io->send(text);
    return 0;
}

int VM_CONTROL::read_floppy(std::string& text) {
    if (!enable_floppyio || !floppy_io) return 1;
    text = floppy_io->receive();
    return 0;
}

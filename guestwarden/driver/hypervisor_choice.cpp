// The choice of hypervisor.
#include "hypervisor_choice.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string qemu_found_text(const HYPERVISOR_HOST& host) {
    return "QEMU " + std::to_string(host.qemu_major) + "." + std::to_string(host.qemu_minor) + "." +
           std::to_string(host.qemu_micro);
}

// Both an absent and an unrecognised value count as not given, so neither can override or select
// anything below.
bool given(HYPERVISOR_REQUEST r) {
    return r != HYPERVISOR_REQUEST::unset && r != HYPERVISOR_REQUEST::invalid;
}

// "KVM", or the test accelerator's name as the log shows it ("TCG").
std::string accelerator_text(const std::string& accel) {
    std::string text = accel;
    for (char& c : text) {
        // Plain ASCII arithmetic keeps the result independent of the locale; digits and other
        // characters pass through.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

// Trims blanks at both ends, then compares the whole word case-sensitively: " qemu\n" gives qemu,
// "QEMU" gives invalid, and text of blanks alone gives unset.
HYPERVISOR_REQUEST parse_hypervisor_request(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    std::string word = text.substr(b, e - b);
    if (word.empty()) return HYPERVISOR_REQUEST::unset;
    if (word == "virtualbox") return HYPERVISOR_REQUEST::virtualbox;
    if (word == "qemu") return HYPERVISOR_REQUEST::qemu;
    if (word == "auto") return HYPERVISOR_REQUEST::automatic;
    return HYPERVISOR_REQUEST::invalid;
}

// An invalid option falls back to the job's value, which is returned as it is and may itself be
// unset or invalid.
HYPERVISOR_REQUEST hypervisor_request_in_force(HYPERVISOR_REQUEST job, HYPERVISOR_REQUEST option) {
    return given(option) ? option : job;
}

// An explicit request is followed without looking at `host`; only auto weighs what was found,
// VirtualBox first.
HYPERVISOR_CHOICE choose_hypervisor(HYPERVISOR_REQUEST job, HYPERVISOR_REQUEST option,
                                    const HYPERVISOR_HOST& host) {
    HYPERVISOR_REQUEST request = hypervisor_request_in_force(job, option);
    const char* source = given(option) ? "--hypervisor" : "the job file";
    HYPERVISOR_CHOICE c;
    // `requested` and `backend` keep their initial values here, also for an invalid request.
    if (!given(request)) {
        c.detected = "VirtualBox (the default)";
        return c;
    }
    c.requested = true;
    if (request == HYPERVISOR_REQUEST::virtualbox) {
        c.detected = std::string("VirtualBox (asked for by ") + source + ")";
        return c;
    }
    // A missing or too old QEMU does not change this choice, unlike under auto.
    if (request == HYPERVISOR_REQUEST::qemu) {
        c.backend = HYPERVISOR::qemu;
        c.detected = std::string("QEMU (asked for by ") + source + ")";
        return c;
    }
    // auto
    if (host.vboxmanage_found) {
        c.detected = "VirtualBox (auto: VBoxManage is on PATH)";
        return c;
    }
    if (!host.qemu_found) {
        c.backend = HYPERVISOR::none;
        c.detected = "neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, no QEMU found)";
        return c;
    }
    // Only the major number is compared. The message spells out 6.0, so it must change together
    // with QEMU_MIN_MAJOR.
    if (host.qemu_major < QEMU_MIN_MAJOR) {
        c.backend = HYPERVISOR::none;
        c.detected = "neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, " +
                     qemu_found_text(host) + " is older than 6.0)";
        return c;
    }
    const std::string accel = accelerator_text(host.accelerator);
    // Checked last, so the message can name both the QEMU version and the accelerator that failed.
    if (!host.kvm_probe_passed) {
        c.backend = HYPERVISOR::none;
        c.detected = "neither VirtualBox nor QEMU (auto: no VBoxManage on PATH, " +
                     qemu_found_text(host) + " found but " + accel + " did not run the probe)";
        return c;
    }
    c.backend = HYPERVISOR::qemu;
    c.detected = qemu_found_text(host) + " (" + accel + "; auto: no VBoxManage on PATH)";
    return c;
}

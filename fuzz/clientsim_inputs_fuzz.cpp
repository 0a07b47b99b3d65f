// Fuzz target for what the client stand-in reads: its schedule (arbitrary
// text through parse_schedule_text as a script, through parse_schedule_line
// line by line and through unescape_text; what was read is then sorted), the
// application's messages (status reports, trickle-up notices, tag values) and
// the application's temporary-exit file.
//
// Checks beyond surviving: every entry read has a time that is not negative
// (nor NaN), a trickle-down entry a plain file name, a send entry a message
// text on a client-to-application channel; a refused script says why; the
// sorted schedule is in time order and keeps the order of equal times; every
// number read from a message is finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_messages.h"
#include "final_report.h"
#include "schedule.h"

using namespace clientsim;

namespace {

void check_entry(const ScheduledAction& a) {
    if (!(a.at >= 0)) abort();
    if (a.kind == ActionKind::trickle_down &&
        (a.name.empty() || a.name.find('/') != std::string::npos)) {
        abort();
    }
    if (a.kind == ActionKind::send_raw &&
        (a.text.empty() ||
         !(a.channel == Channel::control_request || a.channel == Channel::heartbeat ||
           a.channel == Channel::trickle_down))) {
        abort();
    }
    if (!action_name(a.kind)) abort();
}

void check_messages(const std::string& text) {
    const StatusFields f = parse_status_report(text);
    for (const auto& v : {f.current_cpu_time, f.checkpoint_cpu_time, f.fraction_done, f.bytes_sent,
                          f.bytes_received}) {
        if (v && !std::isfinite(*v)) abort();
    }
    (void)parse_trickle_up_notice(text);
    (void)tag_text(text, "web_graphics_url");
    (void)tag_text(text, "remote_desktop_addr");
    FinalReport r;
    parse_temporary_exit(text, &r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<ScheduledAction> entries;
    std::string err;
    if (!parse_schedule_text(text, "fuzz.txt", &entries, &err) && err.empty()) abort();
    for (const auto& a : entries) check_entry(a);

    std::vector<ScheduledAction> sorted = entries;
    for (size_t i = 0; i < sorted.size(); i++) sorted[i].origin = std::to_string(i);
    sort_schedule(&sorted);
    for (size_t i = 1; i < sorted.size(); i++) {
        if (sorted[i].at < sorted[i - 1].at) abort();
        if (sorted[i].at == sorted[i - 1].at &&
            std::stoul(sorted[i].origin) < std::stoul(sorted[i - 1].origin)) {
            abort();
        }
    }

    double previous = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        ScheduledAction a;
        std::string why;
        const int r = parse_schedule_line(text.substr(start, nl - start), previous, &a, &why);
        if (r < 0 && why.empty()) abort();
        if (r > 0) {
            check_entry(a);
            previous = a.at;
        }
        start = nl + 1;
    }

    std::string out;
    (void)unescape_text(text, &out);
    check_messages(text);
    return 0;
}

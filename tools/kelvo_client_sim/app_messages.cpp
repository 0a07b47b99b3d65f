// Tag search in the application's messages.
#include "app_messages.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace clientsim {

// Pulls single values out of a message by plain text search, with no regard for nesting or order.
// The status report is built on the number search, which is built on the text search: a value is
// cut out, converted and stored on its own, so one bad field leaves the others usable. Results are
// copies and stay valid after the message is gone.
std::optional<std::string> tag_text(std::string_view msg, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::size_t p = msg.find(open);
    if (p == std::string_view::npos) return std::nullopt;
    const std::size_t start = p + open.size();
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t end = msg.find(close, start);
    return std::string(msg.substr(start, end == std::string_view::npos ? msg.npos : end - start));
}

std::optional<double> tag_number(std::string_view msg, std::string_view tag) {
    const std::optional<std::string> t = tag_text(msg, tag);
    if (!t) return std::nullopt;
    // strtod sets errno on a range error but does not clear it on success, so an older error would
    // reject a good number. Trailing text is ignored: "12abc" gives 12, "abc" gives nothing.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t->c_str(), &end);
    if (end == t->c_str() || errno != 0 || !std::isfinite(v)) return std::nullopt;
    return v;
}

StatusFields parse_status_report(std::string_view msg) {
    StatusFields f;
    f.current_cpu_time = tag_number(msg, "current_cpu_time");
    f.checkpoint_cpu_time = tag_number(msg, "checkpoint_cpu_time");
    f.fraction_done = tag_number(msg, "fraction_done");
    f.bytes_sent = tag_number(msg, "bytes_sent");
    f.bytes_received = tag_number(msg, "bytes_received");
    // Checked before the cast to long: 1234 is kept, 12.5 is dropped.
    if (const auto pid = tag_number(msg, "other_pid");
        pid && *pid == std::floor(*pid) && std::fabs(*pid) < 1e9) {
        f.other_pid = static_cast<long>(*pid);
    }
    if (const auto w = tag_number(msg, "want_network")) f.want_network = *w != 0;
    return f;
}

TrickleUpNotice parse_trickle_up_notice(std::string_view msg) {
    TrickleUpNotice n;
    n.new_trickle_up = msg.find("<have_new_trickle_up/>") != std::string_view::npos;
    n.new_upload_file = msg.find("<have_new_upload_file/>") != std::string_view::npos;
    return n;
}

std::string upload_status_text(int status) {
    return "<status>" + std::to_string(status) + "</status>\n";
}

}  // namespace clientsim

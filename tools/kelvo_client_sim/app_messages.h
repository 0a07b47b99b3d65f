// Reading the application's messages the way the client does: by looking for
// known tags in the text, never parsing it as a document. Any bytes are
// accepted; a tag whose value does not convert is treated as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace clientsim {

// What a "status_report" message carried.
struct StatusFields {
    std::optional<double> current_cpu_time;
    std::optional<double> checkpoint_cpu_time;
    std::optional<double> fraction_done;
    std::optional<double> bytes_sent;
    std::optional<double> bytes_received;
    std::optional<long> other_pid;
    bool want_network = false;
};

StatusFields parse_status_report(std::string_view msg);

// Notices of the "trickle_up" channel.
struct TrickleUpNotice {
    bool new_trickle_up = false;   // "<have_new_trickle_up/>"
    bool new_upload_file = false;  // "<have_new_upload_file/>"
};

TrickleUpNotice parse_trickle_up_notice(std::string_view msg);

// The text between "<TAG>" and the next "</TAG>" (or the end of the
// message), if the start tag occurs.
std::optional<std::string> tag_text(std::string_view msg, std::string_view tag);

// The number after "<TAG>", if it converts (decimal floating point).
std::optional<double> tag_number(std::string_view msg, std::string_view tag);

// The first line of an upload status file as the client writes it:
// "<status>N</status>\n".
std::string upload_status_text(int status);

}  // namespace clientsim

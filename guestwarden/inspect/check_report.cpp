// A check's report: its lines and their two printers. See check_report.h.
#include "check_report.h"

#include <cstdio>

#include "json_writer.h"
#include "text_escape.h"

std::string one_line(std::string_view s) {
    return escape_outside_text(s);
}

const char* check_status_name(CHECK_STATUS status) {
    switch (status) {
        case CHECK_STATUS::ok:
            return "ok";
        case CHECK_STATUS::warning:
            return "warning";
        case CHECK_STATUS::problem:
            return "problem";
    }
    // Reached only by a value that is none of the enumerators; it reads as the gravest status, so
    // a bad value is not mistaken for a pass.
    return "problem";
}

std::string check_items_text(const std::vector<HOST_CHECK_ITEM>& items) {
    std::string out;
    for (const auto& i : items) {
        char status[16];
        // The longest names have 7 letters, so 8 columns leave at least one space before the
        // label: "ok" gets six, "warning" one. The buffer of 16 holds the 8 characters and the
        // terminator.
        snprintf(status, sizeof status, "%-8s", check_status_name(i.status));
        out += status;
        // Only the detail and the action are escaped; the label goes out as it stands, so it must
        // be text without line feeds.
        out += i.label + ": " + one_line(i.detail);
        if (!i.action.empty()) out += " -- to do: " + one_line(i.action);
        out += '\n';
    }
    return out;
}

std::string check_report_json(const HOST_CHECK_REPORT& report, const std::string& members) {
    std::string out = "{\"ready\":";
    out += report.ready ? "true" : "false";
    if (!members.empty()) out += "," + members;
    out += ",\"checks\":[";
    bool first = true;
    for (const auto& i : report.items) {
        if (!first) out += ',';
        first = false;
        out += "{\"name\":" + json_quote(i.name) + ",\"label\":" + json_quote(i.label) +
               ",\"status\":" + json_quote(check_status_name(i.status)) +
               ",\"detail\":" + json_quote(i.detail) + ",\"action\":" + json_quote(i.action) + "}";
    }
    out += "]}\n";
    return out;
}

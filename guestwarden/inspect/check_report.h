// The report of a check ("--check-host", "--check-job"): one line per thing
// checked, each with its status, what was found and what to do, and the two
// ways it is printed (text for people, one JSON object for scripts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class CHECK_STATUS { ok, warning, problem };
// "ok", "warning", "problem".
const char* check_status_name(CHECK_STATUS status);

// One check's line.
struct HOST_CHECK_ITEM {
    std::string name;   // stable key for scripts ("vboxmanage", "version", ...)
    std::string label;  // what the line is about, for people
    CHECK_STATUS status = CHECK_STATUS::ok;
    std::string detail;  // what was found
    std::string action;  // what to do; set for every problem, empty for ok
};

struct HOST_CHECK_REPORT {
    std::vector<HOST_CHECK_ITEM> items;  // in the order checked
    bool ready = false;                  // no problem: the thing checked could run
};

// Outside texts (versions, paths, messages) on one line, nothing in them
// acting on the reader's terminal: escape_outside_text (lib/text_escape.h).
std::string one_line(std::string_view s);

// One line per check: the status padded to 8 columns, the label, ": ", the
// detail and, when there is one, " -- to do: " and the action. Control
// characters of outside texts are escaped (one_line), so every check stays
// one line.
// Each check has its own summary line after these.
std::string check_items_text(const std::vector<HOST_CHECK_ITEM>& items);
// The report as one JSON object on one line, with a line feed:
// {"ready":B,"checks":[{"name":S,"label":S,"status":S,"detail":S,"action":S},...]}
// Strings as json_quote writes them. `members`, when not empty, are more
// members written after "ready" (",\"name\":value..." without the comma).
std::string check_report_json(const HOST_CHECK_REPORT& report, const std::string& members = "");

// Every way the program can end, in one table: the exit status or the
// temporary-exit reason, the log line that goes with it, what it means and
// what the volunteer or the project should do about it. docs/endings.md is
// rendered from it (endings_markdown; a test keeps the two equal) and
// "--explain" takes its words from it (log_reader.h, explain.h).
//
// The table is constant data: thread-safe, no initialisation order.
#pragma once

#include <cstddef>
#include <string>

enum class ENDING_KIND {
    finish,          // kelvo_finish(status): the job is over
    temporary_exit,  // kelvo_temporary_exit: the client restarts the job later
    direct_exit,     // the process ends with the status at once (197)
    crash            // a fatal signal: crash report, then the signal exit status
};

// `status` of an ending whose status is a code passed on (the job file's
// parse code, a VirtualBox result code, the VM's own exit code ...).
inline constexpr int ENDING_STATUS_VARIES = 0x7fffffff;

struct ENDING {
    const char* name;  // short stable key, lower case with underscores
    ENDING_KIND kind;
    int status;               // finish, direct_exit, crash: the exit status or ENDING_STATUS_VARIES
    const char* status_text;  // with ENDING_STATUS_VARIES: which code it is; else ""
    int delay;                // temporary_exit: seconds until the restart; else 0
    const char* reason;       // temporary_exit: the reason given to the client, nullptr for none
    // A part of the log line written on the way to this ending, as it stands
    // in the log (no format directives), or "" when none is written. The
    // reader of the log tells endings of one status or reason apart by it.
    const char* log_line;
    const char* meaning;  // what happened
    const char* action;   // who should do what
};

extern const ENDING ENDINGS[];
extern const size_t ENDINGS_COUNT;

// The row called `name`, or nullptr.
const ENDING* find_ending(const char* name);

// The exit status of `e` as text: "194", or its status_text for a code
// passed on, or "0" for a temporary exit.
std::string ending_status_label(const ENDING& e);

// docs/endings.md: an introduction, then one section per row in table order.
std::string endings_markdown();

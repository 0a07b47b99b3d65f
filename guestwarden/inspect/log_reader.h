// Reads a slot's stderr.txt back: the program's runs, how each ended (by
// the table of endings.h), the checkpoint each reached, the VirtualBox
// errors behind a failed start, the VM log's tail after a premature
// shutdown, and what repeated. A pure function over text: no I/O, no state,
// callable from any thread.
//
// The text may be anything: cut at any byte, several runs and other
// writers interleaved (lines are grouped by the process id of their
// prefix), from an older version (no runtime line for a temporary exit:
// the ending is inferred from its log line), or not a log at all (`readable`
// false with a one-line `problem`). Lines are at most LOG_LINE_LIMIT bytes
// as read (longer ones are cut); at most LOG_RUN_LIMIT runs are kept (the
// last ones).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ENDING;

inline constexpr size_t LOG_LINE_LIMIT = 4096;
inline constexpr size_t LOG_RUN_LIMIT = 1000;

enum class RUN_END {
    completed,       // finished with status 0
    temporary_exit,  // a restart was asked for
    fatal,           // finished (or ended at once) with a non-zero status
    crashed,         // a crash report and "Exiting..."
    killed           // the log stops without an ending
};

// A VBoxManage command that failed ("Error in ITEM for VM: CODE").
struct LOG_VBOX_ERROR {
    std::string item;       // the program's label of the command ("start VM")
    std::string command;    // the sub-command ("startvm"), "" when not shown
    int code = 0;           // the result code as logged (signed)
    std::string code_name;  // VBOX_E_... / E_... / NS_ERROR_..., "" when unknown
    std::string message;    // VirtualBox's own first error text, "" when none
};

struct LOG_RUN {
    int pid = 0;
    std::string start, end;  // "YYYY-MM-DD HH:MM:SS" as logged ("" when none)
    double duration = -1;    // seconds from start to end, -1 when unknown
    RUN_END how = RUN_END::killed;
    bool has_status = false;
    int status = 0;                           // finished: the status
    bool has_reason = false;                  // temporary exit: a reason was given
    std::string reason;                       // temporary exit: the reason
    bool inferred = false;                    // the ending was read from its log line alone
    const ENDING* ending = nullptr;           // the table's row, nullptr when none fits
    std::vector<std::string> deciding_lines;  // the log lines that decided it
    double checkpoint = -1;  // elapsed seconds of the last checkpoint written, -1: none logged
    int checkpoints = 0;     // "Checkpoint completed." lines
    double elapsed = -1;     // elapsed seconds of the last status report, -1: none
    // The first checkpoint's schedule as logged at start-up: the job's
    // minimum interval and the random offset added to the first; -1 each
    // when not logged.
    double checkpoint_interval = -1;
    double checkpoint_offset = -1;
    bool restored = false;  // it started from an earlier run's checkpoint (snapshot restored)
    double suspended = 0;   // seconds the VM spent paused (from its state changes)
    std::string vm_name;    // as created or registered, "" when not logged
    // The ending's clean-up: its notes that the VM or disk was still
    // registered after a removal, whether it then gave up (the VM is still
    // registered), and whether powering the VM off failed.
    int still_registered_notes = 0;
    bool left_registered = false;
    bool poweroff_failed = false;
    // Clean-up commands that failed (they run quietly: counted from the
    // slot's trace file by add_trace_facts), by sub-command.
    int cleanup_failures = 0;
    std::vector<std::pair<std::string, int>> cleanup_failed_commands;
    std::vector<LOG_VBOX_ERROR> vbox_errors;  // in log order
    std::vector<std::string> vm_log_tail;     // last lines of the VM log dump
    std::vector<std::string> guest_faults;    // guru meditation / guest out-of-memory lines
};

struct LOG_REPEAT {
    std::string item, command;
    int code = 0;
    std::string code_name;
    int count = 0;
};

struct LOG_READING {
    bool readable = false;
    std::string problem;  // when not readable, or a note on what was skipped
    size_t lines = 0;
    size_t unreadable_lines = 0;              // lines that were neither prefixed nor in a run
    std::vector<LOG_RUN> runs;                // in order of their first line
    std::vector<LOG_REPEAT> failed_commands;  // by item and code, most frequent first
    int lock_errors = 0;                      // session lock (0x80bb0007) failures and notes
    int service_errors = 0;  // the VirtualBox service unreachable (0x80080005, RPC)
    int restarts = 0;        // runs after the first
};

LOG_READING read_guestwarden_log(std::string_view text);

// Adds what the slot's trace file ("vbox_trace.txt": every VBoxManage call
// with its exit code, under the prefix of the run that made it) says about
// each run: the failed calls of the clean-up (unregistervm, closemedium,
// "storagectl --remove", "bandwidthctl remove", "controlvm poweroff"), which
// the log does not show. A call belongs to the last run of its process id.
// Any text is accepted.
void add_trace_facts(LOG_READING& reading, std::string_view trace);

// The elapsed seconds at which a fresh run's first checkpoint was due (its
// interval plus the offset), -1 when the log does not say or the run went
// on from an earlier checkpoint (its schedule then counts from that one).
double first_checkpoint_due(const LOG_RUN& run);

// The name of a VirtualBox result code (VBOX_E_INVALID_OBJECT_STATE for
// 0x80bb0007), or "" when the code is not one of the known ones.
const char* vbox_result_name(int code);

// "completed", "temporary exit", "fatal", "crashed", "killed".
const char* run_end_word(RUN_END how);

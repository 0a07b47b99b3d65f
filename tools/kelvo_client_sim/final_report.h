// What the client reads after the application ended: the exit status and
// the slot's marker files, and the stand-in's own exit status derived from
// them.
#pragma once

#include <optional>
#include <string>

#include "event_log.h"

namespace clientsim {

// The stand-in's own failures, kept apart from the application's statuses
// in the README's table.
inline constexpr int kExitUsage = 64;       // bad command line or script
inline constexpr int kExitSetup = 71;       // slot, block or start of the program failed
inline constexpr int kExitLogWrite = 74;    // the event log could not be written
inline constexpr int kExitTimeout = 124;    // the application outlived --timeout
inline constexpr int kExitInterrupt = 130;  // the stand-in was interrupted

struct FinalReport {
    bool exited = false;                       // ended by exit() (else by a signal)
    int exit_status = 0;                       // when exited
    int signal = 0;                            // when killed by a signal
    bool timed_out = false;                    // ended by the stand-in after --timeout
    bool interrupted = false;                  // ended by the stand-in after SIGINT/SIGTERM
    bool finish_called = false;                // "kelvo_finish_called" exists
    bool temporary_exit = false;               // "kelvo_temporary_exit" exists
    std::string temporary_exit_text;           // its whole contents
    std::optional<long> temporary_exit_delay;  // first line, if a number
    std::string temporary_exit_reason;         // second line, if any
    bool temporary_exit_notice = false;        // third line is "notice"
};

// Parses the contents of "kelvo_temporary_exit" into `r`.
void parse_temporary_exit(const std::string& text, FinalReport* r);

// Builds the report from the wait status and the files in `slot_dir`.
FinalReport read_final_report(const std::string& slot_dir, int wait_status, bool timed_out,
                              bool interrupted);

// The stand-in's exit status: the application's own exit status (so a script
// tests it as if it had run the program itself), 128 + N after signal N,
// kExitTimeout or kExitInterrupt when the stand-in ended it.
int sim_exit_status(const FinalReport& r);

// Lines for a person, ending with a newline.
std::string report_text(const FinalReport& r);

// The event log's "exit" record members (without "t").
JsonLine report_json(const FinalReport& r);

}  // namespace clientsim

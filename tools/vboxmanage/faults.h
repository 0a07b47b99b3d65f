// Fault injection and the call log of the VBoxManage stand-in.
//
// Faults: the file <home>/vboxsim-faults holds rules "PATTERN | COUNT |
// ACTION [ARGS]" (README.md lists the actions). An invocation's command text
// (its arguments after the global options, joined by blanks) is matched
// against each PATTERN (a glob); the first rule with a count left applies,
// and its count is lowered in the file under a lock, so the next K calls
// matching a pattern misbehave and later ones do not. COUNT "*" never runs
// out.
//
// Call log: every invocation appends one JSON line to
// <home>/vboxsim-calls.jsonl with its argument vector, output, exit code and
// the fault applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry.h"

namespace vboxsim {

enum class FaultKind { Fail, Rpc, Silent, Hang, Exit, ServiceDown, VmLog };

struct Fault {
    FaultKind kind = FaultKind::Fail;
    uint32_t code = 0x80004005;  // Fail
    std::string text;            // Fail message, VmLog line
    double seconds = 0;          // Hang, ServiceDown
    int exit_code = 1;           // Exit
    std::string description;     // the rule's action text, for the call log
};

struct FaultRule {
    std::string pattern;
    long count = 0;  // -1: unlimited
    Fault fault;
};

// Parses one rule line; nullopt for comments, blank and malformed lines.
std::optional<FaultRule> parse_fault_rule(const std::string& line);

// Finds and consumes the first live rule whose pattern matches
// `command_text`. Returns nullopt when no rule applies (also when the file
// is missing or the lock cannot be had).
std::optional<Fault> take_fault(const HomePaths& home, const std::string& command_text);

// The simulated VirtualBox service: down until a time stored in the home.
bool service_down(const HomePaths& home);
void set_service_down(const HomePaths& home, double seconds);

struct CallRecord {
    std::vector<std::string> argv;
    std::string out, err;
    int exit_code = 0;
    std::string fault;   // empty: none
    double started = 0;  // wall time
    double duration_s = 0;
};

// Appends one JSON line (one write on an O_APPEND descriptor).
void append_call_log(const HomePaths& home, const CallRecord& rec);
// The JSON text of one record, without the line feed.
std::string call_record_json(const CallRecord& rec);

}  // namespace vboxsim

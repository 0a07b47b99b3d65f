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
// the fault applied. The log is bounded: a line that would take it past the
// configured size first moves it to vboxsim-calls.jsonl.1 (replacing the
// older one), so a long run keeps at most about twice the bound on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "registry.h"

namespace vboxsim {

// How VirtualBox's tool misbehaves. The last four are faults its callers
// must survive rather than interpret: output that stops half-way (Partial),
// a crash (Signal), endless output (Flood) and a helper process that keeps
// the output pipe open after the tool has ended (Grandchild).
enum class FaultKind {
    Fail,
    Rpc,
    Silent,
    Hang,
    Exit,
    ServiceDown,
    VmLog,
    Partial,
    Signal,
    Flood,
    Grandchild
};

struct Fault {
    FaultKind kind = FaultKind::Fail;
    uint32_t code = 0x80004005;  // Fail
    std::string text;            // Fail message, VmLog line
    double seconds = 0;          // Hang, ServiceDown, Partial, Grandchild
    int exit_code = 1;           // Exit
    long long bytes = 0;         // Partial: output before the stall; Flood: output added
    int signal = 0;              // Signal
    std::string description;     // the rule's action text, for the call log
};

struct FaultRule {
    std::string pattern;
    long count = 0;  // -1: unlimited
    Fault fault;
};

// Parses one rule line; nullopt for comments, blank and malformed lines.
std::optional<FaultRule> parse_fault_rule(const std::string& line);

// The rule file's own form, whatever its actions mean: "PATTERN | COUNT |
// ACTION". Finds the first rule of the file at `path` whose count is not
// used up, whose PATTERN (a glob) matches `text` and whose ACTION `usable`
// accepts, lowers its count in the file (under the lock "<path>.lock") and
// returns its action text. nullopt when no rule applies (also when the file
// is missing or the lock cannot be had). Other programs' rule files (the
// fake QEMU's) share this form and its counts across processes.
std::optional<std::string> take_rule(const std::string& path, const std::string& text,
                                     bool (*usable)(const std::string& action));

// Finds and consumes the first live rule whose pattern matches
// `command_text`. Returns nullopt when no rule applies (also when the file
// is missing or the lock cannot be had).
std::optional<Fault> take_fault(const HomePaths& home, const std::string& command_text);

// The simulated VirtualBox service: down until a time stored in the home.
bool service_down(const HomePaths& home);
void set_service_down(const HomePaths& home, double seconds);

// A signal whose default action ends a process, by name (with or without
// "SIG": HUP INT QUIT ILL TRAP ABRT BUS FPE KILL USR1 SEGV USR2 PIPE ALRM
// TERM) or number; nullopt for any other word.
std::optional<int> parse_signal_name(std::string word);

// Ends this process by `sig` with its default action (no core file).
[[noreturn]] void die_by_signal(int sig);

// Writes `bytes` bytes of filler lines to standard output (fewer when the
// output is closed).
void flood_output(long long bytes);

// Leaves a child process that keeps this process's standard output and
// error open for `seconds` after this process has ended. It stays in this
// process's group.
void leave_grandchild(double seconds);

struct CallRecord {
    std::vector<std::string> argv;
    std::string out, err;
    int exit_code = 0;   // negative: ended by that signal
    std::string fault;   // empty: none
    double started = 0;  // wall time
    double duration_s = 0;
};

// Appends one JSON line (one write on an O_APPEND descriptor), first moving
// the log to ".1" when the line would take it past `max_bytes` (0: no
// bound). Costs one fstat per call; concurrent writers rotate once.
void append_call_log(const HomePaths& home, const CallRecord& rec, long long max_bytes);
// The JSON text of one record, without the line feed.
std::string call_record_json(const CallRecord& rec);

}  // namespace vboxsim

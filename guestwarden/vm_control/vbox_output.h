// Readers of what VirtualBox prints: VBoxManage output, the VM log and the
// command lines the runner shows. Pure functions over text: no I/O, no
// state, callable from any thread. Every input may be anything; the readers
// never read past the text and answer "not found" / 0 instead of failing.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Time stamp at the start of a VM log line, "HH:MM:SS.ffffff" (time since
// the VM process started): used to echo every guest log line once. Compared
// field by field in declaration order.
struct VM_LOG_TIMESTAMP {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;

    friend bool operator==(const VM_LOG_TIMESTAMP&, const VM_LOG_TIMESTAMP&) = default;
    friend auto operator<=>(const VM_LOG_TIMESTAMP&, const VM_LOG_TIMESTAMP&) = default;
};

// ---------------------------------------------------------------------------
// Command lines

// One VBoxManage command as an argument vector (without the program name and
// "-q"), with how each argument is shown in the rendered command line.
// Values are shown in double quotes (as the command texts write VM names,
// paths and descriptions); words are shown bare unless they need quotes.
struct VBM_COMMAND {
    std::vector<std::string> args;
    std::vector<bool> quoted;

    // Appends a keyword or option ("showvminfo", "--machinereadable").
    VBM_COMMAND& word(std::string_view w);
    // Appends a value, always shown in double quotes.
    VBM_COMMAND& value(std::string_view v);
};

// The text form of one argument: bare, or in double quotes when `force_quotes`
// is set or it is empty or holds a blank, a double quote, a backslash or a
// control character. Inside quotes a double quote is written \" and a
// backslash that precedes a double quote, another backslash or the closing
// quote is written \\; split_command_line reads that back exactly.
std::string render_command_arg(std::string_view arg, bool force_quotes);
// The arguments joined with single blanks, each rendered as above
// (`quoted[i]` forces quotes; missing entries count as false).
std::string render_command_line(const std::vector<std::string>& args,
                                const std::vector<bool>& quoted = {});
// A command line as one line of the replay file: each control character
// (below 0x20, and 0x7f) written as \n, \r, \t or \xHH, so that no value
// splits a record. A backslash of the line that is not already one of the
// pairs \\ or \" and comes before a control character or one of the letters
// n, r, t, x is doubled, so the escapes cannot be confused with the value's
// own text; every other character stays as it is (a line without control
// characters or such backslashes is unchanged).
std::string render_replay_line(std::string_view command_line);
// Splits a command line into arguments: at blanks; a double-quoted part
// belongs to the argument it stands in (quotes removed, blanks and line
// feeds kept); "" alone is an empty argument; inside quotes \" and \\ stand
// for " and \, any other backslash is literal. An unclosed quote runs to the
// end of the text. Never interprets anything else ($, back quotes, ;).
std::vector<std::string> split_command_line(std::string_view line);

// Whether the VBoxManage run `argv` (program name, global options, then the
// command) may change the VM's run state or its throttles: "startvm",
// "controlvm" (pause, resume, savestate, poweroff, the CPU cap, the
// network), "snapshot", "bandwidthctl" and "discardstate". The words are
// compared exactly; an argv without a command is none.
bool is_vm_changing_command(const std::vector<std::string>& argv);

// ---------------------------------------------------------------------------
// Result of one VBoxManage run

inline constexpr int VBOX_E_INVALID_OBJECT_STATE = (int)0x80BB0007u;  // session locked
inline constexpr int CO_E_SERVER_EXEC_FAILURE = (int)0x80080005u;     // service not reachable
inline constexpr int RPC_S_SERVER_UNAVAILABLE = (int)0x800706BAu;     // service went away
inline constexpr int E_INVALIDARG = (int)0x80070057u;                 // syntax error, no code

// The result code an output carries: the hexadecimal number after the first
// "(0x" (digits up to the next ")", "0x" prefix optional, kept to 32 bits as
// a signed int; no digits read as 0), overridden by 0x800706BA when the
// output contains "RPC_S_SERVER_UNAVAILABLE". 0 when neither is present.
int parse_result_code(std::string_view output);
// The result of one attempt: parse_result_code, except that a tool that
// exited with status 2 (VBoxManage's syntax error) without any code fails
// with E_INVALIDARG. Other exit statuses are not used.
int attempt_result(std::string_view output, bool exited, int exit_status);

// ---------------------------------------------------------------------------
// Discovery

// The version text of a "--version" output: its last non-empty line without
// carriage returns (for the usual one-line output: the output without its
// line breaks). The last line, because a host without its kernel driver
// prints a warning of several lines before the version.
std::string clean_version_text(std::string_view output);
// Reads "%d.%d.%d" from the start of `version` (sign and leading blanks as
// sscanf takes them; anything after the third number is ignored). False when
// fewer than three numbers are read or one does not fit an int.
bool parse_version_numbers(std::string_view version, int& major, int& minor, int& release);
// Whether `version` reads as three numbers strictly greater than the given
// ones (major first). False for unreadable text.
bool is_version_newer(std::string_view version, int major, int minor, int release);

// The path after "Default Guest Additions ISO:" up to the line's end, white
// space stripped (a carriage return too; it may be empty: no image). False
// when the marker is absent; `path` is then unchanged.
bool parse_guest_additions_path(std::string_view output, std::string& path);

// What "list hostinfo" says about the host.
struct HOSTINFO_CHECK {
    bool empty = false;                // no output at all
    bool has_processor_count = false;  // "Processor count:" present
    bool driver_missing = false;       // the vboxdrv warning is present
};
HOSTINFO_CHECK check_hostinfo(std::string_view output);

// The host's memory in megabytes from "list hostinfo": the line
// "Memory size: N MByte" (exactly that key at a line's start, N whole
// digits, "MByte" after one blank). False when there is none that reads.
bool parse_host_memory_mb(std::string_view output, long long& mb);

// The guest OS type IDs of "list ostypes": the value of every line whose key
// is exactly "ID:" (the value after the colon, white space stripped, empty
// ones left out), in order. Lines are complete lines; a carriage return
// before the line feed is dropped.
std::vector<std::string> parse_ostype_ids(std::string_view output);

// Whether "list extpacks" names the remote-desktop pack under either of its
// names ("Oracle VM VirtualBox Extension Pack", "Oracle VirtualBox
// Extension Pack") together with its module "VBoxVRDP".
bool extpack_output_has_vrde(std::string_view output);

// ---------------------------------------------------------------------------
// Machine state

// The text after the first "VMState=\"" that starts a line, up to the next
// double quote (to the end when there is none). False when there is none.
bool parse_vm_state(std::string_view showvminfo_output, std::string& state);

// The state flags a VMState word sets. `other` marks the words that are
// none of the running, paused, transition or crashed ones ("poweroff",
// "saved", anything unknown). Exact, case-sensitive comparison.
struct VM_STATE_FLAGS {
    bool online = false;
    bool suspended = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool other = false;
};
VM_STATE_FLAGS vm_state_flags(std::string_view state);

// Whether a "showvminfo --machinereadable" output has the whole line
// name="<name>" (value escaped as VirtualBox escapes it, a trailing carriage
// return allowed).
bool showvminfo_names_vm(std::string_view output, std::string_view name);

// ---------------------------------------------------------------------------
// Media

// Whether a "showhdinfo" output reports none of the failures "file error",
// "object not found" and a UUID mismatch ("does not match the value").
bool hdinfo_output_ok(std::string_view output);
// The text after the first "(UUID: " up to the next ")" (to the end of the
// text when there is none). False when the marker is absent.
bool find_uuid_in_parens(std::string_view text, std::string& uuid);

// ---------------------------------------------------------------------------
// Snapshots

// The walk of a "snapshot list" output that decides which snapshots to
// delete: lines from the last complete line up to the first (text after the
// last line feed is not a line). A line containing "does not have any
// snapshots" ends the walk (`no_snapshots` set); with `include_current`
// false, lines marked "*" are kept; every other line with "(UUID: " gives
// one UUID (find_uuid_in_parens). UUIDs in deletion order (bottom first).
std::vector<std::string> snapshot_uuids_to_delete(std::string_view list_output,
                                                  bool include_current, bool& no_snapshots);

// ---------------------------------------------------------------------------
// Statistics

// The sum of every c="..." attribute (preceded by white space, so "desc="
// does not count) of a "debugvm statistics" output. A value that is not, as
// a whole, one plain finite, non-negative decimal number (no sign, hex, inf
// or nan; nothing after the number, so "1.2.3" and "12e" are none) counts 0. The search for the
// next value starts right after the opening quote of the last. A sum too large for a double counts
// 0 as well.
double sum_statistics_counters(std::string_view output);

// ---------------------------------------------------------------------------
// VM log

// The VM process id from the first "Process ID: " line: its value up to the
// line feed, white space stripped. True only for a whole positive decimal
// number that fits an int.
bool parse_process_id(std::string_view log, int& pid);

// Reads "%d:%d:%d.%d" at the start of `line`. False when fewer than four
// numbers are read or one does not fit an int.
bool parse_log_timestamp(std::string_view line, VM_LOG_TIMESTAMP& stamp);

// Whether `text` occurs in a line of the VM log `log` that VirtualBox wrote
// of its own: lines holding "Guest Log:" carry the guest's words (the guest
// cannot write a line without it, since VirtualBox prefixes every line it
// takes from the guest) and are skipped. The text after the last line feed
// counts as a line. Plain case-sensitive search.
bool host_log_lines_contain(std::string_view log, std::string_view text);

// Whether a line of the VM log, as VirtualBox wrote it (its time stamp
// first; a carriage return at its end is allowed), is one of VirtualBox's
// own lines that can tell of a change of the VM's run state: a state
// change, a power-up or power-off, a failure that stops or pauses the VM
// (STATE_LINE_TEXTS in the .cpp says which). A guest's line ("Guest Log:")
// never is, whatever it says.
bool is_state_change_line(std::string_view line);

// The bytes a log gained, scanned line by line across refreshes: a line
// that one refresh saw begin is judged when a later one sees it end.
// Only its first LOG_LINE_HEAD_BYTES bytes are kept: what a line is shows
// at its start, and a guest's endless line must not grow the record.
inline constexpr size_t LOG_LINE_HEAD_BYTES = 4096;
struct LOG_LINE_SCAN {
    std::string head;  // the start of the line not ended yet
};
// Feeds `bytes` (what follows what `scan` has seen) through `scan`; true
// when a line they end is_state_change_line.
bool scan_state_lines(LOG_LINE_SCAN& scan, std::string_view bytes);
// Feeds `bytes` through `scan` as scan_state_lines does, without judging
// the lines they end (a log copied whole is a change in any case).
void skip_state_lines(LOG_LINE_SCAN& scan, std::string_view bytes);

// One guest log line to echo: its time stamp and the text from "Guest Log:"
// to the end of the line (a carriage return dropped).
struct GUEST_LOG_LINE {
    VM_LOG_TIMESTAMP stamp;
    std::string text;
};
// The lines of `log` (complete lines only) that contain "Guest Log:" and
// whose time stamp is strictly later than `last`; `last` advances to each
// one taken, so later lines must beat the newest taken one. A line whose
// stamp does not read counts as 0:0:0.0.
std::vector<GUEST_LOG_LINE> new_guest_log_lines(std::string_view log, VM_LOG_TIMESTAMP& last);

// The tail rule of the log readers: a text of `trim_at` bytes or more loses
// everything up to and including its first line feed (all of it when it
// has none), so it starts at a whole line.
void trim_log_tail(std::string& text, size_t trim_at = 8000);

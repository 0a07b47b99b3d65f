// Process information: a snapshot of the machine's process table and the
// questions asked of it (CPU time of a process tree, a process's
// descendants, the load of unrelated programs).
//
// Source of the table: on Linux the kernel's own figures under /proc are read
// directly (clock-tick CPU times, no child program started). Only when /proc
// cannot be read is the system's `ps` run and its text parsed; that text
// parser accepts both the BSD TIME form ("M:SS.ss") and the procps form
// ("[DD-]HH:MM:SS") and is exposed below as pure functions.
//
// Every call that needs a table builds its own and throws it away, so the
// functions share nothing but the client edition read once from the branding
// file. All functions may be called from any thread.
#pragma once

#include <map>
#include <vector>

// One process's figures.
struct PROCINFO {
    int pid;
    int parent_pid;
    double virtual_size;            // bytes
    double resident_size;           // bytes
    double resident_size_smoothed;  // not filled here
    unsigned long page_faults;      // page-ins (major faults on Linux)
    double user_time;               // CPU seconds, user and system together
    double kernel_time;             // 0 here; always summed with user_time
    bool is_client_process;         // the client's, this program's, or the measured app's
    bool is_low_priority;           // the lister's priority is below 13
    char command[256];              // bare command name, NUL-terminated
    bool visited;                   // set while walking the tree
    double page_fault_rate;         // not used here
    std::vector<int> children;      // ids of processes whose parent is this one, ascending

    PROCINFO() { clear(); }
    // Zeroes every figure and flag, empties `command` and `children`.
    void clear();
};

// The process table: process id -> figures, iterated in ascending id.
using PROC_MAP = std::map<int, PROCINFO>;

// Fills `table` (emptied first) with every process of the machine, then runs
// find_children. 0; -108 (ERR_FOPEN) when neither /proc nor `ps` can be read;
// -139 (ERR_GETS) when the `ps` output has no first line.
int procinfo_setup(PROC_MAP& table);

// Appends each entry's id to its parent's `children` (ascending, since the
// map is walked in order). Entries whose parent is absent are roots.
void find_children(PROC_MAP& table);

// Adds up the figures of one application's process tree into `total`: the
// entry with id total.pid and, when `other_pids` is given, every listed id,
// each with its descendants (add_child_totals). Marks the counted entries
// visited and client processes. An entry whose command equals
// `graphics_command` (when given) is marked a client process too.
void procinfo_app(PROCINFO& total, std::vector<int>* other_pids, PROC_MAP& table,
                  char* graphics_command);

// Adds the descendants of `entry` to `total`: CPU times are summed, sizes
// count as a maximum. A child already visited ends the walk of this entry's
// remaining children, so cycles and shared subtrees are counted once.
void add_child_totals(PROCINFO& total, PROC_MAP& table, PROC_MAP::iterator entry);

// Clears `total` and adds the CPU times and sizes of every process that is
// neither a client process nor low-priority nor part of VirtualBox's service
// ("VBoxSVC", "VBoxXPCOMIPCD"): the load of unrelated programs.
void procinfo_non_kelvo(PROCINFO& total, PROC_MAP& table);

// CPU seconds of `pid` and all its descendants; 0 when the table cannot be
// built or `pid` is not in it.
double process_tree_cpu_time(int pid);

// Replaces `pids` with every descendant of `pid` in depth-first pre-order (a
// child, that child's descendants, then the next child); `pid` itself is not
// listed. Empty when the table cannot be built or `pid` is unknown.
void get_descendants(int pid, std::vector<int>& pids);

// The same walk over a table already built (its `visited` marks are used
// and left set).
void get_descendants(PROC_MAP& table, int pid, std::vector<int>& pids);

// CPU seconds (user + system) of one process from /proc/<pid>/stat; 0 when
// the file cannot be read or parsed.
double linux_cpu_time(int pid);

// ---- Pure parsers, exposed for tests and the fallback ----------------------

// Parses the lister's TIME column into seconds. Accepted: "M:SS" or
// "M:SS.ss" (one colon: minutes, which may exceed 59, and seconds) and
// "HH:MM:SS", "DD-HH:MM:SS" (two colons: hours, minutes, whole or fractional
// seconds, an optional day count before a '-'). Leading blanks are skipped.
// On success stores the seconds, sets *end (when given) past the text and
// returns true; false, `seconds` untouched, for anything else.
bool parse_ps_time(const char* text, double& seconds, const char** end = nullptr);

// Parses one data line of "ps -axcopid,ppid,rss,vsz,pagein,pri,time,command"
// into `p` (cleared first): pid, parent, resident and virtual kilobytes
// (times 1024), page-ins, priority (is_low_priority when below 13), TIME and
// the rest of the line, without its line feed, as the command (cut to 255
// bytes). is_client_process is not set here. False when a number is missing,
// the TIME is malformed or no command text follows.
bool parse_ps_line(const char* line, PROCINFO& p);

// Parses the text of /proc/<pid>/stat into `p` (cleared first): pid, command
// (between the first '(' and the last ')', cut to 255 bytes), parent, major
// faults, user+system ticks divided by `ticks_per_second`, resident pages
// times `page_size`, virtual bytes, and the priority in the lister's scale
// (39 minus the kernel's figure, so 19 minus the nice value). False for any
// malformed or truncated text.
bool parse_proc_stat(const char* text, PROCINFO& p, double ticks_per_second, double page_size);

// Reads the lister's whole output `text`: skips the header line, parses
// each further line with parse_ps_line until one fails, marks client
// processes (is_client_command with `self_pid` and `brand_id`), inserts each
// record (a repeated id keeps the first) and runs find_children. 0, or -139
// (ERR_GETS) when there is no complete first line. `table` is emptied first.
int procinfo_read_ps(const char* text, PROC_MAP& table, int self_pid, long brand_id);

// The fallback source of procinfo_setup: runs "ps" (from /bin or /usr/bin,
// empty environment, at most 10 seconds) with the arguments above and reads
// its output; the lister's own line is dropped. 0, -108 (ERR_FOPEN) when it
// cannot be started, -139 (ERR_GETS) when its output has no first line.
int procinfo_setup_from_ps(PROC_MAP& table);

// True when `pid` is `self_pid`, `command` contains "kelvo" in any letter
// case, or `brand_id` is 1, 2 or 3 and `command` contains that client
// edition's name in any letter case.
bool is_client_command(const char* command, int pid, int self_pid, long brand_id);

// The client edition names selected by brand numbers 1 to 3; null otherwise.
const char* client_edition_name(long brand_id);

// Where the client's branding file is looked for (read once per process).
extern const char* const KELVO_BRANDING_FILE;

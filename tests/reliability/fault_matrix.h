// The fault matrix: one job of the real program per cell, with one
// VBoxManage sub-command misbehaving in one way at one of its uses, judged
// against the expected table (fault_matrix_expected.txt).
//
// The table has two kinds of lines (fields separated by '|', blanks around
// them dropped, '#' starts a comment line):
//
//   command | KEY | PATTERN | RETRIED
//   cell    | KEY | USE | KINDS | ENDING [| ci]
//
// KEY names a sub-command as `command_key` derives it from a call's
// arguments; PATTERN is the stand-in's fault glob for it; RETRIED says
// whether the program's call retries every failure ("yes") or only the two
// service failures ("no"), or names the uses that retry ("2"); it decides how many attempts a
// failing cell must spoil. USE is which matching call (1 = the first) gets the fault; KINDS is a
// comma list of fault kinds (`FAULT_KINDS`, or `*` for all); ENDING is what the job must come to
// (`ENDING`). A trailing `ci` puts the cell into the default test run.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_dir.h"

namespace fault_matrix {

using gw_e2e::E2E_JOB;
using gw_e2e::E2E_RUN;

// A whole cell (the faulty run) ends within this many seconds. The longest
// waits: the 300 s wait for the VM to come online, or to go off after a
// power-off, when VirtualBox stops answering (the tool gone); otherwise a
// 45 s time-out, the 31 s of service-failure retries, the 46 one-second
// tries for a VM process id, each plus the 12 s job.
constexpr double RUN_BOUND = 400;
// The restart of a temporarily ended job runs clean.
constexpr double RESTART_BOUND = 120;

// The fault kinds: the stand-in's rule action for a failing call. A kind
// that fails (not `hang`, `silent`, `exit`) spoils every attempt of one
// program call: six for a retried call and for the two service failures
// (which are always retried), one otherwise.
struct FAULT_KIND {
    const char* name;
    const char* action;
    bool fails_every_attempt;  // false: one call of the tool only
    bool always_retried;       // the program retries it whatever the call says
    bool tool_vanishes = false;
};

inline const std::vector<FAULT_KIND>& fault_kinds() {
    static const std::vector<FAULT_KIND> kinds = {
        {"lock", "fail 0x80bb0007 The machine is already locked for a session (or being unlocked)",
         true, true},
        {"service", "fail 0x80080005", true, true},
        {"rpc", "rpc", true, false},
        {"fail", "fail 0x80004005 Operation failed", true, false},
        // Past the 45 s time-out of an ordinary command; a start or
        // snapshot command (no time-out but a 30 min ceiling) just waits.
        {"hang", "hang 55", false, false},
        {"silent", "silent", false, false},
        {"exit", "exit 1", false, false},
        // The tool disappears from PATH while the call runs (VirtualBox
        // uninstalled under a job): that call ends normally, every later
        // one cannot start the tool (-108), until the job has ended.
        {"missing", "hang 2", false, false, true},
    };
    return kinds;
}

inline const FAULT_KIND* find_kind(const std::string& name) {
    for (const auto& k : fault_kinds()) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

// The sub-command of one call (its arguments after "-q"), the key of the
// expected table: the verb, with the option or action that tells its uses
// apart, never a name or a path.
inline std::string command_key(const std::vector<std::string>& args) {
    if (args.empty()) return "";
    const std::string& verb = args[0];
    auto has = [&](const std::string& word) {
        return std::find(args.begin(), args.end(), word) != args.end();
    };
    if (verb == "list" && args.size() > 1) return "list " + args[1];
    if (verb == "modifyvm" && args.size() > 2) return "modifyvm " + args[2];
    if (verb == "storagectl") return has("--remove") ? "storagectl --remove" : "storagectl --add";
    if ((verb == "controlvm" || verb == "snapshot" || verb == "bandwidthctl") && args.size() > 2) {
        return verb + " " + args[2];
    }
    if (verb == "closemedium" && args.size() > 1) {
        return "closemedium " + args[1] + (has("--delete") ? " --delete" : "");
    }
    return verb;
}

// Arguments after the program name and its global "-q" of one call-log line.
inline std::vector<std::string> call_args(const std::string& line) {
    auto argv = gw_e2e::json_string_array(line, "argv");
    std::vector<std::string> args;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (args.empty() && argv[i] == "-q") continue;
        args.push_back(argv[i]);
    }
    return args;
}

// What a job came to, in the table's words:
//   complete          finished with 0, nothing left registered
//   complete-kept     finished with 0, but the VM or disk is still
//                     registered (the teardown could not remove it, even
//                     in its extra rounds)
//   temporary REASON  a temporary exit with that reason ("-": none)
//   fatal STATUS      finished with STATUS (a program code; the process
//                     status is its low byte), nothing left registered
//   fatal-kept STATUS finished with STATUS without tearing down (expected:
//                     whatever was made stays; found: something stayed)
struct ENDING {
    std::string kind;
    std::string reason;  // temporary
    int status = 0;      // fatal, fatal-kept

    std::string text() const {
        if (kind == "temporary") return kind + " " + (reason.empty() ? "-" : reason);
        if (kind == "fatal" || kind == "fatal-kept") return kind + " " + std::to_string(status);
        return kind;
    }
    // Whether `actual` is what this expected ending allows: a "-kept"
    // fatal ending runs no teardown, so what VirtualBox holds afterwards is
    // whatever the failed start left (possibly nothing).
    bool allows(const ENDING& actual) const {
        if (kind == "fatal-kept" && actual.kind == "fatal")
            return (status & 0xff) == (actual.status & 0xff);
        return *this == actual;
    }
    bool operator==(const ENDING& o) const {
        if (kind != o.kind) return false;
        if (kind == "temporary") return reason == o.reason;
        if (kind == "fatal" || kind == "fatal-kept") return (status & 0xff) == (o.status & 0xff);
        return true;
    }
};

inline std::optional<ENDING> parse_ending(const std::string& text) {
    ENDING e;
    size_t sp = text.find(' ');
    e.kind = text.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : text.substr(sp + 1);
    if (e.kind == "complete" || e.kind == "complete-kept")
        return rest.empty() ? std::optional(e) : std::nullopt;
    if (e.kind == "temporary") {
        if (rest.empty()) return std::nullopt;
        e.reason = rest == "-" ? "" : rest;
        return e;
    }
    if (e.kind == "fatal" || e.kind == "fatal-kept") {
        char* end = nullptr;
        long v = strtol(rest.c_str(), &end, 0);
        if (rest.empty() || *end) return std::nullopt;
        e.status = static_cast<int>(v);
        return e;
    }
    return std::nullopt;
}

inline std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(trim(part));
    return out;
}

struct COMMAND_ROW {
    std::string key, pattern;
    std::string retried;  // "yes", "no", or the uses that retry ("2" or "2,3")

    bool retried_at(int use) const {
        if (retried == "yes" || retried == "no") return retried == "yes";
        for (const auto& u : split(retried, ',')) {
            if (atoi(u.c_str()) == use) return true;
        }
        return false;
    }
};

struct CELL {
    std::string key;
    int use = 1;
    std::string kind;
    ENDING expected;
    bool ci = false;
    std::string name() const {
        std::string n = key + "@" + std::to_string(use) + "/" + kind;
        for (char& c : n) {
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return n;
    }
};

inline void PrintTo(const CELL& c, std::ostream* os) {
    *os << c.name();
}

struct TABLE {
    std::vector<COMMAND_ROW> commands;
    std::vector<CELL> cells;
    std::vector<std::string> errors;  // lines that could not be read

    const COMMAND_ROW* command(const std::string& key) const {
        for (const auto& c : commands) {
            if (c.key == key) return &c;
        }
        return nullptr;
    }
};

inline TABLE read_table(const std::string& text) {
    TABLE t;
    int n = 0;
    for (const auto& line : gw_e2e::split_lines(text)) {
        ++n;
        std::string l = trim(line);
        if (l.empty() || l[0] == '#') continue;
        auto f = split(l, '|');
        auto bad = [&] { t.errors.push_back(std::to_string(n) + ": " + line); };
        if (f[0] == "command" && f.size() == 4) {
            t.commands.push_back({f[1], f[2], f[3]});
            continue;
        }
        if (f[0] != "cell" || f.size() < 5 || f.size() > 6 || (f.size() == 6 && f[5] != "ci")) {
            bad();
            continue;
        }
        auto ending = parse_ending(f[4]);
        int use = atoi(f[2].c_str());
        if (!ending || use < 1 || !t.command(f[1])) {
            bad();
            continue;
        }
        std::vector<std::string> kinds;
        if (f[3] == "*") {
            for (const auto& k : fault_kinds()) {
                if (!k.tool_vanishes) kinds.push_back(k.name);
            }
        } else {
            kinds = split(f[3], ',');
        }
        for (const auto& k : kinds) {
            if (!find_kind(k)) {
                bad();
                continue;
            }
            t.cells.push_back({f[1], use, k, *ending, f.size() == 6});
        }
    }
    return t;
}

inline TABLE load_table() {
    return read_table(
        gw_e2e::read_text(gw_e2e::source_dir() + "/tests/reliability/fault_matrix_expected.txt"));
}

// The job every cell runs: twelve seconds of work with a network, a
// throttled download rate, a client suspend at 5 s and resume at 7 s
// (the loop's first pause and resume), and snapshots at 6 and 12 s of
// elapsed time (the later ones).
inline void write_job(const E2E_JOB& job) {
    job.guest("cpu 0.05\nat 0 log guest booting\n");
    job.job(
        "<job_duration>12</job_duration>\n<minimum_checkpoint_interval>6</"
        "minimum_checkpoint_interval>\n<enable_network/>");
}

inline std::vector<std::string> sim_args(bool with_schedule) {
    std::vector<std::string> a = {"--checkpoint-period", "1", "--pref",
                                  "max_bytes_sec_down=102400"};
    if (with_schedule) {
        for (const char* at : {"5 suspend", "7 resume"}) {
            a.push_back("--at");
            a.push_back(at);
        }
    }
    return a;
}

inline const std::vector<std::string> PROGRAM_ARGS = {"--checkpoint_offset", "0"};

// How one run came out, with what VirtualBox holds afterwards.
struct OUTCOME {
    ENDING ending;
    double seconds = 0;
    bool ended_by_client = false;  // the client stand-in's time-out ended it: a hang
    bool crashed = false;          // a signal or status 193 (the crash handler)
    bool vm_left = false, disk_left = false, snapshot_left = false;
    std::string note;  // free text for the table
};

inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs the job to its end; `during`, when given, is polled while it runs
// until it answers true.
inline OUTCOME run_once(E2E_JOB& job, const std::vector<std::string>& sim, double bound,
                        const std::function<bool()>& during = nullptr) {
    OUTCOME o;
    double t0 = now_seconds();
    job.start(sim, PROGRAM_ARGS, bound);
    if (during) wait_for([&] { return job.ended() || during(); }, bound);
    E2E_RUN r = job.finish();
    o.seconds = now_seconds() - t0;
    // The faults are spent or no longer wanted: the checks below and a
    // restart see a working VirtualBox.
    unlink((job.home + "/vboxsim-faults").c_str());
    for (const auto& l : r.of("exit")) {
        if (gw_e2e::json_field(l, "signal").value_or("null") != "null") o.crashed = true;
    }
    if (r.exit_status == 193) o.crashed = true;
    for (const auto& l : r.of("exit")) {
        if (gw_e2e::json_field(l, "timed_out").value_or("false") == "true")
            o.ended_by_client = true;
    }
    if (r.of("exit").empty()) o.ended_by_client = true;
    o.vm_left = job.vm_listed();
    o.disk_left = job.disk_listed();
    if (o.vm_left) {
        std::string list =
            job.vboxmanage({"snapshot", E2E_JOB::vm_name(), "list", "--machinereadable"}).out;
        o.snapshot_left = list.find("SnapshotName") != std::string::npos;
    }
    bool kept = o.vm_left || o.disk_left;
    if (r.temporary_exit) {
        o.ending.kind = "temporary";
        o.ending.reason = r.temporary_exit_reason();
    } else if (r.finish_called && r.exit_status == 0) {
        o.ending.kind = kept ? "complete-kept" : "complete";
    } else {
        o.ending.kind = kept ? "fatal-kept" : "fatal";
        o.ending.status = r.exit_status.value_or(-1);
    }
    return o;
}

// The fault rules that spoil use `use` of `row` with `kind`: the earlier
// matching calls pass through a rule that waits 0 s.
inline std::string fault_rules(const COMMAND_ROW& row, int use, const FAULT_KIND& kind) {
    std::string rules;
    if (use > 1) rules += row.pattern + " | " + std::to_string(use - 1) + " | hang 0\n";
    int count = 1;
    if (kind.fails_every_attempt && (kind.always_retried || row.retried_at(use))) count = 6;
    rules += row.pattern + " | " + std::to_string(count) + " | " + kind.action + "\n";
    return rules;
}

struct CELL_RESULT {
    CELL cell;
    OUTCOME run;
    std::optional<OUTCOME> restart;  // after a temporary exit
    std::vector<std::string> failures;

    bool ok() const { return failures.empty(); }
};

// With GW_FAULT_MATRIX_KEEP set to a folder, a failing cell's program log
// and call log are kept there, named after the cell.
inline void keep_logs(const E2E_JOB& job, const CELL_RESULT& res) {
    const char* dir = getenv("GW_FAULT_MATRIX_KEEP");
    if (!dir || !*dir || res.ok()) return;
    std::string base = std::string(dir) + "/" + res.cell.name();
    gw_e2e::write_text(base + ".stderr.txt", job.log());
    gw_e2e::write_text(base + ".calls.jsonl", gw_e2e::read_text(job.home + "/vboxsim-calls.jsonl"));
}

// The requirements on a cell's run `res.run`: no crash, no hang (it ended
// by itself within `bound` seconds), the ending the cell expects; after a
// temporary exit, a restart of the same slot without faults (prepared by
// `before_restart`, when given) completes the job.
inline void check_run(E2E_JOB& job, CELL_RESULT& res, double bound,
                      const std::function<void()>& before_restart = nullptr) {
    const OUTCOME& o = res.run;
    if (o.crashed) res.failures.push_back("crashed");
    if (o.ended_by_client || o.seconds > bound) {
        res.failures.push_back("hang: " + std::to_string(int(o.seconds)) + " s");
    }
    if (!res.cell.expected.allows(o.ending)) {
        res.failures.push_back("ending '" + o.ending.text() + "', expected '" +
                               res.cell.expected.text() + "'");
    }
    if (o.ending.kind == "temporary") {
        if (before_restart) before_restart();
        OUTCOME r2 = run_once(job, sim_args(false), RESTART_BOUND + 30);
        if (r2.ending.kind != "complete" || r2.crashed || r2.seconds > RESTART_BOUND) {
            res.failures.push_back("restart ended '" + r2.ending.text() + "' after " +
                                   std::to_string(int(r2.seconds)) + " s");
        }
        res.restart = r2;
    }
}

// Runs one cell in a fresh home and slot and checks the requirements: the
// ending the table expects, no crash, no hang, nothing registered after a
// tearing-down ending, and a temporary exit's restart completing the job.
inline CELL_RESULT run_cell(const TABLE& table, const CELL& cell) {
    CELL_RESULT res{cell, {}, std::nullopt, {}};
    const COMMAND_ROW* row = table.command(cell.key);
    const FAULT_KIND* kind = find_kind(cell.kind);
    if (!row || !kind) {
        res.failures.push_back("unknown command or fault kind");
        return res;
    }
    E2E_JOB job;
    write_job(job);
    std::string rules = fault_rules(*row, cell.use, *kind);
    job.faults(rules);
    std::function<bool()> during;
    const std::string tool = job.root + "/tools/VBoxManage";
    if (kind->tool_vanishes) {
        // The tool is a link of its own folder; it goes once the rule of the
        // cell's use has been spent (the call is then in its 2 s wait).
        std::filesystem::create_directories(job.root + "/tools");
        std::filesystem::create_symlink(gw_e2e::bin_dir() + "/VBoxManage", tool);
        job.path_first = job.root + "/tools";
        during = [&job, tool] {
            // The last rule's count, as the stand-in rewrites it.
            auto lines = gw_e2e::split_lines(gw_e2e::read_text(job.home + "/vboxsim-faults"));
            if (lines.empty()) return false;
            auto f = split(lines.back(), '|');
            if (f.size() < 3 || f[1] != "0") return false;
            unlink(tool.c_str());
            return true;
        };
    }
    res.run = run_once(job, sim_args(true), RUN_BOUND + 30, during);
    if (kind->tool_vanishes) {
        // VirtualBox is back for the checks and the restart.
        std::error_code ec;
        std::filesystem::create_symlink(gw_e2e::bin_dir() + "/VBoxManage", tool, ec);
    }
    check_run(job, res, RUN_BOUND);
    keep_logs(job, res);
    return res;
}

// The table's line for a result.
inline std::string result_line(const CELL_RESULT& r) {
    char buf[512];
    std::string left;
    if (r.run.vm_left) left += "vm ";
    if (r.run.disk_left) left += "disk ";
    if (r.run.snapshot_left) left += "snapshot ";
    if (left.empty()) left = "-";
    std::string restart = r.restart ? r.restart->ending.text() + " (" +
                                          std::to_string(int(r.restart->seconds)) + " s)"
                                    : "-";
    snprintf(buf, sizeof buf, "%-4s %-34s %-2d %-7s %-58s %5.0f s  %-14s %s",
             r.ok() ? "ok" : "FAIL", r.cell.key.c_str(), r.cell.use, r.cell.kind.c_str(),
             r.run.ending.text().c_str(), r.run.seconds, left.c_str(), restart.c_str());
    std::string line = buf;
    for (const auto& f : r.failures) line += "\n       ! " + f;
    return line;
}

}  // namespace fault_matrix

/*
 * Explains how the runs recorded in a guestwarden log ended and prints that as text or as JSON.
 * run_explain finds the log, puts the older archive's text before it, hands the whole to the log
 * reader and then adds what the trace file knows about failed clean-up calls. The result is one
 * LOG_READING, which explain_text and explain_json only read, so facts have to be added before
 * either is called. The small helpers above them word one aspect of a run each and share no state.
 * Text taken from the log goes through one_line in the text form and json_quote in the JSON.
 */
#include "explain.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>

#include "check_report.h"
#include "endings.h"
#include "filesys.h"
#include "json_writer.h"
#include "log_reader.h"

namespace {

// 64 << 20 is 67,108,864 bytes. The note in run_explain says "64 MiB" in words, so the two have to
// change together.
constexpr long long READ_LIMIT = 64LL << 20;

// The last READ_LIMIT bytes of the file `path` into `text`, its size into
// `size`; false when it cannot be opened.
bool read_tail(const std::string& path, std::string& text, long long& size) {
    FILE* f = fopen(path.c_str(), "rbe");
    if (!f) return false;
    struct stat st;
    // When fstat fails the size counts as 0, so nothing is skipped and the read starts at the
    // beginning of the file. After a seek the first line of the text may be the rest of a cut one.
    size = fstat(fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    if (size > READ_LIMIT) fseeko(f, size - READ_LIMIT, SEEK_SET);
    text.clear();
    char buf[65536];
    size_t n;
    while (text.size() < READ_LIMIT && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return true;
}

std::string duration_text(double seconds) {
    // A negative duration stands for an unknown one. Fractions are dropped, not rounded: 3725.9
    // becomes 3725 and prints as 1h02m05s, 75 prints as 1m15s, and 0.9 as 0s.
    if (seconds < 0) return "?";
    long long s = static_cast<long long>(seconds);
    char buf[64];
    if (s >= 3600) {
        snprintf(buf, sizeof buf, "%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
    } else if (s >= 60) {
        snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
    } else {
        snprintf(buf, sizeof buf, "%llds", s);
    }
    return buf;
}

std::string how_text(const LOG_RUN& run) {
    // Builds the phrase from the kind of end, then its reason or status, then the ending's name in
    // brackets. A temporary exit shows its reason even when there is none; other ends show a
    // status if the log had one, except a completed run, whose status is left out.
    std::string s = run_end_word(run.how);
    if (run.how == RUN_END::temporary_exit) {
        s += run.has_reason ? ": " + one_line(run.reason) : ": no reason";
        if (run.inferred) s += " (from its log line)";
    } else if (run.has_status && run.how != RUN_END::completed) {
        s += ", status " + std::to_string(run.status);
    }
    // The ending is a pointer that is null when no entry of the endings table matched, so it is
    // tested before use here and wherever else a run is described.
    if (run.ending) s += std::string(" [") + run.ending->name + "]";
    return s;
}

std::string checkpoint_text(const LOG_RUN& run) {
    char buf[128];
    // The branches go from the most exact knowledge to the least: the position of a checkpoint,
    // then a count with the elapsed time, then the bare count, then when the first one was due.
    // Negative values mean unknown, so 0 is a real position and still prints "checkpoint at 0 s".
    if (run.checkpoint >= 0) {
        snprintf(buf, sizeof buf, "checkpoint at %.0f s", run.checkpoint);
    } else if (run.checkpoints > 0 && run.elapsed >= 0) {
        snprintf(buf, sizeof buf, "%d checkpoint(s), elapsed %.0f s", run.checkpoints, run.elapsed);
    } else if (run.checkpoints > 0) {
        snprintf(buf, sizeof buf, "%d checkpoint(s)", run.checkpoints);
    } else if (first_checkpoint_due(run) >= 0) {
        snprintf(buf, sizeof buf, "no checkpoint (the first was due at %.0f s)",
                 first_checkpoint_due(run));
    } else {
        snprintf(buf, sizeof buf, "no checkpoint");
    }
    std::string out = buf;
    if (run.suspended > 0) out += "; suspended " + duration_text(run.suspended);
    return out;
}

// What the clean-up's quiet failures were, "unregistervm 20x, closemedium 40x".
std::string cleanup_text(const LOG_RUN& run) {
    std::string out;
    for (const auto& [command, count] : run.cleanup_failed_commands) {
        if (!out.empty()) out += ", ";
        out += command + " " + std::to_string(count) + "x";
    }
    return out;
}

std::string code_text(int code, const std::string& name) {
    char buf[96];
    // The code is shown signed and as its 32-bit pattern, because VirtualBox documents its result
    // codes in hexadecimal: -2147467259 prints as "-2147467259 (0x80004005)". A known name goes in
    // front.
    snprintf(buf, sizeof buf, "%d (0x%08x)", code, static_cast<unsigned int>(code));
    return name.empty() ? std::string(buf) : name + " " + buf;
}

// The VirtualBox error a failed start came from: the last failed command.
const LOG_VBOX_ERROR* start_error(const LOG_RUN& run) {
    // Other kinds of end may have failed commands in their log too, but those did not stop the
    // run, so they are not offered as its cause. The pointer returned points into the run's own
    // vector and holds only while that vector is unchanged.
    if (run.how != RUN_END::fatal && run.how != RUN_END::temporary_exit) return nullptr;
    return run.vbox_errors.empty() ? nullptr : &run.vbox_errors.back();
}

bool is_premature(const LOG_RUN& run) {
    // rfind with position 0 is a prefix test, so each ending whose name begins with
    // "premature_shutdown" counts, whatever follows. "guest_out_of_memory" has to match whole.
    return run.ending && (std::string_view(run.ending->name).rfind("premature_shutdown", 0) == 0 ||
                          std::string_view(run.ending->name) == "guest_out_of_memory");
}

std::string str_array(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) s += ',';
        s += json_quote(v[i]);
    }
    s += ']';
    return s;
}

}  // namespace

std::string explain_text(const LOG_READING& reading, const std::string& source) {
    std::string out = "guestwarden --explain " + one_line(source) + "\n";
    // Nothing below applies to a log that could not be understood, so the text ends with the
    // reason. A problem in a readable log is only a note, and the explanation goes on.
    if (!reading.readable) {
        out += "cannot explain it: " + reading.problem + "\n";
        return out;
    }
    if (!reading.problem.empty()) out += "note: " + reading.problem + "\n";
    out += "Runs (" + std::to_string(reading.runs.size()) + "):\n";
    for (size_t i = 0; i < reading.runs.size(); ++i) {
        const LOG_RUN& r = reading.runs[i];
        char head[64];
        snprintf(head, sizeof head, "  %2zu  pid %-7d ", i + 1, r.pid);
        out += head;
        out += (r.start.empty() ? "?" : r.start) + " .. " + (r.end.empty() ? "?" : r.end) + "  " +
               duration_text(r.duration) + "  " + how_text(r) + "; " + checkpoint_text(r) + "\n";
    }
    // back() needs at least one run, so a reading marked readable must not come with an empty
    // list.
    const LOG_RUN& last = reading.runs.back();
    out += "\nThe last run: " + how_text(last) + "\n";
    if (last.ending) {
        const ENDING& e = *last.ending;
        // A temporary exit is not final, so it has a delay to report where the other endings have
        // an exit status.
        if (e.kind == ENDING_KIND::temporary_exit) {
            out += "  Restart asked for in " + std::to_string(e.delay) +
                   " s, from the last checkpoint.\n";
        } else {
            out += "  Exit status: " + ending_status_label(e) + "\n";
        }
        out += std::string("  Meaning: ") + e.meaning + "\n";
        out += std::string("  To do: ") + e.action + "\n";
    } else if (last.how == RUN_END::killed) {
        out +=
            "  Meaning: the log stops without an ending: the program was killed (or the host "
            "stopped), or the log was cut. The client starts the job again from its last "
            "checkpoint.\n";
    } else {
        out +=
            "  Meaning: an ending this program's table does not know (a newer or older "
            "version wrote it).\n";
    }
    if (last.left_registered) {
        // The ending's own words say the VM was removed; the clean-up said
        // otherwise.
        std::string name = last.vm_name.empty() ? "the VM" : one_line(last.vm_name);
        // The count printed is one more than the notes: 2 notes read as "3 removals". The command
        // by hand powers the VM off first, because VirtualBox does not unregister a machine that
        // is running.
        out += "  But the VM is still registered: the clean-up could not remove it (" +
               std::to_string(last.still_registered_notes + 1) + " removals)" +
               (last.poweroff_failed ? " and could not power it off, so it may still run" : "") +
               ". The next run in this slot removes it; by hand: VBoxManage controlvm " + name +
               " poweroff; VBoxManage unregistervm " + name + " --delete\n";
    } else if (last.poweroff_failed) {
        out += "  Note: powering the VM off failed (\"VM was NOT successfully terminated.\").\n";
    }
    if (!last.deciding_lines.empty()) {
        out += "  Decided by:\n";
        for (const std::string& l : last.deciding_lines) out += "    " + one_line(l) + "\n";
    }
    if (const LOG_VBOX_ERROR* e = start_error(last)) {
        out += "  VirtualBox error: " + one_line(e->item) +
               (e->command.empty() ? "" : " (" + one_line(e->command) + ")") + ": " +
               code_text(e->code, e->code_name);
        if (!e->message.empty()) out += ": " + one_line(e->message);
        out += "\n";
    }
    // The VM's log is shown only where the guest itself is in question, that is, after an early
    // shutdown, lack of memory in the guest or a recorded fault. After other endings its tail
    // would draw the eye away from the cause.
    if (is_premature(last) || !last.guest_faults.empty()) {
        if (!last.vm_log_tail.empty()) {
            out += "  VM log, last lines:\n";
            for (const std::string& l : last.vm_log_tail) out += "    " + one_line(l) + "\n";
        }
        for (const std::string& l : last.guest_faults)
            out += "  Guest fault: " + one_line(l) + "\n";
    }
    out += "\nWhat repeated:\n";
    // Both counts are kept per run, so they are summed here; the failed commands are already
    // totals for the whole log. The line "no failed VBoxManage command" needs both sources to be
    // empty, since quiet clean-up failures are not in failed_commands.
    int cleanup_failures = 0, still_registered = 0;
    for (const LOG_RUN& r : reading.runs) {
        cleanup_failures += r.cleanup_failures;
        still_registered += r.still_registered_notes;
    }
    if (reading.failed_commands.empty() && cleanup_failures == 0) {
        out += "  no failed VBoxManage command\n";
    }
    for (const LOG_REPEAT& f : reading.failed_commands) {
        out += "  " + std::to_string(f.count) + "x  " + one_line(f.item) +
               (f.command.empty() ? "" : " (" + one_line(f.command) + ")") + ": " +
               code_text(f.code, f.code_name) + "\n";
    }
    if (cleanup_failures > 0) {
        out += "  " + std::to_string(cleanup_failures) +
               " failed clean-up call(s), run quietly (vbox_trace.txt):";
        for (size_t i = 0; i < reading.runs.size(); ++i) {
            const LOG_RUN& r = reading.runs[i];
            if (r.cleanup_failures == 0) continue;
            // The number is the one the run has in the list at the top, so skipped runs leave
            // gaps: failures in the first and third run print as "run 1: ...; run 3: ...;".
            out += " run " + std::to_string(i + 1) + ": " + cleanup_text(r) + ";";
        }
        // Turns the semicolon after the last run into the line's end. This relies on the total
        // being above 0, which means that at least one run was written in the loop.
        out.back() = '\n';
    }
    if (still_registered > 0) {
        out += "  " + std::to_string(still_registered) +
               " note(s) that the VM or its disk was still registered after a removal\n";
    }
    out += "  lock errors: " + std::to_string(reading.lock_errors) +
           ", service errors: " + std::to_string(reading.service_errors) +
           ", restarts: " + std::to_string(reading.restarts) + "\n";
    return out;
}

std::string explain_json(const LOG_READING& reading, const std::string& source) {
    // There is no early return for an unreadable log: the same top-level keys are written in both
    // cases, so a script can test "readable" without first testing which keys exist.
    std::string out = "{\"source\":" + json_quote(source) +
                      ",\"readable\":" + (reading.readable ? "true" : "false") +
                      ",\"problem\":" + json_quote(reading.problem) + ",\"runs\":[";
    for (size_t i = 0; i < reading.runs.size(); ++i) {
        const LOG_RUN& r = reading.runs[i];
        char num[96];
        out += i ? "," : "";
        out += "{\"pid\":" + std::to_string(r.pid) + ",\"start\":" + json_quote(r.start) +
               ",\"end\":" + json_quote(r.end);
        // Rounded to whole seconds, while the text form cuts the fraction: 12.6 is 13 here and
        // "12s" there. An unknown duration stays a negative number instead of "?".
        snprintf(num, sizeof num, ",\"duration\":%.0f", r.duration);
        out += num;
        out += ",\"how\":" + json_quote(run_end_word(r.how));
        // A missing status, reason or ending is written as null, which keeps it apart from a
        // status of 0 or an empty reason.
        out += ",\"status\":" + (r.has_status ? std::to_string(r.status) : std::string("null"));
        out += ",\"reason\":" + (r.has_reason ? json_quote(r.reason) : std::string("null"));
        out += std::string(",\"inferred\":") + (r.inferred ? "true" : "false");
        out += ",\"ending\":" + (r.ending ? json_quote(r.ending->name) : std::string("null"));
        // "meaning" and "action" exist only when the ending is known; a script has to look at
        // "ending" first.
        if (r.ending) {
            out += ",\"meaning\":" + json_quote(r.ending->meaning) +
                   ",\"action\":" + json_quote(r.ending->action);
        }
        // Here too a negative checkpoint or elapsed time is passed on as a number and means
        // unknown. The same holds for "first_checkpoint_due" further down.
        snprintf(num, sizeof num, ",\"checkpoint\":%.0f,\"checkpoints\":%d,\"elapsed\":%.0f",
                 r.checkpoint, r.checkpoints, r.elapsed);
        out += num;
        out += ",\"deciding_lines\":" + str_array(r.deciding_lines);
        out += ",\"vbox_errors\":[";
        for (size_t k = 0; k < r.vbox_errors.size(); ++k) {
            const LOG_VBOX_ERROR& e = r.vbox_errors[k];
            if (k) out += ',';
            out += "{\"item\":";
            out += json_quote(e.item);
            out += ",\"command\":";
            out += json_quote(e.command);
            out += ",\"code\":";
            out += std::to_string(e.code);
            out += ",\"code_name\":";
            out += json_quote(e.code_name);
            out += ",\"message\":";
            out += json_quote(e.message);
            out += '}';
        }
        out += "],\"vm_log_tail\":" + str_array(r.vm_log_tail) +
               ",\"guest_faults\":" + str_array(r.guest_faults);
        snprintf(num, sizeof num, ",\"first_checkpoint_due\":%.0f,\"suspended\":%.0f",
                 first_checkpoint_due(r), r.suspended);
        out += num;
        out += ",\"vm_name\":" + json_quote(r.vm_name) +
               ",\"still_registered_notes\":" + std::to_string(r.still_registered_notes) +
               ",\"left_registered\":" + (r.left_registered ? "true" : "false") +
               ",\"poweroff_failed\":" + (r.poweroff_failed ? "true" : "false") +
               ",\"cleanup_failures\":" + std::to_string(r.cleanup_failures);
        out += "}";
    }
    out += "],\"failed_commands\":[";
    for (size_t i = 0; i < reading.failed_commands.size(); ++i) {
        const LOG_REPEAT& f = reading.failed_commands[i];
        if (i) out += ',';
        out += "{\"item\":";
        out += json_quote(f.item);
        out += ",\"command\":";
        out += json_quote(f.command);
        out += ",\"code\":";
        out += std::to_string(f.code);
        out += ",\"code_name\":";
        out += json_quote(f.code_name);
        out += ",\"count\":";
        out += std::to_string(f.count);
        out += '}';
    }
    out += "],\"lock_errors\":" + std::to_string(reading.lock_errors) +
           ",\"service_errors\":" + std::to_string(reading.service_errors) +
           ",\"restarts\":" + std::to_string(reading.restarts) + "}\n";
    return out;
}

namespace {

// The archive the runtime's log cycling keeps beside `log` ("stderr.old"
// beside "stderr.txt"), or "" for a log of another name.
std::string archive_of(const std::string& log) {
    const std::string ext = ".txt";
    // The length is tested first because the subtraction after it is unsigned and would wrap for a
    // name shorter than ".txt". "slot/stderr.txt" gives "slot/stderr.old"; "slot/job.log" gives
    // "".
    if (log.size() < ext.size() || log.compare(log.size() - ext.size(), ext.size(), ext) != 0) {
        return "";
    }
    return log.substr(0, log.size() - ext.size()) + ".old";
}

// Appends the last `limit` bytes at most of regular file `path` to `text`;
// false when it is no regular file or cannot be read.
bool append_tail(const std::string& path, long long limit, std::string& text) {
    FILE* f = kelvo_fopen_regular(path.c_str());
    if (!f) return false;
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && st.st_size > limit) {
        fseeko(f, st.st_size - limit, SEEK_SET);
    }
    char buf[65536];
    size_t n;
    // The text may already hold the archive, so only what is added from here on counts against the
    // limit.
    size_t start = text.size();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 &&
           static_cast<long long>(text.size() - start) < limit) {
        text.append(buf, n);
    }
    fclose(f);
    return true;
}

}  // namespace

int run_explain(const std::string& path, bool json) {
    std::string source = path.empty() ? "." : path;
    struct stat st;
    // An empty path has become "." by now, so it ends as "./stderr.txt". The stat below is a
    // second one because the name may have changed here.
    if (stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) source += "/stderr.txt";
    LOG_READING reading;
    std::string text;
    long long size = 0;
    if (stat(source.c_str(), &st) != 0) {
        reading.problem = "there is no " + source;
    } else if (!S_ISREG(st.st_mode)) {
        reading.problem = source + " is not a regular file";
    } else {
        // A long job's log was cycled: its earlier part is in the archive,
        // read first so the runs follow each other as they were written.
        const std::string archive = archive_of(source);
        // The archive only gets the room the log leaves: beside a log of 10 MiB at most its last
        // 54 MiB are read, and beside one of 64 MiB or more nothing. The conditions are chained so
        // that the line feed is added only after an archive that was read and ends within a line;
        // without it that line and the log's first would run together.
        if (!archive.empty() && st.st_size < READ_LIMIT &&
            append_tail(archive, READ_LIMIT - st.st_size, text) && !text.empty() &&
            text.back() != '\n') {
            text += '\n';
        }
        size = st.st_size;
        // The log is appended after the archive, so the reader sees one text in the order of time.
        // The size used for the note below is that of the log alone; an archive that was cut is
        // not mentioned.
        if (!append_tail(source, READ_LIMIT, text)) {
            reading.problem = source + " cannot be read";
            size = 0;
        } else {
            reading = read_guestwarden_log(text);
        }
        if (size > READ_LIMIT) {
            // The note goes in front of a problem the reader found, and does not change whether
            // the log counts as readable.
            reading.problem = "only the last 64 MiB were read" +
                              (reading.problem.empty() ? "" : "; " + reading.problem);
        }
        // The clean-up's commands run quietly: their failures are only in
        // the trace file beside the log.
        size_t slash = source.rfind('/');
        std::string trace_path =
            (slash == std::string::npos ? std::string() : source.substr(0, slash + 1)) +
            "vbox_trace.txt";
        std::string trace;
        // read_tail overwrites `size` with that of the trace file. That is harmless only because
        // the note about a cut log was made before this point.
        if (reading.readable && stat(trace_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            read_tail(trace_path, trace, size)) {
            add_trace_facts(reading, trace);
        }
    }
    std::string out = json ? explain_json(reading, source) : explain_text(reading, source);
    fputs(out.c_str(), stdout);
    // The exit status tells whether a log was read, not how the job went: a log full of failed
    // runs still gives 0.
    return reading.readable ? 0 : 1;
}

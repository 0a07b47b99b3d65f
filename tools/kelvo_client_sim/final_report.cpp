// The final report of a run.
#include "final_report.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "numbers.h"
#include "slot.h"

namespace clientsim {

// Takes at most three lines; those that are missing stay empty, so short or empty text gives an
// unset delay, an empty reason and no notice.
void parse_temporary_exit(const std::string& text, FinalReport* r) {
    std::string lines[3];
    std::size_t start = 0;
    for (int i = 0; i < 3 && start < text.size(); ++i) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines[i] = text.substr(start, nl - start);
        start = nl + 1;
    }
    long delay = 0;
    // Text that is not a number, such as "soon", leaves the delay unset instead of 0, which would
    // read as an immediate restart.
    if (parse_long(lines[0], 10, &delay)) r->temporary_exit_delay = delay;
    r->temporary_exit_reason = lines[1];
    r->temporary_exit_notice = lines[2] == "notice";
}

FinalReport read_final_report(const std::string& slot_dir, int st, bool timed_out,
                              bool interrupted) {
    FinalReport r;
    r.exited = WIFEXITED(st);
    if (r.exited) r.exit_status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.timed_out = timed_out;
    r.interrupted = interrupted;
    struct stat sb {};
    // Only the existence of this marker matters; its contents are not read.
    r.finish_called = stat(join_path(slot_dir, "kelvo_finish_called").c_str(), &sb) == 0;
    r.temporary_exit =
        read_file(join_path(slot_dir, "kelvo_temporary_exit"), &r.temporary_exit_text, 64 * 1024);
    if (r.temporary_exit) parse_temporary_exit(r.temporary_exit_text, &r);
    return r;
}

// The order decides: an interrupt outranks a timeout, and both outrank the application's own
// result, so exiting with 0 after the time limit still gives 124.
int sim_exit_status(const FinalReport& r) {
    if (r.interrupted) return kExitInterrupt;
    if (r.timed_out) return kExitTimeout;
    if (r.exited) return r.exit_status;
    // Signal 9 gives 137, as a shell would report it.
    return 128 + r.signal;
}

std::string report_text(const FinalReport& r) {
    std::string s = "application ";
    if (r.exited) {
        s += "exited with status " + std::to_string(r.exit_status);
    } else {
        s += "was killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    }
    if (r.timed_out) s += " after the time limit";
    if (r.interrupted) s += " after an interrupt";
    s += "\nkelvo_finish_called: ";
    s += r.finish_called ? "present" : "absent";
    s += "\nkelvo_temporary_exit: ";
    if (!r.temporary_exit) {
        s += "absent\n";
        return s;
    }
    s += "present";
    if (r.temporary_exit_delay)
        s += ", restart after " + std::to_string(*r.temporary_exit_delay) + " s";
    if (!r.temporary_exit_reason.empty()) s += ", reason \"" + r.temporary_exit_reason + "\"";
    if (r.temporary_exit_notice) s += ", notice";
    s += "\n";
    return s;
}

JsonLine report_json(const FinalReport& r) {
    JsonLine j;
    j.str("event", "exit");
    // The member that does not apply is written as null rather than left out, so a reader finds
    // both in every exit record.
    if (r.exited) {
        j.integer("exit_status", r.exit_status).null("signal");
    } else {
        j.null("exit_status").integer("signal", r.signal);
    }
    j.boolean("timed_out", r.timed_out).boolean("interrupted", r.interrupted);
    j.boolean("finish_called", r.finish_called);
    if (r.temporary_exit) {
        JsonLine t;
        t.str("text", r.temporary_exit_text);
        if (r.temporary_exit_delay) {
            t.integer("delay", *r.temporary_exit_delay);
        } else {
            t.null("delay");
        }
        t.str("reason", r.temporary_exit_reason).boolean("notice", r.temporary_exit_notice);
        // The nested object is finished JSON already; str would turn it into a quoted string.
        j.raw("temporary_exit", t.text());
    } else {
        j.null("temporary_exit");
    }
    j.integer("sim_exit_status", sim_exit_status(r));
    return j;
}

}  // namespace clientsim

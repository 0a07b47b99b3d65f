// Running VBoxManage: one attempt (vbm_popen_raw) through the shared child
// runner with a fixed environment and a deadline; retries, notes and the
// error message (vbm_popen); the trace and replay files of the slot.
#include <cstdio>
#include <string>
#include <vector>

#include "error.h"
#include "gw_log.h"
#include "subprocess.h"
#include "util.h"
#include "vbox.h"

namespace {

constexpr double TIMEOUT_CEILING = 30 * 60;  // for "no time-out" (0): still bounded
constexpr size_t MAX_OUTPUT = 16u << 20;
// Of an output past MAX_OUTPUT this much of its end is kept too: VBoxManage
// prints its error, and with it the result code, last.
constexpr size_t MAX_OUTPUT_TAIL = 64u << 10;

const char* const LOCK_NOTE_KEY = "Another VirtualBox management";
const char* const LOCK_NOTE =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. KELVO cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const SERVICE_NOTE_KEY = "Unable to communicate with VirtualBox";
const char* const SERVICE_NOTE =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

// How much of a failed command's output its report shows: this much of its
// head and of its tail (VirtualBox's error lines are at either end). The
// caller still gets the whole output.
constexpr size_t REPORTED_OUTPUT_PART = 4096;

std::string reported_output(const std::string& output) {
    if (output.size() <= 2 * REPORTED_OUTPUT_PART) return output;
    char gap[96];
    snprintf(gap, sizeof gap, "\n[... %zu bytes of output not shown ...]\n",
             output.size() - 2 * REPORTED_OUTPUT_PART);
    return output.substr(0, REPORTED_OUTPUT_PART) + gap +
           output.substr(output.size() - REPORTED_OUTPUT_PART);
}

void add_note_once(std::string& notes, const char* key, const char* note) {
    if (notes.find(key) == std::string::npos) notes += note;
}

std::vector<std::string> full_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The attempts of one call: `argv` is run, `command` (its rendered form) is
// what the trace, the replay file and the error message show.
int run_with_retries(VBOX_VM& vm, const std::vector<std::string>& argv, const std::string& command,
                     std::string& output, const char* item, bool log_error, bool retry_failures,
                     unsigned int timeout, bool log_trace) {
    int attempt = 0;
    double delay = 1;
    std::string notes;
    // Even a failed attempt may have changed the VM: its state is read anew.
    if (is_vm_changing_command(argv)) vm.state_reads.commanded = true;
    for (;;) {
        int result = vm.vbm_popen_raw(argv, output, timeout);
        if (log_trace) vm.vbm_trace(command, output, result);
        if (result == 0) return 0;
        // The two service failures are worth waiting for; their wait grows.
        if (result == VBOX_E_INVALID_OBJECT_STATE) {
            add_note_once(notes, LOCK_NOTE_KEY, LOCK_NOTE);
            if (attempt) delay *= 2;
        }
        if (result == CO_E_SERVER_EXEC_FAILURE) {
            add_note_once(notes, SERVICE_NOTE_KEY, SERVICE_NOTE);
            if (attempt) delay *= 2;
        }
        // Once the job is to end, a retry only keeps the VM unmanaged longer.
        bool retryable = (retry_failures || result == VBOX_E_INVALID_OBJECT_STATE ||
                          result == CO_E_SERVER_EXEC_FAILURE) &&
                         !vm.stop_pending();
        if (retryable && attempt <= 4) {
            vm.runner_sleep(delay);
            ++attempt;
            if (vm.stop_pending()) return result;
            continue;
        }
        // A command that fails at every pass must not fill the log: past the
        // bound, failures are counted (log_held_line_counts writes the count).
        if (log_error && vm.command_report_bound.allow(monotonic_time())) {
            if (!notes.empty()) output += "\nNotes:\n\n" + notes;
            gw_log("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", item, result,
                   command.c_str(), reported_output(output).c_str());
        }
        return result;
    }
}

}  // namespace

double vbm_time_limit(unsigned int timeout) {
    return timeout ? double(timeout) : TIMEOUT_CEILING;
}

int VBOX_VM::vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
                       bool retry_failures, unsigned int timeout, bool log_trace) {
    command = "VBoxManage -q " + command;
    return run_with_retries(*this, split_command_line(command), command, output, item, log_error,
                            retry_failures, timeout, log_trace);
}

int VBOX_VM::vbm_popen(const VBM_COMMAND& cmd, std::string& command, std::string& output,
                       const char* item, bool log_error, bool retry_failures, unsigned int timeout,
                       bool log_trace) {
    command = "VBoxManage -q " + render_command_line(cmd.args, cmd.quoted);
    return run_with_retries(*this, full_argv(cmd.args), command, output, item, log_error,
                            retry_failures, timeout, log_trace);
}

int VBOX_VM::vbm_popen_raw(std::string& command, std::string& output, unsigned int timeout) {
    return vbm_popen_raw(split_command_line(command), output, timeout);
}

int VBOX_VM::vbm_popen_raw(const std::vector<std::string>& argv, std::string& output,
                           unsigned int timeout) {
    // The VirtualBox service starts on demand here; nothing is launched
    // beforehand (launch_vboxsvc has nothing to do on this platform).
    output.clear();
    SUBPROCESS_OPTIONS opt;
    opt.timeout = vbm_time_limit(timeout);
    opt.max_output = MAX_OUTPUT;
    opt.max_output_tail = MAX_OUTPUT_TAIL;
    opt.stop_fd = stop_fd;
    opt.stop_grace = stop_grace;
    // The parsers read English texts: no translated messages.
    opt.env_set.push_back("LC_ALL=C.UTF-8");
    opt.env_unset.push_back("LANGUAGE");
    if (!virtualbox_home_directory.empty()) {
        opt.env_set.push_back("VBOX_USER_HOME=" + virtualbox_home_directory);
    }
    SUBPROCESS_RESULT res;
    int rc = run_subprocess(argv, opt, res);
    output = std::move(res.output);
    if (res.output_truncated) {
        // The result code is read from the head and the tail together; the
        // line between them holds no "(0x" and no service-failure text.
        char gap[96];
        snprintf(gap, sizeof gap, "\n[... %zu bytes of output dropped ...]\n", res.output_dropped);
        output += gap;
        output += res.output_tail;
        gw_log(
            "WARNING: VBoxManage output exceeded %zu bytes; kept its first %zu and its last %zu "
            "bytes.\n",
            MAX_OUTPUT, MAX_OUTPUT, res.output_tail.size());
    }
    if (res.stopped) gw_log("VBoxManage was ended early: the job is ending.\n");
    if (rc == ERR_TIMEOUT) return ERR_TIMEOUT;
    if (rc != 0) {
        gw_log("vbm_popen popen failed! errno = %d\n", res.start_errno);
        return ERR_FOPEN;
    }
    return attempt_result(output, res.exited, res.exit_status);
}

void VBOX_VM::vbm_trace(const std::string& command, const std::string& output, int result) {
    if (!trace_files) return;
    vbm_replay(command);
    FILE* f = fopen("vbox_trace.txt", "ae");
    if (!f) return;
    char prefix[256];
    guestwarden_msg_prefix(prefix, sizeof prefix);
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n", prefix, command.c_str(), result);
    fwrite(output.data(), 1, output.size(), f);
    fputc('\n', f);
    fclose(f);
}

void VBOX_VM::vbm_replay(const std::string& command) {
    if (!trace_files) return;
    FILE* f = fopen("vbox_replay.txt", "ae");
    if (!f) return;
    // One command a line, whatever its values hold.
    const std::string line = render_replay_line(command);
    fwrite(line.data(), 1, line.size(), f);
    fputc('\n', f);
    fclose(f);
}

// kelvo-client-sim: plays the kelvo client for one run of an application.
// The parts live in their own units (options, slot, shared block, session,
// event log, display, final report); this file wires them to the clock, the
// child process and the signals.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app_process.h"
#include "display.h"
#include "event_log.h"
#include "final_report.h"
#include "init_data_record.h"
#include "session.h"
#include "shm_block.h"
#include "sim_options.h"
#include "slot.h"

using namespace clientsim;

namespace {

// Runs one program in a slot directory and plays the other side of its shared-memory conversation
// until it ends. The slot, shared block, init data and event log are set up before the program
// starts, and a failure there ends the run early. A polling loop then steps the session, checks
// for exit, interrupt and time limit in that order, and sleeps to the next tick. Afterwards late
// messages are drained, and the final report is logged, shown and turned into the exit status. The
// flag below is all that the signal handler shares with that loop.
volatile sig_atomic_t g_interrupted = 0;

// Setting a sig_atomic_t flag is async-signal-safe; the logging and the ending of the child happen
// later, in main's loop.
void on_signal(int) {
    g_interrupted = 1;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing this
    // process before it has ended the child.
    signal(SIGPIPE, SIG_IGN);
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int terminal_columns() {
    winsize ws{};
    // The ioctl fails when stdout is no terminal, and some terminals report zero columns; both
    // cases fall back to 80.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

int fail(const std::string& msg, int status) {
    std::fprintf(stderr, "kelvo-client-sim: %s\n", msg.c_str());
    return status;
}

std::string make_temp_slot(std::string* err) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the template never starts at the root directory by
    // accident.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvo_slot.XXXXXX";
    // mkdtemp replaces the XXXXXX in the string's own buffer, so templ holds the real directory
    // name once it succeeds.
    if (!mkdtemp(templ.data())) {
        *err = "cannot create a slot directory from " + templ;
        return std::string();
    }
    return templ;
}

}  // namespace

int main(int argc, char** argv) {
    SimOptions opt;
    std::string err;
    const int parsed = parse_sim_options(argc, argv, &opt, &err);
    if (parsed == 1) {
        std::fputs(sim_help_text().c_str(), stdout);
        return 0;
    }
    if (parsed < 0) return fail(err, kExitUsage);

    // This must precede the steps below, which all build their paths from opt.slot_dir.
    if (opt.slot_dir.empty()) {
        opt.slot_dir = make_temp_slot(&err);
        if (opt.slot_dir.empty()) return fail(err, kExitSetup);
    }
    if (!setup_slot(SlotSetup{opt.slot_dir, opt.job_files}, &err)) return fail(err, kExitSetup);
    std::string program;
    if (!resolve_program(opt.program[0], &program, &err)) return fail(err, kExitSetup);
    // Has to be set before the init data text is made, or the file would carry the old value.
    if (opt.client_pid_self) opt.session.init.client_pid = static_cast<int>(getpid());
    opt.session.slot_dir = opt.slot_dir;

    // The shared block, zeroed, before the program can look for it.
    SharedBlock block;
    std::string shm_desc = "none";
    if (opt.block) {
        const int key = opt.session.init.shm_key;
        // Key -1 selects a file in the slot, mapped with the size from the options; another key
        // selects a System V segment, whose size is fixed at kBlockSize.
        const bool ok = key == -1
                            ? block.create_mapped_file(join_path(opt.slot_dir, "kelvo_mmap_file"),
                                                       opt.block_size, &err)
                            : block.create_sysv(static_cast<key_t>(key), kBlockSize, &err);
        if (!ok) return fail(err, kExitSetup);
        shm_desc = key == -1 ? "mmap" : "sysv";
    }
    if (opt.session.write_init_data) {
        std::string text;
        if (!init_data_text(opt.session.init, &text, &err) ||
            !write_file(join_path(opt.slot_dir, "init_data.xml"), text, &err)) {
            return fail(err, kExitSetup);
        }
    }

    EventLog log;
    const std::string log_path =
        opt.event_log.empty() ? join_path(opt.slot_dir, "client_sim_events.jsonl") : opt.event_log;
    if (!log.open(log_path, &err)) return fail(err, kExitSetup);

    const bool live = opt.display == DisplayMode::live ||
                      (opt.display == DisplayMode::automatic && isatty(STDOUT_FILENO));
    // The width is queried once, here, and is 0 when the display is not live.
    Display display(stdout, live, opt.quiet, live ? terminal_columns() : 0);
    std::string output =
        opt.app_output.value_or(live ? join_path(opt.slot_dir, "client_sim_app_output.txt") : "-");
    // A "-" given by the user and the default without a live display both reach ChildSpec as an
    // empty string. With a live display the default is a file in the slot, which keeps the
    // program's output from mixing with the redrawn lines.
    if (output == "-") output.clear();

    // Installed before the child exists: a signal that arrives during the start sets the flag, and
    // the first pass of the loop then ends the child in the regular way.
    install_signal_handlers();
    ChildSpec child{program, opt.program, opt.slot_dir, output};
    AppProcess app;
    // Event times are offsets on the steady clock, so a change of the system time cannot disturb
    // timeouts or the schedule. The wall time is sampled once beside it, to turn offsets into
    // clock times for display.
    const auto t0 = std::chrono::steady_clock::now();
    const double wall0 = wall_now();
    if (!app.start(child, &err)) {
        log.write(JsonLine().num("t", 0).str("event", "error").str("text", err));
        return fail(err, kExitSetup);
    }
    {
        std::string arr = "[";  // JsonLine writes objects; the array is built here
        for (std::size_t i = 0; i < opt.program.size(); ++i) {
            // The separator goes before each element but the first: the words app and -x become
            // ["app","-x"].
            arr += (i ? ",\"" : "\"") + json_escape(opt.program[i]) + "\"";
        }
        arr += "]";
        log.write(JsonLine()
                      .num("t", 0)
                      .str("event", "start")
                      .integer("pid", app.pid())
                      .str("program", program)
                      .raw("argv", arr)
                      .str("slot_dir", opt.slot_dir)
                      .str("shm", shm_desc)
                      .integer("block_size", opt.block ? static_cast<long>(block.size()) : 0)
                      .boolean("init_data", opt.session.write_init_data)
                      .integer("client_pid", opt.session.init.client_pid)
                      .num("wall_time", wall0));
    }
    display.event(
        wall0, 0,
        "started " + program + " (pid " + std::to_string(app.pid()) + ") in " + opt.slot_dir);
    if (opt.block && !block.usable()) {
        display.event(wall0, 0,
                      "NOTE: the shared block has " + std::to_string(block.size()) +
                          " bytes, too small for messages; none are exchanged");
    }

    auto elapsed = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // An unusable block is passed as null, which makes the session skip its channel traffic while
    // scheduled file writes still happen.
    Session session(opt.session, opt.schedule, block.usable() ? block.data() : nullptr, &log,
                    [&](double t, const std::string& text, bool routine) {
                        display.event(wall0 + t, t, text, routine);
                    });

    int wait_status = 0;
    bool timed_out = false;
    bool interrupted = false;
    bool log_failure_shown = false;
    for (;;) {
        const double t = elapsed();
        session.step(t);
        // The flag keeps a log that fails on each write from repeating the warning on each pass.
        if (log.write_errors() > 0 && !log_failure_shown) {
            display.event(wall_now(), t, "WARNING: " + log.first_error());
            log_failure_shown = true;
        }
        display.refresh(session.live(), t);
        // Tested before the interrupt and the time limit, so a program that has already ended
        // keeps its own wait status and is not reported as timed out.
        if (app.poll(&wait_status)) break;
        if (g_interrupted) {
            interrupted = true;
            display.event(wall_now(), t, "interrupted: ending the application");
            wait_status = app.terminate(opt.kill_grace);
            break;
        }
        // A timeout of 0 or less means no limit.
        if (opt.timeout > 0 && t >= opt.timeout) {
            timed_out = true;
            display.event(wall_now(), t, "time limit reached: ending the application");
            wait_status = app.terminate(opt.kill_grace);
            break;
        }
        // Wakes on multiples of poll_interval, so the time spent in a pass does not add up as
        // drift. With an interval of 0.1 and t = 0.37, floor(3.7) + 1 = 4 gives 0.4. If the pass
        // ran past that tick, the difference is negative and sleep_for returns at once. The
        // interval must be above zero, as it is a divisor.
        const double next = (std::floor(t / opt.poll_interval) + 1) * opt.poll_interval;
        std::this_thread::sleep_for(std::chrono::duration<double>(next - elapsed()));
    }
    app.terminate(0);  // what is left of its process group
    // Messages the program posted just before it ended.
    session.drain(elapsed());
    // Comes after the drain, because the drain can still queue upload answers; no flush follows,
    // so these are listed here as unsent too.
    session.report_unsent(elapsed());

    const double t_end = elapsed();
    const FinalReport report = read_final_report(opt.slot_dir, wait_status, timed_out, interrupted);
    log.write(JsonLine().num("t", round_time(t_end)).merge(report_json(report)));
    display.event(wall_now(), t_end, describe_wait_status(wait_status));
    // A copy is changed, since "ended" is a state for the last display line and not one the
    // session sets.
    LiveState ended = session.live();
    ended.state = "ended";
    display.refresh(ended, t_end, true);
    display.print(report_text(report));
    // A run whose record is incomplete is not a clean run, whatever the
    // program's status (the display above has shown it).
    if (log.write_errors() > 0) {
        return fail(log.first_error() + " (" + std::to_string(log.write_errors()) + " events lost)",
                    kExitLogWrite);
    }
    return sim_exit_status(report);
}

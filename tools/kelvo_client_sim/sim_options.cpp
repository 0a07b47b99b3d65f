// Command-line parsing of the stand-in.
#include "sim_options.h"

#include <functional>

#include "init_data_record.h"
#include "numbers.h"
#include "slot.h"

namespace clientsim {

namespace {

// Turns the command line into a SimOptions record in one pass from left to right, and supplies the
// help text. Each option is matched first against a table of plain init data settings, then
// against a chain of named cases; small lambdas fetch and check its value. Reading stops at "--"
// or at the first word that is not an option, and the rest becomes the program and its arguments.
// Checks that depend on several options run after the loop, so the order of those options does not
// matter to them. The first error ends parsing with a message, and the record keeps what was
// stored before it.
bool split_kv(const std::string& s, std::string* k, std::string* v) {
    const std::size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *k = s.substr(0, eq);
    *v = s.substr(eq + 1);
    return true;
}

// Options that map straight onto an init data setting.
struct InitOption {
    const char* option;
    // The name handed to apply_init_setting, the same function that serves --set.
    const char* setting;
};

// Every option here requires a value. --client-pid is handled separately because its value may be
// left out.
const InitOption kInitOptions[] = {
    {"--result-name", "result_name"},
    {"--wu-name", "wu_name"},
    {"--app-name", "app_name"},
    {"--slot", "slot"},
    {"--client-version", "client_version"},
    {"--ncpus", "ncpus"},
    {"--checkpoint-period", "checkpoint_period"},
    {"--wu-cpu-time", "wu_cpu_time"},
    {"--shm-key", "shm_key"},
};

}  // namespace

std::string sim_help_text() {
    // The defaults and limits in this text are written by hand, so a change to a bound in
    // parse_sim_options has to be repeated here. The raw string ends at the first closing
    // parenthesis directly followed by a double quote, so the text must not contain that pair.
    return R"(Usage: kelvo-client-sim [OPTIONS] [--] PROGRAM [ARGS...]

Plays the kelvo client for one run of PROGRAM: prepares a slot directory
(init_data.xml, the 8192-byte shared block, the job's files), starts PROGRAM
there, sends heartbeats and scheduled control requests, reads the program's
status, trickle-up and graphics messages, answers trickle-ups and upload
requests, and reports how the program ended.

Slot and program:
  --slot-dir DIR            slot directory (created if missing; default: a new
                            directory kelvo_slot.XXXXXX under $TMPDIR or /tmp)
  --job-file SRC[=NAME]     copy SRC into the slot (as NAME); repeatable
  --app-output FILE|-       the program's stdout and stderr go to FILE, or are
                            inherited with '-' (default: inherited, but
                            DIR/client_sim_app_output.txt when the live line
                            is shown)
  --timeout SECONDS         end the program after this long (default 3600;
                            0 = no limit): SIGTERM to its process group, then
                            SIGKILL after --kill-grace (default 5) seconds

Init data (written to DIR/init_data.xml):
  --result-name NAME  --wu-name NAME  --app-name NAME  --slot N
  --client-version MAJOR.MINOR.RELEASE  --ncpus N  --checkpoint-period SECONDS
  --wu-cpu-time SECONDS
  --client-pid[=PID]        name a client process id (default: this process)
  --shm-key KEY             -1 (default): the mapped file kelvo_mmap_file;
                            otherwise a System V key (decimal or 0x hex) for a
                            new segment, removed at the end
  --pref NAME=VALUE         one computing preference (global_preferences)
  --global-prefs FILE       a whole global_preferences element, as written
  --project-prefs FILE      the project's preferences (project_preferences)
  --set NAME=VALUE          any other init data element by name, a host
                            description value as host.NAME (p_features ...),
                            or a proxy setting as proxy.NAME: use_http_proxy,
                            use_http_auth, http_server_name, http_server_port,
                            http_user_name, http_user_passwd, use_socks_proxy,
                            socks_server_name, socks_server_port,
                            socks5_user_name, socks5_user_passwd, no_proxy
  --no-init-data            write no init_data.xml (the program runs standalone)

Shared block:
  --no-block                create no shared block
  --block-size BYTES        size of kelvo_mmap_file (default 8192; a smaller
                            file tests the program's checks and carries no
                            messages)

Heartbeat:
  --heartbeat-interval SECONDS   between heartbeats (default 1; with the poll
                                 interval, below 30)
  --no-heartbeat                 send none (schedule "heartbeat on" starts them)
  --wss BYTES  --max-wss BYTES   add <wss>/<max_wss> to each heartbeat
  --suspend-network              add <suspend_network/> to each heartbeat

Schedule (TIME in seconds since the program started, or +SECONDS after the
entry before):
  --at 'TIME ACTION [ARGS]'  one entry; repeatable
  --script FILE              one entry per line, '#' starts a comment
  ACTION is one of: suspend, resume, quit, abort, network_available,
  upload_status, reread [NAME=VALUE ...], trickle_down FILE [TEXT],
  heartbeat off|on, send CHANNEL TEXT  (TEXT escapes: \n \t \\ \# \xHH)

Trickles:
  --trickle-take-delay SECONDS  take trickle_up.xml this long after its
                                notice (default 0: at once)

Uploads:
  --upload-result NAME=STATUS   status to answer for NAME (default 0 if the
                                file is in the slot, else -161)

Output:
  --event-log FILE          JSON lines of every event (default
                            DIR/client_sim_events.jsonl)
  --poll-interval SECONDS   how often the program's channels are read
                            (default 0.1, at most 0.2)
  --live | --plain          force the live status line or plain event lines
                            (default: live when stdout is a terminal)
  --quiet                   no event lines
  --help                    this text

Exit status: the program's own exit status; 128+N if it died of signal N;
124 if --timeout ended it; 130 if the stand-in was interrupted; 64 for a bad
command line or script; 71 if the slot, the shared block or the start of the
program failed; 74 if the event log could not be written. The event log's
last line ("event":"exit") tells them apart.
)";
}

int parse_sim_options(int argc, const char* const* argv, SimOptions* o, std::string* err) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    int at_count = 0;
    double at_previous = 0;

    for (; i < args.size(); ++i) {
        std::string a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;  // the program
        std::string value;
        bool has_inline = false;
        if (const std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_inline = true;
        }
        auto need = [&](std::string* v) {
            if (has_inline) {
                *v = value;
                return true;
            }
            if (i + 1 >= args.size()) {
                *err = a + " needs a value";
                return false;
            }
            *v = args[++i];
            return true;
        };
        auto flag = [&]() {
            if (has_inline) *err = a + " takes no value";
            return !has_inline;
        };
        auto seconds = [&](double* out, double min, double max, bool min_open) {
            std::string v;
            if (!need(&v)) return false;
            double d = 0;
            if (!parse_finite_double(v, &d) || d < min || (min_open && d == min) || d > max) {
                *err = "bad value '" + v + "' for " + a;
                return false;
            }
            *out = d;
            return true;
        };
        // A file read for an option; one over the size bound is refused,
        // never cut.
        auto read_input = [&](const std::string& path, const std::string& what, std::string* out) {
            bool too_long = false;
            if (read_whole_file(path, out, &too_long)) return true;
            *err = too_long ? what + " is larger than " + std::to_string(kMaxInputFile) + " bytes"
                            : "cannot read " + what;
            return false;
        };
        auto read_text_file = [&](std::string* out) {
            std::string path;
            if (!need(&path)) return false;
            return read_input(path, path + " for " + a, out);
        };

        if (a == "--help" || a == "-h") return 1;

        bool handled = false;
        for (const InitOption& io : kInitOptions) {
            if (a != io.option) continue;
            handled = true;
            std::string v;
            if (!need(&v) || !apply_init_setting(o->session.init, io.setting, v, err)) return -1;
        }
        if (handled) continue;

        if (a == "--slot-dir") {
            if (!need(&o->slot_dir)) return -1;
        } else if (a == "--job-file") {
            std::string v;
            if (!need(&v)) return -1;
            o->job_files.push_back(v);
        } else if (a == "--app-output") {
            std::string v;
            if (!need(&v)) return -1;
            o->app_output = v;
        } else if (a == "--timeout") {
            if (!seconds(&o->timeout, 0, 1e9, false)) return -1;
        } else if (a == "--kill-grace") {
            if (!seconds(&o->kill_grace, 0, 3600, false)) return -1;
        } else if (a == "--client-pid") {
            if (has_inline) {
                if (!apply_init_setting(o->session.init, "client_pid", value, err)) return -1;
                o->client_pid_self = false;
            } else {
                o->client_pid_self = true;
            }
        } else if (a == "--pref" || a == "--set") {
            std::string v, k, val;
            if (!need(&v)) return -1;
            if (!split_kv(v, &k, &val)) {
                *err = a + " needs NAME=VALUE, not '" + v + "'";
                return -1;
            }
            if (a == "--pref") k = "pref." + k;
            if (!apply_init_setting(o->session.init, k, val, err)) return -1;
        } else if (a == "--global-prefs") {
            if (!read_text_file(&o->session.init.global_preferences)) return -1;
        } else if (a == "--project-prefs") {
            if (!read_text_file(&o->session.init.project_preferences)) return -1;
        } else if (a == "--no-init-data") {
            if (!flag()) return -1;
            o->session.write_init_data = false;
        } else if (a == "--no-block") {
            if (!flag()) return -1;
            o->block = false;
        } else if (a == "--block-size") {
            std::string v;
            long n = 0;
            if (!need(&v)) return -1;
            if (!parse_long(v, 10, &n) || n < 0 || n > (1 << 20)) {
                *err = "bad value '" + v + "' for --block-size";
                return -1;
            }
            o->block_size = static_cast<std::size_t>(n);
        } else if (a == "--heartbeat-interval") {
            if (!seconds(&o->session.heartbeat_interval, 0, 29.9, true)) return -1;
        } else if (a == "--trickle-take-delay") {
            if (!seconds(&o->session.trickle_take_delay, 0, 3600, false)) return -1;
        } else if (a == "--no-heartbeat") {
            if (!flag()) return -1;
            o->session.heartbeat = false;
        } else if (a == "--wss" || a == "--max-wss") {
            double d = 0;
            if (!seconds(&d, 0, 1e18, false)) return -1;
            (a == "--wss" ? o->session.wss : o->session.max_wss) = d;
        } else if (a == "--suspend-network") {
            if (!flag()) return -1;
            o->session.suspend_network = true;
        } else if (a == "--at") {
            std::string v;
            if (!need(&v)) return -1;
            ScheduledAction s;
            std::string why;
            ++at_count;
            const int r = parse_schedule_line(v, at_previous, &s, &why);
            if (r <= 0) {
                *err = "--at '" + v + "': " + (r == 0 ? "empty entry" : why);
                return -1;
            }
            s.origin = "--at #" + std::to_string(at_count);
            at_previous = s.at;
            o->schedule.push_back(std::move(s));
        } else if (a == "--script") {
            std::string text, path;
            if (!need(&path)) return -1;
            if (!read_input(path, "script " + path, &text)) return -1;
            if (!parse_schedule_text(text, path, &o->schedule, err)) return -1;
        } else if (a == "--upload-result") {
            std::string v, k, val;
            long st = 0;
            if (!need(&v)) return -1;
            if (!split_kv(v, &k, &val) || !parse_long(val, 10, &st) || st < -100000 ||
                st > 100000) {
                *err = "--upload-result needs NAME=STATUS, not '" + v + "'";
                return -1;
            }
            o->session.upload_results[k] = static_cast<int>(st);
        } else if (a == "--event-log") {
            if (!need(&o->event_log)) return -1;
        } else if (a == "--poll-interval") {
            if (!seconds(&o->poll_interval, 0.01, 0.2, false)) return -1;
        } else if (a == "--live" || a == "--plain") {
            if (!flag()) return -1;
            o->display = a == "--live" ? DisplayMode::live : DisplayMode::plain;
        } else if (a == "--quiet") {
            if (!flag()) return -1;
            o->quiet = true;
        } else {
            *err = "unknown option " + a + " (see --help)";
            return -1;
        }
        if (!err->empty()) return -1;
    }
    // A heartbeat goes out at the first pass after it is due, so two of them
    // can be up to one poll interval further apart than the heartbeat
    // interval; the application gives the client up after 30 s without one.
    if (o->session.heartbeat_interval + o->poll_interval >= 30) {
        *err = "--heartbeat-interval plus --poll-interval must stay below 30 seconds";
        return -1;
    }
    if (!check_preferences(o->session.init, err)) return -1;
    o->program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (o->program.empty()) {
        *err = "no program to run (see --help)";
        return -1;
    }
    return 0;
}

}  // namespace clientsim

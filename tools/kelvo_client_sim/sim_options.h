// The stand-in's command line: options into one record, and the --help text.
// Pure: reads the files named by --script, --global-prefs and
// --project-prefs, nothing else.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "schedule.h"
#include "session.h"

namespace clientsim {

enum class DisplayMode { automatic, live, plain };

struct SimOptions {
    SessionConfig session;                  // heartbeats, uploads, init data
    std::vector<ScheduledAction> schedule;  // --at and --script entries, in given order
    std::string slot_dir;                   // empty: make a fresh one
    std::vector<std::string> job_files;     // SOURCE or SOURCE=NAME
    std::string event_log;                  // empty: the default in the slot
    std::optional<std::string> app_output;  // unset: automatic; "-": inherit
    bool block = true;                      // create the shared block
    std::size_t block_size = 8192;          // mapped file size
    bool client_pid_self = false;           // --client-pid without a value
    double timeout = 3600;                  // 0: none
    double kill_grace = 5;
    double poll_interval = 0.1;
    DisplayMode display = DisplayMode::automatic;
    bool quiet = false;
    std::vector<std::string> program;  // PROGRAM [ARGS...]
};

// Parses argv[1..]. Returns 0 when `out` is ready, 1 when --help was asked
// for (nothing else done), -1 with a message in `err` for a bad command line.
int parse_sim_options(int argc, const char* const* argv, SimOptions* out, std::string* err);

// The --help text.
std::string sim_help_text();

}  // namespace clientsim

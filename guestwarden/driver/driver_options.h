// The program's command line. The client passes "--trickle", "--nthreads",
// "--vmimage" and "--register_only"; "--help", "--version", "--check-host",
// "--check-job [DIR]", "--explain [PATH]" (each with "--json") and
// "--checkpoint_offset" and "--hypervisor" are for people, support scripts
// and tests.
// "--explain" takes the next argument as its PATH unless that starts with
// "--".
//
// Each option is compared exactly; an unknown argument is ignored with a
// note (`unknown`); "--check-job" takes the next argument as its folder
// when there is one that does not start with "--"; an option
// that takes a value consumes the next argument whatever it is. A value that
// does not read as a number (or, for "--checkpoint_offset", lies outside
// 0..599) is ignored, and so is an option at the end without its value; each
// such case leaves a note for the log. Only argv[1] .. argv[argc - 1] are
// read.
#pragma once

#include <string>
#include <vector>

#include "hypervisor_choice.h"

struct DRIVER_OPTIONS {
    double trickle_period = 0;        // "--trickle": seconds, 0 = off
    double nthreads = 0;              // "--nthreads": CPU count override, 0 = none
    int vmimage = 0;                  // "--vmimage": disk image number, 0 = default
    bool register_only = false;       // "--register_only"
    bool help = false;                // "--help": print the usage and exit 0
    bool check_host = false;          // "--check-host": check the host and exit (host_check.h)
    bool json = false;                // "--json": the check's or explanation's report as JSON
    bool version = false;             // "--version": print the version and exit 0
    bool check_job = false;           // "--check-job": check a job package and exit (job_check.h)
    std::string check_job_dir = ".";  // its folder
    bool explain = false;             // "--explain [PATH]": explain the job's log (explain.h)
    std::string explain_path;         // its PATH, "" for the current directory
    bool checkpoint_offset_set = false;
    int checkpoint_offset = 0;  // "--checkpoint_offset": 0..599 when set
    // "--hypervisor": virtualbox, qemu or auto (unset when not given or not
    // one of these).
    HYPERVISOR_REQUEST hypervisor = HYPERVISOR_REQUEST::unset;
    // One line each (no prefix, no line end) for the values ignored, logged
    // once the log is open.
    std::vector<std::string> notes;
    std::vector<std::string> unknown;  // the arguments not known, in order
};

// The program's version, "7.5.26104".
extern const char* const GUESTWARDEN_VERSION;

// "NOTE: ignoring unknown option '<arg>'" (no line end); "argument" instead
// of "option" when `arg` does not start with '-'.
std::string unknown_option_note(const std::string& arg);

// Every option the command line knows, as written ("--trickle", "--help", ...).
const std::vector<std::string>& driver_option_names();

// Reads argv[1] .. argv[argc - 1] into `opts` (which keeps its values for
// options not given). Null entries are skipped.
void parse_driver_options(int argc, char** argv, DRIVER_OPTIONS& opts);

// The "--help" text, with `program` as the program's name. `docs` is the
// folder of the references installed with the program (job-file.md,
// endings.md), named in the text; empty: they are named as in the source
// tree (docs/...).
std::string driver_usage(const char* program, const std::string& docs = "");

// The references' folder of an installed program: "share/doc/guestwarden/docs"
// beside the "bin" folder that holds `executable` (the program's own path,
// links resolved), when job-file.md is there; empty otherwise (a program
// not in a "bin" folder, as in a build tree).
std::string installed_docs_dir(const std::string& executable);

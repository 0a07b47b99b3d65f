// The program guestwarden: the command line decides between the usage, the
// version, the side commands for people and scripts (the checks of a host
// and of a job package, the explanation of a slot's log), which need
// neither the client runtime nor a slot, and the job's run.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver.h"
#include "driver_options.h"
#include "explain.h"
#include "filesys.h"
#include "host_check.h"
#include "job_check.h"

namespace {

// Exit status of a command line that is refused (as for a usage error).
constexpr int USAGE_ERROR = 2;

// Run by hand (no "init_data.xml" here), an unknown argument is a mistake
// of the person typing: it is refused before anything is written, with the
// option meant where one is near. The client writes "init_data.xml" before
// it starts the program; under it an unknown argument (say, one of a newer
// client) is logged and ignored, since refusing it would fail the job.
bool refuse_unknown_arguments(const DRIVER_OPTIONS& opts) {
    if (opts.unknown.empty() || kelvo_file_or_symlink_exists("init_data.xml")) return false;
    for (const std::string& arg : opts.unknown) {
        bool option = arg.rfind('-', 0) == 0;
        std::string meant = option ? nearest_name(arg, driver_option_names()) : std::string();
        fprintf(stderr, "guestwarden: unknown %s '%s'%s\n", option ? "option" : "argument",
                arg.c_str(), meant.empty() ? "" : ("; did you mean " + meant + "?").c_str());
    }
    fputs("guestwarden: nothing done (see guestwarden --help)\n", stderr);
    return true;
}

// The program's own file, links resolved; empty when it cannot be told.
std::string own_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    DRIVER_OPTIONS opts;
    parse_driver_options(argc, argv, opts);
    if (opts.help) {
        // A release package has the references beside the program.
        std::string docs = installed_docs_dir(own_path());
        fputs(driver_usage(argc > 0 && argv ? argv[0] : nullptr, docs).c_str(), stdout);
        return 0;
    }
    if (opts.version) {
        printf("guestwarden %s\n", GUESTWARDEN_VERSION);
        return 0;
    }
    if (refuse_unknown_arguments(opts)) return USAGE_ERROR;
    if (opts.check_host) return run_host_check(opts.json);
    if (opts.explain) return run_explain(opts.explain_path, opts.json);
    if (opts.check_job) return run_job_check(opts.check_job_dir, opts.vmimage, opts.json);
    return guestwarden_main(opts);
}

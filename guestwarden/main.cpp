// The program guestwarden: the command line decides between the usage, the
// version, the side commands for people and scripts (the checks of a host
// and of a job package, the explanation of a slot's log), which need
// neither the client runtime nor a slot, and the job's run.
#include <cstdio>

#include "driver.h"
#include "driver_options.h"
#include "explain.h"
#include "host_check.h"
#include "job_check.h"

int main(int argc, char** argv) {
    DRIVER_OPTIONS opts;
    parse_driver_options(argc, argv, opts);
    if (opts.help) {
        fputs(driver_usage(argc > 0 && argv ? argv[0] : nullptr).c_str(), stdout);
        return 0;
    }
    if (opts.version) {
        printf("guestwarden %s\n", GUESTWARDEN_VERSION);
        return 0;
    }
    if (opts.check_host) return run_host_check(opts.json);
    if (opts.explain) return run_explain(opts.explain_path, opts.json);
    if (opts.check_job) return run_job_check(opts.check_job_dir, opts.vmimage, opts.json);
    return guestwarden_main(opts);
}

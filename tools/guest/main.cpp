// guestwarden-guest: the reference guest-side program (see README.md).
#include <cstdio>
#include <string>
#include <vector>

#include "guest_job.h"

namespace {

// Parses the command line and runs the job with the resulting options, giving it a printer that
// flushes each line at once.
void console_line(const std::string& line) {
    printf("guestwarden-guest: %s\n", line.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    gw_guest::GuestOptions o;
    std::string error;
    if (!gw_guest::parse_options(args, o, error)) {
        // A failed parse with an empty error text prints the usage to stdout and returns 0.
        if (!error.empty()) fprintf(stderr, "guestwarden-guest: %s\n", error.c_str());
        fputs(gw_guest::usage().c_str(), error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 2;
    }
    return gw_guest::run_job(o, console_line);
}

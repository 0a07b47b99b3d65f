// Starting the application in the slot directory and ending it.
//
// The child runs in a process group of its own (so a terminal's Ctrl-C
// reaches only the stand-in, which then ends the whole group), with standard
// input on /dev/null and standard output and error in one file or inherited;
// no other descriptor reaches it.
// Failure to start (also a failed exec) is reported to the caller, not as an
// exit status of the child.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace clientsim {

// The program to run: a name with a '/' is taken relative to the current
// directory (made absolute, as the child starts in the slot); a bare name is
// looked up in PATH. False with `err` if nothing executable is found.
bool resolve_program(const std::string& program, std::string* resolved, std::string* err);

struct ChildSpec {
    std::string program;            // absolute path (see resolve_program)
    std::vector<std::string> argv;  // argv[0] included
    std::string dir;                // working directory of the child
    std::string output_path;        // empty: inherit stdout/stderr; else created/truncated
};

// One child process. Not copyable; the destructor ends a child that is still
// running (terminate, then kill) so none is left behind.
class AppProcess {
  public:
    AppProcess() = default;
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // Forks and executes. False with `err` if the output file cannot be
    // opened, fork fails, or exec fails in the child (its errno is passed back).
    bool start(const ChildSpec& child, std::string* err);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }
    // Checks without blocking; true once the child has ended, with its wait
    // status in `wait_status`.
    bool poll(int* wait_status);
    // SIGTERM to the child's process group, up to `grace` seconds for it to
    // end, then SIGKILL; waits for it. Returns the wait status.
    int terminate(double grace);

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// "exit status 3", "killed by signal 9 (Killed)".
std::string describe_wait_status(int wait_status);

}  // namespace clientsim

// Child process start and termination.
#include "app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace clientsim {

namespace {

// Finds a program, starts it in its own process group and later collects or ends it. The caller
// first resolves the name to a path, because the child changes directory before it executes.
// Starting blocks until the exec has succeeded or failed, and only a success sets the pid that
// polling, termination and the destructor work from. The wait status is stored once the child is
// reaped, so later calls still get it.
bool executable_file(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool resolve_program(const std::string& program, std::string* resolved, std::string* err) {
    if (program.empty()) {
        *err = "no program given";
        return false;
    }
    if (program.find('/') != std::string::npos) {
        char buf[PATH_MAX];
        if (!realpath(program.c_str(), buf) || !executable_file(buf)) {
            *err = "cannot run " + program + ": not an executable file";
            return false;
        }
        *resolved = buf;
        return true;
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // An entry runs to the next colon or to the end of the string. With "/usr/bin::bin" the
    // entries are "/usr/bin", "" and "bin", and only the first is searched.
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        const std::string dir = dirs.substr(start, colon - start);
        // Relative PATH entries would name other files once the child is in
        // the slot; only absolute ones are searched.
        if (!dir.empty() && dir[0] == '/' && executable_file(dir + "/" + program)) {
            *resolved = dir + "/" + program;
            return true;
        }
        start = colon + 1;
    }
    *err = "cannot find " + program + " in PATH";
    return false;
}

AppProcess::~AppProcess() {
    if (running()) terminate(2.0);
}

bool AppProcess::start(const ChildSpec& child, std::string* err) {
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = -1;
    if (!child.output_path.empty()) {
        out = open(child.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
        if (out < 0) {
            *err = "cannot create " + child.output_path + ": " + std::strerror(errno);
            if (devnull >= 0) close(devnull);
            return false;
        }
    }
    // Both ends close on exec. A successful exec therefore gives the parent end of file, while a
    // failure sends it the errno first.
    int report[2];
    if (devnull < 0 || pipe2(report, O_CLOEXEC) != 0) {
        *err = std::string("cannot set up the child: ") + std::strerror(errno);
        if (devnull >= 0) close(devnull);
        if (out >= 0) close(out);
        return false;
    }
    // Built before the fork because allocating memory is not async-signal-safe. The pointers refer
    // to the strings in `child.argv`, which outlive the call.
    std::vector<char*> argv;
    for (const std::string& a : child.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here on.
        setpgid(0, 0);
        // The signal mask and ignored signals survive an exec, so without this reset the
        // application could start with SIGTERM blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
        // Whatever the stand-in's own parent left open does not reach the
        // application: everything above the standard three closes at exec.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        int e = 0;
        // Descriptors made by dup2 do not inherit close-on-exec, so 0, 1 and 2 stay open in the
        // application. With `out` at -1 the inherited output is left alone.
        if (dup2(devnull, 0) < 0 || (out >= 0 && (dup2(out, 1) < 0 || dup2(out, 2) < 0)) ||
            chdir(child.dir.c_str()) != 0) {
            e = errno;
        } else {
            execv(child.program.c_str(), argv.data());
            e = errno;
        }
        ssize_t ignored = write(report[1], &e, sizeof e);
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    // The parent has to drop its write end, or the read below would never see end of file.
    close(report[1]);
    close(devnull);
    if (out >= 0) close(out);
    if (pid < 0) {
        *err = std::string("fork failed: ") + std::strerror(errno);
        close(report[0]);
        return false;
    }
    setpgid(pid, pid);  // also here, so the group exists whichever side runs first
    int child_errno = 0;
    ssize_t r;
    do {
        r = read(report[0], &child_errno, sizeof child_errno);
    } while (r < 0 && errno == EINTR);
    close(report[0]);
    if (r > 0) {
        int st = 0;
        // Reaps the failed child so no zombie stays. `pid_` is not set, so the object does not
        // count as running.
        waitpid(pid, &st, 0);
        *err = "cannot start " + child.program + " in " + child.dir + ": " +
               std::strerror(child_errno);
        return false;
    }
    pid_ = pid;
    reaped_ = false;
    return true;
}

// waitpid can deliver a child's status only once, so it is cached for repeated calls. Returns
// false if nothing was started.
bool AppProcess::poll(int* wait_status) {
    if (pid_ <= 0) return false;
    if (reaped_) {
        *wait_status = status_;
        return true;
    }
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        *wait_status = st;
        return true;
    }
    return false;
}

// A negative pid in kill addresses the whole group, including processes the application started
// itself. The child is polled every 20 ms until the grace period ends. Returns 0 if nothing was
// started.
int AppProcess::terminate(double grace) {
    int st = 0;
    if (pid_ <= 0) return 0;
    if (poll(&st)) {
        kill(-pid_, SIGKILL);  // leftovers of the group, if any
        return st;
    }
    kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&st)) {
            kill(-pid_, SIGKILL);
            return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    while (!poll(&st)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return st;
}

std::string describe_wait_status(int st) {
    if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) {
        return "killed by signal " + std::to_string(WTERMSIG(st)) + " (" + strsignal(WTERMSIG(st)) +
               ")";
    }
    return "wait status " + std::to_string(st);
}

}  // namespace clientsim

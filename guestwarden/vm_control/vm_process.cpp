// The VM process as any hypervisor's VM is one: whether an id still names
// the process this run started (its start tick and start time), the
// last-resort kill and the priority changes that reach only that process,
// and the CPU time of its process tree. Everything is read from /proc; no
// hypervisor is asked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "error.h"
#include "gw_log.h"
#include "proc_control.h"
#include "vm_control.h"

std::string read_proc_text(const char* path, size_t cap) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    while (text.size() < cap) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, std::min(static_cast<size_t>(n), cap - text.size()));
    }
    close(fd);
    return text;
}

namespace {

// The state letter (field 3) and start time in clock ticks after boot
// (field 22) of /proc/PID/stat, counted after the command name's closing
// parenthesis, which the name itself may contain. False when the process is
// gone or the text does not read.
bool read_proc_stat(int pid, char& state, unsigned long long& start_ticks) {
    if (pid <= 0) return false;
    std::string stat = read_proc_text(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return false;
    // Fields after ")": 3 (state) ... 22 (starttime), blank-separated.
    const char* s = stat.c_str() + p + 1;
    for (int field = 3; field <= 22; ++field) {
        while (*s == ' ') ++s;
        if (!*s) return false;
        if (field == 3) state = *s;
        if (field == 22) {
            char* end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(s, &end, 10);
            if (end == s || errno) return false;
            start_ticks = v;
            return true;
        }
        while (*s && *s != ' ') ++s;
    }
    return false;
}

}  // namespace

unsigned long long vm_process_start_ticks(int pid) {
    char state = 0;
    unsigned long long ticks = 0;
    return read_proc_stat(pid, state, ticks) ? ticks : 0;
}

bool vm_process_is_running(int pid, unsigned long long start_ticks) {
    char state = 0;
    unsigned long long ticks = 0;
    if (!read_proc_stat(pid, state, ticks) || state == 'Z' || state == 'X') return false;
    return start_ticks == 0 || ticks == start_ticks;
}

namespace {

// How far before the noted start of the VM a process may seem to have
// started and still count: its start is a whole clock tick (1/100 s here)
// cut towards zero.
constexpr double START_TIME_SLACK = 0.05;

// Sets the nice value of the VM process itself (not its children). With the
// process id unknown, or no longer naming the VM this run started (these
// calls also come on exit paths, long after the VM may have ended and its id
// been reused), nothing is done and nothing logged.
void set_vm_process_nice(VM_CONTROL& vm, int nice_value, const char* message) {
    // A refused change (no privilege to raise it again) is not worth more.
    if (vm.set_vm_process_priority(nice_value) == ERR_NOT_FOUND) return;
    gw_log("%s", message);
}

}  // namespace

// Both starts are on the boot-time clock, the process's as the kernel counts
// it (ticks after boot) and the start command's as noted then: the wall
// clock, and "btime" of /proc/stat with it, may have been stepped since.
bool VM_CONTROL::is_vm_process_ours() const {
    if (vm_pid <= 0 || vm_start_time <= 0) return false;
    unsigned long long ticks = vm_process_start_ticks(vm_pid);
    if (ticks == 0) return false;
    if (vm_pid_start_ticks != 0 && ticks != vm_pid_start_ticks) return false;
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    double started = static_cast<double>(ticks) / static_cast<double>(hz);
    return started >= vm_start_time - START_TIME_SLACK;
}

// The identity check of the process actions, for the pidfd-holding calls.
static bool is_this_vm_process(int pid, const void* context) {
    const VM_CONTROL& vm = *static_cast<const VM_CONTROL*>(context);
    return pid == vm.vm_pid && vm.is_vm_process_ours();
}

int VM_CONTROL::kill_vm_process() {
    return kill_program_if(vm_pid, is_this_vm_process, this);
}

// Every thread of the VM process: setpriority on a process id renices only
// its main thread, and an emulator's virtual CPUs run in threads of their
// own. Only for a VM process that is this program's child: its id cannot be
// taken over before this program reaps it, so the identity checked first
// still holds for each thread's id.
static int set_every_thread_priority(const VM_CONTROL& vm, int nice_value) {
    if (!vm.is_vm_process_ours()) return ERR_NOT_FOUND;
    std::string dir = "/proc/" + std::to_string(vm.vm_pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return ERR_NOT_FOUND;
    int rc = 0, done = 0;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long tid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || tid <= 0) continue;
        // A thread that ended meanwhile is no failure.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) == 0) {
            ++done;
        } else if (errno != ESRCH) {
            rc = -1;
        }
    }
    closedir(d);
    return done == 0 && rc == 0 ? ERR_NOT_FOUND : rc;
}

int VM_CONTROL::set_vm_process_priority(int nice_value) {
    if (priority_every_thread) return set_every_thread_priority(*this, nice_value);
    return set_priority_if(vm_pid, nice_value, is_this_vm_process, this);
}

void VM_CONTROL::lower_vm_process_priority() {
    set_vm_process_nice(*this, 10, "Lowering VM Process priority.\n");
}

void VM_CONTROL::reset_vm_process_priority() {
    set_vm_process_nice(*this, 0, "Restoring VM Process priority.\n");
}

double VM_CONTROL::get_vm_cpu_time() {
    // A drop (a process of the tree ended, the table was unreadable) is not
    // passed on: the client is told the largest figure ever measured.
    double measured = measure_cpu_time ? measure_cpu_time(vm_pid) : 0;
    if (measured > current_cpu_time) current_cpu_time = measured;
    return current_cpu_time;
}

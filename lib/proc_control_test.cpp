// Tests of process control against real child processes: kills, existence
// probes, suspending and resuming descendants, starting programs and the
// client lock. Ids 0 and below are only ever tried inside a child that has
// its own process group, so a fault cannot reach the test runner.
#include "proc_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "error.h"
#include "procinfo.h"
#include "test_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A child that waits for signals for at most 60 seconds. With
// `ignore_term` it survives SIGTERM.
pid_t start_sleeper(bool ignore_term = false) {
    pid_t pid = fork();
    if (pid == 0) {
        if (ignore_term) signal(SIGTERM, SIG_IGN);
        alarm(60);
        for (;;) pause();
    }
    return pid;
}

// Waits (bounded) for the child and returns its status word; kills it when
// it has not ended within `seconds`.
int reap(pid_t pid, double seconds = 20) {
    int status = -1;
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return status;
}

char process_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

int unused_pid() {
    std::ifstream f("/proc/sys/kernel/pid_max");
    int pid_max = 0;
    f >> pid_max;
    return pid_max + 1;  // above the kernel's limit, so never in use
}

TEST(KillProgram, NeverSignalsGroupsOrEveryProcess) {
    // In a child leading its own process group: a kill of 0 or of minus the
    // group would end the child itself, and it would then not exit with 0.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        int fails = 0;
        fails += kill_program(0) != ERR_KILL;
        fails += kill_program(-getpgrp()) != ERR_KILL;
        fails += kill_program(INT_MIN) != ERR_KILL;
        fails += suspend_or_resume_process(0, false) != -1;
        fails += suspend_or_resume_process(-getpgrp(), false) != -1;
        std::vector<int> ids = {0, -getpgrp()};
        kill_all(ids);
        fails += any_process_exists(ids);
        fails += process_exists(0) || process_exists(-getpgrp());
        _exit(fails);
    }
    int status = reap(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KillProgram, KillsARealChild) {
    pid_t child = start_sleeper(true);
    ASSERT_GT(child, 0);
    EXPECT_EQ(kill_program(child), 0);
    int status = reap(child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(kill_program(unused_pid()), ERR_KILL);
}

// The checked actions: what `is_it` says decides, and ids of 0 and below or
// without a process are never acted on (nor asked about).
struct CHECK {
    bool answer = true;
    int asked = 0;
};
bool answer_of(int, const void* context) {
    CHECK& c = *const_cast<CHECK*>(static_cast<const CHECK*>(context));
    ++c.asked;
    return c.answer;
}

int nice_of(pid_t pid) {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
}

// A nice value `step` above this process's own (children start with its own,
// which `nice -n 10 ctest` changes), within the range anyone may lower to.
int nicer_than_own(int step) {
    return std::min(nice_of(0) + step, 19);
}

TEST(CheckedActions, OnlyWhatTheCheckAccepts) {
    struct Case {
        const char* what;
        bool child, answer;
        int kill_result, nice_result, asked;
    } cases[] = {
        {"accepted", true, true, 0, 0, 1},
        {"refused", true, false, ERR_NOT_FOUND, ERR_NOT_FOUND, 1},
        {"pid 0", false, true, ERR_NOT_FOUND, ERR_NOT_FOUND, 0},
    };
    const int own = nice_of(0);
    const int lowered = nicer_than_own(7);
    if (lowered == own) GTEST_SKIP() << "running at the lowest priority already";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = c.child ? start_sleeper(true) : 0;
        ASSERT_GE(child, 0);
        CHECK check{c.answer, 0};
        EXPECT_EQ(set_priority_if(child, lowered, answer_of, &check), c.nice_result);
        if (c.child) {
            EXPECT_EQ(nice_of(child), c.nice_result == 0 ? lowered : own);
        }
        EXPECT_EQ(kill_program_if(child, answer_of, &check), c.kill_result);
        EXPECT_EQ(check.asked, 2 * c.asked);
        if (!c.child) continue;
        if (c.kill_result == 0) {
            int status = reap(child);
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "signalled";
            kill(child, SIGKILL);
            reap(child);
        }
    }
    CHECK check;
    EXPECT_EQ(kill_program_if(unused_pid(), answer_of, &check), ERR_NOT_FOUND);
    EXPECT_EQ(set_priority_if(unused_pid(), 7, answer_of, &check), ERR_NOT_FOUND);
    EXPECT_EQ(check.asked, 0);
}

// The worst timing: the process ends right after the check has accepted it
// and its id goes to a new process before the action. The action must not
// reach the newcomer. The id is handed on through ns_last_pid (root only).
struct REUSE {
    pid_t newcomer = -1;
};
bool end_and_hand_the_id_on(int pid, const void* context) {
    REUSE& r = *const_cast<REUSE*>(static_cast<const REUSE*>(context));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (int attempt = 0; attempt < 100 && r.newcomer != pid; ++attempt) {
        if (r.newcomer > 0) {
            kill(r.newcomer, SIGKILL);
            waitpid(r.newcomer, nullptr, 0);
        }
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << pid - 1;
        last.close();
        r.newcomer = start_sleeper(true);
    }
    return true;
}

TEST(CheckedActions, AProcessThatEndsAfterTheCheckIsNotReplacedByItsSuccessor) {
    if (geteuid() != 0) GTEST_SKIP() << "handing a process id on needs root";
    struct Case {
        const char* what;
        bool kill;
    } cases[] = {{"kill", true}, {"priority", false}};
    const int own = nice_of(0);
    const int lowered = nicer_than_own(9);
    if (lowered == own) GTEST_SKIP() << "running at the lowest priority already";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t victim = start_sleeper(true);
        ASSERT_GT(victim, 0);
        REUSE reuse;
        int rc = c.kill ? kill_program_if(victim, end_and_hand_the_id_on, &reuse)
                        : set_priority_if(victim, lowered, end_and_hand_the_id_on, &reuse);
        if (reuse.newcomer != victim) {
            if (reuse.newcomer > 0) {
                kill(reuse.newcomer, SIGKILL);
                reap(reuse.newcomer);
            }
            GTEST_SKIP() << "the id went to another process of the machine";
        }
        EXPECT_EQ(rc, c.kill ? ERR_KILL : ERR_NOT_FOUND);
        EXPECT_EQ(waitpid(reuse.newcomer, nullptr, WNOHANG), 0) << "the newcomer was signalled";
        EXPECT_EQ(nice_of(reuse.newcomer), own) << "the newcomer's priority was changed";
        kill(reuse.newcomer, SIGKILL);
        reap(reuse.newcomer);
    }
}

TEST(ProcessExists, OwnAndRunningProcessesExistUnusedIdsDoNot) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_FALSE(process_exists(unused_pid()));
    pid_t child = start_sleeper();
    EXPECT_TRUE(process_exists(child));
    kill(child, SIGKILL);
    reap(child);
    EXPECT_FALSE(process_exists(child));
}

TEST(ProcessExists, AnotherUsersProcessExists) {
    if (getuid() != 0) {
        // Process 1 belongs to root; the probe is refused, which counts.
        EXPECT_TRUE(process_exists(1));
        return;
    }
    // As root nothing is refused: probe from a child that gave up root.
    pid_t parent = getpid();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(process_exists(parent) && process_exists(1) ? 0 : 1);
    }
    int status = reap(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AnyProcessExists, OnlyRunningDirectChildrenCount) {
    pid_t child = start_sleeper();
    std::vector<int> ids = {unused_pid(), child};
    EXPECT_TRUE(any_process_exists(ids));
    kill(child, SIGKILL);
    // Once it has ended, a probe collects it, and it is gone from then on.
    EXPECT_TRUE(wait_for([&] { return !any_process_exists(ids); }));
    std::vector<int> not_children = {1};
    EXPECT_FALSE(any_process_exists(not_children));
}

TEST(AnyProcessExists, AnEndedChildIsCollectedAndGoneAtTheFirstProbe) {
    pid_t child = start_sleeper();
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    // Ended but not yet collected: the kernel keeps it as a zombie.
    ASSERT_TRUE(wait_for([&] { return process_state(child) == 'Z'; }));
    std::vector<int> ids = {child};
    EXPECT_FALSE(any_process_exists(ids));
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), -1);  // that probe collected it
    EXPECT_EQ(errno, ECHILD);
}

TEST(KillDescendants, ZeroSignalsEveryDescendantOnceWithoutWaiting) {
    pid_t a = start_sleeper();
    pid_t b = start_sleeper(true);  // survives SIGTERM
    ASSERT_TRUE(wait_for([&] {
        std::vector<int> pids;
        get_descendants(getpid(), pids);
        return pids.size() == 2;
    }));
    auto start = Clock::now();
    kill_descendants(0);
    double took = seconds_since(start);
    int status = reap(a);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // b ignored the signal and is still there: nothing waited for it.
    EXPECT_TRUE(process_exists(b));
    EXPECT_EQ(process_state(b), 'S');
    EXPECT_LT(took, 0.9);  // no one-second wait happened
    kill(b, SIGKILL);
    reap(b);
}

TEST(KillDescendants, ReturnsOnceTheSignalledOnlyChildHasEnded) {
    pid_t child = start_sleeper();
    ASSERT_TRUE(wait_for([&] {
        std::vector<int> pids;
        get_descendants(getpid(), pids);
        return pids.size() == 1;
    }));
    auto start = Clock::now();
    kill_descendants(child);
    double took = seconds_since(start);
    // The child was collected by the wait inside, so it is no longer ours.
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), -1);
    EXPECT_LT(took, 1.9);  // at most one second of waiting
}

TEST(SuspendOrResumeDescendants, StopsAndContinuesThem) {
    pid_t child = start_sleeper();
    ASSERT_TRUE(wait_for([&] { return process_state(child) == 'S'; }));
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(wait_for([&] { return process_state(child) == 'T'; }));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(wait_for([&] { return process_state(child) == 'S'; }));
    kill(child, SIGKILL);
    reap(child);
}

TEST(RunProgram, RunsInTheGivenDirectoryWithoutPathSearch) {
    TestDir tmp;
    const std::string& dir = tmp.path;
    char touch[] = "/usr/bin/touch";
    char marker[] = "marker";
    char* argv[] = {touch, marker, nullptr};
    int pid = 0;
    ASSERT_EQ(run_program(dir.c_str(), touch, 2, argv, 0, pid), 0);
    ASSERT_GT(pid, 0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    EXPECT_EQ(stat((dir + "/marker").c_str(), &st), 0);
    EXPECT_EQ(get_exit_status(pid), -1);  // already collected

    // No path search: exec fails with ENOENT, and the child says so on its
    // standard error (the untranslated text, looked up after the fork).
    char bare[] = "touch";
    char* argv2[] = {bare, marker, nullptr};
    const std::string said = dir + "/stderr.txt";
    const int saved_stderr = dup(2);
    ASSERT_GE(saved_stderr, 0);
    const int to_file = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(to_file, 0);
    dup2(to_file, 2);
    close(to_file);
    const int rc = run_program(dir.c_str(), bare, 2, argv2, 0, pid);
    if (rc == 0) status = get_exit_status(pid);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);
    std::ifstream in(said);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "execv: No such file or directory\n");

    std::string missing = dir + "/no/such/dir";
    ASSERT_EQ(run_program(missing.c_str(), touch, 2, argv, 0, pid), 0);
    status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);
}

TEST(RunProgram, WaitingReportsAChildThatEndedAtOnce) {
    char t[] = "/bin/true";
    char* argv[] = {t, nullptr};
    int pid = 0;
    EXPECT_EQ(run_program(nullptr, t, 1, argv, 1, pid), -1);
    EXPECT_EQ(get_exit_status(pid), -1);  // collected by run_program

    char s[] = "/bin/sleep";
    char ten[] = "10";
    char* argv2[] = {s, ten, nullptr};
    EXPECT_EQ(run_program(nullptr, s, 2, argv2, 1, pid), 0);
    EXPECT_TRUE(process_exists(pid));
    kill(pid, SIGKILL);
    reap(pid);
}

TEST(WaitClientMutex, HeldElsewhereIsAlreadyRunningThenTakenWhenFree) {
    TestDir tmp;
    const std::string& dir = tmp.path;
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        alarm(30);
        char c = wait_client_mutex(dir.c_str(), 0) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(release[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto start = Clock::now();
    EXPECT_EQ(wait_client_mutex(dir.c_str(), 0.5), ERR_ALREADY_RUNNING);
    EXPECT_GE(seconds_since(start), 0.5);
    ASSERT_EQ(write(release[1], "x", 1), 1);
    reap(holder);
    EXPECT_EQ(wait_client_mutex(dir.c_str(), 5), 0);
    EXPECT_EQ(wait_client_mutex(dir.c_str(), 0), 0);  // kept
}

}  // namespace

// Tests of the child-process runner against a misbehaving helper: this test
// binary, re-run with a marker argument, prints, hangs, leaves a grandchild
// holding the pipe, dies by a signal, floods its output, or reports what it
// inherited (descriptors, environment, signal state, directory).
#include "subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "libc_compat.h"
#include "test_dir.h"

namespace {

constexpr const char* HELPER_MARKER = "--gw-subprocess-helper";
// Upper bound on how long a helper process sleeps, so that a failed test
// leaves nothing behind for long.
constexpr unsigned HELPER_SLEEP_SECONDS = 120;

void say(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(1, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(90);
        done += size_t(n);
    }
}

void sleep_long() {
    for (unsigned left = HELPER_SLEEP_SECONDS; left > 0;) left = sleep(left);
}

// Starts a grandchild in the same process group that ignores SIGTERM and
// sleeps with the output pipe open, and announces it.
void start_grandchild() {
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);  // no SIGTERM before it is ignored
    pid_t g = fork();
    if (g == 0) {
        signal(SIGTERM, SIG_IGN);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        sleep_long();
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (g < 0) _exit(94);
    say("grandchild " + std::to_string(g) + "\n");
}

// The misbehaviours, by name; the helper's argv is
// {exe, HELPER_MARKER, mode, args...}.
[[noreturn]] void helper_main(const std::vector<std::string>& a) {
    const std::string mode = a.size() > 2 ? a[2] : "";
    const std::string arg = a.size() > 3 ? a[3] : "";
    if (mode == "print") {  // print arg to stdout, "err" to stderr, exit 3
        say(arg);
        if (write(2, "err\n", 4) < 0) _exit(91);
        _exit(3);
    }
    if (mode == "hang" || mode == "hang-ignoring-term") {
        if (mode == "hang-ignoring-term") signal(SIGTERM, SIG_IGN);
        start_grandchild();
        say("partial output\n");
        sleep_long();
        _exit(0);
    }
    if (mode == "leave-grandchild") {
        start_grandchild();
        say("child done\n");
        _exit(0);
    }
    if (mode == "signal") {  // raise the named signal, whose action should be the default
        raise(atoi(arg.c_str()));
        _exit(92);
    }
    if (mode == "flood") {  // write arg bytes of 'x', then exit 0
        size_t left = strtoul(arg.c_str(), nullptr, 10);
        std::string chunk(65536, 'x');
        while (left > 0) {
            size_t n = left < chunk.size() ? left : chunk.size();
            say(chunk.substr(0, n));
            left -= n;
        }
        _exit(0);
    }
    if (mode == "alphabet") {  // write arg bytes, byte i being 'a' + i % 26, then exit 0
        size_t left = strtoul(arg.c_str(), nullptr, 10);
        size_t at = 0;
        while (left > 0) {
            // Pieces of uneven length, so the reads do not fall on the bound.
            size_t n = std::min(left, size_t(26 * 1000 + 7));
            std::string piece;
            for (size_t i = 0; i < n; ++i) piece += char('a' + (at + i) % 26);
            say(piece);
            at += n;
            left -= n;
        }
        _exit(0);
    }
    if (mode == "fds") {  // "<fd> <target>" per open descriptor
        DIR* d = opendir("/proc/self/fd");
        if (!d) _exit(93);
        std::string out;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
            char target[4096];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            target[n < 0 ? 0 : n] = 0;
            out += std::string(e->d_name) + " " + target + "\n";
        }
        closedir(d);
        say(out);
        _exit(0);
    }
    if (mode == "env") {  // "NAME=value" or "NAME unset" for each name given
        std::string out;
        for (size_t i = 3; i < a.size(); ++i) {
            const char* v = getenv(a[i].c_str());
            out += v ? a[i] + "=" + v + "\n" : a[i] + " unset\n";
        }
        say(out);
        _exit(0);
    }
    if (mode == "signal-state") {  // the SigBlk and SigIgn lines of /proc/self/status
        std::ifstream in("/proc/self/status");
        std::string line, out;
        while (std::getline(in, line)) {
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
        }
        say(out);
        _exit(0);
    }
    if (mode == "name") {  // the name it was started under (argv[0])
        say(a[0] + "\n");
        _exit(0);
    }
    if (mode == "pwd") {
        char buf[4096];
        say(getcwd(buf, sizeof buf) ? std::string(buf) + "\n" : "?\n");
        _exit(0);
    }
    if (mode == "sleep-then-print") {  // sleep arg seconds (resuming), print "done"
        struct timespec t = {atoi(arg.c_str()), 0};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
        say("done\n");
        _exit(0);
    }
    _exit(99);
}

// In the re-run child: act as the helper before any test runs.
const bool helper_ran = [] {
    std::vector<std::string> args;
    {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0')) args.push_back(arg);
    }
    if (args.size() > 1 && args[1] == HELPER_MARKER) helper_main(args);
    return false;
}();

std::vector<std::string> helper(const std::string& mode, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/proc/self/exe", HELPER_MARKER, mode};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The process ids the helper announced as "grandchild <pid>".
std::vector<pid_t> grandchildren(const std::string& output) {
    std::vector<pid_t> out;
    std::istringstream in(output);
    std::string word;
    while (in >> word) {
        if (word == "grandchild" && in >> word) out.push_back(atoi(word.c_str()));
    }
    return out;
}

// True while `pid` exists, has not ended (is no zombie) and is still in
// group `pgid` (a reused id would be elsewhere).
bool running_in_group(pid_t pid, pid_t pgid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(text.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
    return state != 'Z' && state != 'X' && pgrp == pgid;
}

TEST(Subprocess, PrintsAndExitsWithOutputAndErrorJoined) {
    SUBPROCESS_RESULT r;
    ASSERT_EQ(run_subprocess(helper("print", {"hello\n"}), SUBPROCESS_OPTIONS(), r), 0);
    EXPECT_GT(r.pid, 1);
    EXPECT_EQ(r.start_errno, 0);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.output_truncated);
    EXPECT_EQ(r.output, "hello\nerr\n");
}

TEST(Subprocess, StandardErrorToAFileWhenAsked) {
    TestDir dir;
    SUBPROCESS_OPTIONS o;
    o.stderr_path = dir.file("err");
    dir.write("err", "old text, longer than what comes\n");
    SUBPROCESS_RESULT r;
    ASSERT_EQ(run_subprocess(helper("print", {"hello\n"}), o, r), 0);
    EXPECT_EQ(r.output, "hello\n");
    EXPECT_EQ(dir.read("err"), "err\n");
    o.stderr_path = dir.file("missing/err");
    EXPECT_EQ(run_subprocess(helper("print", {"hello\n"}), o, r), ERR_FORK);
    EXPECT_EQ(r.start_errno, ENOENT);
}

TEST(Subprocess, ResultIsClearedFirst) {
    SUBPROCESS_RESULT r;
    r.output = "stale";
    r.timed_out = true;
    r.term_signal = 9;
    ASSERT_EQ(run_subprocess(helper("print", {""}), SUBPROCESS_OPTIONS(), r), 0);
    EXPECT_EQ(r.output, "err\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
}

// A child that hangs past the deadline is ended with its whole group: the
// output so far is kept, and a grandchild that ignores SIGTERM is gone too.
TEST(Subprocess, HangPastTheDeadlineEndsTheWholeGroup) {
    struct Case {
        const char* mode;
        int expected_signal;  // the child's end: SIGTERM, or SIGKILL after the grace
    } cases[] = {{"hang", SIGTERM}, {"hang-ignoring-term", SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SUBPROCESS_OPTIONS o;
        o.timeout = 1.0;
        o.kill_grace = 0.5;
        SUBPROCESS_RESULT r;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_subprocess(helper(c.mode), o, r), ERR_TIMEOUT);
        EXPECT_GE(seconds_since(start), o.timeout);
        EXPECT_TRUE(r.timed_out);
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.term_signal, c.expected_signal);
        EXPECT_NE(r.output.find("partial output\n"), std::string::npos) << r.output;
        const std::vector<pid_t> g = grandchildren(r.output);
        ASSERT_EQ(g.size(), 1u) << r.output;
        // SIGKILL went out before the return; only its delivery may lag.
        EXPECT_TRUE(wait_for([&] { return !running_in_group(g[0], r.pid); }))
            << "grandchild " << g[0] << " survived";
    }
}

// A stop request (a descriptor that becomes readable: a signal's self-pipe)
// ends a child that has no deadline as a deadline would, with its whole
// group and the output so far, at once or after the grace; a child that ends
// within the grace ends on its own. The descriptor is only polled: its byte
// stays for every later reader. One that is not open is no request.
TEST(Subprocess, AStopRequestEndsTheChildAsADeadlineWould) {
    struct Case {
        const char* name;
        const char* mode;
        double stop_after;  // seconds after the start; negative: already pending
        double grace;
        bool stopped;
    } cases[] = {
        {"stop while it runs", "hang", 0.5, 0, true},
        {"stop already pending", "hang", -1, 0, true},
        {"grace before the end", "hang", 0.2, 1.0, true},
        {"ends within the grace", "print", -1, 30, false},
        {"descriptor not open", "print", -2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        SUBPROCESS_OPTIONS o;
        o.stop_fd = p[0];
        o.stop_grace = c.grace;
        if (c.stop_after == -1) {
            ASSERT_EQ(write(p[1], "x", 1), 1);
        }
        if (c.stop_after == -2) {
            o.stop_fd = fcntl(p[0], F_DUPFD_CLOEXEC, 100);
            close(o.stop_fd);
        }
        std::thread signaller([&] {
            if (c.stop_after < 0) return;
            std::this_thread::sleep_for(std::chrono::duration<double>(c.stop_after));
            ASSERT_EQ(write(p[1], "x", 1), 1);
        });
        SUBPROCESS_RESULT r;
        const auto start = std::chrono::steady_clock::now();
        const int rc = run_subprocess(helper(c.mode, {"out\n"}), o, r);
        const double took = seconds_since(start);
        signaller.join();
        EXPECT_LT(took, HELPER_SLEEP_SECONDS / 2.0);
        EXPECT_EQ(r.stopped, c.stopped);
        if (c.stopped) {
            EXPECT_EQ(rc, ERR_TIMEOUT);
            EXPECT_TRUE(r.timed_out);
            EXPECT_EQ(r.term_signal, SIGTERM);
            EXPECT_GE(took, std::max(c.stop_after, 0.0) + c.grace);
            // A stop already pending ends the child before it has printed.
            if (c.stop_after >= 0) {
                EXPECT_NE(r.output.find("partial output\n"), std::string::npos) << r.output;
                const std::vector<pid_t> g = grandchildren(r.output);
                ASSERT_EQ(g.size(), 1u) << r.output;
                EXPECT_TRUE(wait_for([&] { return !running_in_group(g[0], r.pid); }));
            }
            char byte = 0;
            EXPECT_EQ(read(p[0], &byte, 1), 1);  // not consumed
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_FALSE(r.timed_out);
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.output, "out\nerr\n");
        }
        close(p[0]);
        close(p[1]);
    }
}

// A grandchild that keeps the pipe open after a normal end neither holds the
// caller nor gets signalled.
TEST(Subprocess, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
    SUBPROCESS_OPTIONS o;
    o.drain_after_exit = 0.5;
    SUBPROCESS_RESULT r;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_subprocess(helper("leave-grandchild"), o, r), 0);
    // The grandchild sleeps HELPER_SLEEP_SECONDS; waiting for its end would
    // take that long.
    EXPECT_LT(seconds_since(start), HELPER_SLEEP_SECONDS / 2.0);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.output.find("child done\n"), std::string::npos) << r.output;
    const std::vector<pid_t> g = grandchildren(r.output);
    ASSERT_EQ(g.size(), 1u) << r.output;
    EXPECT_TRUE(running_in_group(g[0], r.pid)) << "the grandchild was ended";
    ASSERT_EQ(kill_process_group(r.pid, SIGKILL), 0);
    EXPECT_TRUE(wait_for([&] { return !running_in_group(g[0], r.pid); }));
}

// The child starts with default actions even for signals the caller
// ignores, so it dies by them.
TEST(Subprocess, DiesBySignal) {
    struct sigaction ign = {}, old_term = {}, old_usr1 = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, &old_term);
    sigaction(SIGUSR1, &ign, &old_usr1);
    for (int sig : {SIGTERM, SIGUSR1, SIGKILL}) {
        SCOPED_TRACE(sig);
        SUBPROCESS_RESULT r;
        EXPECT_EQ(run_subprocess(helper("signal", {std::to_string(sig)}), SUBPROCESS_OPTIONS(), r),
                  0);
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.term_signal, sig);
        EXPECT_FALSE(r.timed_out);
    }
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST(Subprocess, StartsWithNoSignalBlockedOrIgnored) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign = {}, old_pipe = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    SUBPROCESS_RESULT r;
    const int rc = run_subprocess(helper("signal-state"), SUBPROCESS_OPTIONS(), r);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(rc, 0);
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(sscanf(r.output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << r.output;
    EXPECT_EQ(blocked, 0u);
    // Signals 32 and 33 are the C library's own (below SIGRTMIN); its spawn
    // leaves them ignored, and no program can use them.
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << r.output;
}

// A flood is read to its end (the child is never blocked on a full pipe)
// and only the bound is kept.
TEST(Subprocess, OutputIsBounded) {
    struct Case {
        size_t written, bound;
        bool truncated;
    } cases[] = {
        {0, 10, false},      {1000, 1000, false}, {1001, 1000, true}, {8u << 20, 64u << 10, true},
        {8u << 20, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " bytes, bound " + std::to_string(c.bound));
        SUBPROCESS_OPTIONS o;
        o.max_output = c.bound;
        o.timeout = 120;  // a blocked child shows as a timeout, not a hang
        SUBPROCESS_RESULT r;
        EXPECT_EQ(run_subprocess(helper("flood", {std::to_string(c.written)}), o, r), 0);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.output_truncated, c.truncated);
        EXPECT_EQ(r.output, std::string(std::min(c.written, c.bound), 'x'));
    }
}

// Past the bound the last `max_output_tail` bytes are kept, exactly the
// child's last bytes, and the count of those dropped in between is given.
TEST(Subprocess, OutputPastTheBoundKeepsItsTail) {
    struct Case {
        size_t written, bound, tail;
        size_t kept_tail, dropped;
    } cases[] = {
        {1000, 1000, 64, 0, 0},  // exactly the bound: nothing past it
        {1001, 1000, 64, 1, 0},
        {1064, 1000, 64, 64, 0},
        {1065, 1000, 64, 64, 1},
        {5u << 20, 1u << 20, 64u << 10, 64u << 10, (4u << 20) - (64u << 10)},
        {5u << 20, 1u << 20, 0, 0, 4u << 20},  // no tail asked for
        {300000, 0, 100000, 100000, 200000},
    };
    auto letters = [](size_t from, size_t n) {
        std::string s;
        for (size_t i = from; i < from + n; ++i) s += char('a' + i % 26);
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.written) + " bytes, bound " + std::to_string(c.bound) +
                     ", tail " + std::to_string(c.tail));
        SUBPROCESS_OPTIONS o;
        o.max_output = c.bound;
        o.max_output_tail = c.tail;
        o.timeout = 120;
        SUBPROCESS_RESULT r;
        EXPECT_EQ(run_subprocess(helper("alphabet", {std::to_string(c.written)}), o, r), 0);
        EXPECT_EQ(r.output_truncated, c.written > c.bound);
        EXPECT_EQ(r.output, letters(0, std::min(c.written, c.bound)));
        EXPECT_EQ(r.output_tail.size(), c.kept_tail);
        EXPECT_TRUE(r.output_tail == letters(c.written - c.kept_tail, c.kept_tail));
        EXPECT_EQ(r.output_dropped, c.dropped);
        EXPECT_EQ(r.output.size() + r.output_dropped + r.output_tail.size(), c.written);
    }
}

// Only 0 (/dev/null), 1 and 2 (the same pipe) reach the child, also of
// descriptors the caller opened without close-on-exec (a low one and one far
// up), with the C library's closing action and with the fallback for a C
// library without it.
TEST(Subprocess, ChildSeesOnlyTheStandardDescriptors) {
    TestDir dir;
    dir.write("plain", "");
    const int leaky = open(dir.file("plain").c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaky, 0);
    const int high = dup2(leaky, 900);
    ASSERT_EQ(high, 900);
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "the fallback" : "the C library's closing");
        libc_compat_force_fallbacks(fallback);
        SUBPROCESS_RESULT r;
        const int rc = run_subprocess(helper("fds"), SUBPROCESS_OPTIONS(), r);
        libc_compat_force_fallbacks(false);
        ASSERT_EQ(rc, 0);
        std::istringstream in(r.output);
        std::vector<std::pair<int, std::string>> seen;
        int fd;
        std::string target;
        while (in >> fd >> target) seen.emplace_back(fd, target);
        ASSERT_EQ(seen.size(), 3u) << r.output;
        EXPECT_EQ(seen[0], std::make_pair(0, std::string("/dev/null")));
        EXPECT_EQ(seen[1].first, 1);
        EXPECT_EQ(seen[2].first, 2);
        EXPECT_EQ(seen[1].second.rfind("pipe:", 0), 0u) << seen[1].second;
        EXPECT_EQ(seen[1].second, seen[2].second);
    }
    close(high);
    close(leaky);
}

// With a standard descriptor of the caller closed, the pipe may be created
// on it; the child must still get 0, 1 and 2.
TEST(Subprocess, WorksWhenTheCallerHasStandardInputClosed) {
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    SUBPROCESS_RESULT r[2];
    int rc[2];
    for (bool fallback : {false, true}) {
        libc_compat_force_fallbacks(fallback);
        rc[fallback] = run_subprocess(helper("fds"), SUBPROCESS_OPTIONS(), r[fallback]);
        libc_compat_force_fallbacks(false);
    }
    dup2(saved, 0);
    close(saved);
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "the fallback" : "the C library's closing");
        ASSERT_EQ(rc[fallback], 0);
        EXPECT_EQ(r[fallback].output.rfind("0 /dev/null\n1 pipe:", 0), 0u) << r[fallback].output;
        EXPECT_NE(r[fallback].output.find("\n2 pipe:"), std::string::npos) << r[fallback].output;
        EXPECT_EQ(std::count(r[fallback].output.begin(), r[fallback].output.end(), '\n'), 3)
            << r[fallback].output;
    }
}

TEST(Subprocess, EnvironmentChanges) {
    setenv("GW_SUBPROC_KEEP", "kept", 1);
    setenv("GW_SUBPROC_DROP", "dropped", 1);
    setenv("GW_SUBPROC_REPLACE", "old", 1);
    unsetenv("GW_SUBPROC_ADD");
    SUBPROCESS_OPTIONS o;
    o.env_unset = {"GW_SUBPROC_DROP", "GW_SUBPROC_NEVER_SET"};
    o.env_set = {"GW_SUBPROC_REPLACE=new=er", "GW_SUBPROC_ADD=", "GW_SUBPROC_NO_EQUALS"};
    SUBPROCESS_RESULT r;
    ASSERT_EQ(
        run_subprocess(helper("env", {"GW_SUBPROC_KEEP", "GW_SUBPROC_DROP", "GW_SUBPROC_REPLACE",
                                      "GW_SUBPROC_ADD", "GW_SUBPROC_NO_EQUALS"}),
                       o, r),
        0);
    EXPECT_EQ(r.output,
              "GW_SUBPROC_KEEP=kept\n"
              "GW_SUBPROC_DROP unset\n"
              "GW_SUBPROC_REPLACE=new=er\n"
              "GW_SUBPROC_ADD=\n"
              "GW_SUBPROC_NO_EQUALS unset\n");
    // The caller's own environment is untouched.
    EXPECT_STREQ(getenv("GW_SUBPROC_DROP"), "dropped");
    EXPECT_STREQ(getenv("GW_SUBPROC_REPLACE"), "old");
    unsetenv("GW_SUBPROC_KEEP");
    unsetenv("GW_SUBPROC_DROP");
    unsetenv("GW_SUBPROC_REPLACE");
}

// argv[0] is only the name the child sees when the program is given apart.
TEST(Subprocess, ProgramApartFromItsName) {
    SUBPROCESS_OPTIONS o;
    o.program = "/proc/self/exe";
    SUBPROCESS_RESULT r;
    std::vector<std::string> argv = helper("name");
    argv[0] = "some-name";
    ASSERT_EQ(run_subprocess(argv, o, r), 0);
    EXPECT_EQ(r.output, "some-name\n");
    o.program = "gw-no-such-program-anywhere";
    EXPECT_EQ(run_subprocess(helper("print", {"x"}), o, r), ERR_FORK);
    EXPECT_EQ(r.start_errno, ENOENT);
}

TEST(Subprocess, RunsInTheGivenDirectory) {
    TestDir dir;
    SUBPROCESS_OPTIONS o;
    o.dir = dir.path;
    SUBPROCESS_RESULT r;
    ASSERT_EQ(run_subprocess(helper("pwd"), o, r), 0);
    EXPECT_EQ(r.output, dir.path + "\n");
    o.dir = dir.file("missing");
    EXPECT_EQ(run_subprocess(helper("pwd"), o, r), ERR_FORK);
    EXPECT_EQ(r.start_errno, ENOENT);
}

TEST(Subprocess, ProgramsThatCannotStart) {
    TestDir dir;
    dir.write("not_executable", "#!/bin/sh\necho hi\n");
    chmod(dir.file("not_executable").c_str(), 0644);
    struct Case {
        std::vector<std::string> argv;
        int start_errno;
    } cases[] = {
        {{}, EINVAL},
        {{""}, EINVAL},
        {{"gw-no-such-program-anywhere"}, ENOENT},
        {{dir.file("missing")}, ENOENT},
        {{dir.file("not_executable")}, EACCES},
        {{dir.path}, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
        SUBPROCESS_RESULT r;
        EXPECT_EQ(run_subprocess(c.argv, SUBPROCESS_OPTIONS(), r), ERR_FORK);
        EXPECT_EQ(r.start_errno, c.start_errno);
        EXPECT_EQ(r.pid, -1);
        EXPECT_FALSE(r.exited);
    }
}

// The runtime's 0.1-second SIGALRM (a handler without SA_RESTART) neither
// breaks a wait nor shortens a deadline.
TEST(Subprocess, IntervalTimerDoesNotShortenOrBreakTheWait) {
    static std::atomic<int> alarms{0};
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) { alarms++; };
    sigaction(SIGALRM, &sa, &old);
    itimerval every = {{0, 100000}, {0, 100000}}, off = {}, old_timer = {};
    setitimer(ITIMER_REAL, &every, &old_timer);

    SUBPROCESS_OPTIONS o;
    o.timeout = 60;
    SUBPROCESS_RESULT r;
    const int ok = run_subprocess(helper("sleep-then-print", {"1"}), o, r);
    const int seen = alarms.load();
    const std::string output = r.output;

    o.timeout = 1.0;
    o.kill_grace = 0.5;
    const auto start = std::chrono::steady_clock::now();
    const int late = run_subprocess(helper("hang"), o, r);
    const double waited = seconds_since(start);

    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(output, "done\n");
    EXPECT_GT(seen, 0) << "the timer never fired during the wait";
    EXPECT_EQ(late, ERR_TIMEOUT);
    EXPECT_GE(waited, 1.0);
}

// A caller whose SIGCHLD handler reaps every child takes the status away;
// the run still ends with the output, and without a status it reports none.
TEST(Subprocess, ChildReapedByTheCallersHandler) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) {
        const int saved = errno;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        errno = saved;
    };
    sigaction(SIGCHLD, &sa, &old);
    SUBPROCESS_OPTIONS o;
    o.timeout = 60;
    SUBPROCESS_RESULT r;
    const int rc = run_subprocess(helper("print", {"hello\n"}), o, r);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.output, "hello\nerr\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    if (r.exited) {
        EXPECT_EQ(r.exit_status, 3);  // when this call reaped it first
    }
}

// The process lister runs on the runtime's timer thread, whose stack is
// 32 KiB (more in the sanitizer builds, whose frames are larger).
TEST(Subprocess, RunsOnTheTimerThreadsSmallStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr size_t STACK = 512 * 1024;
#else
    constexpr size_t STACK = 32 * 1024;
#endif
    struct Run {
        std::vector<std::string> argv;
        SUBPROCESS_RESULT result;
        int rc = -1;
    } run{helper("print", {"small\n"}), {}, -1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, STACK), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      Run& r = *static_cast<Run*>(p);
                      r.rc = run_subprocess(r.argv, SUBPROCESS_OPTIONS(), r.result);
                      return nullptr;
                  },
                  &run),
              0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.result.output, "small\nerr\n");
}

TEST(Subprocess, KillProcessGroupRefusesDangerousIds) {
    for (pid_t id : {pid_t(-7), pid_t(-1), pid_t(0), pid_t(1), getpgrp()}) {
        SCOPED_TRACE(id);
        errno = 0;
        // Signal 0 only probes, so a missing refusal harms nothing here.
        EXPECT_EQ(kill_process_group(id, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

}  // namespace

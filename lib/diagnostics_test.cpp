// Tests of the diagnostics. Their state is process-wide and they redirect the
// standard streams or end the process, so every case runs in a forked child
// inside a fresh directory; the child reports what it saw through a pipe
// and the test reads the files it left.
#include "diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "error.h"

namespace {

namespace fs = std::filesystem;

// A file that is missing or can't be opened gives an empty string, the same as an empty file.
// Tests that must tell the two apart ask exists() as well.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Truncates what was there. The stream closes when the function returns, so the whole text is in
// the file before a child forked afterwards looks for it.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}

// The default status of -1 stands when run() gives up before forking. WIFEXITED is false for it
// (its low seven bits are 0x7f, not 0), so EXPECT_EXITED_WITH reports such a run as a failure
// rather than as exit code 0.
struct ChildResult {
    int status = -1;     // raw wait status
    std::string report;  // what the child wrote to its report stream
};

class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/gw_diag_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Runs only in the test process: the child leaves run() through _exit or a fatal signal and
    // never gets this far, so it can't delete the directory under the parent.
    void TearDown() override { fs::remove_all(dir_); }

    // Runs `body` in a child whose working directory is dir_; its stdout
    // and stderr start as /dev/null so that nothing leaks into the test's
    // output. The child exits 0 after `body` returns. Bounded to 30 s.
    ChildResult run(const std::function<void(FILE* report)>& body) {
        ChildResult r;
        int fds[2];
        if (pipe(fds) != 0) return r;
        // fork without exec: the child keeps a copy of everything the lambda captured, and
        // whatever it changes (streams, handlers, environment, limits, diagnostics state) ends
        // with it. That is why each case can call diagnostics_init as if for the first time.
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // SIGALRM keeps its default action here, so a hung child is killed by the signal. Its
            // end of the pipe then closes, the parent's read loop ends, and the raw status shows a
            // signal instead of an exit.
            alarm(30);
            FILE* report = fdopen(fds[1], "w");
            // Unbuffered, because the child ends through _exit or the crash handler, and neither
            // flushes stdio. Text left in a buffer would be missing from the report.
            setvbuf(report, nullptr, _IONBF, 0);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            // The default log names and init_data.xml are relative, so this call is what places
            // them in dir_. Status 99 sets a failed chdir apart from the codes the tests expect
            // (0, 7 and 193).
            if (chdir(dir_.c_str()) != 0) _exit(99);
            body(report);
            // Skips exit handlers and the test framework's own shutdown, which belong to the
            // parent. It also drops unflushed stdio data, so bodies that check stdout's log call
            // fflush themselves.
            _exit(0);
        }
        // The parent's copy of the write end must go before the loop below. While it stays open,
        // read never returns 0 and the parent would wait for ever on itself.
        close(fds[1]);
        char buf[4096];
        // The pipe is drained to its end before waitpid. In the other order, a child whose report
        // overfills the pipe would block in write while the parent blocks waiting for it to exit.
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) r.report.append(buf, n);
        close(fds[0]);
        waitpid(pid, &r.status, 0);
        return r;
    }

    std::string file(const char* name) { return read_file(dir_ / name); }
    bool exists(const char* name) { return fs::exists(dir_ / name); }

    fs::path dir_;
};

// WEXITSTATUS means something only after a normal exit, so the first check is an ASSERT. It
// returns from the enclosing function on failure, which limits the macro to functions returning
// void. The do/while makes it a single statement.
#define EXPECT_EXITED_WITH(result, code)                                         \
    do {                                                                         \
        ASSERT_TRUE(WIFEXITED((result).status)) << "status " << (result).status; \
        EXPECT_EQ(WEXITSTATUS((result).status), (code));                         \
    } while (0)

// KELVO_DIAG_DEFAULTS is 0x227: 0x200 (trace to stderr), 0x20 (append stderr) and the three bits
// without effect. No stdout bit is set, so stdout.txt must not appear.
TEST_F(Diagnostics, DefaultFlagsCreateAnUnbufferedStderrLogAndLeaveStdoutAlone) {
    ChildResult r = run([](FILE* rep) {
        int rc = kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        fprintf(rep, "rc=%d init=%d\n", rc, diagnostics_is_initialized());
        fprintf(stderr, "a message\n");
        printf("to stdout\n");
        // Unbuffered: the line is in the file before anything is flushed.
        std::ifstream f("stderr.txt");
        std::string line;
        std::getline(f, line);
        fprintf(rep, "seen=%s log=%s\n", line.c_str(), diagnostics_get_stderr_log());
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "rc=0 init=1\nseen=a message log=stderr.txt\n");
    EXPECT_EQ(file("stderr.txt"), "a message\n");
    EXPECT_FALSE(exists("stdout.txt"));
}

TEST_F(Diagnostics, AppendsToAnExistingLogAndStartsTheCounterAtItsSize) {
    const std::string old(1000, 'o');
    write_file(dir_ / "stderr.txt", old);
    ChildResult r = run([](FILE* rep) {
        int rc = kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        // Read before the new line is written, so 1000 is purely the size found when the log was
        // opened for appending.
        fprintf(rep, "rc=%d size=%.0f\n", rc, diagnostics_get_stderr_file_size());
        fprintf(stderr, "new\n");
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "rc=0 size=1000\n");
    EXPECT_EQ(file("stderr.txt"), old + "new\n");
}

TEST_F(Diagnostics, SecondInitFailsAndChangesNothing) {
    ChildResult r = run([](FILE* rep) {
        int first = kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        // Valid flags and new names, so only the initialised mark can be the cause of the refusal.
        // Had the call taken effect, the log path would have changed and other.txt would exist.
        int second = diagnostics_init(KELVO_DIAG_REDIRECT_STDOUT, "other", "other");
        fprintf(rep, "%d %d %s\n", first, second, diagnostics_get_stderr_log());
        printf("still on the original stdout\n");
        fflush(stdout);
        // Clears the mark only; stderr stays on its log.
        diagnostics_finish();
        fprintf(rep, "after finish: %d\n", diagnostics_is_initialized());
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "0 -178 stderr.txt\nafter finish: 0\n");
    EXPECT_FALSE(exists("other.txt"));
}

TEST_F(Diagnostics, ContradictoryFlagsFailWithoutRedirectingAndStayMarked) {
    // The two pairs are 0x20 | 0x80 = 0xA0 and 0x40 | 0x100 = 0x140: append and overwrite asked
    // for on the same stream.
    const int bad[] = {KELVO_DIAG_REDIRECT_STDERR | KELVO_DIAG_REDIRECT_STDERR_OVERWRITE,  // 0xA0
                       KELVO_DIAG_REDIRECT_STDOUT | KELVO_DIAG_REDIRECT_STDOUT_OVERWRITE};
    for (int flags : bad) {
        ChildResult r = run([flags](FILE* rep) {
            int rc = diagnostics_init(flags, "stdout", "stderr");
            // These flags are fine by themselves. The call still returns -178 because the rejected
            // first call has already set the mark, which is also why the last number of the report
            // is 1.
            int again = diagnostics_init(KELVO_DIAG_REDIRECT_STDERR, "stdout", "stderr");
            fprintf(stderr, "not redirected\n");
            fprintf(rep, "%d %d %d\n", rc, again, diagnostics_is_initialized());
        });
        EXPECT_EXITED_WITH(r, 0);
        EXPECT_EQ(r.report, "-178 -178 1\n") << "flags " << flags;
        EXPECT_FALSE(exists("stderr.txt"));
        EXPECT_FALSE(exists("stdout.txt"));
    }
}

TEST_F(Diagnostics, OverwriteArchivesAndStdoutRedirection) {
    write_file(dir_ / "stderr.txt", "previous run\n");
    write_file(dir_ / "stdout.txt", "previous out\n");
    ChildResult r = run([](FILE* rep) {
        // The sum is 0xD8. The archive copy has to come before the reopen: stderr.txt is truncated
        // by 0x80, so its old text survives only in stderr.old, while stdout.txt is appended to
        // and keeps its old text in both files.
        int flags = KELVO_DIAG_ARCHIVE_STDERR | KELVO_DIAG_ARCHIVE_STDOUT |
                    KELVO_DIAG_REDIRECT_STDERR_OVERWRITE | KELVO_DIAG_REDIRECT_STDOUT;
        fprintf(rep, "rc=%d\n", diagnostics_init(flags, "stdout", "stderr"));
        fprintf(stderr, "fresh\n");
        printf("more out\n");
        fflush(stdout);
        // The counter holds the size at opening plus traces, not ordinary output. So stdout shows
        // 13, the length of "previous out\n", although "more out\n" has already been flushed to
        // the file, and the truncated stderr shows 0.
        fprintf(rep, "out=%.0f err=%.0f\n", diagnostics_get_stdout_file_size(),
                diagnostics_get_stderr_file_size());
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "rc=0\nout=13 err=0\n");
    EXPECT_EQ(file("stderr.old"), "previous run\n");
    EXPECT_EQ(file("stderr.txt"), "fresh\n");
    EXPECT_EQ(file("stdout.old"), "previous out\n");
    EXPECT_EQ(file("stdout.txt"), "previous out\nmore out\n");
}

TEST_F(Diagnostics, PerUserDirectoryBelowHome) {
    std::string home = dir_.string();
    ChildResult r = run([home](FILE* rep) {
        // Changes the child's copy of the environment only; the parent's HOME is untouched.
        setenv("HOME", home.c_str(), 1);
        int rc = diagnostics_init(KELVO_DIAG_REDIRECT_STDERR | KELVO_DIAG_PER_USER_DIR, "stdout",
                                  "stderr");
        fprintf(stderr, "here\n");
        fprintf(rep, "%d %s\n", rc, diagnostics_get_stderr_log());
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "0 " + home + "/.kelvo/stderr.txt\n");
    EXPECT_EQ(read_file(dir_ / ".kelvo" / "stderr.txt"), "here\n");
    // The comparison is exact. A plain mkdir with 0771 under a umask of 022 would leave 0751,
    // without the group's write bit, and fail here.
    EXPECT_EQ(fs::status(dir_ / ".kelvo").permissions(), fs::perms(0771));
}

TEST_F(Diagnostics, UnopenableLogIsAnErrorAndLaterMessagesAreLost) {
    fs::create_directory(dir_ / "stderr.txt");  // a directory cannot be opened as the log
    ChildResult r = run([](FILE* rep) {
        int rc = kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        fprintf(stderr, "lost\n");
        // Descriptor 2 must not be handed to the next file opened.
        FILE* f = fopen("other.txt", "w");
        // If descriptor 2 had been left closed, fopen would have received it as the lowest free
        // number, and the second message to stderr would land in other.txt.
        fprintf(rep, "rc=%d fd=%d\n", rc, f ? fileno(f) : -1);
        fprintf(stderr, "still lost\n");
        if (f) fclose(f);
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_NE(r.report.find("rc=-108 fd="), std::string::npos) << r.report;
    // The line feed belongs to the search text: it keeps a legitimate descriptor such as 20 from
    // matching.
    EXPECT_EQ(r.report.find("fd=2\n"), std::string::npos) << r.report;
    EXPECT_EQ(file("other.txt"), "");
}

TEST_F(Diagnostics, ClientSettingsFromInitData) {
    // The last kelvo_dir line comes after the closing tag and must not replace the first value.
    // The port is written in hexadecimal: 0x1F90 = 4096 + 3840 + 144 = 8080.
    write_file(dir_ / "init_data.xml",
               "<app_init_data>\n"
               "<kelvo_dir>/var/lib/kelvo</kelvo_dir>\n"
               "<symstore>http://sym.example.org/</symstore>\n"
               "<proxy_info>\n"
               "<use_http_proxy/>\n"
               "<http_server_name>proxy.example.org</http_server_name>\n"
               "<http_server_port>0x1F90</http_server_port>\n"
               "</proxy_info>\n"
               "</app_init_data>\n"
               "<kelvo_dir>/after/the/end</kelvo_dir>\n");
    ChildResult r = run([](FILE* rep) {
        int rc = kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        fprintf(rep, "%d|%s|%s|%d|%s|%s\n", rc, diagnostics_get_kelvo_dir(),
                diagnostics_get_symstore(), diagnostics_is_proxy_enabled(), diagnostics_get_proxy(),
                diagnostics_get_kelvo_install_dir());
    });
    EXPECT_EXITED_WITH(r, 0);
    // The text ends with a bare separator because the install directory, printed last, is empty.
    EXPECT_EQ(r.report, "0|/var/lib/kelvo|http://sym.example.org/|1|proxy.example.org:8080|\n");
}

TEST_F(Diagnostics, ProxyPortBasesAndOutOfRangePorts) {
    // The prefix chooses the base, so 010 is octal and gives 8. A number too large for a port and
    // text that is no number both give 0, and the proxy text is still built.
    struct Case {
        const char* port_line;
        const char* proxy;
    } cases[] = {
        {"<http_server_port>8080</http_server_port>", "h:8080"},
        {"<http_server_port>010</http_server_port>", "h:8"},
        {"<http_server_port>99999999999999999999999</http_server_port>", "h:0"},
        {"<http_server_port>junk</http_server_port>", "h:0"},
    };
    for (const Case& c : cases) {
        write_file(dir_ / "init_data.xml", std::string("<app_init_data>\n<use_http_proxy/>\n") +
                                               "<http_server_name>h</http_server_name>\n" +
                                               c.port_line + "\n</app_init_data>\n");
        // A new child for each case, since the settings are read once, during initialisation.
        ChildResult r = run([](FILE* rep) {
            kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
            fprintf(rep, "%s", diagnostics_get_proxy());
        });
        EXPECT_EQ(r.report, c.proxy) << c.port_line;
    }
}

TEST_F(Diagnostics, NoInitDataLeavesSettingsEmpty) {
    ChildResult r = run([](FILE* rep) {
        int rc = kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        fprintf(rep, "%d|%s|%d|%s\n", rc, diagnostics_get_kelvo_dir(),
                diagnostics_is_proxy_enabled(), diagnostics_get_proxy());
        // The first value sticks, because the store is set only while it is empty; the second call
        // changes nothing.
        diagnostics_set_symstore("first");
        diagnostics_set_symstore("second");
        fprintf(rep, "%s\n", diagnostics_get_symstore());
    });
    EXPECT_EQ(r.report, "0||0|\nfirst\n");
}

TEST_F(Diagnostics, TraceLineWithLocalTime) {
    ChildResult r = run([](FILE* rep) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        double before = diagnostics_get_stderr_file_size();
        kelvo_trace("x=%d", 5);
        // The log starts empty, so the growth of the counter must equal the length of the whole
        // file: 1 + 24 + 13 = 38 bytes for this message.
        fprintf(rep, "%.0f", diagnostics_get_stderr_file_size() - before);
    });
    EXPECT_EXITED_WITH(r, 0);
    std::string log = file("stderr.txt");
    // "[<asctime text>] TRACE: x=5\n", the time as in "Tue Dec 22 04:30:00 2026".
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], '[') << log;
    tm when = {};
    // strptime stops right after the year, so the returned pointer marks where the time text ends
    // and the fixed part of the line begins. A line feed left in by asctime would show up there.
    const char* end = strptime(log.c_str() + 1, "%a %b %e %H:%M:%S %Y", &when);
    ASSERT_NE(end, nullptr) << log;
    EXPECT_EQ(std::string(end), "] TRACE: x=5\n");
    EXPECT_EQ(end - log.c_str(), 25);  // exactly the 24 characters of the time text
    EXPECT_EQ(r.report, std::to_string(log.size()));
}

TEST_F(Diagnostics, NoTraceWithoutATraceBit) {
    ChildResult r = run([](FILE*) {
        // The flags are 0x60: both streams go to logs, but neither 0x200 nor 0x400 is set.
        diagnostics_init(KELVO_DIAG_REDIRECT_STDERR | KELVO_DIAG_REDIRECT_STDOUT, "stdout",
                         "stderr");
        kelvo_trace("x=%d", 5);
        kelvo_info("nothing %d", 1);
        // Without the flush, _exit would discard any stray stdout text and the check for an empty
        // stdout.txt would prove nothing.
        fflush(stdout);
    });
    EXPECT_EQ(file("stderr.txt"), "");
    EXPECT_EQ(file("stdout.txt"), "");
}

TEST_F(Diagnostics, CyclingArchivesAnOversizedLog) {
    ChildResult r = run([](FILE* rep) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        // The zero leaves the stdout limit as it was; only stderr gets the limit of 40 bytes.
        diagnostics_set_max_file_sizes(0, 40);
        kelvo_trace("first");
        // The line takes 1 + 24 + 9 + 5 + 1 = 40 bytes, equal to the limit, and only a larger log
        // is cycled.
        int rc1 = diagnostics_cycle_logs();  // about 39 bytes: below the limit
        kelvo_trace("second");
        // The second trace adds 41 bytes, so 81 exceeds 40: both lines move to stderr.old, the log
        // restarts empty and the counter returns to 0. It is still 0 in the report because "after"
        // is not a trace.
        int rc2 = diagnostics_cycle_logs();
        fprintf(stderr, "after\n");
        fprintf(rep, "%d %d %.0f", rc1, rc2, diagnostics_get_stderr_file_size());
    });
    EXPECT_EQ(r.report, "0 0 0");
    std::string old = file("stderr.old");
    EXPECT_NE(old.find("TRACE: first\n"), std::string::npos);
    EXPECT_NE(old.find("TRACE: second\n"), std::string::npos);
    EXPECT_EQ(file("stderr.txt"), "after\n");
}

// Log lines count, not only traces: the program's messages are what fill
// stderr.txt during a days-long job.
TEST_F(Diagnostics, CyclingCountsEveryWriteToTheLog) {
    ChildResult r = run([](FILE* rep) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        diagnostics_set_max_file_sizes(0, 100);
        fprintf(stderr, "%s\n", std::string(60, 'a').c_str());
        int rc1 = diagnostics_cycle_logs();  // 61 bytes: below the limit
        fprintf(stderr, "%s\n", std::string(60, 'b').c_str());
        // The log now holds 61 + 61 = 122 bytes, over the limit of 100. None of them came from
        // kelvo_trace, so the counter alone would still say 0; the file's own size is what
        // triggers the cycle.
        int rc2 = diagnostics_cycle_logs();
        fprintf(stderr, "after\n");
        fprintf(rep, "%d %d", rc1, rc2);
    });
    EXPECT_EQ(r.report, "0 0");
    EXPECT_EQ(file("stderr.old"), std::string(60, 'a') + "\n" + std::string(60, 'b') + "\n");
    EXPECT_EQ(file("stderr.txt"), "after\n");
}

// ---- Signals ----------------------------------------------------------------

// Positions of `parts` in `text`, each after the previous; -1 when missing.
::testing::AssertionResult in_order(const std::string& text,
                                    const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        size_t f = text.find(p, at);
        if (f == std::string::npos) {
            return ::testing::AssertionFailure() << "missing (in order) \"" << p << "\" in:\n"
                                                 << text;
        }
        // Moves past the match, so parts can't overlap, and a text listed twice has to occur
        // twice.
        at = f + p.size();
    }
    return ::testing::AssertionSuccess();
}

// Gives the same name in parent and child, as the child is forked and never runs another program.
std::string own_file_name() {
    return fs::read_symlink("/proc/self/exe").filename().string();
}

// The kernel keeps at most 15 characters of the command name, so for a longer program name this
// differs from own_file_name(). The crash report is checked against each of them in its own place.
std::string own_command_name() {
    std::ifstream f("/proc/self/comm");
    std::string s;
    std::getline(f, s);
    return s;
}

TEST_F(Diagnostics, BrokenPipeIsReportedAndSurvived) {
    ChildResult r = run([](FILE* rep) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        int p[2];
        if (pipe(p) != 0) return;
        close(p[0]);
        // With the only read end closed, the write raises SIGPIPE. The handler returns, and the
        // write then fails with EPIPE, which is 32 on Linux.
        ssize_t n = write(p[1], "x", 1);
        fprintf(rep, "write=%zd errno=%d\n", n, errno);
        // A second signal shows that the handler is still installed after its first run, hence two
        // equal lines in the log.
        raise(SIGPIPE);
        fprintf(rep, "continued\n");
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "write=-1 errno=32\ncontinued\n");
    EXPECT_EQ(file("stderr.txt"),
              "SIGPIPE: write on a pipe with no reader\n"
              "SIGPIPE: write on a pipe with no reader\n");
}

TEST_F(Diagnostics, SegmentationFaultWritesTheCrashReportAndExits193) {
    ChildResult r = run([](FILE*) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        fprintf(stderr, "before the crash\n");
        // A real fault on a page that allows no access (not a null pointer,
        // which the undefined-behaviour checker would stop first).
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Without the page the child returns normally and exits 0, which the check for 193 then
        // reports.
        if (page == MAP_FAILED) return;
        *static_cast<volatile int*>(page) = 1;
    });
    EXPECT_EXITED_WITH(r, 193);
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string log = file("stderr.txt");
    EXPECT_TRUE(in_order(
        log, {
                 "before the crash\n", "SIGSEGV: segmentation violation\n",
                 "\nCrashed executable name: " + own_command_name() + "\n",
                 "built using KELVO library version " + std::string(KELVO_LIBRARY_VERSION) + "\n",
                 "Machine type " + std::string(u.machine) + " (64-bit executable)\n",
                 "System version: Linux " + std::string(u.release) + " build " + u.version + "\n",
                 "Date/Time: ", "Call stack",
                 own_file_name() + "(",  // a frame of this program
                 "Thread 0: tid ", " crashed with X86 Thread State (64-bit):\n", " rip: 0x",
                 "\nBinary Images Description:\n",
                 "/" + own_file_name() + "\n",  // the program's own image
             }));
    // Image lines: "<start> - <end> <path>", both addresses in "0x" form.
    size_t images = log.find("\nBinary Images Description:\n");
    ASSERT_NE(images, std::string::npos);
    // 28 is the length of the heading including both of its line feeds, so reading starts at the
    // first image line.
    std::istringstream lines(log.substr(images + 28));
    std::string line;
    int image_lines = 0;
    while (std::getline(lines, line)) {
        unsigned long long start = 0, stop = 0;
        char path[512];
        // The width of 511 leaves room for the terminating null in path. Lines that don't fit the
        // pattern, such as the closing "Exiting..." line, are passed over, and so are images whose
        // name is not an absolute path.
        if (sscanf(line.c_str(), " 0x%llx - 0x%llx %511s", &start, &stop, path) == 3 &&
            start < stop && path[0] == '/') {
            image_lines++;
        }
    }
    EXPECT_GE(image_lines, 2) << log;  // at least the program and the C library
    const std::string tail = "\nExiting...\n";
    // Guards the subtraction below, which would wrap round for a log shorter than the tail.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

// Recurses until the stack is exhausted (depth never reaches the limit).
int recurse(int depth) {
    // Stops before depth + 1 could overflow. The volatile array keeps at least 512 bytes in use in
    // each frame, and adding pad[0] after the call keeps the compiler from turning the recursion
    // into a loop. At 512 bytes a frame, 1 MiB is gone after 2048 levels at the latest.
    if (depth == INT_MAX) return 0;
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0];
}

TEST_F(Diagnostics, StackOverflowStillGetsItsReport) {
    ChildResult r = run([](FILE* rep) {
        // 1 << 20 is 1048576 bytes. With the stack exhausted, a handler running on that same stack
        // could not start and the kernel would kill the process, so exit code 193 shows that the
        // handler had other stack space to run on.
        struct rlimit small = {1 << 20, 1 << 20};  // 1 MiB: overflows quickly
        setrlimit(RLIMIT_STACK, &small);
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        fprintf(rep, "%d", recurse(0));
    });
    EXPECT_EXITED_WITH(r, 193);
    EXPECT_TRUE(in_order(file("stderr.txt"), {"SIGSEGV: segmentation violation\n",
                                              "Crashed executable name", "\nExiting...\n"}));
}

TEST_F(Diagnostics, AbortExitsWithTheConfiguredCode) {
    ChildResult r = run([](FILE*) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        // Replaces the default of 193. The handler never returns to abort(), so the process exits
        // with 7 instead of being ended by SIGABRT.
        set_signal_exit_code(7);
        abort();
    });
    EXPECT_EXITED_WITH(r, 7);
    EXPECT_TRUE(in_order(file("stderr.txt"), {"SIGABRT: abort called\n", "Crashed executable name",
                                              "Binary Images Description:\n", "\nExiting...\n"}));
}

TEST_F(Diagnostics, OtherSignalsGetTheUnknownLineWhenCaught) {
    ChildResult r = run([](FILE*) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        // SIGUSR1 is not among the signals handled after initialisation, so the test installs the
        // handler itself. It has no message of its own and gets the line with its number.
        kelvo_set_signal_handler(SIGUSR1, kelvo_catch_signal);
        raise(SIGUSR1);
    });
    EXPECT_EXITED_WITH(r, 193);
    EXPECT_TRUE(in_order(file("stderr.txt"), {"unknown signal " + std::to_string(SIGUSR1) + "\n",
                                              "Crashed executable"}));
}

TEST_F(Diagnostics, HangupIsReportedAndSurvivedWhenCaught) {
    ChildResult r = run([](FILE* rep) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        // SIGHUP is not handled by default either. Once caught it takes the returning path, so the
        // log must hold exactly one line and no crash report.
        kelvo_set_signal_handler(SIGHUP, kelvo_catch_signal);
        raise(SIGHUP);
        fprintf(rep, "continued");
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "continued");
    EXPECT_EQ(file("stderr.txt"), "SIGHUP: terminal line hangup\n");
}

TEST_F(Diagnostics, InstallingKeepsIgnoredSignalsAndTheirMasks) {
    ChildResult r = run([](FILE* rep) {
        // Both dispositions are set before initialisation, because the test is about what the
        // installer finds: an ignored signal to leave alone, and a default one with a mask and a
        // flag to preserve.
        signal(SIGPIPE, SIG_IGN);
        struct sigaction sa = {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR2);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGBUS, &sa, nullptr);
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        struct sigaction pipe_now, bus_now;
        sigaction(SIGPIPE, nullptr, &pipe_now);
        sigaction(SIGBUS, nullptr, &bus_now);
        // SA_SIGINFO serves as the sign that kelvo_catch_signal was installed, since that handler
        // is registered with it and the flags set above did not include it.
        fprintf(rep, "pipe ignored=%d bus masks usr2=%d restart=%d handled=%d\n",
                pipe_now.sa_handler == SIG_IGN, sigismember(&bus_now.sa_mask, SIGUSR2),
                (bus_now.sa_flags & SA_RESTART) != 0, (bus_now.sa_flags & SA_SIGINFO) != 0);
        // The forced variant replaces even SIG_IGN, which the ordinary one left in place during
        // initialisation.
        kelvo_set_signal_handler_force(SIGPIPE, kelvo_catch_signal);
        sigaction(SIGPIPE, nullptr, &pipe_now);
        fprintf(rep, "forced=%d", pipe_now.sa_handler != SIG_IGN);
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "pipe ignored=1 bus masks usr2=1 restart=1 handled=1\nforced=1");
}

TEST_F(Diagnostics, BacktraceOnRequestDoesNotEndTheProgram) {
    ChildResult r = run([](FILE* rep) {
        kelvo_init_diagnostics(KELVO_DIAG_DEFAULTS);
        diagnostics_set_aborted_via_gui();
        // Writes the same report as a fatal signal but returns, so the child goes on to its last
        // line and the log has no "Exiting" text.
        kelvo_backtrace();
        fprintf(rep, "continued %d", diagnostics_is_aborted_via_gui());
    });
    EXPECT_EXITED_WITH(r, 0);
    EXPECT_EQ(r.report, "continued 1");
    std::string log = file("stderr.txt");
    EXPECT_TRUE(in_order(log, {"Crashed executable name", "Binary Images Description:\n"}));
    EXPECT_EQ(log.find("Exiting"), std::string::npos);
}

}  // namespace

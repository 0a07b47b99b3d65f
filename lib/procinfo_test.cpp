// Tests of the process table: the lister's and the kernel's text formats,
// the tree sums and walks over synthetic tables, and the real table with
// child processes that burn known amounts of CPU time.
#include "procinfo.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "error.h"
#include "test_dir.h"

namespace {

// Tests the process table in three layers: the text parsers on literal lines, the sums and walks
// over tables built from literal listings, and the live table with forked children that burn CPU
// time. The synthetic tree tests share one listing, which tree_table parses into a new table for
// each use, because procinfo_app marks entries while it sums. The live tests poll with wait_for
// until their children have appeared and, where times are compared, used their CPU share. They
// collect the descendants' ids before killing the parent, since the ids are found through it.
struct TimeCase {
    const char* text;
    bool ok;
    // Compared only when ok is true; a rejected text must leave the output at the loop's -7
    // instead.
    double seconds;
};

TEST(ParsePsTime, AcceptsBothListerFormsAndRejectsTheRest) {
    // Two fields are minutes and seconds with no upper limit on the minutes, so 125:07.25 is 125 *
    // 60 + 7.25 = 7507.25. With three fields the minutes must stay below 60. A day count needs all
    // three fields after it and hours below 24: 2-03:04:05 is 172800 + 10800 + 240 + 5 = 183845.
    const TimeCase cases[] = {
        // minutes:seconds (BSD lister)
        {"1:30.50", true, 90.5},
        {"0:00.00", true, 0},
        {"125:07.25", true, 7507.25},
        {"  3:05.10", true, 185.1},
        {"0:59", true, 59},
        // [DD-]HH:MM:SS (procps lister)
        {"00:01:30", true, 90},
        {"01:00:00", true, 3600},
        {"23:59:59", true, 86399},
        {"2-03:04:05", true, 183845},
        {"100-00:00:01", true, 8640001},
        {"00:00:01.5", true, 1.5},
        // rejected
        {"", false, 0},
        {"1", false, 0},
        {"abc", false, 0},
        {"1:", false, 0},
        {":30", false, 0},
        {"1:60", false, 0},
        {"01:60:00", false, 0},
        {"01:00:60", false, 0},
        {"1:2:3:4", false, 0},
        {"2-01:30", false, 0},
        {"2-24:00:00", false, 0},
        {"-1:30", false, 0},
        {"1:30.", false, 0},
        {"1234567890123:00", false, 0},
    };
    for (const TimeCase& c : cases) {
        // No accepted text gives a negative time, so -7 still being there proves that a failed
        // parse did not write to its output.
        double s = -7;
        bool ok = parse_ps_time(c.text, s);
        EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_DOUBLE_EQ(s, c.seconds) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(s, -7) << '"' << c.text << '"';
        }
    }
}

TEST(ParsePsTime, EndPointsPastTheTime) {
    const char* text = "00:01:30 bash";
    // With the optional third argument, text after the time is no error: the parser stops there
    // and reports the position, here the blank before the command.
    const char* end = nullptr;
    double s = 0;
    ASSERT_TRUE(parse_ps_time(text, s, &end));
    EXPECT_STREQ(end, " bash");
}

TEST(ParsePsLine, FillsTheRecordFromBothForms) {
    // The second line is parsed into the same record, so what the first line left must be
    // overwritten.
    PROCINFO p;
    ASSERT_TRUE(parse_ps_line("  200   100  1024  2048     7  31   1:30.50 worker\n", p));
    EXPECT_EQ(p.pid, 200);
    EXPECT_EQ(p.parent_pid, 100);
    // The lister gives sizes in KiB and the record holds bytes: 1024 * 1024 = 1048576.
    EXPECT_EQ(p.resident_size, 1048576);
    EXPECT_EQ(p.virtual_size, 2097152);
    EXPECT_EQ(p.page_faults, 7u);
    // The lister has one time column for user and kernel time together. All of it goes to
    // user_time and kernel_time stays 0, so adding the two is right for either source.
    EXPECT_DOUBLE_EQ(p.user_time, 90.5);
    EXPECT_EQ(p.kernel_time, 0);
    EXPECT_FALSE(p.is_low_priority);
    EXPECT_FALSE(p.is_client_process);
    EXPECT_STREQ(p.command, "worker");

    ASSERT_TRUE(parse_ps_line(" 8568  2753  3328  7060 0  19 1-00:02:03 Web Content", p));
    EXPECT_EQ(p.pid, 8568);
    // One day, two minutes and three seconds: 86400 + 120 + 3 = 86523.
    EXPECT_DOUBLE_EQ(p.user_time, 86523);
    // The command is the whole rest of the line, inner blanks included, without the newline.
    EXPECT_STREQ(p.command, "Web Content");
}

// Pins both sides of the limit: 12 is low, 13 is not.
TEST(ParsePsLine, PriorityBelowThirteenIsLow) {
    PROCINFO p;
    ASSERT_TRUE(parse_ps_line("1 0 0 0 0 12 0:00.00 a", p));
    EXPECT_TRUE(p.is_low_priority);
    ASSERT_TRUE(parse_ps_line("1 0 0 0 0 13 0:00.00 a", p));
    EXPECT_FALSE(p.is_low_priority);
}

TEST(ParsePsLine, CutsALongCommandTo255Bytes) {
    std::string line = "5 1 0 0 0 20 00:00:00 " + std::string(400, 'c') + "\n";
    PROCINFO p;
    ASSERT_TRUE(parse_ps_line(line.c_str(), p));
    // A command that is too long is shortened, not refused; the line still gives a valid record.
    EXPECT_EQ(strlen(p.command), 255u);
}

TEST(ParsePsLine, RejectsMalformedLines) {
    // Each line breaks one rule: all columns present, a command that is not blank, sizes not
    // negative, ids that fit an int, and a blank between time and command.
    const char* bad[] = {
        "",
        "\n",
        "200 100 1024 2048 0 31 1:30.50",      // no command
        "200 100 1024 2048 0 31 1:30.50 \n",   // blank command
        "200 100 1024 2048 0 31 1:3x.50 cmd",  // bad time
        "200 100 1024 2048 0 31 cmd",          // no time
        "200 100 1024 2048 0 1:30.50 cmd",     // a column missing
        "x 100 1024 2048 0 31 1:30.50 cmd",
        "200 100 -5 2048 0 31 1:30.50 cmd",
        "99999999999 100 1024 2048 0 31 1:30.50 cmd",
        "200 100 1024 2048 0 31 1:30.50cmd",
    };
    for (const char* line : bad) {
        PROCINFO p;
        EXPECT_FALSE(parse_ps_line(line, p)) << '"' << line << '"';
    }
}

TEST(ParseProcStat, ReadsTheKernelLine) {
    // The name is in parentheses and may itself hold blanks and parentheses, so its end is the
    // last ')' in the text. Counting columns by blanks from the start would go wrong here.
    const char* line =
        "4321 (my (odd) prog) S 1234 4321 1234 0 -1 4194304 100 0 9 0 250 50 7 3 27 7 1 0 "
        "103400 3133440 362 18446744073709551615 94085776658432";
    PROCINFO p;
    ASSERT_TRUE(parse_proc_stat(line, p, 100, 4096));
    EXPECT_EQ(p.pid, 4321);
    EXPECT_EQ(p.parent_pid, 1234);
    EXPECT_STREQ(p.command, "my (odd) prog");
    // Only the faults that needed a disk read count (9); the 100 minor ones are left out.
    EXPECT_EQ(p.page_faults, 9u);
    // 300 ticks at the 100 per second passed in make 3 s. The next two figures, 7 and 3, belong to
    // children already waited for and are not added.
    EXPECT_DOUBLE_EQ(p.user_time, 3.0);  // (250 + 50) ticks
    EXPECT_EQ(p.virtual_size, 3133440);
    // The kernel gives the resident size in pages, so it is multiplied by the page size passed in,
    // while the virtual size is in bytes already.
    EXPECT_EQ(p.resident_size, 362.0 * 4096);
    EXPECT_TRUE(p.is_low_priority);  // kernel 27 (nice 7): lister priority 12
}

TEST(ParseProcStat, PriorityFollowsTheListerScale) {
    // Kernel priority 20 (nice 0) is lister priority 19; 27 (nice 7) is 12.
    const char* normal = "1 (a) S 0 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 0 0 0";
    // The two scales run in opposite directions: the lister's figure is 39 minus the kernel's, so
    // 39 - 27 = 12 falls below the limit of 13.
    const char* niced = "1 (a) S 0 0 0 0 0 0 0 0 0 0 0 0 0 0 27 7 1 0 0 0 0";
    // Real-time processes have negative kernel priorities; 39 + 100 = 139 is far above the limit.
    const char* realtime = "1 (a) S 0 0 0 0 0 0 0 0 0 0 0 0 0 0 -100 0 1 0 0 0 0";
    PROCINFO p;
    ASSERT_TRUE(parse_proc_stat(normal, p, 100, 4096));
    EXPECT_FALSE(p.is_low_priority);
    ASSERT_TRUE(parse_proc_stat(niced, p, 100, 4096));
    EXPECT_TRUE(p.is_low_priority);
    ASSERT_TRUE(parse_proc_stat(realtime, p, 100, 4096));
    EXPECT_FALSE(p.is_low_priority);
}

TEST(ParseProcStat, ExtremeFiguresNeitherWrapNorFlipThePriority) {
    // Times of the largest 64-bit value add up without wrapping; the smallest
    // kernel priority is the highest lister priority, never a low one.
    const char* line =
        "7 (x) S 1 0 0 0 0 0 0 0 0 0 9223372036854775807 9223372036854775807 0 0 "
        "-9223372036854775808 0 1 0 0 0 0";
    PROCINFO p;
    ASSERT_TRUE(parse_proc_stat(line, p, 100, 4096));
    // Twice 9223372036854775807 ticks, divided by 100. Adding the two as signed 64-bit integers
    // would overflow before the division.
    EXPECT_DOUBLE_EQ(p.user_time, 1.8446744073709552e17);
    // Computing 39 minus the smallest 64-bit value in integers would overflow as well and could
    // turn the highest priority into a low one.
    EXPECT_FALSE(p.is_low_priority);
    const char* lowest = "7 (x) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 9223372036854775807 0 1 0 0 0 0";
    ASSERT_TRUE(parse_proc_stat(lowest, p, 100, 4096));
    EXPECT_TRUE(p.is_low_priority);
}

TEST(ParseProcStat, RejectsTruncatedOrMalformedText) {
    // Covers a missing name, a missing parenthesis on either side, too few figures after the name,
    // a missing or zero process id, and a parent id that is not a number.
    const char* bad[] = {
        "",
        "12",
        "12 (cmd",
        "12 cmd) S 1",
        "12 (cmd) S 1 2 3",
        "(cmd) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 0 0 0",
        "0 (cmd) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 0 0 0",
        "12 (cmd) S x 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 0 0 0",
    };
    for (const char* text : bad) {
        PROCINFO p;
        EXPECT_FALSE(parse_proc_stat(text, p, 100, 4096)) << '"' << text << '"';
    }
}

TEST(ClientProcess, KelvoInAnyCaseOwnIdOrTheBrandsEdition) {
    // The arguments are the command, its process id, this program's own id and the brand number.
    // Ids 50 and 99 differ, so here only the name can match.
    EXPECT_TRUE(is_client_command("KELVO_MANAGER", 50, 99, 0));
    EXPECT_TRUE(is_client_command("kelvoclient", 50, 99, 0));
    // Equal ids are enough, whatever the command is called.
    EXPECT_TRUE(is_client_command("anything", 99, 99, 0));
    EXPECT_FALSE(is_client_command("bash", 50, 99, 0));
    // Has to stop the test on null, because the next line builds a string from the pointer.
    ASSERT_NE(client_edition_name(2), nullptr);
    std::string edition = client_edition_name(2);
    for (char& c : edition) c = static_cast<char>(toupper(c));
    // Upper case and the added letters show that the edition name is found anywhere in the command
    // and in any case. The same command under brand 0 must not match.
    EXPECT_TRUE(is_client_command(("x" + edition + "y").c_str(), 50, 99, 2));
    EXPECT_FALSE(is_client_command(("x" + edition + "y").c_str(), 50, 99, 0));
    EXPECT_EQ(client_edition_name(0), nullptr);
    EXPECT_EQ(client_edition_name(4), nullptr);
}

// A table as the lister would print it: 100 (1 s) with children 200 (2 s)
// and 300 (3 s); 400 (4 s) is a child of 200; 500 is unrelated.
const char* const TREE_TEXT =
    "  PID  PPID   RSS    VSZ PAGEIN PRI     TIME COMMAND\n"
    "  100     1   100   1000      0  31   0:01.00 root\n"
    "  200   100   300   5000      0  31   0:02.00 KELVO helper\n"
    "  300   100   200   9000      0  31   0:03.00 worker\n"
    "  400   200   700   2000      0  31   0:04.00 grandchild\n"
    "  500     1    10     10      0  31   0:05.00 other\n";

// Own id 0 and brand 0 are passed, so only the command text can make a line a client process. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
PROC_MAP tree_table() {
    PROC_MAP t;
    EXPECT_EQ(procinfo_read_ps(TREE_TEXT, t, 0, 0), 0);
    return t;
}

// The CPU time procinfo_app adds up for `pid` (and `others`) over `t`.
double app_cpu_time(PROC_MAP& t, int pid, std::vector<int>* others = nullptr,
                    char* graphics = nullptr) {
    // The id in the record tells procinfo_app which tree to add up, and the sums come back in the
    // same record. The entries of `t` are marked on the way, so a test that wants an independent
    // second sum builds another table.
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, others, t, graphics);
    return total.user_time + total.kernel_time;
}

TEST(ReadPs, BuildsTheTableAndItsChildren) {
    PROC_MAP t;
    // Passing 300 as the own id makes the "worker" line a client process, which its command alone
    // would not.
    ASSERT_EQ(procinfo_read_ps(TREE_TEXT, t, 300, 0), 0);
    ASSERT_EQ(t.size(), 5u);
    // Children stand in the order of the listing; the walk tests rely on that order.
    EXPECT_EQ(t[100].children, (std::vector<int>{200, 300}));
    EXPECT_EQ(t[200].children, (std::vector<int>{400}));
    EXPECT_TRUE(t[400].children.empty());
    EXPECT_TRUE(t[200].is_client_process);  // "KELVO" in capitals
    EXPECT_TRUE(t[300].is_client_process);  // this program's own line
    EXPECT_FALSE(t[400].is_client_process);
    EXPECT_EQ(t[300].resident_size, 204800);
}

TEST(ReadPs, StopsAtTheFirstBadLineAndKeepsTheFirstOfARepeatedId) {
    const char* text =
        "header\n"
        "10 1 0 0 0 20 00:00:01 first\n"
        "10 1 0 0 0 20 00:00:09 again\n"
        "11 1 0 0 0 20 garbage\n"
        "12 1 0 0 0 20 00:00:01 after\n";
    PROC_MAP t;
    // A bad line ends the reading but is not reported as an error: the entries before it are kept,
    // and 12 is not read although its line is good.
    ASSERT_EQ(procinfo_read_ps(text, t, 0, 0), 0);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_STREQ(t[10].command, "first");
    // The second line for id 10 is dropped whole; otherwise the time would be 9.
    EXPECT_DOUBLE_EQ(t[10].user_time, 1);
}

TEST(ReadPs, OutputWithoutAFirstLineIsAnError) {
    PROC_MAP t;
    EXPECT_EQ(procinfo_read_ps("", t, 0, 0), ERR_GETS);
    // A heading without its newline does not count as a line, while a complete heading with
    // nothing after it gives an empty table and success.
    EXPECT_EQ(procinfo_read_ps("  PID  PPID", t, 0, 0), ERR_GETS);
    EXPECT_EQ(procinfo_read_ps("  PID  PPID\n", t, 0, 0), 0);
    EXPECT_TRUE(t.empty());
}

TEST(TreeTotals, SumsCpuTimesAndTakesTheLargestDescendantSizes) {
    PROC_MAP t = tree_table();
    PROCINFO total;
    total.pid = 100;
    procinfo_app(total, nullptr, t, nullptr);
    // 1 + 2 + 3 + 4 = 10; the 5 s of process 500 stay out.
    EXPECT_DOUBLE_EQ(total.user_time + total.kernel_time, 10.0);
    // The root's own sizes (100 KiB resident) are raised to the largest
    // descendant's (700 KiB), not summed.
    EXPECT_EQ(total.resident_size, 700.0 * 1024);
    EXPECT_EQ(total.virtual_size, 9000.0 * 1024);
    // Summing a tree also marks its members as client processes, which keeps them out of a later
    // procinfo_non_kelvo over the same table.
    EXPECT_TRUE(t[400].is_client_process);
    EXPECT_FALSE(t[500].visited);

    // A new table, since the first one carries the marks of the sum above. An unknown root adds
    // nothing.
    PROC_MAP t2 = tree_table();
    EXPECT_EQ(app_cpu_time(t2, 999), 0);
}

TEST(TreeTotals, AnIdGivenTwiceOrUnderAnotherRootCountsOnce) {
    PROC_MAP t = tree_table();
    // The root 200 appears again in the list and also lies below 100. Together 200 and 400 give 6
    // s, 100 and 300 add 4 and 500 adds 5, which makes 15.
    std::vector<int> others = {100, 200, 500};
    // 100's tree (10 s) includes 200 and 400; 500 adds 5 s.
    EXPECT_DOUBLE_EQ(app_cpu_time(t, 200, &others), 15.0);
}

TEST(TreeTotals, GraphicsCommandMarksAClientProcess) {
    PROC_MAP t = tree_table();
    // Matches the command of process 500. That process is marked as a client process, but its 5 s
    // are not added to the total.
    char graphics[] = "other";
    EXPECT_DOUBLE_EQ(app_cpu_time(t, 100, nullptr, graphics), 10.0);
    EXPECT_TRUE(t[500].is_client_process);
}

TEST(TreeTotals, NonClientLoadLeavesOutClientLowPriorityAndVirtualBoxService) {
    const char* text =
        "h\n"
        "10 1 1 1 0 20 00:00:01 kelvo\n"
        "11 1 1 1 0 5 00:00:02 niced\n"
        "12 1 1 1 0 20 00:00:04 VBoxSVC\n"
        "13 1 1 1 0 20 00:00:08 VBoxXPCOMIPCD\n"
        "14 1 2 3 0 20 00:00:16 editor\n"
        "15 1 4 5 0 20 00:00:32 browser\n";
    PROC_MAP t;
    ASSERT_EQ(procinfo_read_ps(text, t, 0, 0), 0);
    PROCINFO total;
    // Stale children and a stale time are put in first: the function must reset the record, not
    // add to it.
    total.children = {1, 2};
    total.user_time = 99;
    procinfo_non_kelvo(total, t);
    // Only editor and browser are left: 16 + 32 = 48. The times are powers of two, so a wrong
    // total shows which process slipped in.
    EXPECT_DOUBLE_EQ(total.user_time, 48);
    // Unlike in the tree totals, sizes are summed here: 2 + 4 KiB resident and 3 + 5 KiB virtual.
    EXPECT_EQ(total.resident_size, 6.0 * 1024);
    EXPECT_EQ(total.virtual_size, 8.0 * 1024);
    EXPECT_TRUE(total.children.empty());
}

TEST(Descendants, DepthFirstPreOrderWithoutTheRoot) {
    PROC_MAP t = tree_table();
    // The 7 must be gone afterwards, because the list is replaced and not extended. The polling
    // loops below reuse one vector and depend on this.
    std::vector<int> pids = {7};
    get_descendants(t, 100, pids);
    // 400 comes before 300 because the walk finishes the subtree of 200 before it goes on to the
    // next child.
    EXPECT_EQ(pids, (std::vector<int>{200, 400, 300}));
}

TEST(Descendants, ACycleInTheTableNeverListsTheRoot) {
    // 20's parent is 30 and 30's parent is 20: only a torn snapshot does this.
    const char* text =
        "h\n"
        "20 30 0 0 0 20 00:00:01 a\n"
        "30 20 0 0 0 20 00:00:01 b\n";
    PROC_MAP t;
    ASSERT_EQ(procinfo_read_ps(text, t, 0, 0), 0);
    std::vector<int> pids;
    get_descendants(t, 20, pids);
    // The walk goes from 20 to 30, meets 20 again as a child of 30, leaves it out and ends.
    EXPECT_EQ(pids, (std::vector<int>{30}));
    PROC_MAP t2;
    ASSERT_EQ(procinfo_read_ps(text, t2, 0, 0), 0);
    // Each of the two processes is counted once, 1 + 1, and the sum ends despite the cycle.
    EXPECT_DOUBLE_EQ(app_cpu_time(t2, 20), 2);
}

// ---- The real process table ------------------------------------------------

double process_cpu_seconds() {
    timespec ts;
    // This clock covers all threads of the calling process but not its children, and it starts at
    // zero in a forked child. A burner therefore measures only its own share.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// In a child: burns `seconds` of CPU, then waits for a signal (at most 60 s).
[[noreturn]] void burn_then_wait(double seconds) {
    // Unhandled, the alarm signal ends the process, so a child does not linger if the test dies
    // before killing it. A pending alarm is not inherited through fork, so each process sets its
    // own.
    alarm(60);
    // Volatile keeps the compiler from removing the additions.
    volatile unsigned long sink = 0;
    while (process_cpu_seconds() < seconds) sink = sink + 1;
    // A pause ends when a signal handler returns, hence the loop.
    for (;;) pause();
}

// The child burns 0.3 s of CPU, then starts a grandchild that burns 0.4 s.
class ChildTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // The child stays inside this function for good; if it returned, it would go on running
        // the tests as a second copy of the program.
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            alarm(60);
            // The child burns its share before it forks, so its own figure hardly moves once the
            // grandchild exists.
            volatile unsigned long sink = 0;
            while (process_cpu_seconds() < 0.3) sink = sink + 1;
            if (fork() == 0) burn_then_wait(0.4);
            for (;;) pause();
        }
    }
    void TearDown() override {
        std::vector<int> pids;
        // Must come before the child is killed: an orphaned grandchild gets a new parent and is no
        // longer found below child_.
        get_descendants(child_, pids);
        for (int p : pids) kill(p, SIGKILL);
        kill(child_, SIGKILL);
        int status;
        // Reaps the child, so no zombie stays in the table for the tests that follow.
        waitpid(child_, &status, 0);
    }
    pid_t child_ = -1;
};

TEST_F(ChildTree, TreeCpuTimeAddsTheGrandchild) {
    std::vector<int> pids;
    // The limits lie 0.05 s below the burned 0.4 and 0.3 s, which leaves room for the coarse CPU
    // accounting. Each poll lists the descendants anew.
    ASSERT_TRUE(wait_for([&] {
        get_descendants(child_, pids);
        return pids.size() == 1 && linux_cpu_time(pids[0]) >= 0.35 &&
               linux_cpu_time(child_) >= 0.25;
    })) << "the grandchild did not appear or burn its CPU time";
    const double child = linux_cpu_time(child_);
    const double grandchild = linux_cpu_time(pids[0]);
    // The readings are taken one after the other from live processes, so they may differ slightly.
    EXPECT_NEAR(process_tree_cpu_time(child_), child + grandchild, 0.05);
    // The two limits waited for above, 0.35 + 0.25, give this lower bound.
    EXPECT_GE(process_tree_cpu_time(child_), 0.6);
    // A tree counts downwards only: the parent's time is not part of the grandchild's.
    EXPECT_NEAR(process_tree_cpu_time(pids[0]), grandchild, 0.05);
}

TEST_F(ChildTree, OwnDescendantsListChildThenGrandchild) {
    std::vector<int> pids;
    // Polls because the grandchild appears only after the child has burned its 0.3 s.
    ASSERT_TRUE(wait_for([&] {
        get_descendants(getpid(), pids);
        return pids.size() == 2;
    }));
    EXPECT_EQ(pids[0], child_);
    PROC_MAP t;
    ASSERT_EQ(procinfo_setup(t), 0);
    EXPECT_EQ(t[pids[1]].parent_pid, child_);
    EXPECT_EQ(t[child_].parent_pid, getpid());
    EXPECT_TRUE(t[getpid()].is_client_process);
}

// In a child: a second thread starts the grandchild and stays, so the
// grandchild is listed as that thread's child, not the main thread's.
void* fork_burner_and_stay(void*) {
    // A fork copies only the calling thread, so the grandchild has a single thread and its CPU
    // time is the burner's alone.
    if (fork() == 0) burn_then_wait(0.3);
    // The thread has to live on: when it ends, the kernel hands its children to another thread of
    // the process, and the case under test is gone.
    for (;;) pause();
}

// The tree's CPU time counts a grandchild started by a thread other than the
// child's main one, and agrees with what the whole table gives.
TEST(ThreadChildTree, GrandchildOfASecondThreadCountsAsInTheTable) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        pthread_t t;
        pthread_create(&t, nullptr, fork_burner_and_stay, nullptr);
        for (;;) pause();
    }
    std::vector<int> pids;
    // Until the grandchild has burned its share and sleeps in pause() (a
    // burner that is only preempted stays runnable): the two readings below
    // are taken one after the other and must see the same figure.
    auto sleeping = [](int pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(f, line);
        size_t paren = line.rfind(')');
        return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
    };
    // The outcome is only stored here. An ASSERT at this point would leave the test with both
    // processes still running, so the checks wait until the processes are killed and reaped.
    bool burned = wait_for([&] {
        get_descendants(child, pids);
        return pids.size() == 1 && sleeping(pids[0]) && linux_cpu_time(pids[0]) >= 0.25;
    });
    // Both readings need the processes alive: first the direct tree query, then the sum over the
    // whole table.
    double tree = process_tree_cpu_time(child);
    PROC_MAP table;
    PROCINFO total;
    total.pid = child;
    bool table_read = procinfo_setup(table) == 0;
    if (table_read) procinfo_app(total, nullptr, table, nullptr);
    for (int p : pids) kill(p, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(burned) << "the grandchild did not appear or burn its CPU time";
    ASSERT_TRUE(table_read);
    EXPECT_GE(tree, 0.25);
    // Closer than the 0.05 of the other tests, since both processes are asleep by now.
    EXPECT_NEAR(tree, total.user_time + total.kernel_time, 0.02);
}

TEST(RealTable, UnknownProcessHasNoCpuTimeNorDescendants) {
    std::ifstream f("/proc/sys/kernel/pid_max");
    int pid_max = 0;
    f >> pid_max;
    ASSERT_GT(pid_max, 0);
    // The kernel hands out ids below pid_max, so this one cannot belong to a running process.
    EXPECT_EQ(process_tree_cpu_time(pid_max + 1), 0);
    // An unknown root must still empty the list.
    std::vector<int> pids = {1};
    get_descendants(pid_max + 1, pids);
    EXPECT_TRUE(pids.empty());
    EXPECT_EQ(linux_cpu_time(pid_max + 1), 0);
    EXPECT_EQ(linux_cpu_time(0), 0);
}

TEST(RealTable, ListerFallbackAgreesWithTheKernelOnThisProcess) {
    PROC_MAP t;
    int rc = procinfo_setup_from_ps(t);
    // A machine without the lister is no failure of the code, so the test is skipped; other errors
    // still fail below.
    if (rc == ERR_FOPEN) GTEST_SKIP() << "no ps program on this machine";
    ASSERT_EQ(rc, 0);
    // Comes before the indexing, which would insert an empty entry for an id that is not there.
    ASSERT_EQ(t.count(getpid()), 1u);
    const PROCINFO& me = t[getpid()];
    EXPECT_EQ(me.parent_pid, getppid());
    EXPECT_TRUE(me.is_client_process);
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel's own short name for this process must equal the lister's command column, which
    // shows that the lister is asked for the name and not for the arguments.
    EXPECT_EQ(std::string(me.command), name);
    EXPECT_GT(t.size(), 1u);
    // Process 1 is not one of ours, so the listing must cover more than this program's own
    // processes.
    EXPECT_EQ(t.count(1), 1u);
}

}  // namespace

// VirtualBox's logs: the slot copy that costs only what the log gained and
// stays byte-identical (growth, shrinking, replacement, a touched copy, a
// source that is no file), the tail rules, the stale-copy fallbacks, the
// guest-line echo for every time-stamp shape (also as the stand-in writes
// them), the failure searches against the stand-in's failing guests, the
// log dump and the recoverable result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture_stderr.h"
#include "error.h"
#include "test_dir.h"
#include "vbox.h"
#include "vbox_vm_fixture.h"

using namespace vbox_test;

namespace {

// `n` bytes of log text: numbered lines of varying length.
std::string log_text(size_t n, int seed = 0) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "00:00:" + std::to_string(10 + i % 50) + ".000000 line " + std::to_string(seed) + "-" +
             std::to_string(i) + std::string(size_t(i % 37), 'x') + "\n";
    s.resize(n);
    return s;
}

void append_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The tail as the readers must cut it: the last 8192 bytes, from their
// first whole line when they are 8000 bytes or more.
std::string model_tail(const std::string& text) {
    std::string t = text.size() > 8192 ? text.substr(text.size() - 8192) : text;
    if (t.size() >= 8000) {
        size_t lf = t.find('\n');
        t = lf == std::string::npos ? "" : t.substr(lf + 1);
    }
    return t;
}

// Sets the file's modification time a minute back, as a quiet log has it.
void make_minute_old(const std::string& path) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A VM record whose slot (the working directory) is a fresh directory.
struct LogSlot {
    LogSlot() : cd(dir.path) {
        vm.vm_master_name = "kelvo_0123456789abcdef";
        vm.vm_name = vm.vm_master_name;
        vm.virtualbox_home_directory = dir.file("home");
        std::filesystem::create_directories(vm_log_dir());
        std::filesystem::create_directories(vm.virtualbox_home_directory);
    }
    std::string vm_log_dir() const { return dir.file(vm.vm_master_name + "/Logs"); }
    std::string vm_log_source() const { return vm_log_dir() + "/VBox.log"; }
    std::string system_log_source() const { return vm.virtualbox_home_directory + "/VBoxSVC.log"; }

    TestDir dir;
    ::ScopedChdir cd;
    VBOX_VM vm;
};

}  // namespace

// ---------------------------------------------------------------------------
// The slot copy

// Each case changes the source after a first whole copy of 20,000 bytes; the
// copy must then equal the source again, having cost `written` bytes.
TEST(LogCopy, RefreshWritesOnlyWhatChangedAndStaysIdentical) {
    struct Case {
        const char* what;
        std::function<void(const std::string& src, const std::string& copy)> change;
        long long written;  // bytes the second refresh must write
    };
    const std::vector<Case> cases = {
        {"unchanged", [](auto&, auto&) {}, 0},
        {"grown by 1000 bytes", [](auto& src, auto&) { append_file(src, log_text(1000, 1)); },
         1000},
        {"shrunk in place", [](auto& src, auto&) { ASSERT_EQ(truncate(src.c_str(), 5000), 0); },
         5000},
        {"truncated and rewritten longer in place",
         [](auto& src, auto&) { write_file(src, log_text(30000, 2)); }, 30000},
        {"rotated: a new, longer file under the name",
         [](auto& src, auto&) {
             ASSERT_EQ(rename(src.c_str(), (src + ".1").c_str()), 0);
             write_file(src, log_text(25000, 3));
         },
         25000},
        {"rotated: a new file equal in size",
         [](auto& src, auto&) {
             ASSERT_EQ(rename(src.c_str(), (src + ".1").c_str()), 0);
             write_file(src, log_text(20000, 4));
         },
         20000},
        {"the copy was edited (same size) and the source grew",
         [](auto& src, auto& copy) {
             std::string c = read_file(copy);
             c[c.size() - 10] = '#';
             int fd = open(copy.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, c.data(), c.size(), 0), ssize_t(c.size()));
             close(fd);
             append_file(src, "more\n");
         },
         20005},
        {"the copy was removed", [](auto&, auto& copy) { std::filesystem::remove(copy); }, 20000},
        {"the copy was replaced by a longer file",
         [](auto& src, auto& copy) {
             write_file(copy + ".x", log_text(20010, 0));
             ASSERT_EQ(rename((copy + ".x").c_str(), copy.c_str()), 0);
             append_file(src, "0123456789");
         },
         20010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir d;
        std::string src = d.file("VBox.log"), copy = d.file("copy.log");
        write_file(src, log_text(20000));
        LOG_COPY_STATE state;
        ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
        EXPECT_EQ(state.last_written, 20000);
        ASSERT_EQ(read_file(copy), read_file(src));

        c.change(src, copy);
        ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
        EXPECT_EQ(state.last_written, c.written);
        EXPECT_EQ(read_file(copy), read_file(src));
        EXPECT_FALSE(std::filesystem::exists(copy + ".part"));
    }
}

// The VM log's copy scans what it is given as it is written: a refresh
// that appends the end of a state line says so, one that appends guest lines
// or VirtualBox's other lines does not; a new copy (a rotated log) starts
// the scan over at its first byte. A copy that does not scan never says so.
TEST(LogCopy, TheVmLogCopyTellsWhenItGainedAStateLine) {
    TestDir d;
    std::string src = d.file("VBox.log"), copy = d.file("copy.log");
    write_file(src, "00:00:00.1 Process ID: 5\n00:00:00.2 Changing the VM state from 'CREATED' to");
    LOG_COPY_STATE state = vm_log_copy_state(), plain;
    ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
    ASSERT_EQ(refresh_log_copy(src, d.file("plain.log"), plain), 0);
    EXPECT_TRUE(state.last_replaced);
    EXPECT_FALSE(state.last_state_line);  // a new copy is a change of its own
    struct Step {
        const char* append;
        bool state_line;
    } steps[] = {
        {" 'POWERING_ON'\r\n", true},  // the end of the line the first copy began
        {"00:00:01.0 VMMDev: Guest Log: Console: Machine state changed to 'Paused'\n", false},
        {"00:00:01.5 NAT: Link up\n00:00:01.6 VMMDev: Guest Log: tick 2\n", false},
        {"00:00:02.0 Console: Machine state changed to 'Pa", false},
        {"", false},  // nothing new
        {"used'\n00:00:02.1 VMMDev: Guest Log: tick 3\n", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.append);
        append_file(src, step.append);
        ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
        ASSERT_EQ(refresh_log_copy(src, d.file("plain.log"), plain), 0);
        EXPECT_FALSE(state.last_replaced);
        EXPECT_EQ(state.last_state_line, step.state_line);
        EXPECT_FALSE(plain.last_state_line);
        EXPECT_EQ(read_file(copy), read_file(src));
    }
    // Rotated: the new log's first line is judged from its first byte, not
    // as the rest of the old log's last line.
    append_file(src, "00:00:03.0 VMMDev: Guest Log: half a line");
    ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
    write_file(src + ".new", "00:00:00.1 Changing the VM state from 'CREATED'");
    ASSERT_EQ(rename((src + ".new").c_str(), src.c_str()), 0);
    ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
    EXPECT_TRUE(state.last_replaced);
    append_file(src, " to 'POWERING_ON'\n");
    ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
    EXPECT_TRUE(state.last_state_line);
}

// A source that has been quiet for a while is not read again while nothing
// changes; a write to it (even in place, keeping its size) or a replaced copy
// is still seen.
TEST(LogCopy, AQuietSourceIsSkippedUntilItOrTheCopyChanges) {
    struct Case {
        const char* what;
        std::function<void(const std::string& src, const std::string& copy)> change;
        long long written;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](auto&, auto&) {}, 0},
        {"rewritten in place with the same size",
         [](auto& src, auto&) { write_file(src, log_text(20000, 5)); }, 20000},
        {"the copy replaced by another file of the same size",
         [](auto&, auto& copy) {
             write_file(copy + ".x", log_text(20000, 6));
             ASSERT_EQ(rename((copy + ".x").c_str(), copy.c_str()), 0);
         },
         20000},
        {"grown", [](auto& src, auto&) { append_file(src, "more\n"); }, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir d;
        std::string src = d.file("VBox.log"), copy = d.file("copy.log");
        write_file(src, log_text(20000));
        make_minute_old(src);
        LOG_COPY_STATE state;
        ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
        ASSERT_EQ(read_file(copy), read_file(src));
        EXPECT_TRUE(state.source.settled);

        c.change(src, copy);
        ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
        EXPECT_EQ(state.last_written, c.written);
        EXPECT_EQ(read_file(copy), read_file(src));
    }
}

TEST(LogCopy, ManyGrowthStepsAppendToTheSameCopy) {
    TestDir d;
    std::string src = d.file("VBox.log"), copy = d.file("copy.log");
    write_file(src, "");
    LOG_COPY_STATE state;
    ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
    ino_t copy_inode = inode_of(copy);
    for (int i = 1; i <= 50; ++i) {
        std::string more = log_text(size_t(i * 37), i);
        append_file(src, more);
        ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
        EXPECT_EQ(state.last_written, (long long)more.size());
    }
    EXPECT_EQ(inode_of(copy), copy_inode);  // appended, never rewritten
    EXPECT_EQ(read_file(copy), read_file(src));
}

TEST(LogCopy, ASourceThatIsNoReadableFileLeavesTheCopyAlone) {
    TestDir d;
    std::string copy = d.file("copy.log");
    write_file(copy, "old copy\n");
    LOG_COPY_STATE state;
    EXPECT_EQ(refresh_log_copy(d.file("missing.log"), copy, state), ERR_FOPEN);
    std::filesystem::create_directory(d.file("dir.log"));
    EXPECT_EQ(refresh_log_copy(d.file("dir.log"), copy, state), ERR_FOPEN);
    // A FIFO in the log's place: opening must not wait for a writer.
    ASSERT_EQ(mkfifo(d.file("fifo.log").c_str(), 0600), 0);
    EXPECT_EQ(refresh_log_copy(d.file("fifo.log"), copy, state), ERR_FOPEN);
    EXPECT_EQ(read_file(copy), "old copy\n");
    EXPECT_FALSE(state.valid);
}

TEST(LogCopy, ALinkAtTheCopyIsReplacedNotFollowed) {
    TestDir d;
    std::string outside = d.file("outside.txt");
    write_file(outside, "not the slot's\n");
    std::string src = d.file("VBox.log"), copy = d.file("copy.log");
    write_file(src, "log line\n");
    ASSERT_EQ(symlink(outside.c_str(), copy.c_str()), 0);
    LOG_COPY_STATE state;
    ASSERT_EQ(refresh_log_copy(src, copy, state), 0);
    EXPECT_EQ(read_file(outside), "not the slot's\n");
    EXPECT_FALSE(std::filesystem::is_symlink(copy));
    EXPECT_EQ(read_file(copy), "log line\n");
}

// ---------------------------------------------------------------------------
// Reading the VM and system logs

TEST(LogRead, TailRules) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // the tail
    };
    std::string big = log_text(100000);
    size_t lf = big.find('\n', big.size() - 8192);
    std::string line8100 = std::string(150, 'a') + "\n" + log_text(8100 - 151);
    std::string line7999 = std::string(150, 'a') + "\n" + log_text(7999 - 151);
    const std::vector<Case> cases = {
        {"100,000 bytes: at most 8192, from a whole line", big, big.substr(lf + 1)},
        {"8100 bytes lose their first line", line8100, line8100.substr(151)},
        {"7999 bytes are whole", line7999, line7999},
        {"8192 bytes without a line feed become empty", std::string(8192, 'z'), ""},
        {"8000 bytes without a line feed become empty", std::string(8000, 'z'), ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogSlot s;
        write_file(s.vm_log_source(), c.text);
        std::string log = "stale";
        ASSERT_EQ(s.vm.get_vm_log(log, true), 0);
        EXPECT_EQ(log, c.expected);
        EXPECT_LE(log.size(), 8192u);
        ASSERT_EQ(s.vm.get_vm_log(log, false), 0);
        EXPECT_EQ(log, c.text);
    }
}

// The VM log and the service log follow one procedure with their own paths
// and warnings.
TEST(LogRead, StaleCopiesAndMissingLogs) {
    struct Which {
        const char* name;
        int (VBOX_VM::*get)(std::string&, bool);
        std::string (LogSlot::*source)() const;
        const char* copy;
        const char* used;
        const char* not_found;
    };
    const std::vector<Which> logs = {
        {"VM log", &VBOX_VM::get_vm_log, &LogSlot::vm_log_source, "VBox.log",
         "WARNING: Stale VirtualBox VM Log used.\n",
         "WARNING: Stale VirtualBox VM Log Not Found.\n"},
        {"system log", &VBOX_VM::get_system_log, &LogSlot::system_log_source, "VBoxSVC.log",
         "WARNING: Stale VirtualBox System Log used.\n",
         "WARNING: Stale VirtualBox System Log Not Found.\n"},
    };
    for (const Which& w : logs) {
        SCOPED_TRACE(w.name);
        LogSlot s;
        std::string src = (s.*w.source)();
        write_file(src, "first line\nsecond line\n");
        std::string log;
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ((s.vm.*w.get)(log, false), 0); }), "");
        EXPECT_EQ(read_file(s.dir.file(w.copy)), "first line\nsecond line\n");

        // The source is gone: the copy left by the last fetch is read.
        std::filesystem::remove(src);
        log.clear();
        std::string err = stderr_of([&] { EXPECT_EQ((s.vm.*w.get)(log, true), 0); });
        EXPECT_EQ(log, "first line\nsecond line\n");
        EXPECT_NE(err.find(w.used), std::string::npos) << err;
        EXPECT_EQ(err.find(w.not_found), std::string::npos) << err;

        // Both gone: both warnings, -161, the caller's text untouched.
        std::filesystem::remove(s.dir.file(w.copy));
        log = "caller's";
        err = stderr_of([&] { EXPECT_EQ((s.vm.*w.get)(log, true), ERR_NOT_FOUND); });
        EXPECT_EQ(log, "caller's");
        EXPECT_NE(err.find(w.used), std::string::npos) << err;
        EXPECT_NE(err.find(w.not_found), std::string::npos) << err;
    }
}

TEST(LogRead, TraceLogIsReadInPlaceAndSilentWhenMissing) {
    LogSlot s;
    std::string log = "caller's";
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(s.vm.get_trace_log(log, true), ERR_NOT_FOUND); }), "");
    EXPECT_EQ(log, "caller's");

    std::string text = std::string(100, 'h') + "\n" + log_text(9000);
    s.dir.write("vbox_trace.txt", text);
    ASSERT_EQ(s.vm.get_trace_log(log, false), 0);
    EXPECT_EQ(log, text);
    ASSERT_EQ(s.vm.get_trace_log(log, true), 0);
    EXPECT_EQ(log, text.substr(text.find('\n', text.size() - 8192) + 1));
}

// Polls of a growing log keep the slot's copy identical while appending to
// it; VirtualBox's rotation at a restart is copied whole.
TEST(LogRead, VmLogCopyFollowsGrowthAndRotation) {
    LogSlot s;
    std::string src = s.vm_log_source(), copy = s.dir.file("VBox.log");
    write_file(src, log_text(50000));
    std::string log;
    ASSERT_EQ(s.vm.get_vm_log(log, true), 0);
    ino_t copy_inode = inode_of(copy);
    for (int i = 0; i < 5; ++i) {
        append_file(src, log_text(300, i));
        ASSERT_EQ(s.vm.get_vm_log(log, true), 0);
        EXPECT_EQ(s.vm.vm_log_copy.last_written, 300);
        EXPECT_EQ(read_file(copy), read_file(src));
        EXPECT_EQ(log, model_tail(read_file(src)));
    }
    EXPECT_EQ(inode_of(copy), copy_inode);

    ASSERT_EQ(rename(src.c_str(), (src + ".1").c_str()), 0);
    write_file(src, "00:00:00.000001 VirtualBox VM restarted\n");
    ASSERT_EQ(s.vm.get_vm_log(log, true), 0);
    EXPECT_EQ(read_file(copy), "00:00:00.000001 VirtualBox VM restarted\n");
    EXPECT_EQ(log, "00:00:00.000001 VirtualBox VM restarted\n");
}

// The poll's tail of a quiet log is kept while neither the log nor the copy
// nor the tail itself changed; every change of one of them is read, and the
// tail then is the copy's as a fresh read cuts it.
TEST(LogRead, PollTailIsReadAgainOnlyAfterAChange) {
    struct Case {
        const char* what;
        std::function<void(LogSlot& s, const std::string& src, const std::string& copy)> change;
        bool reread;
        bool copy_is_log;  // the refresh keeps the copy identical to the log
    };
    auto touch_copy = [](const std::string& copy) {
        std::fstream(copy, std::ios::binary | std::ios::in | std::ios::out)
            .seekp(19990)
            .write("0123456789", 10);
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](auto&, auto&, auto&) {}, false, true},
        {"the log grew", [](auto&, auto& src, auto&) { append_file(src, "00:00:59.0 more\n"); },
         true, true},
        {"the log rewritten with the same size",
         [](auto&, auto& src, auto&) { write_file(src, log_text(20000, 7)); }, true, true},
        {"the log rotated to one of the same size",
         [](auto&, auto& src, auto&) {
             ASSERT_EQ(rename(src.c_str(), (src + ".1").c_str()), 0);
             write_file(src, log_text(20000, 8));
         },
         true, true},
        {"the copy removed", [](auto&, auto&, auto& copy) { unlink(copy.c_str()); }, true, true},
        // A copy changed in place keeps its length, so the refresh leaves it;
        // the tail is still the copy's.
        {"the copy rewritten in place with the same size",
         [&](auto&, auto&, auto& copy) { touch_copy(copy); }, true, false},
        {"the copy rewritten, its time set back",
         [&](auto&, auto&, auto& copy) {
             touch_copy(copy);
             make_minute_old(copy);
         },
         true, false},
        {"the tail replaced by other text",
         [](auto& s, auto&, auto&) { s.vm.vm_log = "00:00:01.0 another text\n"; }, true, true},
        {"the log gone: the stale copy's tail is kept",
         [](auto&, auto& src, auto&) { ASSERT_EQ(rename(src.c_str(), (src + ".1").c_str()), 0); },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogSlot s;
        std::string src = s.vm_log_source(), copy = s.dir.file("VBox.log");
        write_file(src, log_text(20000));
        make_minute_old(src);
        ASSERT_TRUE(s.vm.refresh_vm_log_tail());
        // A copy written just now is read again; one a second old is not.
        make_minute_old(copy);
        ASSERT_TRUE(s.vm.refresh_vm_log_tail());
        ASSERT_FALSE(s.vm.refresh_vm_log_tail());
        ASSERT_EQ(s.vm.vm_log, model_tail(read_file(src)));

        stderr_of([&] {
            c.change(s, src, copy);
            EXPECT_EQ(s.vm.refresh_vm_log_tail(), c.reread);
        });
        EXPECT_EQ(s.vm.vm_log, model_tail(read_file(copy)));
        if (c.copy_is_log) {
            EXPECT_EQ(read_file(copy), read_file(src));
        }
    }
}

// ---------------------------------------------------------------------------
// Guest log echo

// The time-stamp shapes of the VM log across versions: each line echoed once
// however often the same tail is read; a line is echoed only once it is
// complete; equal stamps are skipped.
TEST(GuestLogEcho, EachLineOnceForEveryStampShape) {
    struct Shape {
        const char* versions;
        std::string first, second, tie, later;  // log lines without the line feed
        std::string first_echo, later_echo;
    };
    const std::vector<Shape> shapes = {
        {"3.x-4.1 milliseconds", "00:00:03.178 Guest Log: VBoxService: Started.",
         "00:00:03.200 Guest Log: second", "00:00:03.200 Guest Log: tie",
         "00:01:00.001 Guest Log: later", "Guest Log: VBoxService: Started.", "Guest Log: later"},
        {"4.x", "00:00:02.345678 Guest Log: BIOS: VirtualBox 4.2.12",
         "00:00:02.345679 Guest Log: second", "00:00:02.345679 Guest Log: tie",
         "01:00:00.000000 Guest Log: later", "Guest Log: BIOS: VirtualBox 4.2.12",
         "Guest Log: later"},
        {"5.2+ with VMMDev", "00:00:02.345678 VMMDev: Guest Log: BIOS: VirtualBox 7.2.12",
         "00:00:03.000000 VMMDev: Guest Log: second", "00:00:03.000000 VMMDev: Guest Log: tie",
         "00:00:04.000000 VMMDev: Guest Log: later", "Guest Log: BIOS: VirtualBox 7.2.12",
         "Guest Log: later"},
        {"VBoxService with the guest's own clock",
         "00:00:14.521032 VMMDev: Guest Log: 06:10:33.089339 main     VBoxService 6.1.16",
         "00:00:14.600000 VMMDev: Guest Log: 05:00:00.000000 timesync second",
         "00:00:14.600000 VMMDev: Guest Log: 07:00:00.000000 vminfo   tie",
         "00:00:15.000000 VMMDev: Guest Log: 01:00:00.000000 control  later",
         "Guest Log: 06:10:33.089339 main     VBoxService 6.1.16",
         "Guest Log: 01:00:00.000000 control  later"},
    };
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.versions);
        LogSlot s;
        s.vm.vm_log = "00:00:00.100000 Log opened\n" + sh.first + "\n" + sh.second + "\n" + sh.tie +
                      "\n" + sh.later.substr(0, 20);  // the last line not yet complete
        std::string err = stderr_of([&] {
            s.vm.dump_vmguestlog_entries();
            s.vm.dump_vmguestlog_entries();
        });
        EXPECT_EQ(err.find(sh.first_echo), err.rfind(sh.first_echo)) << err;
        EXPECT_NE(err.find(sh.first_echo + "\n"), std::string::npos) << err;
        EXPECT_NE(err.find(sh.second.substr(sh.second.find("Guest Log:"))), std::string::npos);
        EXPECT_EQ(err.find("tie"), std::string::npos) << err;
        EXPECT_EQ(err.find("later"), std::string::npos) << err;

        s.vm.vm_log += sh.later.substr(20) + "\n";
        err = stderr_of([&] {
            s.vm.dump_vmguestlog_entries();
            s.vm.dump_vmguestlog_entries();
        });
        EXPECT_NE(err.find(sh.later_echo + "\n"), std::string::npos) << err;
        EXPECT_EQ(err.find(sh.later_echo), err.rfind(sh.later_echo)) << err;
        EXPECT_EQ(err.find(sh.first_echo), std::string::npos) << err;
    }
}

// The guest lines as the stand-in writes them for each version's log shape,
// echoed once by poll after poll.
TEST(GuestLogEcho, StandInVersionsThroughPoll) {
    for (const char* version : {"4.1.44", "4.3.40", "7.0.14r161095"}) {
        SCOPED_TRACE(version);
        VmUnderTest t("kelvo_echo", std::string("version = ") + version + "\n");
        ASSERT_TRUE(t.make_vm("cpu 0.01\nat 0 log first guest line\nat 1 log second guest line\n"));
        ASSERT_TRUE(t.start_directly());
        bool seen = false;
        std::string err = stderr_of([&] {
            seen = wait_for(
                [&] {
                    t.vm.poll(false);
                    return has(t.vm.vm_log, "second guest line\n");
                },
                30);
            t.vm.poll(false);
        });
        ASSERT_TRUE(seen) << t.vm.vm_log;
        for (const char* line :
             {"Guest Log: first guest line\n", "Guest Log: second guest line\n"}) {
            EXPECT_NE(err.find(line), std::string::npos) << err;
            EXPECT_EQ(err.find(line), err.rfind(line)) << err;
        }
        EXPECT_EQ(read_file(t.home.slot + "/VBox.log"), read_file(t.vm_log_path()));
    }
}

// ---------------------------------------------------------------------------
// Failure searches

namespace {

struct Searches {
    bool disabled, not_supported, in_use, host_memory, guest_memory;
    friend bool operator==(const Searches&, const Searches&) = default;
};

Searches ask(VBOX_VM& vm) {
    return {vm.is_logged_failure_vm_extensions_disabled(),
            vm.is_logged_failure_vm_extensions_not_supported(),
            vm.is_logged_failure_vm_extensions_in_use(), vm.is_logged_failure_host_out_of_memory(),
            vm.is_logged_failure_guest_job_out_of_memory()};
}

std::string describe(const Searches& s) {
    return std::string("disabled=") + (s.disabled ? "1" : "0") +
           " not_supported=" + (s.not_supported ? "1" : "0") + " in_use=" + (s.in_use ? "1" : "0") +
           " host_memory=" + (s.host_memory ? "1" : "0") +
           " guest_memory=" + (s.guest_memory ? "1" : "0");
}

}  // namespace

// Every searched text alone answers exactly its own search.
TEST(FailureSearch, EachTextAnswersItsOwnSearch) {
    struct Case {
        const char* text;
        Searches expected;
    };
    const std::vector<Case> cases = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", {true, false, false, false, false}},
        {"VERR_SVM_DISABLED", {true, false, false, false, false}},
        {"VERR_VMX_MSR_VMXON_DISABLED", {true, false, false, false, false}},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", {true, false, false, false, false}},
        {"VERR_VMX_NO_VMX", {false, true, false, false, false}},
        {"VERR_SVM_NO_SVM", {false, true, false, false, false}},
        {"VERR_VMX_IN_VMX_ROOT_MODE", {false, false, true, false, false}},
        {"VERR_SVM_IN_USE", {false, false, true, false, false}},
        {"VERR_EM_NO_MEMORY", {false, false, false, true, false}},
        {"VERR_NO_MEMORY", {false, false, false, true, false}},
        {"EXIT_OUT_OF_MEMORY", {false, false, false, false, true}},
        {"verr_no_memory exit_out_of_memory", {false, false, false, false, false}},
        {"VERR_VMX_NO_VM", {false, false, false, false, false}},
        {"", {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        VBOX_VM vm;
        vm.vm_log = std::string("00:00:01.000000 Power up failed (vrc=") + c.text + ", rc=...)\n";
        EXPECT_EQ(describe(ask(vm)), describe(c.expected)) << c.text;
    }
}

// The host failures are read from VirtualBox's own lines only; the guest's
// out-of-memory report is read from the guest's lines.
TEST(FailureSearch, GuestLinesAnswerOnlyTheGuestSearch) {
    const std::string guest_oom =
        "00:00:05.000000 VMMDev: Guest Log: worker: malloc failed, retrying (VERR_NO_MEMORY)\n";
    struct Case {
        const char* what;
        std::string log;
        Searches expected;
    };
    const std::vector<Case> cases = {
        {"guest's allocation failure", guest_oom, {false, false, false, false, false}},
        {"guest's line of an old version",
         "00:00:05.000 Guest Log: VERR_VMX_NO_VMX VERR_SVM_IN_USE\n",
         {false, false, false, false, false}},
        {"guest's line, CR LF",
         "00:00:05.000000 VMMDev: Guest Log: VERR_SVM_DISABLED\r\n",
         {false, false, false, false, false}},
        {"guest's line, then the host's",
         guest_oom + "00:00:06.000000 Power up failed (vrc=VERR_NO_MEMORY, rc=NS_ERROR_FAILURE "
                     "(0X80004005))\n",
         {false, false, false, true, false}},
        {"host's last line without its line feed",
         guest_oom +
             "00:00:06.000000 VirtualBox can't enable the AMD-V extension (VERR_SVM_IN_USE)",
         {false, false, true, false, false}},
        {"guest's out-of-memory report",
         "00:00:05.000000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n",
         {false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        VBOX_VM vm;
        vm.vm_log = c.log;
        EXPECT_EQ(describe(ask(vm)), describe(c.expected)) << c.what;
    }
}

// What the stand-in's VMs that fail to start, or fail while running, leave
// in the VM log, read as poll reads it.
TEST(FailureSearch, StandInFailingGuests) {
    struct Case {
        const char* guest;
        Searches expected;
        bool start_fails;
    };
    const std::vector<Case> cases = {
        {"start-error VERR_VMX_MSR_LOCKED_OR_DISABLED\n", {true, false, false, false, false}, true},
        {"start-error VERR_SVM_DISABLED\n", {true, false, false, false, false}, true},
        {"start-error VERR_VMX_NO_VMX\n", {false, true, false, false, false}, true},
        {"start-error VERR_SVM_NO_SVM\n", {false, true, false, false, false}, true},
        {"start-error VERR_VMX_IN_VMX_ROOT_MODE\n", {false, false, true, false, false}, true},
        {"start-error VERR_SVM_IN_USE\n", {false, false, true, false, false}, true},
        {"start-error VERR_EM_NO_MEMORY\n", {false, false, false, true, false}, true},
        {"start-error VERR_NO_MEMORY\n", {false, false, false, true, false}, true},
        {"@host_out_of_memory.vdi", {false, false, false, true, false}, false},
        {"@out_of_memory.vdi", {false, false, false, false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        VmUnderTest t("kelvo_fails");
        std::string guest = c.guest;
        if (guest[0] == '@')
            guest = read_file(source_dir() + "/tools/vboxmanage/guests/" + guest.substr(1));
        ASSERT_TRUE(t.make_vm(guest));
        stderr_of([&] {
            int rc = t.vm.start();
            if (c.start_fails) {
                EXPECT_NE(rc, 0);
                t.vm.poll(false);
            } else {
                EXPECT_EQ(rc, 0);
                wait_for(
                    [&] {
                        t.vm.poll(false);
                        return ask(t.vm) == c.expected;
                    },
                    30);
            }
        });
        EXPECT_EQ(describe(ask(t.vm)), describe(c.expected)) << t.vm.vm_log;
    }
}

TEST(FailureSearch, OnlyTheSessionLockIsRecoverable) {
    struct Case {
        int code;
        bool recoverable;
    };
    const std::vector<Case> cases = {
        {int(0x80BB0007u), true},  {int(0x80080005u), false}, {int(0x800706BAu), false},
        {int(0x80BB0002u), false}, {int(0x80070057u), false}, {0, false},
        {ERR_TIMEOUT, false},
    };
    VBOX_VM vm;
    for (const Case& c : cases)
        EXPECT_EQ(vm.is_virtualbox_error_recoverable(c.code), c.recoverable) << std::hex << c.code;
}

// ---------------------------------------------------------------------------
// The log dump

namespace {

// A child that has exited with `code` and is left for the caller to collect.
pid_t exited_child(int code) {
    pid_t pid = fork();
    if (pid == 0) _exit(code);
    // Waits for the exit without collecting the status.
    siginfo_t info{};
    while (pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    return pid;
}

}  // namespace

TEST(LogDump, WithoutLogsAndExitStatusPrintsNothingButRefreshesTheCopies) {
    LogSlot s;
    write_file(s.vm_log_source(), "vm line 1\n");
    write_file(s.system_log_source(), "svc line 1\n");
    std::string log;
    ASSERT_EQ(s.vm.get_vm_log(log, true), 0);
    ASSERT_EQ(s.vm.get_system_log(log, true), 0);
    append_file(s.vm_log_source(), "vm line 2\n");
    append_file(s.system_log_source(), "svc line 2\n");

    s.vm.vm_pid = exited_child(0);
    EXPECT_EQ(stderr_of([&] { s.vm.dump_hypervisor_logs(false); }), "");
    EXPECT_EQ(read_file(s.dir.file("VBox.log")), "vm line 1\nvm line 2\n");
    EXPECT_EQ(read_file(s.dir.file("VBoxSVC.log")), "svc line 1\nsvc line 2\n");
    // The exit status was collected.
    EXPECT_EQ(waitpid(s.vm.vm_pid, nullptr, WNOHANG), -1);
}

TEST(LogDump, PrintsTheThreeTailsAndTheExitStatus) {
    struct Case {
        bool include_logs;
        int exit_code;  // of the VM process; -1: no process
        std::string expected;
    };
    const std::string logs =
        "\n    Hypervisor System Log:\n\nsvc line\n\n    VM Execution Log:\n\nvm line\n\n"
        "    VM Trace Log:\n\ntrace line\n";
    const std::vector<Case> cases = {
        {true, -1, logs},
        {true, 0, logs},
        {true, 3, logs + "\n    VM Exit Code: 768 (0x300)\n\n"},
        {false, 3, "\n    VM Exit Code: 768 (0x300)\n\n"},
        {false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.include_logs) + " " + std::to_string(c.exit_code));
        LogSlot s;
        write_file(s.vm_log_source(), "vm line\n");
        write_file(s.system_log_source(), "svc line\n");
        s.dir.write("vbox_trace.txt", "trace line\n");
        if (c.exit_code >= 0) s.vm.vm_pid = exited_child(c.exit_code);
        EXPECT_EQ(stderr_of([&] { s.vm.dump_hypervisor_logs(c.include_logs); }), c.expected);
    }
}

// A compromised guest's terminal sequences (OSC, CSI in its ESC, one-byte
// and UTF-8 forms, BEL, a lone CR, invalid UTF-8) reach stderr.txt escaped,
// both in the relayed guest lines and in the dump of the VM log's tail.
TEST(LogDump, GuestBytesReachTheLogEscaped) {
    const std::string hostile =
        "Guest Log: \x1b]0;owned\x07 a\x9b"
        "2J b\xc2\x9b"
        "31m c\rfake d\xff";
    const std::string escaped =
        "Guest Log: \\x1b]0;owned\\x07 a\\x9b2J b\\u009b31m c\\x0dfake d\\xff";
    LogSlot s;
    s.vm.vm_log = "00:00:00.100000 Log opened\n00:00:01.000000 VMMDev: " + hostile + "\n";
    std::string echo = stderr_of([&] { s.vm.dump_vmguestlog_entries(); });
    EXPECT_NE(echo.find(escaped + "\n"), std::string::npos) << echo;

    write_file(s.vm_log_source(), "00:00:01.000000 VMMDev: " + hostile + "\n");
    std::string dump = stderr_of([&] { s.vm.dump_hypervisor_logs(true); });
    EXPECT_NE(dump.find(escaped + "\n"), std::string::npos) << dump;
    for (const std::string& out : {echo, dump}) {
        for (char c : {'\x1b', '\x07', '\r', '\x9b', '\xff'}) {
            EXPECT_EQ(out.find(c), std::string::npos) << int(static_cast<unsigned char>(c));
        }
    }
}

// A guest that floods its log gets 300 lines a minute into stderr.txt; the
// rest is one count, written at the latest when the job's logs are dumped.
TEST(GuestLogEcho, AFloodIsBoundedAndTheRestCounted) {
    LogSlot s;
    s.vm.vm_log = "00:00:00.100000 Log opened\n";
    for (int i = 0; i < 1000; ++i) {
        char line[96];
        snprintf(line, sizeof line, "00:00:%02d.%06d VMMDev: Guest Log: flood %d\n", 1 + i / 1000,
                 i, i);
        s.vm.vm_log += line;
    }
    std::string echo = stderr_of([&] { s.vm.dump_vmguestlog_entries(); });
    size_t lines = 0;
    for (size_t p = echo.find("Guest Log: flood "); p != std::string::npos;
         p = echo.find("Guest Log: flood ", p + 1))
        ++lines;
    EXPECT_EQ(lines, 300u);
    EXPECT_NE(echo.find("Guest Log: flood 299\n"), std::string::npos);
    EXPECT_EQ(echo.find("more guest lines"), std::string::npos) << "not a minute yet";
    std::string end = stderr_of([&] { s.vm.dump_hypervisor_logs(false); });
    EXPECT_NE(end.find("700 more guest lines\n"), std::string::npos) << end;
}

TEST(LogDump, MissingLogsPrintEmptySectionsAndTheWarnings) {
    LogSlot s;
    std::string err = stderr_of([&] { s.vm.dump_hypervisor_logs(true); });
    EXPECT_NE(err.find("WARNING: Stale VirtualBox System Log Not Found.\n"), std::string::npos);
    EXPECT_NE(err.find("WARNING: Stale VirtualBox VM Log Not Found.\n"), std::string::npos);
    EXPECT_NE(err.find("\n    Hypervisor System Log:\n\n\n    VM Execution Log:\n\n\n    VM Trace "
                       "Log:\n\n"),
              std::string::npos)
        << err;
}

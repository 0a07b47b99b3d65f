// Tests of the general utilities: sleeping, trimming, whole-file reads,
// sockets and ports, finiteness, URL escaping and the overlap-safe copy.
#include "util.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "error.h"
#include "filesys_testing.h"

// The test binary's own bind(): it records the address of the last bind in
// this process (so a test can see what kelvo_get_port asked for) and can be
// told to fail once, then hands over to the system's bind.
namespace {
struct sockaddr_in last_bind_addr;
bool fail_next_bind = false;
}  // namespace

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    using bind_fn = int (*)(int, const struct sockaddr*, socklen_t);
    static bind_fn real_bind = reinterpret_cast<bind_fn>(dlsym(RTLD_NEXT, "bind"));
    if (addr && addr->sa_family == AF_INET && len >= sizeof last_bind_addr) {
        memcpy(&last_bind_addr, addr, sizeof last_bind_addr);
    }
    if (fail_next_bind) {
        fail_next_bind = false;
        errno = EADDRINUSE;
        return -1;
    }
    return real_bind(fd, addr, len);
}

namespace {

TEST(Dtime, FollowsTheWallClockWithSubsecondResolution) {
    double before = double(time(nullptr));
    double t = dtime();
    double after = double(time(nullptr));
    EXPECT_GE(t, before);
    EXPECT_LT(t, after + 1);
    // Two readings a few milliseconds apart differ by a fraction of a second.
    double t1 = dtime();
    struct timespec ts = {0, 5000000};
    nanosleep(&ts, nullptr);
    double d = dtime() - t1;
    EXPECT_GT(d, 0.004);
    EXPECT_LT(d, 1.0);
}

// Elapsed time of kelvo_sleep(seconds). Lower bounds are exact (the loop
// aims 0.01 s short); upper bounds are generous for loaded machines.
double timed_sleep(double seconds) {
    double start = dtime();
    kelvo_sleep(seconds);
    return dtime() - start;
}

TEST(KelvoSleep, FractionOfASecond) {
    double d = timed_sleep(0.5);
    EXPECT_GE(d, 0.49);
    EXPECT_LT(d, 1.5);
}

TEST(KelvoSleep, WholeSecondsThenTheRest) {
    double d = timed_sleep(2.3);
    EXPECT_GE(d, 2.29);
    EXPECT_LT(d, 3.5);
}

TEST(KelvoSleep, NothingToWaitFor) {
    for (double s : {0.0, -1.0, -1e300, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_LT(timed_sleep(s), 0.5) << s;
    }
}

volatile sig_atomic_t alarms = 0;
void on_alarm(int) {
    alarms = alarms + 1;
}

// A signal ends each nanosleep early; the loop must sleep on for the rest.
TEST(KelvoSleep, SignalsDoNotShortenTheSleep) {
    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;  // no SA_RESTART: interrupted sleeps return
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    struct itimerval it = {{0, 50000}, {0, 50000}}, off = {{0, 0}, {0, 0}};
    alarms = 0;
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    double d = timed_sleep(1.2);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    EXPECT_GT(alarms, 5);  // the sleep really was interrupted
    EXPECT_GE(d, 1.19);
    EXPECT_LT(d, 3.0);
}

TEST(StripWhitespace, BufferAndStringForms) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \n", "a b"},
        {"   ", ""},
        {"", ""},
        {"x", "x"},
        {"\t\r\n\v\fx y\t", "x y"},
        {"no_blanks", "no_blanks"},
        // Bytes with the high bit set are text, never white space.
        {"\xa0\x85word\xa0", "\xa0\x85word\xa0"},
        {" \xc3\xa9 ", "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(strip_whitespace(buf), int(strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out);
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(StrcpyOverlap, ShiftsTextLeftInPlace) {
    char window[64] = "0123456789abcdefTAIL-->";
    strcpy_overlap(window, window + 16);
    EXPECT_STREQ(window, "TAIL-->");
    char one[8] = "abc";
    strcpy_overlap(one, one + 1);
    EXPECT_STREQ(one, "bc");
    char same[8] = "same";
    strcpy_overlap(same, same);
    EXPECT_STREQ(same, "same");
}

class ReadFile : public ScratchDir {};

TEST_F(ReadFile, LimitHeadAndTail) {
    const std::string content = pattern_bytes(10000);
    std::string p = write("f", content);
    struct Case {
        size_t max_len;
        bool tail;
        std::string expected;
    } cases[] = {
        {0, false, content},
        {0, true, content},
        {4096, true, content.substr(10000 - 4096)},
        {4096, false, content.substr(0, 4096)},
        {10000, true, content},
        {20000, true, content},
        {1, true, content.substr(9999)},
    };
    for (const Case& c : cases) {
        std::string s = "left over";
        EXPECT_EQ(read_file_string(p.c_str(), s, c.max_len, c.tail), 0);
        EXPECT_TRUE(s == c.expected) << c.max_len << " " << c.tail << " got " << s.size();
    }
}

TEST_F(ReadFile, MallocBufferIsTerminatedAndKeepsEmbeddedNuls) {
    std::string p = write("f", std::string("ab\0cd", 5));
    char* buf = nullptr;
    ASSERT_EQ(read_file_malloc(p.c_str(), buf), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(memcmp(buf, "ab\0cd\0", 6), 0);
    free(buf);
    std::string s;
    ASSERT_EQ(read_file_string(p.c_str(), s), 0);
    EXPECT_EQ(s, std::string("ab\0cd", 5));

    std::string e = write("empty", "");
    ASSERT_EQ(read_file_malloc(e.c_str(), buf), 0);
    EXPECT_EQ(buf[0], '\0');
    free(buf);
}

TEST_F(ReadFile, MissingFileGivesTheSizeError) {
    std::string s = "left over";
    EXPECT_EQ(read_file_string(path("missing").c_str(), s, 4096, true), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
    char* buf = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(read_file_malloc(path("missing").c_str(), buf), ERR_NOT_FOUND);
    EXPECT_EQ(buf, reinterpret_cast<char*>(0x1));  // untouched
}

TEST_F(ReadFile, UnreadableFileGivesTheOpenError) {
    // A path that can be examined but not opened for reading: a socket file
    // cannot be opened as a file, by anyone.
    std::string p = path("sock");
    int fd;
    ASSERT_EQ(kelvo_socket(fd, AF_UNIX), 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    std::string s;
    EXPECT_EQ(read_file_string(p.c_str(), s), ERR_FOPEN);
    close(fd);
}

TEST(KelvoSocket, CloseOnExecStreamSocket) {
    int fd = -1;
    ASSERT_EQ(kelvo_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    close(fd);
}

TEST(KelvoSocket, BadFamilyIsASocketError) {
    int fd = 12345;
    EXPECT_EQ(kelvo_socket(fd, -1), ERR_SOCKET);
    EXPECT_EQ(fd, 12345);
}

// True when a stream socket can be bound to `ip`:`port` right now.
bool can_bind(const char* ip, int port) {
    int fd;
    if (kelvo_socket(fd, AF_INET)) return false;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(KelvoGetPort, BindsPortZeroOnLoopbackOrAllInterfaces) {
    struct Case {
        bool is_remote;
        const char* address;
    } cases[] = {{false, "127.0.0.1"}, {true, "0.0.0.0"}};
    for (const Case& c : cases) {
        memset(&last_bind_addr, 0xff, sizeof last_bind_addr);
        int port = 0;
        ASSERT_EQ(kelvo_get_port(c.is_remote, port), 0);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &last_bind_addr.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(last_bind_addr.sin_port, 0);  // the system picks the port
    }
}

TEST(KelvoGetPort, BindFailureIsReported) {
    fail_next_bind = true;
    int port = 4711;
    EXPECT_EQ(kelvo_get_port(false, port), ERR_BIND);
    EXPECT_EQ(port, 4711);
}

TEST(KelvoGetPort, LocalAndRemotePortsAreFreeAfterTheCall) {
    for (bool remote : {false, true}) {
        int port = 0;
        ASSERT_EQ(kelvo_get_port(remote, port), 0);
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65536);
        // The socket was closed: the port can be taken again.
        EXPECT_TRUE(can_bind(remote ? "0.0.0.0" : "127.0.0.1", port)) << port;
    }
}

TEST(KelvoIsFinite, Table) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        bool finite;
    } cases[] = {
        {0.0, true},
        {-1.5, true},
        {1e308, true},
        {std::numeric_limits<double>::denorm_min(), true},
        {inf, false},
        {-inf, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(kelvo_is_finite(c.x), c.finite) << c.x;
}

TEST(EscapeUrl, ReadableAndProjectForms) {
    struct Case {
        const char* url;
        const char* readable;
        const char* project;
    } cases[] = {
        {"https://example.org/word/", "example.org_word_", "example.org_word"},
        {"http://host:8080/a-b_c.d", "host_8080_a-b_c.d", "host_8080_a-b_c.d"},
        {"http://x//", "x__", "x_"},  // only one trailing "_" goes
        {"no scheme/", "no_scheme_", "no_scheme"},
        {"ftp://a://b", "a___b", "a___b"},  // only the first "://" is skipped
        {"http://caf\xc3\xa9.org/", "caf__.org_", "caf__.org"},
        {"", "", ""},
        {"http://", "", ""},
    };
    for (const Case& c : cases) {
        char out[64];
        escape_url_readable(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.readable) << c.url;
        escape_project_url(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.project) << c.url;
    }
}

TEST(EscapeUrl, OutputIsCutToTheBuffer) {
    char out[8];
    memset(out, 'Z', sizeof out);
    escape_url_readable("http://abcdefghijkl/", out, 5);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(out[5], 'Z');  // nothing written past the given size
    escape_project_url("http://abc/", out, 4);
    EXPECT_STREQ(out, "abc");
    char none[1] = {'Q'};
    escape_url_readable("http://abc/", none, 0);
    EXPECT_EQ(none[0], 'Q');
}

}  // namespace

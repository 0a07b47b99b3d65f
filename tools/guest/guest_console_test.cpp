// The reference guest program's lines go to the serial console it is given
// (a terminal; here a pseudo-terminal stands in for ttyS0), whatever its
// standard output is, and to standard output only when that console is not
// a terminal or none is given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "test_dir.h"

namespace {

// Everything the program prints on standard output for `console`.
std::string run_guest(const TestDir& dir, const std::string& console) {
    std::string cmd = std::string("'") + GW_BIN_DIR +
                      "/guestwarden-guest' --floppy '' --progress '' --context-file '' "
                      "--seconds 0 --shared '" +
                      dir.path + "' --console '" + console + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
}

// What has come on the terminal's master side within `seconds`.
std::string drain(int master, double seconds) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && got.find("job done") == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(GuestConsole, LinesGoToTheTerminalGivenElseToStandardOutput) {
    TestDir dir;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);

    std::string out = run_guest(dir, slave);
    std::string console = drain(master, 5);
    EXPECT_EQ(out, "") << "nothing on standard output while the console takes the lines";
    EXPECT_NE(console.find("guestwarden-guest: working for 0.000000 s"), std::string::npos)
        << console;
    EXPECT_NE(console.find("guestwarden-guest: job done"), std::string::npos) << console;
    close(master);

    // No terminal there (a plain file), or none given: standard output.
    dir.write("not_a_tty", "");
    for (const std::string& c : {dir.file("not_a_tty"), std::string(""), dir.file("absent")}) {
        out = run_guest(dir, c);
        EXPECT_NE(out.find("guestwarden-guest: job done\n"), std::string::npos) << c << ": " << out;
    }
    EXPECT_EQ(dir.read("not_a_tty"), "") << "a file named as the console is left alone";
}

}  // namespace

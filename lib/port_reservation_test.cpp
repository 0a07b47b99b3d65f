#include "port_reservation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "test_dir.h"

namespace {

bool file_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string lock_file(const TestDir& dir, int port) {
    return dir.file("guestwarden-port-" + std::to_string(port) + ".lock");
}

// An `ask` that hands out `ports` in turn (then fails like a bind).
std::function<int(int&)> handing_out(std::vector<int> ports) {
    auto next = std::make_shared<size_t>(0);
    return [ports, next](int& p) -> int {
        if (*next >= ports.size()) return ERR_BIND;
        p = ports[(*next)++];
        return 0;
    };
}

// A child process that reserves `port` in `dir`, says so through a pipe and
// holds the reservation until a byte comes through `release` (or it is
// killed).
struct OTHER_OWNER {
    pid_t pid = -1;
    int release = -1;

    bool start(const std::string& dir, int port) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(hold[1]);
            int got = 0;
            char ok = kelvo_reserve_port_from(dir, handing_out({port}), got) == 0 && got == port
                          ? 'y'
                          : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char ok = 'n';
        bool read_ok = read(ready[0], &ok, 1) == 1;
        close(ready[0]);
        return read_ok && ok == 'y';
    }
    // Ends the owner: with `kill`, as a crash would (no release).
    void end(bool kill_it) {
        if (kill_it) {
            // No byte then: the killed owner was the pipe's only reader, and
            // a write to a pipe without one ends this process by SIGPIPE.
            kill(pid, SIGKILL);
        } else {
            // A byte, not the pipe's end: a later owner's child holds a copy
            // of this write end too.
            (void)!write(release, "x", 1);
        }
        close(release);
        waitpid(pid, nullptr, 0);
    }
};

TEST(PortReservation, PassesOverPortsThatAnotherProcessReserved) {
    struct CASE {
        const char* name;
        std::vector<int> held_elsewhere;
        std::vector<int> candidates;
        int result, port;
    } cases[] = {
        {"free at once", {}, {41001}, 0, 41001},
        {"the first taken", {41001}, {41001, 41002}, 0, 41002},
        {"the same one twice", {41001}, {41001, 41001, 41003}, 0, 41003},
        {"every candidate taken", {41001, 41002}, {41001, 41002, 41001}, ERR_BIND, -1},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        std::vector<OTHER_OWNER> owners(c.held_elsewhere.size());
        for (size_t i = 0; i < owners.size(); ++i)
            ASSERT_TRUE(owners[i].start(dir.path, c.held_elsewhere[i]));
        int port = -1;
        EXPECT_EQ(kelvo_reserve_port_from(dir.path, handing_out(c.candidates), port), c.result);
        EXPECT_EQ(port, c.port);
        if (c.result == 0) {
            EXPECT_TRUE(kelvo_port_reserved_here(dir.path, c.port));
            kelvo_release_port(dir.path, c.port);
        }
        for (OTHER_OWNER& o : owners) o.end(false);
    }
}

// A port read back from a checkpoint is claimed as it is: held when no
// other process holds it (also a second time), refused when one does.
TEST(PortReservation, AGivenPortIsClaimedUnlessAnotherProcessHoldsIt) {
    TestDir dir;
    EXPECT_EQ(kelvo_claim_port(dir.path, 41011), 0);
    EXPECT_TRUE(kelvo_port_reserved_here(dir.path, 41011));
    EXPECT_EQ(kelvo_claim_port(dir.path, 41011), 0);
    kelvo_release_port(dir.path, 41011);

    OTHER_OWNER other;
    ASSERT_TRUE(other.start(dir.path, 41012));
    EXPECT_EQ(kelvo_claim_port(dir.path, 41012), ERR_BIND);
    EXPECT_FALSE(kelvo_port_reserved_here(dir.path, 41012));
    other.end(false);
    // Its owner gone, the port is free to claim.
    EXPECT_EQ(kelvo_claim_port(dir.path, 41012), 0);
    kelvo_release_port(dir.path, 41012);
}

TEST(PortReservation, ThisProcessDoesNotGetOneOfItsOwnPortsTwice) {
    TestDir dir;
    int a = 0, b = 0;
    ASSERT_EQ(kelvo_reserve_port_from(dir.path, handing_out({41010}), a), 0);
    EXPECT_EQ(kelvo_reserve_port_from(dir.path, handing_out({41010, 41011}), b), 0);
    EXPECT_EQ(a, 41010);
    EXPECT_EQ(b, 41011);
    kelvo_release_port(dir.path, a);
    kelvo_release_port(dir.path, b);
}

TEST(PortReservation, ReleaseRemovesTheFileAndFreesThePort) {
    TestDir dir;
    int port = 0;
    ASSERT_EQ(kelvo_reserve_port_from(dir.path, handing_out({41020}), port), 0);
    EXPECT_TRUE(file_exists(lock_file(dir, 41020)));
    kelvo_release_port(dir.path, 41020);
    EXPECT_FALSE(file_exists(lock_file(dir, 41020)));
    EXPECT_FALSE(kelvo_port_reserved_here(dir.path, 41020));
    kelvo_release_port(dir.path, 41020);  // a second release does nothing

    // Another process now gets it.
    OTHER_OWNER other;
    EXPECT_TRUE(other.start(dir.path, 41020));
    other.end(false);
}

TEST(PortReservation, AnOwnerThatDiedLeavesAFileThatIsTakenOver) {
    TestDir dir;
    OTHER_OWNER crashed;
    ASSERT_TRUE(crashed.start(dir.path, 41030));
    crashed.end(true);
    ASSERT_TRUE(file_exists(lock_file(dir, 41030)));  // no release ran
    int port = 0;
    EXPECT_EQ(kelvo_reserve_port_from(dir.path, handing_out({41030}), port), 0);
    EXPECT_EQ(port, 41030);
    kelvo_release_port(dir.path, port);
}

TEST(PortReservation, WithoutAUsableFolderTheFirstCandidateIsTakenUnreserved) {
    TestDir dir;
    for (const std::string& folder : {std::string(), dir.file("missing")}) {
        SCOPED_TRACE(folder);
        int port = 0;
        EXPECT_EQ(kelvo_reserve_port_from(folder, handing_out({41040}), port), 0);
        EXPECT_EQ(port, 41040);
        EXPECT_FALSE(kelvo_port_reserved_here(folder, 41040));
    }
    int port = 4711;
    EXPECT_EQ(kelvo_reserve_port_from(dir.path, handing_out({}), port), ERR_BIND);
    EXPECT_EQ(port, 4711);
}

TEST(PortReservation, TheSystemsChoicesAreReservedAndDistinct) {
    TestDir dir;
    std::vector<int> ports(16);
    for (int& p : ports) ASSERT_EQ(kelvo_reserve_port(dir.path, false, p), 0);
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_GT(ports[i], 0);
        EXPECT_TRUE(file_exists(lock_file(dir, ports[i])));
        for (size_t j = 0; j < i; ++j) EXPECT_NE(ports[i], ports[j]);
    }
    for (int p : ports) kelvo_release_port(dir.path, p);
}

}  // namespace

#include "util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "error.h"

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/gw_util_XXXXXX";
    return mkdtemp(tmpl);
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        char out[33];
        EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(c.input),
                            static_cast<int>(strlen(c.input)), out),
                  0);
        EXPECT_STREQ(out, c.digest) << c.input;
        EXPECT_EQ(md5_string(std::string(c.input)), c.digest);
    }
}

TEST(Md5, PaddingBoundariesAndLongInput) {
    struct Case {
        int length;  // of a run of 'x'
        const char* digest;
    } cases[] = {
        {55, "04364420e25c512fd958a70738aa8f72"}, {56, "668a72d5ba17f08e62dabcafad6db14b"},
        {63, "7dc2ca208106a2f703567bdff99d8981"}, {64, "c1bb4f81d892b2d57947682aeb252456"},
        {65, "1bc932052302d074bdec39795fe00cf6"}, {1000, "398533d48111e9f664b1f64cb10c4b63"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(md5_string(std::string(static_cast<size_t>(c.length), 'x')), c.digest)
            << c.length;
    }
    EXPECT_EQ(md5_string(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(StripWhitespace, BufferAndString) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  a b \n", "a b"},
        {"   ", ""},
        {"", ""},
        {"\t\r\nx", "x"},
        {"x\xa0", "x\xa0"},  // a high-bit byte is never white space
        {"\xa0 y \xa0", "\xa0 y \xa0"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s", c.in);
        EXPECT_EQ(strip_whitespace(buf), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(buf, c.out);
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(ReadFile, LimitTailAndMissing) {
    std::string dir = temp_dir();
    std::string path = dir + "/f";
    std::string content;
    for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);

    std::string s;
    ASSERT_EQ(read_file_string(path.c_str(), s, 4096, true), 0);
    EXPECT_EQ(s, content.substr(10000 - 4096));
    ASSERT_EQ(read_file_string(path.c_str(), s, 4096, false), 0);
    EXPECT_EQ(s, content.substr(0, 4096));
    ASSERT_EQ(read_file_string(path.c_str(), s), 0);
    EXPECT_EQ(s, content);

    s = "stale";
    EXPECT_EQ(read_file_string((dir + "/missing").c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc((dir + "/missing").c_str(), buf), ERR_NOT_FOUND);
    EXPECT_EQ(buf, nullptr);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(KelvoSleep, WholeSecondsThenFraction) {
    double t0 = dtime();
    kelvo_sleep(0.5);
    double slept = dtime() - t0;
    EXPECT_GE(slept, 0.48);
    EXPECT_LT(slept, 1.5);
    t0 = dtime();
    kelvo_sleep(0);
    EXPECT_LT(dtime() - t0, 0.1);
}

TEST(EscapeUrl, ProjectDirectoryNames) {
    struct Case {
        const char* url;
        const char* readable;
        const char* project;
    } cases[] = {
        {"https://example.org/proj/", "example.org_proj_", "example.org_proj"},
        {"http://a.b:8080/x?y=1", "a.b_8080_x_y_1", "a.b_8080_x_y_1"},
        {"no-scheme_here.", "no-scheme_here.", "no-scheme_here."},
        {"", "", ""},
        {"x://\xc3\xa9/", "___", "__"},
    };
    for (const Case& c : cases) {
        char out[256];
        escape_url_readable(c.url, out);
        EXPECT_STREQ(out, c.readable) << c.url;
        escape_project_url(c.url, out);
        EXPECT_STREQ(out, c.project) << c.url;
    }
}

TEST(StrcpyOverlap, ShiftsLeftInPlace) {
    char buf[] = "abcdef";
    strcpy_overlap(buf, buf + 2);
    EXPECT_STREQ(buf, "cdef");
}

TEST(IsFinite, Values) {
    EXPECT_TRUE(kelvo_is_finite(0.0));
    EXPECT_TRUE(kelvo_is_finite(-1e300));
    EXPECT_FALSE(kelvo_is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(kelvo_is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(kelvo_is_finite(std::nan("")));
}

TEST(GetPort, ReturnsAFreePortAndCloexecSockets) {
    int port = 0;
    ASSERT_EQ(kelvo_get_port(false, port), 0);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    // The port was free: it can be bound again on loopback.
    int fd;
    ASSERT_EQ(kelvo_socket(fd, AF_INET), 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
    ASSERT_EQ(kelvo_get_port(true, port), 0);
    EXPECT_GT(port, 0);
}

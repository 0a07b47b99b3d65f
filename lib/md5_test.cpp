// MD5 against the test suite of RFC 1321, and incremental use of the core.
#include "md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Vector {
    const char* message;
    const char* digest;
};

const Vector RFC1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890"
     "1234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite) {
    for (const Vector& v : RFC1321) {
        char out[40];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(v.message),
                            int(strlen(v.message)), out),
                  0);
        EXPECT_STREQ(out, v.digest) << v.message;  // also checks the NUL at out[32]
        EXPECT_EQ(out[33], 'Z');
        EXPECT_EQ(md5_string(v.message, int(strlen(v.message))), v.digest);
    }
}

// Feeding the core in pieces of every awkward size gives the one-shot digest
// (blocks split across calls, padding that spills into an extra block).
TEST(Md5, IncrementalAppendMatchesOneShot) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data += char(i * 31 + 7);
    for (size_t len : {55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
        const auto* bytes = reinterpret_cast<const md5_byte_t*>(data.data());
        const std::string whole = md5_string(bytes, int(len));
        for (int piece : {1, 3, 63, 64, 65}) {
            md5_state_t st;
            md5_init(&st);
            for (size_t off = 0; off < len; off += size_t(piece)) {
                md5_append(&st, bytes + off, int(std::min(size_t(piece), len - off)));
            }
            md5_append(&st, bytes, 0);  // empty appends change nothing
            md5_byte_t digest[16];
            md5_finish(&st, digest);
            char hex[33];
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            EXPECT_EQ(hex, whole) << len << "/" << piece;
        }
    }
}

TEST(Md5, OneMillionAs) {
    std::string a(1000000, 'a');
    EXPECT_EQ(md5_string(a.data(), int(a.size())), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace

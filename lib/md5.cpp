// MD5 message digest (RFC 1321) and its hexadecimal forms.
//
// The core is the reference algorithm: 64-byte blocks, four rounds of
// sixteen steps, little-endian words, the message padded with 0x80, zeros
// and its bit length.
#include "md5.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Per-step shift amounts, four per round.
constexpr int SHIFT[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(abs(sin(i + 1)) * 2^32).
constexpr md5_word_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie between 1 and 31, because a shift by 32 is undefined for a 32-bit word. The SHIFT
// table keeps to 4..23.
inline md5_word_t rotl(md5_word_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Folds exactly 64 bytes at `block` into the chaining words. It leaves `count` and `buf` alone, so
// md5_append() can pass either its own buffer or the caller's data, and must do the counting
// itself.
void md5_process(md5_state_t* pms, const md5_byte_t* block) {
    md5_word_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Building each word by shifts makes the result independent of the host's byte order and
        // of the alignment of `block`: bytes 01 02 03 04 give 0x04030201.
        x[i] = md5_word_t(block[4 * i]) | md5_word_t(block[4 * i + 1]) << 8 |
               md5_word_t(block[4 * i + 2]) << 16 | md5_word_t(block[4 * i + 3]) << 24;
    }
    md5_word_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];
    for (int i = 0; i < 64; ++i) {
        md5_word_t f;
        int k;
        switch (i / 16) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round visits all sixteen words in its own order. Here i = 16, 17, 18 pick
                // words 1, 6, 11.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // The old d must be saved before d is overwritten, and `a` may change only after the new b
        // has been computed from it.
        md5_word_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + T[i] + x[k], SHIFT[i / 16][i % 4]);
        a = t;
    }
    // The block's result is added to the previous chaining values, not stored over them; the sums
    // wrap modulo 2^32.
    pms->abcd[0] += a;
    pms->abcd[1] += b;
    pms->abcd[2] += c;
    pms->abcd[3] += d;
}

}  // namespace

void md5_init(md5_state_t* pms) {
    pms->count[0] = pms->count[1] = 0;
    pms->abcd[0] = 0x67452301;
    pms->abcd[1] = 0xefcdab89;
    pms->abcd[2] = 0x98badcfe;
    pms->abcd[3] = 0x10325476;
}

void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes) {
    if (nbytes <= 0) return;
    size_t left = size_t(nbytes);
    // Bytes already waiting in `buf`, taken from the bit count before it is updated. After 70
    // bytes the count is 560 bits, and (560 >> 3) & 63 is 6.
    size_t offset = (pms->count[0] >> 3) & 63;
    md5_word_t nbits = md5_word_t(nbytes) << 3;
    // These are the top three bits that the shift by 3 above pushes out of the low word.
    pms->count[1] += md5_word_t(nbytes) >> 29;
    pms->count[0] += nbits;
    // An unsigned sum smaller than one of its addends has wrapped, so carry into the high word.
    if (pms->count[0] < nbits) pms->count[1]++;

    const md5_byte_t* p = data;
    if (offset) {
        size_t copy = offset + left > 64 ? 64 - offset : left;
        memcpy(pms->buf + offset, p, copy);
        // The block is still incomplete; its bytes stay in `buf` for the next call.
        if (offset + copy < 64) return;
        p += copy;
        left -= copy;
        md5_process(pms, pms->buf);
    }
    for (; left >= 64; p += 64, left -= 64) md5_process(pms, p);
    // The tail can start at buf[0], since any earlier partial block has been completed and hashed
    // by now.
    if (left) memcpy(pms->buf, p, left);
}

void md5_finish(md5_state_t* pms, md5_byte_t digest[16]) {
    // One 0x80 and 63 zeros cover the longest padding. A 3-byte message takes 53 of them (3 + 53 =
    // 56); a 56-byte one takes all 64, reaching 120, so the length ends a second block.
    static const md5_byte_t pad[64] = {0x80};
    md5_byte_t length[8];
    // The length has to be saved first, because appending the padding raises `count` too. Byte i
    // comes from word i / 4, lowest byte first.
    for (int i = 0; i < 8; ++i) length[i] = md5_byte_t(pms->count[i >> 2] >> ((i & 3) << 3));
    // Pad to 56 bytes modulo 64, then append the bit count taken before padding.
    md5_append(pms, pad, int(((55 - (pms->count[0] >> 3)) & 63) + 1));
    md5_append(pms, length, 8);
    for (int i = 0; i < 16; ++i) digest[i] = md5_byte_t(pms->abcd[i >> 2] >> ((i & 3) << 3));
}

int md5_block(const unsigned char* data, int nbytes, char* out) {
    md5_state_t state;
    md5_byte_t digest[16];
    md5_init(&state);
    md5_append(&state, data, nbytes);
    md5_finish(&state, digest);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half first, so the byte 0x0a becomes "0a".
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
    return 0;
}

std::string md5_string(const unsigned char* data, int nbytes) {
    char out[33];
    md5_block(data, nbytes, out);
    return out;
}

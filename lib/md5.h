// MD5 message digest (RFC 1321): the incremental core and the digest of a
// byte block as 32 lower-case hexadecimal digits.
//
// Thread-safety: no shared state; an md5_state_t belongs to one user at a
// time. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>

typedef unsigned char md5_byte_t;
typedef uint32_t md5_word_t;

// Running state of one digest; plain data, one user at a time.
struct md5_state_t {
    md5_word_t count[2];  // bits hashed so far, low word first
    md5_word_t abcd[4];   // the four chaining words
    md5_byte_t buf[64];   // a partial block not yet hashed
};

void md5_init(md5_state_t* pms);
// Adds `nbytes` bytes (nbytes <= 0 adds nothing).
void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes);
// Writes the 16-byte digest; the state must be initialised again before reuse.
void md5_finish(md5_state_t* pms, md5_byte_t digest[16]);

// Writes the digest of `nbytes` bytes at `data` as 32 lower-case hexadecimal
// digits and a NUL into `out` (at least 33 bytes). Always returns 0.
int md5_block(const unsigned char* data, int nbytes, char* out);

// The same 32-digit text as a string.
std::string md5_string(const unsigned char* data, int nbytes);
inline std::string md5_string(const char* data, int nbytes) {
    return md5_string(reinterpret_cast<const unsigned char*>(data), nbytes);
}

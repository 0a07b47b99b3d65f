// The MD5 message digest (RFC 1321), unchanged. Callers that want hex text
// use md5_block / md5_string from util.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_state_t {
    uint32_t count[2];  // bit count, low word first
    uint32_t abcd[4];   // digest buffer
    uint8_t buf[64];    // pending input block
};

void md5_init(md5_state_t* pms);
void md5_append(md5_state_t* pms, const uint8_t* data, size_t nbytes);
void md5_finish(md5_state_t* pms, uint8_t digest[16]);

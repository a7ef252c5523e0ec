// MD5 message digest (RFC 1321). The finished digest stays inside the context.
#pragma once

#include <cstdint>

struct md5_context {
    uint32_t bit_count[2];  // message length in bits modulo 2^64, low word first
    uint32_t state[4];      // chaining words A, B, C, D
    uint8_t buffer[64];     // the block being filled
    uint8_t digest[16];     // written by md5_final
};

constexpr int MD5_DIGEST_SIZE = 16;

void md5_init(md5_context* ctx);
void md5_update(md5_context* ctx, const uint8_t* data, uint32_t length);
void md5_final(md5_context* ctx);
void md5_transform(uint32_t state[4], const uint32_t block[16]);

// Digests one whole buffer and compares the result with an expected 16-byte digest.
bool md5_digest_equals(const uint8_t* data, uint32_t length, const uint8_t* expected);

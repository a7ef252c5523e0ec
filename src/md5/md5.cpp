#include "md5/md5.h"

#include <array>
#include <cstring>

#include "le32.h"

namespace {

constexpr std::array<uint8_t, 64> k_padding = {0x80};

inline uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void decode_block(const uint8_t* bytes, uint32_t words[16], int count) {
    for (int i = 0; i < count; ++i) words[i] = read_le32(bytes + 4 * i);
}

void compress_buffer(md5_context* ctx) {
    uint32_t words[16];
    decode_block(ctx->buffer, words, 16);
    md5_transform(ctx->state, words);
}

// Number of bytes already waiting in the block buffer.
inline uint32_t buffered_bytes(const md5_context* ctx) { return (ctx->bit_count[0] >> 3) & 0x3F; }

}  // namespace

void md5_init(md5_context* ctx) {
    ctx->bit_count[0] = 0;
    ctx->bit_count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md5_update(md5_context* ctx, const uint8_t* data, uint32_t length) {
    uint32_t index = buffered_bytes(ctx);
    uint32_t old_low = ctx->bit_count[0];
    ctx->bit_count[0] += length << 3;
    if (ctx->bit_count[0] < old_low) ++ctx->bit_count[1];
    ctx->bit_count[1] += length >> 29;

    // Every byte still passes through the block buffer, in order; moving it over in runs
    // up to the end of the block keeps the per-byte cost to a copy, and a whole block
    // is a copy of fixed size that the compiler turns into a few wide moves.
    while (length > 0) {
        uint32_t run = 64 - index < length ? 64 - index : length;
        if (run == sizeof ctx->buffer) std::memcpy(ctx->buffer, data, sizeof ctx->buffer);
        else std::memcpy(ctx->buffer + index, data, run);
        data += run;
        length -= run;
        index += run;
        if (index == 64) {
            compress_buffer(ctx);
            index = 0;
        }
    }
}

void md5_final(md5_context* ctx) {
    uint32_t low = ctx->bit_count[0];
    uint32_t high = ctx->bit_count[1];
    uint32_t index = buffered_bytes(ctx);
    md5_update(ctx, k_padding.data(), index <= 55 ? 56 - index : 120 - index);

    uint32_t words[16];
    decode_block(ctx->buffer, words, 14);
    words[14] = low;
    words[15] = high;
    md5_transform(ctx->state, words);

    for (int i = 0; i < 4; ++i) write_le32(ctx->digest + 4 * i, ctx->state[i]);
}

namespace {

inline uint32_t round_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t round_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t round_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

}  // namespace

// One step: a = b + ((a + fn(b, c, d) + word + constant) <<< shift). The four rounds are
// written out step by step so that every word index, constant and shift is a literal
// the compiler can fold.
#define MD5_STEP(fn, a, b, c, d, word, shift, constant) \
    a = b + rotate_left(a + fn(b, c, d) + (word) + (constant), shift)

// The second round's function is (b AND d) OR (c AND NOT d); the two parts never share a
// set bit, so they can be added separately, and the half that does not depend on b (the
// result of the step before) can be added while b is still being computed.
#define MD5_STEP_G(a, b, c, d, word, shift, constant) \
    a = b + rotate_left(a + (word) + (constant) + (c & ~d) + (b & d), shift)

void md5_transform(uint32_t state[4], const uint32_t x[16]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    MD5_STEP(round_f, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(round_f, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(round_f, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(round_f, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(round_f, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(round_f, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(round_f, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(round_f, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(round_f, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(round_f, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(round_f, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(round_f, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(round_f, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(round_f, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(round_f, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(round_f, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(round_h, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(round_h, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(round_h, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(round_h, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(round_h, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(round_h, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(round_h, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(round_h, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(round_h, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(round_h, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(round_h, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(round_h, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(round_h, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(round_h, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(round_h, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(round_h, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(round_i, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(round_i, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(round_i, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(round_i, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(round_i, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(round_i, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(round_i, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(round_i, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(round_i, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(round_i, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(round_i, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(round_i, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(round_i, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(round_i, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(round_i, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(round_i, b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_STEP
#undef MD5_STEP_G

bool md5_digest_equals(const uint8_t* data, uint32_t length, const uint8_t* expected) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, length);
    md5_final(&ctx);
    return memcmp(ctx.digest, expected, MD5_DIGEST_SIZE) == 0;
}

#include "md5/md5.h"

#include <array>

namespace {

constexpr std::array<uint8_t, 64> k_padding = {0x80};

constexpr std::array<uint32_t, 64> k_sine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr std::array<unsigned, 16> k_shift = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

inline uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void decode_block(const uint8_t* bytes, uint32_t words[16], int count) {
    for (int i = 0; i < count; ++i) words[i] = load_le32(bytes + 4 * i);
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

    for (uint32_t i = 0; i < length; ++i) {
        ctx->buffer[index++] = data[i];
        if (index == 64) {
            uint32_t words[16];
            decode_block(ctx->buffer, words, 16);
            md5_transform(ctx->state, words);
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

    for (int i = 0; i < 4; ++i) store_le32(ctx->digest + 4 * i, ctx->state[i]);
}

void md5_transform(uint32_t state[4], const uint32_t block[16]) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned step = 0; step < 64; ++step) {
        unsigned round = step / 16;
        uint32_t f;
        unsigned word;
        switch (round) {
            case 0: f = (b & c) | (~b & d); word = step; break;
            case 1: f = (d & b) | (~d & c); word = (5 * step + 1) % 16; break;
            case 2: f = b ^ c ^ d; word = (3 * step + 5) % 16; break;
            default: f = c ^ (b | ~d); word = (7 * step) % 16; break;
        }
        uint32_t rotated = rotate_left(a + f + k_sine[step] + block[word], k_shift[round * 4 + step % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

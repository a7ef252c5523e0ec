// The coded stream of the packet's firmware image, as the expander reads it and the packet
// builder's compressor writes it: each token is a flag bit, then either an 8-bit literal or a
// 14-bit window position and a 6-bit length. Fields are read first bit most significant.
#pragma once

#include <cstdint>

constexpr uint32_t LZ_WINDOW_SIZE = 16384;
constexpr uint32_t LZ_WINDOW_MASK = LZ_WINDOW_SIZE - 1;
constexpr uint32_t LZ_FIRST_WRITE_POSITION = 1;  // position 0 marks the end of the stream
constexpr int LZ_FLAG_BITS = 1;
constexpr int LZ_LITERAL_BITS = 8;
constexpr int LZ_POSITION_BITS = 14;
constexpr int LZ_LENGTH_BITS = 6;
constexpr uint32_t LZ_MIN_COPY = 3;
constexpr uint32_t LZ_MAX_COPY = LZ_MIN_COPY + (1u << LZ_LENGTH_BITS) - 1;
constexpr uint32_t LZ_END_POSITION = 0;
// The flag bit's values: a literal follows, or a copy (or, at position 0, the end).
constexpr uint32_t LZ_LITERAL_FLAG = 1;
constexpr uint32_t LZ_COPY_FLAG = 0;

// The KVT_FS area starts with these four bytes; the coded stream follows them.
constexpr char KVT_FS_MAGIC[4] = {'L', 'Z', '7', '7'};

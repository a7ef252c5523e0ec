// The expander of the packet's firmware image: literals and copies of 3 to 66 bytes from a
// 16 KiB window that is addressed by absolute positions.
#pragma once

#include <cstdint>

#include "lz/bit_file.h"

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

// The KVT_FS area starts with these four bytes; the coded stream follows them.
constexpr char KVT_FS_MAGIC[4] = {'L', 'Z', '7', '7'};

constexpr const char* END_OF_STREAM_TEXT = "END_OF_STREAM";

extern uint8_t g_lz_window[LZ_WINDOW_SIZE];

// Expands the coded stream of input into output until the end marker or a failed read.
// A token whose field cannot be read is dropped whole: no byte comes from a failed field.
void lz77_expand(bit_file* input, bit_file* output);

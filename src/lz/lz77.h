// The expander of the packet's firmware image: literals and copies of 3 to 66 bytes from a
// 16 KiB window that is addressed by absolute positions.
#pragma once

#include <cstdint>

#include "lz/bit_file.h"
#include "lz/lz77_format.h"

constexpr const char* END_OF_STREAM_TEXT = "END_OF_STREAM";

extern uint8_t g_lz_window[LZ_WINDOW_SIZE];

// Expands the coded stream of input into output until the end marker or a failed read.
// A token whose field cannot be read is dropped whole: no byte comes from a failed field.
void lz77_expand(bit_file* input, bit_file* output);

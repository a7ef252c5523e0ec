#include "lz/lz77.h"

#include <cstring>

uint8_t g_lz_window[LZ_WINDOW_SIZE];

namespace {

void expand_byte(uint8_t byte, uint32_t* write_position, bit_file* output) {
    output_byte(byte, output);
    g_lz_window[*write_position] = byte;
    *write_position = (*write_position + 1) & LZ_WINDOW_MASK;
}

// Byte by byte, so a copy that reaches bytes it has just stored repeats them.
void expand_copy(uint32_t position, uint32_t length, uint32_t* write_position, bit_file* output) {
    for (uint32_t i = 0; i < length; ++i) {
        expand_byte(g_lz_window[(position + i) & LZ_WINDOW_MASK], write_position, output);
    }
}

}  // namespace

void lz77_expand(bit_file* input, bit_file* output) {
    memset(g_lz_window, 0, sizeof g_lz_window);
    g_lz_stop = 0;
    uint32_t write_position = LZ_FIRST_WRITE_POSITION;

    for (;;) {
        // The flag and the 8 bits after it in one read: a literal's byte, or the first bits
        // of a copy's position. Every token has at least that many bits, so the same bytes
        // are fetched at the same points as with the flag read on its own, and a read that
        // fails drops the token either way.
        int32_t head = input_bits(input, LZ_FLAG_BITS + LZ_LITERAL_BITS);
        if (g_lz_stop != 0) return;
        if ((uint32_t(head) >> LZ_LITERAL_BITS) != 0) {
            expand_byte(uint8_t(head), &write_position, output);
            continue;
        }
        constexpr int position_rest_bits = LZ_POSITION_BITS - LZ_LITERAL_BITS;
        int32_t position_rest = input_bits(input, position_rest_bits);
        if (g_lz_stop != 0) return;
        int32_t position = int32_t(uint32_t(head) << position_rest_bits | uint32_t(position_rest));
        if (uint32_t(position) == LZ_END_POSITION) {
            stop_expansion();
            input->error_text = END_OF_STREAM_TEXT;
            return;
        }
        int32_t length = input_bits(input, LZ_LENGTH_BITS);
        if (g_lz_stop != 0) return;
        expand_copy(uint32_t(position), uint32_t(length) + LZ_MIN_COPY, &write_position, output);
    }
}

#include "lz/lz77.h"

#include <cstring>

uint8_t g_lz_window[LZ_WINDOW_SIZE];

namespace {

// Position bits of a copy that follow the first 8, which come in the read of the flag.
constexpr int POSITION_REST_BITS = LZ_POSITION_BITS - LZ_LITERAL_BITS;
constexpr uint32_t LENGTH_FIELD_MASK = (1u << LZ_LENGTH_BITS) - 1;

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
        // A copy. Its first 8 position bits came with the flag; unless they are all zero,
        // this is no end marker, the length follows for sure, and the rest of the position
        // and the length come in one read.
        uint32_t position = uint32_t(head) << POSITION_REST_BITS;
        uint32_t length_field;
        if (position != LZ_END_POSITION) {
            int32_t rest = input_bits(input, POSITION_REST_BITS + LZ_LENGTH_BITS);
            if (g_lz_stop != 0) return;
            position |= uint32_t(rest) >> LZ_LENGTH_BITS;
            length_field = uint32_t(rest) & LENGTH_FIELD_MASK;
        } else {
            int32_t rest = input_bits(input, POSITION_REST_BITS);
            if (g_lz_stop != 0) return;
            position = uint32_t(rest);
            if (position == LZ_END_POSITION) {
                stop_expansion();
                input->error_text = END_OF_STREAM_TEXT;
                return;
            }
            int32_t length = input_bits(input, LZ_LENGTH_BITS);
            if (g_lz_stop != 0) return;
            length_field = uint32_t(length);
        }
        expand_copy(position, length_field + LZ_MIN_COPY, &write_position, output);
    }
}

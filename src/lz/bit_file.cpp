#include "lz/bit_file.h"

uint8_t g_lz_stop = 0;

namespace {

constexpr uint8_t FIRST_BIT = 0x80;
constexpr uint8_t STOP_COUNT_MAX = 0xFF;
constexpr int MISSING_BYTE = 0xFF;

// Takes the next byte into current_byte; false when the expansion is to stop.
bool fetch_byte(bit_file* bits) {
    int byte = EOF;
    if (bits->count < bits->length) {
        // A read that meets the end of the file still counts: the packet was cut short.
        byte = getc_unlocked(bits->file);
        ++bits->count;
    }
    if (byte == EOF) {
        stop_expansion();
        byte = MISSING_BYTE;
    }
    bits->current_byte = uint8_t(byte);
    return g_lz_stop == 0;
}

}  // namespace

void stop_expansion() {
    if (g_lz_stop < STOP_COUNT_MAX) ++g_lz_stop;
}

void bit_file_init(bit_file* bits, uint8_t mode) {
    bits->file = nullptr;
    bits->error_text = nullptr;
    bits->mode = mode;
    bits->mask = FIRST_BIT;
    bits->current_byte = 0;
    bits->count = 0;
    bits->sum = 0;
    bits->length = 0;
}

int32_t input_bits(bit_file* bits, int width) {
    uint32_t result = 0;
    uint32_t out_bit = uint32_t(1) << (width - 1);
    for (int i = 0; i < width; ++i) {
        if (bits->mask == FIRST_BIT && !fetch_byte(bits)) {
            // mask stays at FIRST_BIT, so the next call fetches again and fails again.
            bits->error_text = INPUT_FAILED_TEXT;
            stop_expansion();
            return -1;
        }
        if (bits->current_byte & bits->mask) result |= out_bit;
        bits->mask >>= 1;
        if (bits->mask == 0) bits->mask = FIRST_BIT;
        out_bit >>= 1;
    }
    return int32_t(result);
}

void output_byte(int value, bit_file* bits) {
    if (bits->count < OUTPUT_DROPPED_BYTES) {
        ++bits->count;
        return;
    }
    putc_unlocked(value & 0xFF, bits->file);
    // Byte k of the written file is byte k mod 4 of a big-endian word.
    uint32_t shift = 24 - 8 * (bits->count % 4);
    bits->sum += uint32_t(value) << shift;
    ++bits->length;
    ++bits->count;
}

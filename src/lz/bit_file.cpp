#include "lz/bit_file.h"

uint8_t g_lz_stop = 0;

namespace {

constexpr uint8_t STOP_COUNT_MAX = 0xFF;

// Takes the next byte into current_byte; false when the expansion is to stop.
bool fetch_byte(bit_file* bits) {
    int byte = EOF;
    if (bits->count < bits->length) {
        // A read that meets the end of the file still counts: the packet was cut short.
        ++bits->count;
        byte = read_input_byte(bits->file);
    }
    if (byte == EOF) {
        stop_expansion();
        byte = MISSING_BYTE;
    }
    bits->current_byte = uint8_t(byte);
    return g_lz_stop == 0;
}

// The field goes on past current_byte: whole bytes until it is covered; the bits beyond
// the field stay for the next call, marked by mask. Up to 32 bits and 7 left over fit in 64.
int32_t input_bits_across_bytes(bit_file* bits, int width, int have, uint64_t gathered) {
    while (have < width) {
        if (!fetch_byte(bits)) {
            stop_reading(bits);
            return -1;
        }
        gathered = gathered << 8 | bits->current_byte;
        have += 8;
    }
    int left_over = have - width;
    bits->mask = input_mask_for(left_over);
    return int32_t(uint32_t(gathered >> left_over));
}

}  // namespace

void stop_expansion() {
    if (g_lz_stop < STOP_COUNT_MAX) ++g_lz_stop;
}

void stop_reading(bit_file* bits) {
    // The bits gathered so far are lost; mask stays at INPUT_NEXT_BYTE, so the next call
    // fetches again and fails again.
    bits->mask = INPUT_NEXT_BYTE;
    bits->error_text = INPUT_FAILED_TEXT;
    stop_expansion();
}

void bit_file_init(bit_file* bits, uint8_t mode) {
    bits->file = nullptr;
    bits->error_text = nullptr;
    bits->mode = mode;
    bits->mask = INPUT_NEXT_BYTE;
    bits->current_byte = 0;
    bits->count = 0;
    bits->sum = 0;
    bits->length = 0;
}

int32_t input_bits(bit_file* bits, int width) {
    int have = input_bits_left(bits);
    uint32_t gathered = bits->current_byte & ((1u << have) - 1);
    if (have < width) return input_bits_across_bytes(bits, width, have, gathered);
    // The whole field lies in what is left of current_byte.
    int left_over = have - width;
    bits->mask = input_mask_for(left_over);
    return int32_t(gathered >> left_over);
}

void output_byte(int value, bit_file* bits) {
    if (bits->count < OUTPUT_DROPPED_BYTES) {
        ++bits->count;
        return;
    }
    bits->sum += uint32_t(value) << sum_shift(bits->count);
    ++bits->length;
    ++bits->count;
    // Last, so that a full stream buffer is emptied by a plain tail call; the write has
    // no result that the counts above could depend on.
    putc_unlocked(value & 0xFF, bits->file);
}

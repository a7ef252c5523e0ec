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

// The field goes on past current_byte: whole bytes until it is covered; the bits beyond
// the field stay for the next call, marked by mask. Up to 32 bits and 7 left over fit in 64.
int32_t input_bits_across_bytes(bit_file* bits, int width, int have, uint64_t gathered) {
    while (have < width) {
        if (!fetch_byte(bits)) {
            // The bits gathered so far are lost; mask stays at FIRST_BIT, so the next call
            // fetches again and fails again.
            bits->mask = FIRST_BIT;
            bits->error_text = INPUT_FAILED_TEXT;
            stop_expansion();
            return -1;
        }
        gathered = gathered << 8 | bits->current_byte;
        have += 8;
    }
    int left_over = have - width;
    bits->mask = left_over == 0 ? FIRST_BIT : uint8_t(1u << (left_over - 1));
    return int32_t(uint32_t(gathered >> left_over));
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
    // The bits of current_byte not yet taken: none when mask asks for a new byte.
    int have = bits->mask == FIRST_BIT ? 0 : __builtin_ctz(bits->mask) + 1;
    uint32_t gathered = bits->current_byte & ((1u << have) - 1);
    if (have < width) return input_bits_across_bytes(bits, width, have, gathered);
    // The whole field lies in what is left of current_byte.
    int left_over = have - width;
    bits->mask = left_over == 0 ? FIRST_BIT : uint8_t(1u << (left_over - 1));
    return int32_t(gathered >> left_over);
}

void output_byte(int value, bit_file* bits) {
    if (bits->count < OUTPUT_DROPPED_BYTES) {
        ++bits->count;
        return;
    }
    // Byte k of the written file is byte k mod 4 of a big-endian word.
    uint32_t shift = 24 - 8 * (bits->count % 4);
    bits->sum += uint32_t(value) << shift;
    ++bits->length;
    ++bits->count;
    // Last, so that a full stream buffer is emptied by a plain tail call; the write has
    // no result that the counts above could depend on.
    putc_unlocked(value & 0xFF, bits->file);
}

// The two ends of the image expander: an input that hands out bit fields from a file within
// a byte limit, and an output that drops the stream's first bytes, writes the rest and keeps
// their word sum.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint8_t BIT_FILE_INPUT = 0;
constexpr uint8_t BIT_FILE_OUTPUT = 1;

// Expanded bytes that the output drops before it writes any; a multiple of 4, so the
// written file starts on a word boundary of the sum.
constexpr uint32_t OUTPUT_DROPPED_BYTES = 12;

constexpr const char* INPUT_FAILED_TEXT = "Fatal error in InputBit !";

// The input's mask when the next bit needs a new byte.
constexpr uint8_t INPUT_NEXT_BYTE = 0x80;
// What current_byte holds after a fetch that found no byte.
constexpr uint8_t MISSING_BYTE = 0xFF;

struct bit_file {
    FILE* file;               // not owned: the caller opens and closes it
    const char* error_text;   // why the stream stopped, or none
    uint8_t mode;             // BIT_FILE_INPUT or BIT_FILE_OUTPUT
    uint8_t mask;             // input: the bit of current_byte taken next; 0x80 fetches a byte
    uint8_t current_byte;     // input: the byte being taken apart
    uint32_t count;           // input: byte reads that reached the file; output: bytes handed in
    uint32_t sum;             // output: wrap-around sum of the written bytes as big-endian words
    uint32_t length;          // input: the most bytes that may be read; output: bytes written
};

// Non-zero once the expansion is to stop: after a failed read or at the end marker.
extern uint8_t g_lz_stop;

void bit_file_init(bit_file* bits, uint8_t mode);

// The next width bits (1 to 32), first bit most significant; -1 when a byte is missing or
// the expansion has been stopped.
int32_t input_bits(bit_file* bits, int width);

void output_byte(int value, bit_file* bits);

// Counts one more reason to stop; the count never wraps back to "go on".
void stop_expansion();

// A fetch has failed: the field being read is lost and the expansion stops.
void stop_reading(bit_file* bits);

// The bits of current_byte not yet taken: none when mask asks for a new byte.
inline int input_bits_left(const bit_file* bits) {
    return bits->mask == INPUT_NEXT_BYTE ? 0 : __builtin_ctz(bits->mask) + 1;
}

// The mask that marks the next bit to take when bits_left (0 to 7) are left of current_byte.
inline uint8_t input_mask_for(int bits_left) {
    return bits_left == 0 ? INPUT_NEXT_BYTE : uint8_t(1u << (bits_left - 1));
}

// The one place where the input takes a byte from its file, once its caller has found the
// byte within the limit and counted the read: the byte, or EOF past the end of the file.
inline int read_input_byte(FILE* file) { return getc_unlocked(file); }

// Where a written byte goes in the word sum: byte k of the written file is byte k mod 4 of
// a big-endian word, and count runs OUTPUT_DROPPED_BYTES ahead of k.
inline uint32_t sum_shift(uint32_t count) { return 24 - 8 * (count % 4); }

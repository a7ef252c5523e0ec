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

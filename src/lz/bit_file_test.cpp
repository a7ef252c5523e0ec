/*
 * Checks both ends of the bit stream: how input_bits cuts fields out of bytes and fails at the
 * limit, at the end of the file or after a stop, and how output_byte drops, writes and sums. The
 * tests read the bit_file fields directly, since count, mask and sum carry the state from call to
 * call. The stop count g_lz_stop is global, so a test that expects successful fetches needs it at
 * 0 beforehand.
 */
#include "lz/bit_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lz/test_streams.h"

namespace {

TEST(bit_file_init, SetsEveryFieldForItsDirection) {
    for (uint8_t mode : {BIT_FILE_INPUT, BIT_FILE_OUTPUT}) {
        bit_file bits;
        // Filled with a non-zero pattern so that a field the init leaves out shows up in the
        // checks.
        memset(&bits, 0x5A, sizeof bits);
        bit_file_init(&bits, mode);
        EXPECT_EQ(bits.file, nullptr);
        EXPECT_EQ(bits.error_text, nullptr);
        EXPECT_EQ(bits.mode, mode);
        EXPECT_EQ(bits.mask, 0x80);
        EXPECT_EQ(bits.current_byte, 0);
        EXPECT_EQ(bits.count, 0u);
        EXPECT_EQ(bits.sum, 0u);
        EXPECT_EQ(bits.length, 0u);
    }
}

// Reading widths[i] bits must give expected[i]; the reads of a row share one stream, so their
// order matters.
struct field_case {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<int> widths;
    std::vector<int32_t> expected;
    uint32_t bytes_read;
};

// In the first row, A5 3C is 1 01001010 0111100 in bits, giving 1, 0x4A and 0x3C. The 33-bit row
// gathers 7 + 32 = 39 bits for its second field, more than 32-bit arithmetic could hold.
TEST(input_bits, FieldsRunAcrossBytesMostSignificantBitFirst) {
    const field_case cases[] = {
        {"second field spans two bytes", {0xA5, 0x3C}, {1, 8, 7}, {1, 0x4A, 0x3C}, 2},
        {"single bits", {0xA5}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 0, 1, 0, 0, 1, 0, 1}, 1},
        {"14 bits across three bytes", {0x01, 0xFF, 0xF8}, {7, 14, 3}, {0, 0x3FFF, 0}, 3},
        {"whole 32-bit field", {0x12, 0x34, 0x56, 0x78}, {32}, {0x12345678}, 4},
        {"32 bits off the byte grid", {0x81, 0x23, 0x45, 0x67, 0x80}, {1, 32}, {1, 0x02468ACF}, 5},
        {"expander token widths", {0xB0, 0x9E, 0x40, 0x00, 0x00}, {1, 8, 1, 14, 6}, {1, 0x61, 0, 0x1E40, 0}, 4},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.name);
        memory_input in(c.data, uint32_t(c.data.size()));
        for (size_t i = 0; i < c.widths.size(); ++i) EXPECT_EQ(input_bits(&in.bits, c.widths[i]), c.expected[i]) << i;
        // Bytes are fetched only when needed: the last row takes 30 bits, so its fifth byte stays
        // unread.
        EXPECT_EQ(in.bits.count, c.bytes_read);
        EXPECT_EQ(in.bits.error_text, nullptr);
        EXPECT_EQ(g_lz_stop, 0);
    }
}

TEST(input_bits, LimitOfZeroFailsAtTheFirstBitWithoutReading) {
    memory_input in({0xFF, 0xFF}, 0);
    EXPECT_EQ(input_bits(&in.bits, 1), -1);
    // A fetch refused by the limit is not counted, because it never reaches the file.
    EXPECT_EQ(in.bits.count, 0u);
    EXPECT_EQ(in.position(), 0);
    EXPECT_STREQ(in.bits.error_text, INPUT_FAILED_TEXT);
    EXPECT_NE(g_lz_stop, 0);
}

TEST(input_bits, LimitStopsReadingMidFieldAndLosesItsBits) {
    memory_input in({0xAB, 0xCD, 0xEF}, 2);
    EXPECT_EQ(input_bits(&in.bits, 12), 0xABC);
    // Four bits are left of the second byte; the third byte lies beyond the limit.
    EXPECT_EQ(input_bits(&in.bits, 8), -1);
    EXPECT_EQ(in.bits.count, 2u);
    EXPECT_EQ(in.position(), 2);
    // The four bits left of 0xCD are dropped with the failed field rather than kept for a later
    // call.
    EXPECT_EQ(in.bits.mask, 0x80);
    // The next call fetches again, fails again, and still reads nothing.
    EXPECT_EQ(input_bits(&in.bits, 1), -1);
    EXPECT_EQ(in.bits.count, 2u);
    EXPECT_EQ(in.position(), 2);
}

TEST(input_bits, FileEndingBeforeTheLimitCountsTheFailedRead) {
    memory_input in({0x12, 0x34}, 100);
    EXPECT_EQ(input_bits(&in.bits, 16), 0x1234);
    EXPECT_EQ(input_bits(&in.bits, 3), -1);
    // Two bytes delivered plus the read that met the end of the file, which the limit of 100 still
    // allowed.
    EXPECT_EQ(in.bits.count, 3u);
    EXPECT_STREQ(in.bits.error_text, INPUT_FAILED_TEXT);
    EXPECT_NE(g_lz_stop, 0);
}

TEST(input_bits, EmptyFileFailsAtOnceAndCountsTheRead) {
    memory_input in({}, 10);
    EXPECT_EQ(input_bits(&in.bits, 8), -1);
    EXPECT_EQ(in.bits.count, 1u);
}

TEST(input_bits, OnceStoppedEveryFetchFailsButConsumesItsByte) {
    memory_input in({0x11, 0x22, 0x33}, 3);
    EXPECT_EQ(input_bits(&in.bits, 8), 0x11);
    // Stops the stream from outside. The next fetch still takes 0x22 and only then reports the
    // stop, so the count and file position move on.
    g_lz_stop = 1;
    EXPECT_EQ(input_bits(&in.bits, 8), -1);
    EXPECT_EQ(in.bits.count, 2u);
    EXPECT_EQ(in.position(), 2);
    EXPECT_STREQ(in.bits.error_text, INPUT_FAILED_TEXT);
}

TEST(input_bits, StopCountNeverWrapsBackToGoingOn) {
    memory_input in(std::vector<uint8_t>(8, 0x42), 8);
    // A failing call adds one here. A plain 8-bit count would go from 0xFE to 0xFF and then to 0
    // on the second call, letting the third succeed.
    g_lz_stop = 0xFE;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(input_bits(&in.bits, 8), -1) << i;
        EXPECT_NE(g_lz_stop, 0) << i;
    }
}

TEST(output_byte, DropsTheFirstTwelveBytesThenSumsBigEndianWords) {
    memory_output out;
    for (int i = 0; i < 12; ++i) output_byte(0xEE, &out.bits);
    EXPECT_EQ(out.bits.count, 12u);
    EXPECT_EQ(out.bits.length, 0u);
    EXPECT_EQ(out.bits.sum, 0u);
    EXPECT_TRUE(out.written().empty());

    for (int value : {0x01, 0x02, 0x03, 0x04, 0x05}) output_byte(value, &out.bits);
    EXPECT_EQ(out.written(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The fifth byte opens a new word: 0x01020304 + 0x05000000.
    EXPECT_EQ(out.bits.sum, 0x06020304u);
    EXPECT_EQ(out.bits.length, 5u);
    EXPECT_EQ(out.bits.count, 17u);
    EXPECT_EQ(out.bits.error_text, nullptr);
}

TEST(output_byte, ThirteenthByteLandsAtTheTopOfTheWord) {
    memory_output out;
    for (int i = 0; i < 13; ++i) output_byte(0x80, &out.bits);
    EXPECT_EQ(out.bits.sum, 0x80000000u);
    EXPECT_EQ(out.written(), std::vector<uint8_t>{0x80});
}

TEST(output_byte, SumWrapsModuloTwoToThe32) {
    memory_output out;
    // Starts past the dropped bytes, so the first value is written at once.
    out.bits.count = OUTPUT_DROPPED_BYTES;
    for (int value : {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02}) output_byte(value, &out.bits);
    // 0xFFFFFFFF + 0x00000002, with the carry lost.
    EXPECT_EQ(out.bits.sum, 0x00000001u);
}

// The sum takes the value unmasked: -1 becomes 0xFFFFFFFF and is shifted left by 24, 16, 8 or 0
// bits, so the bits above its own byte position are set as well. The file receives just the low
// byte.
TEST(output_byte, OutOfRangeValueWritesItsLowByteAndAddsItsBitsShifted) {
    struct {
        uint32_t bytes_before;
        uint32_t expected_sum;
    } const cases[] = {{0, 0xFF000000u}, {1, 0xFFFF0000u}, {2, 0xFFFFFF00u}, {3, 0xFFFFFFFFu}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes_before);
        memory_output out;
        out.bits.count = OUTPUT_DROPPED_BYTES;
        for (uint32_t i = 0; i < c.bytes_before; ++i) output_byte(0, &out.bits);
        output_byte(-1, &out.bits);
        EXPECT_EQ(out.bits.sum, c.expected_sum);
        EXPECT_EQ(out.written().back(), 0xFF);
    }
}

}  // namespace

// The compressor against the updater's own expander, in process: whatever the image, the
// area expands back to it, and the parse is as short as an exhaustive search allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lz/bit_file.h"
#include "lz/lz77.h"
#include "lz/test_streams.h"
#include "lz77_compress.h"
#include "packet_builder.h"

namespace {

// Runs the compressor's output through the real expander in the same process and checks the bytes,
// the word sum, the end text and the read count that come back. A table of image makers supplies
// data that strains the window, the longest copy and the literal path. Separate tests check the
// correction word and the word sum on small inputs. Stream length is judged against a slow search
// that shares no code with the compressor, and against a bound worked out by hand.
struct expanded_area {
    bytes written;
    uint32_t sum = 0;
    uint32_t bytes_read = 0;
    const char* input_text = nullptr;
};

// Expands an area the way the extraction step does: the magic, then the coded stream into
// an output that drops the first bytes.
expanded_area expand_area(const bytes& area) {
    expanded_area result;
    EXPECT_GE(area.size(), 4u);
    EXPECT_EQ(memcmp(area.data(), "LZ77", 4), 0);
    bytes stream(area.begin() + 4, area.end());
    memory_input in(stream, uint32_t(stream.size()));
    memory_output out;
    lz77_expand(&in.bits, &out.bits);
    result.written = out.written();
    result.sum = out.bits.sum;
    result.bytes_read = in.bits.count;
    result.input_text = in.bits.error_text;
    return result;
}

// Values run from first to first + alphabet - 1, so alphabet 3 with first 1 gives 1 to 3 and no
// zeros. The generator's sequence is fixed by the standard, so a seed names the same bytes
// everywhere.
bytes random_bytes(size_t size, uint32_t seed, int alphabet = 256, int first = 0) {
    std::mt19937 random(seed);
    bytes data(size);
    for (uint8_t& b : data) b = uint8_t(first + int(random() % unsigned(alphabet)));
    return data;
}

bytes periodic(size_t size, size_t period) {
    bytes unit = random_bytes(period, uint32_t(period));
    bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = unit[i % period];
    return data;
}

// Blocks of a window's length and one more, so copies reach back the whole window and
// just past it.
bytes repeated_block(size_t block, int times) {
    bytes unit = random_bytes(block, uint32_t(block));
    bytes data;
    for (int i = 0; i < times; ++i) data.insert(data.end(), unit.begin(), unit.end());
    return data;
}

bytes text_like(size_t size) {
    const char* words[] = {"flash ", "block ", "image ", "kernel ", "rootfs ", "write ", "verify ", "\n", "0x", "sum "};
    std::mt19937 random(7);
    std::string text;
    while (text.size() < size) text += words[random() % 10];
    // Words are appended whole, so the text can overshoot; this cuts it to exactly size bytes,
    // perhaps in mid-word.
    text.resize(size);
    return bytes(text.begin(), text.end());
}

bytes own_program() {
    bytes data;
    EXPECT_TRUE(read_file("/proc/self/exe", &data));
    data.resize(std::min<size_t>(data.size(), 400000));
    return data;
}

// The maker runs inside the test, not while the table is initialized, so an expectation that fails
// in own_program is reported under that image's trace.
struct image_case {
    const char* name;
    std::function<bytes()> make;
};

// Periods 66 and 67 lie on either side of the longest copy, and the three block images on either
// side of the window's reach.
const image_case k_images[] = {
    {"empty", [] { return bytes(); }},
    {"one byte", [] { return bytes{0x42}; }},
    {"random", [] { return random_bytes(100000, 1); }},
    {"zeros", [] { return bytes(200000, 0); }},
    {"erased flash", [] { return bytes(150000, 0xFF); }},
    {"period 3", [] { return periodic(5000, 3); }},
    {"period 66", [] { return periodic(5000, 66); }},
    {"period 67", [] { return periodic(5000, 67); }},
    {"blocks a window apart", [] { return repeated_block(LZ_WINDOW_SIZE, 3); }},
    {"blocks just over a window apart", [] { return repeated_block(LZ_WINDOW_SIZE + 1, 3); }},
    {"blocks just under a window apart", [] { return repeated_block(LZ_WINDOW_SIZE - 1, 3); }},
    {"text", [] { return text_like(60000); }},
    {"an executable", own_program},
    {"zeros then random then zeros",
     [] {
         bytes data(20000, 0);
         // Longer than the window, which 14-bit positions limit to 16384 places, so the closing
         // zeros cannot be copied from the opening ones.
         bytes middle = random_bytes(30000, 3);
         data.insert(data.end(), middle.begin(), middle.end());
         data.insert(data.end(), 20000, 0);
         return data;
     }},
};

TEST(lz77_compress, EveryImageExpandsBackExactly) {
    for (const image_case& c : k_images) {
        SCOPED_TRACE(c.name);
        bytes image = c.make();
        bytes area = make_kvt_fs_area(image, false);
        expanded_area e = expand_area(area);
        ASSERT_EQ(e.written.size(), image.size());
        // Compared as a bool so that a mismatch doesn't print both images in full.
        EXPECT_TRUE(e.written == image);
        EXPECT_EQ(e.sum, word_sum_be(image));
        EXPECT_STREQ(e.input_text, END_OF_STREAM_TEXT);
        // No byte may be left over: the end marker's last bit lies in the stream's last byte.
        EXPECT_EQ(e.bytes_read, area.size() - 4);
    }
}

// Lengths 0 to 11 meet each remainder modulo 4 three times. Five bytes, for example, get three
// zeros and the word, 12 in all; a length already on a boundary gets the word alone.
TEST(lz77_compress, CorrectionWordMakesTheSumZeroAtEveryLength) {
    for (size_t size = 0; size < 12; ++size) {
        SCOPED_TRACE(size);
        bytes image = random_bytes(size, uint32_t(100 + size));
        bytes fixed = with_correction_word(image);
        // Zero bytes up to the word boundary, then the word.
        ASSERT_EQ(fixed.size(), (size + 3) / 4 * 4 + 4);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), fixed.begin()));
        EXPECT_TRUE(std::all_of(fixed.begin() + long(size), fixed.end() - 4, [](uint8_t b) { return b == 0; }));

        expanded_area e = expand_area(make_kvt_fs_area(image, true));
        EXPECT_TRUE(e.written == fixed);
        EXPECT_EQ(e.sum, 0u);
    }
    expanded_area e = expand_area(make_kvt_fs_area(own_program(), true));
    EXPECT_EQ(e.sum, 0u);
}

TEST(lz77_compress, WordSumReadsBigEndianWordsWithAZeroFilledLastWord) {
    EXPECT_EQ(word_sum_be({}), 0u);
    // 0x01020304 + 0x05000000: the lone fifth byte is the top byte of its word.
    EXPECT_EQ(word_sum_be({0x01, 0x02, 0x03, 0x04, 0x05}), 0x06020304u);
    // 0xFFFFFFFF + 1 wraps to 0, as the sum is modulo 2^32.
    EXPECT_EQ(word_sum_be({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}), 0u);
    EXPECT_EQ(word_sum_be({0x00, 0x00, 0x00, 0x00, 0x00, 0xAB}), 0x00AB0000u);
}

// Exhaustive reference: the longest match from every usable window position, then the
// cheapest parse over them. The image's own stream starts after the dropped bytes.
size_t shortest_stream_bytes(const bytes& expanded) {
    // The expander's window starts as zeros, so a window of zeros in front lets early copies use
    // them and keeps i - d from going below 0.
    const size_t prefix = LZ_WINDOW_SIZE;
    bytes buffer(prefix, 0);
    buffer.insert(buffer.end(), expanded.begin(), expanded.end());
    const size_t n = expanded.size();
    std::vector<size_t> longest(n, 0);
    for (size_t k = 0; k < n; ++k) {
        size_t i = prefix + k;
        size_t limit = std::min<size_t>(LZ_MAX_COPY, buffer.size() - i);
        for (size_t d = 1; d <= LZ_WINDOW_SIZE; ++d) {
            size_t source = i - d;
            // The first byte is written at window place 1, so buffer index s lies at place (s + 1)
            // modulo the window size.
            if (((source + 1) & LZ_WINDOW_MASK) == 0) continue;  // position 0 is the end marker
            // The comparison may run on past i, since a copy can read bytes it has itself just
            // written; a run of one value matches at distance 1.
            size_t len = 0;
            while (len < limit && buffer[source + len] == buffer[i + len]) ++len;
            longest[k] = std::max(longest[k], len);
        }
    }
    std::vector<size_t> cost(n + 1, 0);
    // Goes backwards so that cost[k + len] is already final. A literal takes 1 + 8 bits, a copy 1
    // + 14 + 6. Trying every length up to the longest is enough, because a prefix of a match is
    // also a match.
    for (size_t k = n; k-- > 0;) {
        cost[k] = 9 + cost[k + 1];
        for (size_t len = LZ_MIN_COPY; len <= longest[k]; ++len) cost[k] = std::min(cost[k], 21 + cost[k + len]);
    }
    // The end marker is a flag and a zero position, 15 bits, and the total is rounded up to bytes.
    // Twelve zeros cost one copy: 21 + 15 = 36 bits, 5 bytes.
    return (cost[0] + 15 + 7) / 8;
}

TEST(lz77_compress, ParseIsAsShortAsAnExhaustiveSearch) {
    struct small_case {
        const char* name;
        bytes image;
    };
    // Small alphabets make many short matches compete, where always taking the longest can lose.
    // Images stay short because the search tries every distance at every byte.
    const small_case cases[] = {
        {"three symbols", random_bytes(700, 11, 3, 1)},
        {"two symbols", random_bytes(500, 12, 2, 0x41)},
        {"eight symbols", random_bytes(900, 13, 8, 0x30)},
        {"with zeros", random_bytes(400, 14, 3, 0)},
        {"text", text_like(800)},
    };
    for (const small_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes expanded(OUTPUT_DROPPED_BYTES, 0);
        expanded.insert(expanded.end(), c.image.begin(), c.image.end());
        EXPECT_EQ(lz77_compress(expanded).size(), shortest_stream_bytes(expanded));
    }
}

// Repeats exactly a window apart are in reach: past its first block the image costs one
// longest copy per 66 bytes.
TEST(lz77_compress, CopiesReachBackAWholeWindow) {
    const size_t block = LZ_WINDOW_SIZE;
    bytes expanded(OUTPUT_DROPPED_BYTES, 0);
    bytes image = repeated_block(block, 3);
    expanded.insert(expanded.end(), image.begin(), image.end());
    const size_t repeats = 2 * block;
    // One copy for the dropped zeros, literals for the first block, longest copies for the rest,
    // rounded up, then the end marker. The repeats start at place 13 and advance by 66, so their
    // places stay odd and none needs the unusable position 0. It is an upper bound, as chance
    // matches inside the random block may save more.
    const size_t most_bits = 21 + 9 * block + 21 * ((repeats + LZ_MAX_COPY - 1) / LZ_MAX_COPY) + 15;
    EXPECT_LE(lz77_compress(expanded).size(), (most_bits + 7) / 8);
}

}  // namespace

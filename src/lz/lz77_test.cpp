/*
 * Feeds hand-made and pseudo-random token streams to lz77_expand through in-memory files, then
 * checks the expanded bytes, the count of input reads and the text that says why expansion ended.
 * Tests that compare whole outputs go through expand_all; the others call lz77_expand with a fresh
 * output and so meet its dropped bytes. The window is a global that lz77_expand clears on entry,
 * so a test must look at it after its own expansion and before the next one starts.
 */
#include "lz/lz77.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "lz/test_streams.h"

namespace {

using byte_vector = std::vector<uint8_t>;

struct expansion {
    byte_vector written;       // every expanded byte: the output drops none here
    // Counts reads, not bytes obtained: a read that meets the end of the file is included, so this
    // can be one more than the stream holds.
    uint32_t bytes_read = 0;
    const char* input_text = nullptr;
    uint32_t sum = 0;
};

// Expands with the output's dropped bytes already behind it, so the written file shows
// the whole expansion.
expansion expand_all(const byte_vector& stream, uint32_t limit) {
    memory_input in(stream, limit);
    memory_output out;
    // Must be set before the expansion: from this count on, output_byte passes bytes through, and
    // start_careless_run may allow a run when the input limit is large enough.
    out.bits.count = OUTPUT_DROPPED_BYTES;
    lz77_expand(&in.bits, &out.bits);
    EXPECT_NE(g_lz_stop, 0);
    EXPECT_EQ(out.bits.error_text, nullptr);
    expansion result;
    // written() flushes the stream before it copies the buffer, so the result stays valid after
    // both streams close on return.
    result.written = out.written();
    EXPECT_EQ(result.written.size(), out.bits.length);
    result.bytes_read = in.bits.count;
    result.input_text = in.bits.error_text;
    result.sum = out.bits.sum;
    return result;
}

expansion expand_all(const token_stream& tokens) { return expand_all(tokens.data, uint32_t(tokens.data.size())); }

TEST(lz77_expand, EndMarkerAloneExpandsToNothing) {
    // The marker takes 15 bits: a 9-bit head of zeros, which needs both bytes, then the 6
    // remaining position bits out of the 7 left over. No third read is needed.
    expansion e = expand_all({0x00, 0x00}, 2);
    EXPECT_TRUE(e.written.empty());
    EXPECT_EQ(e.bytes_read, 2u);
    EXPECT_STREQ(e.input_text, END_OF_STREAM_TEXT);
}

TEST(lz77_expand, LiteralThenEndMarkerIsDroppedByTheRealOutput) {
    // The bits are 1 01000001, the literal 0x41, then 15 zeros for the end marker: 24 in all, so
    // the three bytes are used up exactly.
    memory_input in({0xA0, 0x80, 0x00}, 3);
    memory_output out;
    lz77_expand(&in.bits, &out.bits);
    EXPECT_EQ(out.bits.count, 1u);
    EXPECT_EQ(out.bits.length, 0u);
    EXPECT_EQ(out.bits.sum, 0u);
    EXPECT_TRUE(out.written().empty());
    EXPECT_EQ(g_lz_window[1], 0x41);
    EXPECT_EQ(in.bits.count, 3u);
    EXPECT_STREQ(in.bits.error_text, END_OF_STREAM_TEXT);
}

TEST(lz77_expand, CopiesFromTheWindow) {
    struct copy_case {
        const char* name;
        token_stream tokens;
        byte_vector expected;
    };
    // The length field is the length less 3, and the first literal lands at position 1. So copy(1,
    // 2) after one 'a' copies 5 bytes and gives 6 in all, while copy(2, 0) after x, y, z reads y,
    // z and then the y it has just stored at position 4.
    const copy_case cases[] = {
        {"overlapping copy repeats what it stores", token_stream().literal('a').copy(1, 2).end(), byte_vector(6, 'a')},
        {"copy as the first token reads the cleared window", token_stream().copy(100, 0).end(), byte_vector(3, 0)},
        {"copy of earlier literals", token_stream().literal('x').literal('y').literal('z').copy(2, 0).end(),
         {'x', 'y', 'z', 'y', 'z', 'y'}},
        {"copy from positions not yet written reads zeros", token_stream().literal('q').copy(5, 0).end(),
         {'q', 0, 0, 0}},
        {"longest copy", token_stream().literal('m').copy(1, 63).literal('n').end(),
         [] {
             byte_vector v(67, 'm');
             v.push_back('n');
             return v;
         }()},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        expansion e = expand_all(c.tokens);
        EXPECT_EQ(e.written, c.expected);
        EXPECT_STREQ(e.input_text, END_OF_STREAM_TEXT);
        EXPECT_EQ(e.bytes_read, c.tokens.data.size());
    }
}

TEST(lz77_expand, LongestCopyMovesTheWritePositionBy66) {
    // The literal fills position 1 and the copy positions 2 to 67, so 'n' must land at 68 and
    // position 69 must still be zero.
    expansion e = expand_all(token_stream().literal('m').copy(1, 63).literal('n').end());
    EXPECT_EQ(g_lz_window[1 + 66], 'm');
    EXPECT_EQ(g_lz_window[1 + 67], 'n');
    EXPECT_EQ(g_lz_window[1 + 68], 0);
}

// Neighbouring values differ by 7 modulo 256, so a copy that starts one position off gives other
// bytes.
uint8_t literal_value(uint32_t i) { return uint8_t(i * 7 + 3); }

TEST(lz77_expand, PositionsWrapAroundTheWindow) {
    // 16,384 + 100 literals: the write position has gone round once and stands at 101.
    token_stream tokens;
    const uint32_t literals = LZ_WINDOW_SIZE + 100;
    for (uint32_t i = 0; i < literals; ++i) tokens.literal(literal_value(i));
    tokens.copy(16383, 0).end();
    expansion e = expand_all(tokens);
    ASSERT_EQ(e.written.size(), literals + 3);
    // Positions 16,383, 0 and 1 last held the literals 16,382, 16,383 and 16,384.
    const byte_vector expected_copy = {literal_value(16382), literal_value(16383), literal_value(16384)};
    EXPECT_EQ(byte_vector(e.written.end() - 3, e.written.end()), expected_copy);
    EXPECT_EQ(g_lz_window[0], literal_value(16383));
    // The copy's own first byte, stored where the write position stood after the literals.
    EXPECT_EQ(g_lz_window[101], literal_value(16382));
}

TEST(lz77_expand, EachExpansionStartsFromAClearedWindow) {
    // Leaves nonzero bytes at positions 1 to 3, the very ones that the next expansion copies from.
    expand_all(token_stream().literal(0x11).literal(0x22).literal(0x33).end());
    expansion e = expand_all(token_stream().copy(1, 0).end());
    EXPECT_EQ(e.written, byte_vector(3, 0));
}

// A token whose field cannot be read makes no byte: only the complete tokens before it
// are expanded.
TEST(lz77_expand, StreamCutShortKeepsOnlyTheCompleteTokens) {
    // 48 bits: the token after them starts on a byte boundary.
    token_stream complete = token_stream().literal('A').literal('B').copy(1, 0).literal('C');
    const byte_vector expected = {'A', 'B', 'A', 'B', 'A', 'C'};
    struct cut_case {
        const char* name;
        token_stream tail;
        uint32_t limit;  // bytes of the stream that may be read
    };
    // The six complete bytes come first, so a limit of 7 leaves 8 bits of the cut token, one too
    // few for its 9-bit head. Position 1 in the length case has its first 8 bits zero, which sends
    // it down the end-marker branch: with 16 bits at hand the position is read whole, and the
    // 6-bit length finds a single bit left.
    const cut_case cases[] = {
        {"cut before the flag", token_stream().literal(0x5A), 6},
        {"cut in the literal", token_stream().literal(0x5A), 7},
        {"cut in the copy position", token_stream().copy(0x3FFF, 0), 7},
        {"cut in the copy length", token_stream().copy(1, 0x3F), 8},
        {"cut in the end marker", token_stream().end(), 7},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        token_stream tokens = complete;
        // Appends the tail's own bits one by one, without the zero padding of its last byte.
        for (size_t bit = 0; bit < c.tail.bits; ++bit) tokens.put((c.tail.data[bit / 8] >> (7 - bit % 8)) & 1, 1);
        tokens.put(0xFFFF, 16);  // bytes in the file beyond the limit are never read
        expansion e = expand_all(tokens.data, c.limit);
        EXPECT_EQ(e.written, expected);
        EXPECT_STREQ(e.input_text, INPUT_FAILED_TEXT);
        // A fetch refused by the limit is not counted, unlike one that meets the end of the file.
        EXPECT_EQ(e.bytes_read, c.limit);
    }
}

TEST(lz77_expand, StreamWithoutEndMarkerStopsAtTheEndOfTheFile) {
    token_stream tokens = token_stream().literal('z').literal('z');
    // The limit is far beyond the 3-byte stream and above the 643 reads that a careless run
    // requires, so here the missing byte is met by a fetch that does not test the limit.
    expansion e = expand_all(tokens.data, 1000);
    EXPECT_EQ(e.written, byte_vector(2, 'z'));
    EXPECT_STREQ(e.input_text, INPUT_FAILED_TEXT);
    // The read that met the end of the file counts.
    EXPECT_EQ(e.bytes_read, tokens.data.size() + 1);
}

// Whatever the bytes, the expander reads no byte beyond its limit, stops, and says why.
TEST(lz77_expand, HostileStreamsStayWithinTheLimit) {
    // The fixed seed gives the same streams on every run, so the round number in a failure message
    // is enough to find the stream again.
    std::mt19937 random(20261220);
    for (int round = 0; round < 200; ++round) {
        byte_vector stream(1 + random() % 600);
        for (uint8_t& b : stream) b = uint8_t(random());
        // Anything from no bytes to the whole stream. At 600 or less it stays below the 643 reads
        // a careless run requires, so these tokens are all expanded carefully.
        uint32_t limit = uint32_t(random() % (stream.size() + 1));
        memory_input in(stream, limit);
        memory_output out;
        lz77_expand(&in.bits, &out.bits);
        ASSERT_LE(in.bits.count, limit) << round;
        // The limit is never larger than the stream, so no read meets the end of the file and each
        // counted read moves the file on by one byte.
        ASSERT_EQ(in.position(), long(in.bits.count)) << round;
        ASSERT_NE(g_lz_stop, 0) << round;
        ASSERT_TRUE(strcmp(in.bits.error_text, END_OF_STREAM_TEXT) == 0 ||
                    strcmp(in.bits.error_text, INPUT_FAILED_TEXT) == 0)
            << round;
        ASSERT_EQ(out.written().size(), out.bits.length) << round;
    }
}

}  // namespace

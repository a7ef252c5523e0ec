// The expander against a plain reference written from the algorithm's steps: one bit at a
// time from the input, one byte at a time into the output, every field read on its own.
// Both run on the same streams, from the same starting records, and must leave every field
// of both records, the written bytes, the stream position, the window and the stop counter
// the same: on seeded random streams, on every cut of real streams, at every input limit,
// and with an output file that fails its writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "case_names.h"
#include "lz/bit_file.h"
#include "lz/lz77.h"
#include "lz/test_streams.h"
#include "lz77_compress.h"

namespace {

using case_names::operator<<;

// ---------------------------------------------------------------------------------------
// The reference. Its own window and stop counter; the records are the system's own type.

struct reference_expander {
    uint8_t window[LZ_WINDOW_SIZE];
    uint8_t stop = 0;

    // Reads `width` bits one at a time; fetches a byte whenever mask asks for one.
    int32_t input_bits(bit_file* in, int width) {
        int32_t result = 0;
        uint32_t out_bit = 1u << (width - 1);
        for (int bit = 0; bit < width; ++bit) {
            if (in->mask == 0x80) {
                bool missing = true;
                if (in->count < in->length) {
                    int byte = getc(in->file);
                    ++in->count;
                    if (byte != EOF) {
                        in->current_byte = uint8_t(byte);
                        missing = false;
                    }
                }
                if (missing) {
                    ++stop;
                    in->current_byte = 0xFF;
                }
                if (stop != 0) {
                    in->error_text = "Fatal error in InputBit !";
                    ++stop;
                    return -1;
                }
            }
            if (in->current_byte & in->mask) result |= int32_t(out_bit);
            in->mask >>= 1;
            if (in->mask == 0) in->mask = 0x80;
            out_bit >>= 1;
        }
        return result;
    }

    static void output_byte(int value, bit_file* out) {
        if (out->count <= 11) {
            ++out->count;
            return;
        }
        putc(value & 0xFF, out->file);
        out->sum += uint32_t(value) << (24 - 8 * (out->count % 4));
        ++out->length;
        ++out->count;
    }

    void expand_byte(uint8_t byte, uint32_t* write_position, bit_file* out) {
        output_byte(byte, out);
        window[*write_position] = byte;
        *write_position = (*write_position + 1) % LZ_WINDOW_SIZE;
    }

    // The token in which a read fails is dropped whole: the stop counter is tested after
    // every field, so no byte comes from a field that could not be read.
    void expand(bit_file* in, bit_file* out) {
        memset(window, 0, sizeof window);
        stop = 0;
        uint32_t write_position = 1;
        for (;;) {
            int32_t flag = input_bits(in, 1);
            if (stop != 0) return;
            if (flag != 0) {
                int32_t c = input_bits(in, 8);
                if (stop != 0) return;
                expand_byte(uint8_t(c), &write_position, out);
                continue;
            }
            int32_t position = input_bits(in, 14);
            if (stop != 0) return;
            if (position == 0) {
                ++stop;
                in->error_text = "END_OF_STREAM";
                return;
            }
            int32_t length = input_bits(in, 6);
            if (stop != 0) return;
            for (int32_t i = 0; i < length + 3; ++i) {
                expand_byte(window[uint32_t(position + i) % LZ_WINDOW_SIZE], &write_position, out);
            }
        }
    }
};

// ---------------------------------------------------------------------------------------
// One case: a stream, how the records start, and where the output goes.

using byte_vector = std::vector<uint8_t>;

struct expansion_case {
    byte_vector file;          // the bytes the input's file holds
    uint32_t limit = 0;        // the input's length
    uint32_t input_count = 0;  // reads already counted
    uint8_t mask = 0x80;
    uint8_t current_byte = 0;
    uint32_t output_count = 0;
    uint32_t output_sum = 0;
    uint32_t output_length = 0;
    bool failing_output = false;  // the output's file fails every write
};

// A stream whose every write fails as on a full disk.
ssize_t write_nothing(void*, const char*, size_t) {
    errno = ENOSPC;
    return -1;
}

FILE* open_full_stream() { return fopencookie(nullptr, "wb", cookie_io_functions_t{nullptr, write_nothing, nullptr, nullptr}); }

// An output record over an in-memory file, or over one whose writes all fail.
struct case_output {
    explicit case_output(bool failing) {
        file_ = failing ? open_full_stream() : open_memstream(&buffer_, &size_);
        bit_file_init(&bits, BIT_FILE_OUTPUT);
        bits.file = file_;
    }
    ~case_output() {
        fclose(file_);
        free(buffer_);
    }
    byte_vector written() {
        fflush(file_);
        return buffer_ == nullptr ? byte_vector() : byte_vector(buffer_, buffer_ + size_);
    }

    bit_file bits;

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

void start_records(const expansion_case& c, bit_file* in, bit_file* out) {
    in->count = c.input_count;
    in->mask = c.mask;
    in->current_byte = c.current_byte;
    out->count = c.output_count;
    out->sum = c.output_sum;
    out->length = c.output_length;
}

std::string text_or_none(const char* text) { return text == nullptr ? "(none)" : text; }

void expect_same_record(const bit_file& ours, const bit_file& reference, FILE* our_file, FILE* reference_file) {
    EXPECT_EQ(ours.file, our_file);
    EXPECT_EQ(reference.file, reference_file);
    EXPECT_EQ(text_or_none(ours.error_text), text_or_none(reference.error_text));
    EXPECT_EQ(ours.mode, reference.mode);
    EXPECT_EQ(ours.mask, reference.mask);
    EXPECT_EQ(ours.current_byte, reference.current_byte);
    EXPECT_EQ(ours.count, reference.count);
    EXPECT_EQ(ours.sum, reference.sum);
    EXPECT_EQ(ours.length, reference.length);
}

reference_expander g_reference;

// Runs both expanders on the case; true when everything they leave agrees.
bool expands_like_the_reference(const expansion_case& c) {
    memory_input our_in(c.file, c.limit);
    case_output our_out(c.failing_output);
    start_records(c, &our_in.bits, &our_out.bits);
    FILE* our_in_file = our_in.bits.file;
    FILE* our_out_file = our_out.bits.file;
    lz77_expand(&our_in.bits, &our_out.bits);
    const uint8_t our_stop = g_lz_stop;

    memory_input reference_in(c.file, c.limit);
    case_output reference_out(c.failing_output);
    start_records(c, &reference_in.bits, &reference_out.bits);
    FILE* reference_in_file = reference_in.bits.file;
    FILE* reference_out_file = reference_out.bits.file;
    g_reference.expand(&reference_in.bits, &reference_out.bits);

    {
        SCOPED_TRACE("input");
        expect_same_record(our_in.bits, reference_in.bits, our_in_file, reference_in_file);
    }
    {
        SCOPED_TRACE("output");
        expect_same_record(our_out.bits, reference_out.bits, our_out_file, reference_out_file);
    }
    EXPECT_EQ(our_in.position(), reference_in.position());
    EXPECT_EQ(our_stop, g_reference.stop);
    EXPECT_TRUE(our_out.written() == reference_out.written());
    EXPECT_EQ(memcmp(g_lz_window, g_reference.window, LZ_WINDOW_SIZE), 0);
    return !::testing::Test::HasFailure();
}

// ---------------------------------------------------------------------------------------
// Seeded random streams: tokens of every kind with positions and lengths from the whole
// range, plain random bytes, limits short of, at and past the stream, records that start
// part way (a byte half taken apart, the dropped bytes partly or wholly behind, a count just
// short of going round), and outputs that fail.

byte_vector random_token_stream(std::mt19937& random, uint32_t write_position_hint) {
    lz77_stream_writer stream;
    const uint32_t tokens = random() % 8 == 0 ? 2000 + random() % 6000 : random() % 300;
    const uint32_t literal_share = random() % 101;
    uint32_t expanded = write_position_hint;
    for (uint32_t t = 0; t < tokens; ++t) {
        if (random() % 100 < literal_share) {
            stream.literal(uint8_t(random()));
            ++expanded;
            continue;
        }
        uint32_t position;
        switch (random() % 4) {
            case 0: position = 1 + random() % (LZ_WINDOW_SIZE - 1); break;              // anywhere
            case 1: position = LZ_WINDOW_SIZE - 1 - random() % LZ_MAX_COPY; break;     // across the end
            default: position = (expanded - random() % 200) & LZ_WINDOW_MASK; break;  // recent bytes
        }
        if (position == 0) position = 1;
        uint32_t length_field = random() % 3 == 0 ? LZ_MAX_COPY - LZ_MIN_COPY : random() % (LZ_MAX_COPY - LZ_MIN_COPY + 1);
        stream.copy(position, length_field);
        expanded += length_field + LZ_MIN_COPY;
    }
    if (random() % 5 != 0) stream.end_marker();
    byte_vector data = stream.finish();
    // Bits after the end marker, and bytes after the stream, that must never be read.
    for (uint32_t extra = random() % 4; extra > 0; --extra) data.push_back(uint8_t(random()));
    return data;
}

uint32_t random_limit(std::mt19937& random, uint32_t size) {
    switch (random() % 6) {
        case 0: return random() % 4;                             // a limit of 0 to 3 bytes
        case 1: return size == 0 ? 0 : random() % size;          // cut short by the limit
        case 2: return size + 1 + random() % 3;                  // the file ends first
        case 3: return UINT32_MAX - random() % 4;                // an area shorter than its magic
        default: return size;
    }
}

expansion_case random_case(std::mt19937& random) {
    expansion_case c;
    if (random() % 5 == 0) {
        c.file.resize(random() % 3000);
        for (uint8_t& b : c.file) b = uint8_t(random());
    } else {
        c.file = random_token_stream(random, 1);
    }
    c.limit = random_limit(random, uint32_t(c.file.size()));
    if (random() % 6 == 0) {
        // The input record carries part of a byte and reads counted before the expansion.
        c.mask = uint8_t(0x80 >> (random() % 8));
        c.current_byte = uint8_t(random());
        c.input_count = random() % 3;
    }
    switch (random() % 6) {
        case 0: c.output_count = random() % 16; break;
        case 1: c.output_count = UINT32_MAX - random() % 20000; break;
        case 2: c.output_count = OUTPUT_DROPPED_BYTES + random() % 4; break;
        default: break;
    }
    if (random() % 4 == 0) {
        c.output_sum = uint32_t(random());
        c.output_length = uint32_t(random());
    }
    c.failing_output = random() % 10 == 0;
    return c;
}

TEST(expander_against_reference, SeededRandomStreams) {
    std::mt19937 random(0x51f3);
    for (int round = 0; round < 3000; ++round) {
        expansion_case c = random_case(random);
        ASSERT_TRUE(expands_like_the_reference(c)) << "round " << round << ", " << c.file.size() << " bytes, limit "
                                                   << c.limit;
    }
}

// ---------------------------------------------------------------------------------------
// Real streams, as the packet builder codes images, and one of short copies, cut at every
// point: by the limit and by the end of the file at every byte, and after every bit with the
// rest of its byte set.

byte_vector random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    byte_vector data(size);
    for (uint8_t& b : data) b = uint8_t(random());
    return data;
}

byte_vector text_image(size_t size) {
    const char* words[] = {"flash ", "block ", "image ", "kernel ", "rootfs ", "write ", "verify ", "\n", "0x"};
    std::mt19937 random(11);
    std::string text;
    while (text.size() < size) text += words[random() % 9];
    return byte_vector(text.begin(), text.end());
}

// Zeros, then a random block that comes back a window later: copies wrap the window.
byte_vector window_wrapping_image() {
    byte_vector data(14000, 0);
    byte_vector block = random_bytes(300, 12);
    data.insert(data.end(), block.begin(), block.end());
    data.insert(data.end(), 9000, 0x5A);
    data.insert(data.end(), block.begin(), block.end());
    return data;
}

// Short copies only, from all over the window: tokens of 21 bits, so that every way a token
// can lie over its bytes, the three-byte ones included, meets every limit.
byte_vector short_copies_stream() {
    std::mt19937 random(14);
    lz77_stream_writer stream;
    for (int i = 0; i < 700; ++i) stream.copy(1 + random() % (LZ_WINDOW_SIZE - 1), random() % 4);
    stream.end_marker();
    return stream.finish();
}

struct cut_stream {
    const char* name;
    byte_vector (*coded)();
};

byte_vector coded_image(const byte_vector& image) {
    byte_vector area = make_kvt_fs_area(image, true);
    return byte_vector(area.begin() + 4, area.end());
}

const cut_stream k_cut_streams[] = {
    {"text", [] { return coded_image(text_image(8000)); }},
    {"random", [] { return coded_image(random_bytes(700, 13)); }},
    {"window_wrapping", [] { return coded_image(window_wrapping_image()); }},
    {"short_copies", short_copies_stream},
};

// Cut after every bit too: streams short enough for that.
const cut_stream k_bit_cut_streams[] = {
    {"short_text", [] { return coded_image(text_image(3000)); }},
    {"random", [] { return coded_image(random_bytes(700, 13)); }},
};

std::string stream_name(const ::testing::TestParamInfo<cut_stream>& info) { return info.param.name; }

class stream_cuts : public ::testing::TestWithParam<cut_stream> {
protected:
    static byte_vector coded_stream() {
        byte_vector stream = GetParam().coded();
        // Long enough that many tokens run between the tests at the limit and the catch-ups.
        EXPECT_GT(stream.size(), 600u);
        return stream;
    }
};

TEST_P(stream_cuts, WholeStreamExpandsLikeTheReference) {
    byte_vector stream = coded_stream();
    expansion_case c;
    c.file = stream;
    c.limit = uint32_t(stream.size());
    EXPECT_TRUE(expands_like_the_reference(c));
    c.failing_output = true;
    EXPECT_TRUE(expands_like_the_reference(c));
}

TEST_P(stream_cuts, EveryByteLimitAndEveryFileEnd) {
    byte_vector stream = coded_stream();
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        expansion_case by_limit;
        by_limit.file = stream;
        by_limit.limit = uint32_t(cut);
        ASSERT_TRUE(expands_like_the_reference(by_limit)) << "limit " << cut;

        expansion_case by_file_end;
        by_file_end.file.assign(stream.begin(), stream.begin() + long(cut));
        by_file_end.limit = uint32_t(stream.size());
        ASSERT_TRUE(expands_like_the_reference(by_file_end)) << "file of " << cut << " bytes";
    }
}

class stream_bit_cuts : public stream_cuts {};

TEST_P(stream_bit_cuts, EveryBitCut) {
    byte_vector stream = coded_stream();
    for (size_t bits = 0; bits <= stream.size() * 8; ++bits) {
        expansion_case c;
        c.file.assign(stream.begin(), stream.begin() + long((bits + 7) / 8));
        // The bits after the cut read as ones: a literal flag, never a quiet end marker.
        if (bits % 8 != 0) c.file.back() |= uint8_t(0xFF >> (bits % 8));
        c.limit = uint32_t(c.file.size());
        ASSERT_TRUE(expands_like_the_reference(c)) << "cut after bit " << bits;
    }
}

// ---------------------------------------------------------------------------------------
// Copies at the window's end. Away from it, a copy indexes the window without reducing its
// positions; a copy whose source or target range runs past the end, be it by one byte,
// must wrap to the window's start. Each copy comes after more than a window of literals,
// so that every place of the window holds a known byte, and each runs twice, with the
// bytes at the window's first and last places swapped: a byte taken from, or put, past the
// window's end shows whatever lies there.

struct window_end_copy {
    const char* name;
    uint32_t source_end;  // copy position plus length
    uint32_t target_end;  // write position plus length
};

const window_end_copy k_window_end_copies[] = {
    {"both_end_at_the_window_end", LZ_WINDOW_SIZE, LZ_WINDOW_SIZE},
    {"a_whole_window_back_one_byte_past_the_end", LZ_WINDOW_SIZE + 1, LZ_WINDOW_SIZE + 1},
    {"source_one_byte_past_the_end", LZ_WINDOW_SIZE + 1, LZ_WINDOW_SIZE},
    {"target_one_byte_past_the_end", LZ_WINDOW_SIZE, LZ_WINDOW_SIZE + 1},
    {"source_a_copy_past_the_end", LZ_WINDOW_SIZE + LZ_MAX_COPY - 1, LZ_WINDOW_SIZE - 100},
};

class window_end_copies : public ::testing::TestWithParam<window_end_copy> {};

TEST_P(window_end_copies, WrapLikeTheReference) {
    const window_end_copy& shape = GetParam();
    for (uint32_t length : {LZ_MIN_COPY, 8u, 11u, LZ_MAX_COPY}) {
        const uint32_t position = shape.source_end - length;
        const uint32_t write_position = shape.target_end - length;
        // Literals up to the copy: a whole window and as many more as bring the write
        // position where the copy is to start. Byte i lands at window place (1 + i) mod size.
        const uint32_t literals = LZ_WINDOW_SIZE + write_position - LZ_FIRST_WRITE_POSITION;
        for (uint8_t first : {uint8_t(0x00), uint8_t(0xFF)}) {
            byte_vector expanded = random_bytes(literals, position ^ length);
            expanded[LZ_WINDOW_SIZE - 1] = first;                  // the window's first place
            expanded[LZ_WINDOW_SIZE - 2] = uint8_t(~first);        // its last place
            lz77_stream_writer stream;
            for (uint8_t byte : expanded) stream.literal(byte);
            stream.copy(position, length - LZ_MIN_COPY);
            // Enough tokens after it that the copy is expanded in a run that tests no limit.
            for (uint8_t byte : random_bytes(1000, length)) stream.literal(byte);
            stream.end_marker();
            expansion_case c;
            c.file = stream.finish();
            c.limit = uint32_t(c.file.size());
            ASSERT_TRUE(expands_like_the_reference(c)) << "a copy of " << length << " bytes, window start "
                                                       << int(first);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(shapes, window_end_copies, ::testing::ValuesIn(k_window_end_copies),
                         [](const ::testing::TestParamInfo<window_end_copy>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(streams, stream_cuts, ::testing::ValuesIn(k_cut_streams), stream_name);
INSTANTIATE_TEST_SUITE_P(streams, stream_bit_cuts, ::testing::ValuesIn(k_bit_cut_streams), stream_name);

}  // namespace

#include "lz/lz77.h"

#include <cstddef>
#include <cstring>

uint8_t g_lz_window[LZ_WINDOW_SIZE];

namespace {

constexpr int HEAD_BITS = LZ_FLAG_BITS + LZ_LITERAL_BITS;
constexpr uint32_t LITERAL_FLAG = 1u << LZ_LITERAL_BITS;
// Position bits of a copy that follow the first 8, which come in the head with the flag.
constexpr int POSITION_REST_BITS = LZ_POSITION_BITS - LZ_LITERAL_BITS;
constexpr int COPY_REST_BITS = POSITION_REST_BITS + LZ_LENGTH_BITS;
constexpr uint32_t LENGTH_FIELD_MASK = (1u << LZ_LENGTH_BITS) - 1;
constexpr int BYTE_BITS = 8;
constexpr uint32_t WORD_BYTES = 4;

// Tokens between two catch-ups of the output record. Their bytes are fewer than the
// window holds, so that every byte is still in the window when its turn in the word sum
// comes.
constexpr uint32_t CATCH_UP_TOKENS = 200;
constexpr uint32_t CATCH_UP_BYTES_MAX = CATCH_UP_TOKENS * LZ_MAX_COPY;
static_assert(CATCH_UP_BYTES_MAX < LZ_WINDOW_SIZE, "a byte would leave the window unsummed");

// The input while a stream is expanded, held in registers: its file, the reads that its
// limit still allows, and the bits not yet taken as the low `have` bits of `bits`. The last
// byte fetched is the low byte of `bits`: that is current_byte.
struct token_reader {
    FILE* file;
    uint32_t reads_left;
    uint32_t bits;
    int have;
};

// The output while a stream is expanded. Every expanded byte is written to the file and
// stored in the window at once; the output record catches up with them every few hundred
// tokens, taking their word sum from the window. Until the record has caught up, the bytes
// since `record_position` belong to tokens that output_byte would treat no other way: none
// of them is dropped, and count does not go round past 2^32 on them.
struct window_output {
    bit_file* record;
    FILE* file;
    uint32_t write_position;
    uint32_t record_position;  // where the bytes begin that the record does not hold yet
    uint32_t plain_tokens;     // how many more tokens may pass the record before it catches up
};

// A read that meets the end of the file still counts: the packet was cut short.
inline bool fetch_byte(token_reader* reader) {
    if (reader->reads_left == 0) return false;
    --reader->reads_left;
    int byte = read_input_byte(reader->file);
    if (byte == EOF) return false;
    reader->bits = reader->bits << BYTE_BITS | uint32_t(byte);
    reader->have += BYTE_BITS;
    return true;
}

// Between tokens fewer than 8 bits are left of current_byte, so the bytes that reading a
// token's bits one at a time would fetch, at the same points, are: for its 9-bit head, one
// byte, and one before it when no bit is left; for the 12 bits that complete a copy, one byte
// and one after it when still too few bits are at hand; for a 6-bit field, one byte when too
// few are at hand. Each returns false when a byte is missing.
inline bool gather_head(token_reader* reader) {
    if (reader->have == 0 && !fetch_byte(reader)) return false;
    return fetch_byte(reader);
}

inline bool gather_copy_rest(token_reader* reader) {
    if (!fetch_byte(reader)) return false;
    return reader->have >= COPY_REST_BITS || fetch_byte(reader);
}

inline bool gather_short_field(token_reader* reader, int width) {
    return reader->have >= width || fetch_byte(reader);
}

inline uint32_t take_bits(token_reader* reader, int width) {
    reader->have -= width;
    return (reader->bits >> reader->have) & ((1u << width) - 1);
}

inline uint32_t big_endian_word(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The word sum of `length` bytes of the window from `from` on, not past its end, the first
// of them the output's byte number `count`: whole big-endian words where they fall.
uint32_t window_sum(uint32_t from, uint32_t length, uint32_t count) {
    const uint8_t* byte = g_lz_window + from;
    const uint8_t* end = byte + length;
    uint32_t sum = 0;
    for (; byte != end && count % WORD_BYTES != 0; ++byte, ++count) sum += uint32_t(*byte) << sum_shift(count);
    for (; end - byte >= int(WORD_BYTES); byte += WORD_BYTES) sum += big_endian_word(byte);
    for (; byte != end; ++byte, ++count) sum += uint32_t(*byte) << sum_shift(count);
    return sum;
}

// Brings the record up to date with the bytes from window position `from` up to `to`, and
// says how many tokens may follow before the next time: none while output_byte would drop a
// byte or count would go round.
uint32_t catch_up(bit_file* record, uint32_t from, uint32_t to) {
    uint32_t expanded = (to - from) & LZ_WINDOW_MASK;
    uint32_t before_end = LZ_WINDOW_SIZE - from;
    if (expanded <= before_end) {
        record->sum += window_sum(from, expanded, record->count);
    } else {
        record->sum += window_sum(from, before_end, record->count);
        record->sum += window_sum(0, expanded - before_end, record->count + before_end);
    }
    record->count += expanded;
    record->length += expanded;

    uint32_t plain_counts_left = UINT32_MAX - record->count;
    bool plain = record->count >= OUTPUT_DROPPED_BYTES && plain_counts_left >= CATCH_UP_BYTES_MAX;
    return plain ? CATCH_UP_TOKENS : 0;
}

inline void catch_up(window_output* output) {
    output->plain_tokens = catch_up(output->record, output->record_position, output->write_position);
    output->record_position = output->write_position;
}

inline void store_in_window(uint8_t byte, window_output* output) {
    g_lz_window[output->write_position] = byte;
    output->write_position = (output->write_position + 1) & LZ_WINDOW_MASK;
}

// A token's bytes go through output_byte one at a time when the record is due to catch up
// and then finds that output_byte might treat them otherwise.
inline bool token_passes_record(window_output* output) {
    if (output->plain_tokens == 0) {
        catch_up(output);
        if (output->plain_tokens == 0) return true;
    }
    --output->plain_tokens;
    return false;
}

// Returns the next write position.
__attribute__((noinline)) uint32_t literal_through_record(uint8_t byte, bit_file* record, uint32_t write_position) {
    output_byte(byte, record);
    g_lz_window[write_position] = byte;
    return (write_position + 1) & LZ_WINDOW_MASK;
}

__attribute__((noinline)) uint32_t copy_through_record(uint32_t position, uint32_t length, bit_file* record,
                                                       uint32_t write_position) {
    for (uint32_t i = 0; i < length; ++i) write_position = literal_through_record(g_lz_window[(position + i) & LZ_WINDOW_MASK], record, write_position);
    return write_position;
}

inline void expand_literal(uint8_t byte, window_output* output) {
    if (token_passes_record(output)) {
        output->write_position = literal_through_record(byte, output->record, output->write_position);
        output->record_position = output->write_position;
        return;
    }
    putc_unlocked(byte, output->file);
    store_in_window(byte, output);
}

// Byte by byte, so a copy that reaches bytes it has just stored repeats them. Away from the
// window's end neither range needs its index reduced.
inline void expand_copy(uint32_t position, uint32_t length, window_output* output) {
    if (token_passes_record(output)) {
        output->write_position = copy_through_record(position, length, output->record, output->write_position);
        output->record_position = output->write_position;
        return;
    }
    FILE* file = output->file;
    if (position + length <= LZ_WINDOW_SIZE && output->write_position + length <= LZ_WINDOW_SIZE) {
        // Both ranges in one pointer: the byte `ahead` of the one read is where it is stored.
        uint8_t* from = g_lz_window + position;
        const uint8_t* end = from + length;
        const ptrdiff_t ahead = ptrdiff_t(output->write_position) - ptrdiff_t(position);
        for (; from != end; ++from) {
            uint8_t byte = *from;
            from[ahead] = byte;
            putc_unlocked(byte, file);
        }
        output->write_position = (output->write_position + length) & LZ_WINDOW_MASK;
    } else {
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t byte = g_lz_window[(position + i) & LZ_WINDOW_MASK];
            store_in_window(byte, output);
            putc_unlocked(byte, file);
        }
    }
}

// Expands tokens until the end marker (true) or a missing byte (false). A token whose
// bits cannot all be read is dropped whole: no byte comes from a failed field.
bool expand_tokens(token_reader* reader, window_output* output) {
    for (;;) {
        // The flag and the 8 bits after it: a literal's byte, or the first bits of a copy's
        // position. Every token has at least that many bits.
        if (!gather_head(reader)) return false;
        uint32_t head = take_bits(reader, HEAD_BITS);
        if (head & LITERAL_FLAG) {
            expand_literal(uint8_t(head), output);
            continue;
        }
        // A copy. Unless its first 8 position bits are all zero, this is no end marker, the
        // length follows for sure, and the rest of the position and the length come at once.
        uint32_t position = head << POSITION_REST_BITS;
        uint32_t length_field;
        if (position != LZ_END_POSITION) {
            if (!gather_copy_rest(reader)) return false;
            uint32_t rest = take_bits(reader, COPY_REST_BITS);
            position |= rest >> LZ_LENGTH_BITS;
            length_field = rest & LENGTH_FIELD_MASK;
        } else {
            if (!gather_short_field(reader, POSITION_REST_BITS)) return false;
            position = take_bits(reader, POSITION_REST_BITS);
            if (position == LZ_END_POSITION) return true;
            if (!gather_short_field(reader, LZ_LENGTH_BITS)) return false;
            length_field = take_bits(reader, LZ_LENGTH_BITS);
        }
        expand_copy(position, length_field + LZ_MIN_COPY, output);
    }
}

}  // namespace

void lz77_expand(bit_file* input, bit_file* output) {
    memset(g_lz_window, 0, sizeof g_lz_window);
    g_lz_stop = 0;
    const uint32_t reads_allowed = input->count < input->length ? input->length - input->count : 0;
    token_reader reader{input->file, reads_allowed, input->current_byte, input_bits_left(input)};
    window_output expanded{output, output->file, LZ_FIRST_WRITE_POSITION, LZ_FIRST_WRITE_POSITION, 0};

    bool complete = expand_tokens(&reader, &expanded);

    catch_up(&expanded);
    input->count += reads_allowed - reader.reads_left;
    if (complete) {
        input->current_byte = uint8_t(reader.bits);
        input->mask = input_mask_for(reader.have);
        stop_expansion();
        input->error_text = END_OF_STREAM_TEXT;
    } else {
        input->current_byte = MISSING_BYTE;
        stop_expansion();
        stop_reading(input);
    }
}

#include "lz/lz77.h"

#include <cstddef>
#include <cstring>

uint8_t g_lz_window[LZ_WINDOW_SIZE];

namespace {

constexpr int HEAD_BITS = LZ_FLAG_BITS + LZ_LITERAL_BITS;
constexpr uint32_t LITERAL_FLAG = LZ_LITERAL_FLAG << LZ_LITERAL_BITS;
// Position bits of a copy that follow the first 8, which come in the head with the flag.
constexpr int POSITION_REST_BITS = LZ_POSITION_BITS - LZ_LITERAL_BITS;
constexpr int COPY_REST_BITS = POSITION_REST_BITS + LZ_LENGTH_BITS;
constexpr uint32_t LENGTH_FIELD_MASK = (1u << LZ_LENGTH_BITS) - 1;
constexpr int BYTE_BITS = 8;
constexpr uint32_t WORD_BYTES = 4;
constexpr uint32_t COPY_BITS = LZ_FLAG_BITS + LZ_POSITION_BITS + LZ_LENGTH_BITS;
// The most bytes one token fetches: a copy's 21 bits, with no bit left from the byte before.
constexpr uint32_t TOKEN_BYTES_MAX = (COPY_BITS + BYTE_BITS - 1) / BYTE_BITS;

// Coded bytes read between two catch-ups of the output record. Each of them brings at most
// 8 / 21 of a copy, so the bytes expanded meanwhile are fewer than the window holds, and
// every byte is still in the window when its turn in the word sum comes.
constexpr uint32_t CATCH_UP_READS = 640;
constexpr uint32_t CATCH_UP_BYTES_MAX =
    ((CATCH_UP_READS + TOKEN_BYTES_MAX) * BYTE_BITS / COPY_BITS + 1) * LZ_MAX_COPY;
static_assert(CATCH_UP_BYTES_MAX < LZ_WINDOW_SIZE, "a byte would leave the window unsummed");

// The input while a stream is expanded, held in registers: its file, the reads that its
// limit still allows (reads_at_run_end + run_reads, modulo 2^32), and the bits not yet taken
// as the low `have` bits of `bits`. The last byte fetched is the low byte of `bits`: that is
// current_byte. run_reads counts the reads of a careless run down (start_careless_run); its
// last token may take it a little below 0.
struct token_reader {
    FILE* file;
    uint32_t run_reads;
    uint32_t reads_at_run_end;
    uint32_t bits;
    int have;
};

inline uint32_t reads_left(const token_reader* reader) { return reader->reads_at_run_end + reader->run_reads; }

inline bool run_goes_on(const token_reader* reader) { return int32_t(reader->run_reads) > 0; }

// The output while a stream is expanded. Every expanded byte is written to the file and
// stored in the window at once; the output record catches up with them after every few
// hundred coded bytes, taking their word sum from the window. Until the record has caught
// up, the bytes since `record_position` belong to tokens that output_byte would treat no
// other way: none of them is dropped, and count does not go round past 2^32 on them.
struct window_output {
    bit_file* record;
    FILE* file;
    size_t write_position;     // of the pointer's width: it indexes the window as it is
    uint32_t record_position;  // where the bytes begin that the record does not hold yet
};

enum token_result { TOKEN_EXPANDED, TOKEN_END, TOKEN_MISSING_BYTE };

// A read that meets the end of the file still counts: the packet was cut short.
inline bool fetch_byte_within_limit(token_reader* reader) {
    --reader->run_reads;
    int byte = read_input_byte(reader->file);
    if (byte == EOF) return false;
    reader->bits = reader->bits << BYTE_BITS | uint32_t(byte);
    reader->have += BYTE_BITS;
    return true;
}

// Out of line: the few careful tokens need no speed, and the updater stays small.
__attribute__((noinline)) bool fetch_byte_carefully(token_reader* reader) {
    return reads_left(reader) != 0 && fetch_byte_within_limit(reader);
}

// Careful fetches test the limit; careless ones come in a run that the limit allows whole.
template <bool careful>
inline bool fetch_byte(token_reader* reader) {
    return careful ? fetch_byte_carefully(reader) : fetch_byte_within_limit(reader);
}

// Between tokens fewer than 8 bits are left of current_byte, so the bytes that reading a
// token's bits one at a time would fetch, at the same points, are: for its 9-bit head and for
// the 12 bits that complete a copy, one byte and one more when still too few bits are at hand;
// for a 6-bit field, one byte when too few are at hand. Each returns false when a byte is
// missing.
template <bool careful>
inline bool gather_head(token_reader* reader) {
    if (!fetch_byte<careful>(reader)) return false;
    return reader->have >= HEAD_BITS || fetch_byte<careful>(reader);
}

template <bool careful>
inline bool gather_copy_rest(token_reader* reader) {
    if (!fetch_byte<careful>(reader)) return false;
    return reader->have >= COPY_REST_BITS || fetch_byte<careful>(reader);
}

template <bool careful>
inline bool gather_short_field(token_reader* reader, int width) {
    return reader->have >= width || fetch_byte<careful>(reader);
}

inline uint32_t take_bits(token_reader* reader, int width) {
    reader->have -= width;
    return (reader->bits >> reader->have) & ((1u << width) - 1);
}

inline uint32_t big_endian_word(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The word sum of `length` bytes of the window from `from` on, not past its end, the first
// of them the output's byte number `count`: whole big-endian words where they fall, eight at
// a turn while there are enough.
uint32_t window_sum(uint32_t from, uint32_t length, uint32_t count) {
    const uint8_t* byte = g_lz_window + from;
    uint32_t sum = 0;
    for (; length > 0 && count % WORD_BYTES != 0; --length, ++count) sum += uint32_t(*byte++) << sum_shift(count);
    for (; length >= 8 * WORD_BYTES; length -= 8 * WORD_BYTES, byte += 8 * WORD_BYTES) {
        sum += big_endian_word(byte) + big_endian_word(byte + WORD_BYTES) + big_endian_word(byte + 2 * WORD_BYTES) +
               big_endian_word(byte + 3 * WORD_BYTES) + big_endian_word(byte + 4 * WORD_BYTES) +
               big_endian_word(byte + 5 * WORD_BYTES) + big_endian_word(byte + 6 * WORD_BYTES) +
               big_endian_word(byte + 7 * WORD_BYTES);
    }
    for (; length >= WORD_BYTES; length -= WORD_BYTES, byte += WORD_BYTES) sum += big_endian_word(byte);
    for (; length > 0; --length, ++count) sum += uint32_t(*byte++) << sum_shift(count);
    return sum;
}

// Brings the record up to date with the bytes from window position `from` up to `to`.
void catch_up(bit_file* record, uint32_t from, uint32_t to) {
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
}

inline void catch_up(window_output* output) {
    catch_up(output->record, output->record_position, output->write_position);
    output->record_position = output->write_position;
}

// After a catch-up, the tokens that start in the next CATCH_UP_READS reads may follow with no
// test of the input's limit and no look at the output's count: a careless run. There is none
// (a run of no reads) where its last token could fetch past the limit, or where output_byte
// might treat the bytes otherwise; such tokens are expanded carefully, one at a time.
void start_careless_run(token_reader* reader, const bit_file* record) {
    bool plain = record->count >= OUTPUT_DROPPED_BYTES && UINT32_MAX - record->count >= CATCH_UP_BYTES_MAX;
    uint32_t left = reads_left(reader);
    reader->run_reads = plain && left >= CATCH_UP_READS + TOKEN_BYTES_MAX ? CATCH_UP_READS : 0;
    reader->reads_at_run_end = left - reader->run_reads;
}

inline void store_in_window(uint8_t byte, window_output* output) {
    g_lz_window[output->write_position] = byte;
    output->write_position = (output->write_position + 1) & LZ_WINDOW_MASK;
}

// A careful token's bytes go through output_byte one at a time, after the record has caught up.
template <bool careful>
inline void expand_literal(uint8_t byte, window_output* output) {
    if (careful) {
        output_byte(byte, output->record);
    } else {
        putc_unlocked(byte, output->file);
    }
    store_in_window(byte, output);
}

inline void copy_byte(ptrdiff_t from, ptrdiff_t to, FILE* file) {
    uint8_t byte = g_lz_window[from];
    g_lz_window[to] = byte;
    putc_unlocked(byte, file);
}

// Byte by byte, so a copy that reaches bytes it has just stored repeats them. Away from the
// window's end neither range needs its index reduced.
template <bool careful>
inline void expand_copy(size_t position, size_t length, window_output* output) {
    // Two ranges that end below the window's end have ends whose OR is below it too; a range
    // that ends exactly at it takes the reduced indices as well, as the OR says nothing better.
    if (careful || ((position + length) | (output->write_position + length)) > LZ_WINDOW_SIZE) {
        for (size_t i = 0; i < length; ++i) {
            expand_literal<careful>(g_lz_window[(position + i) & LZ_WINDOW_MASK], output);
        }
        return;
    }
    // Eight bytes a turn, at fixed offsets from `from` and `to`, so that a turn moves each
    // index once and a copy of 3 to 8 bytes takes a single turn. A length that is no multiple
    // of 8 enters the first turn part way, with both indices moved back by the bytes it skips.
    FILE* file = output->file;
    const ptrdiff_t skipped = (0 - length) % 8;
    ptrdiff_t from = ptrdiff_t(position) - skipped;
    ptrdiff_t to = ptrdiff_t(output->write_position) - skipped;
    const ptrdiff_t end = ptrdiff_t(position + length);
    switch (skipped) {
        do {
            case 0: copy_byte(from, to, file); [[fallthrough]];
            case 1: copy_byte(from + 1, to + 1, file); [[fallthrough]];
            case 2: copy_byte(from + 2, to + 2, file); [[fallthrough]];
            case 3: copy_byte(from + 3, to + 3, file); [[fallthrough]];
            case 4: copy_byte(from + 4, to + 4, file); [[fallthrough]];
            case 5: copy_byte(from + 5, to + 5, file); [[fallthrough]];
            case 6: copy_byte(from + 6, to + 6, file); [[fallthrough]];
            case 7: copy_byte(from + 7, to + 7, file);
            from += 8;
            to += 8;
        } while (from != end);
    }
    output->write_position = size_t(to) & LZ_WINDOW_MASK;
}

// A token whose bits cannot all be read is dropped whole: no byte comes from a failed field.
template <bool careful>
inline token_result expand_token(token_reader* reader, window_output* output) {
    // The flag and the 8 bits after it: a literal's byte, or the first bits of a copy's
    // position. Every token has at least that many bits.
    if (!gather_head<careful>(reader)) return TOKEN_MISSING_BYTE;
    uint32_t head = take_bits(reader, HEAD_BITS);
    if (head & LITERAL_FLAG) {
        expand_literal<careful>(uint8_t(head), output);
        return TOKEN_EXPANDED;
    }
    // A copy. Unless its first 8 position bits are all zero, this is no end marker, the
    // length follows for sure, and the rest of the position and the length come at once.
    // Both of the pointer's width, as they index the window.
    size_t position = head << POSITION_REST_BITS;
    size_t length_field;
    if (position != LZ_END_POSITION) {
        if (!gather_copy_rest<careful>(reader)) return TOKEN_MISSING_BYTE;
        uint32_t rest = take_bits(reader, COPY_REST_BITS);
        position |= rest >> LZ_LENGTH_BITS;
        length_field = rest & LENGTH_FIELD_MASK;
    } else {
        if (!gather_short_field<careful>(reader, POSITION_REST_BITS)) return TOKEN_MISSING_BYTE;
        position = take_bits(reader, POSITION_REST_BITS);
        if (position == LZ_END_POSITION) return TOKEN_END;
        if (!gather_short_field<careful>(reader, LZ_LENGTH_BITS)) return TOKEN_MISSING_BYTE;
        length_field = take_bits(reader, LZ_LENGTH_BITS);
    }
    expand_copy<careful>(position, length_field + LZ_MIN_COPY, output);
    return TOKEN_EXPANDED;
}

struct careful_step {
    token_reader reader;
    window_output output;
    token_result result;
};

// Out of line and by value, so that the careless loop keeps its state in registers.
__attribute__((noinline)) careful_step expand_token_carefully(token_reader reader, window_output output) {
    token_result result = expand_token<true>(&reader, &output);
    output.record_position = output.write_position;
    return {reader, output, result};
}

// Expands tokens until the end marker or a missing byte.
token_result expand_tokens(token_reader* reader, window_output* output) {
    for (;;) {
        catch_up(output);
        start_careless_run(reader, output->record);
        if (!run_goes_on(reader)) {
            careful_step step = expand_token_carefully(*reader, *output);
            *reader = step.reader;
            *output = step.output;
            if (step.result != TOKEN_EXPANDED) return step.result;
            continue;
        }
        do {
            token_result result = expand_token<false>(reader, output);
            if (result != TOKEN_EXPANDED) return result;
        } while (run_goes_on(reader));
    }
}

}  // namespace

void lz77_expand(bit_file* input, bit_file* output) {
    memset(g_lz_window, 0, sizeof g_lz_window);
    g_lz_stop = 0;
    const uint32_t reads_allowed = input->count < input->length ? input->length - input->count : 0;
    token_reader reader{input->file, 0, reads_allowed, input->current_byte, input_bits_left(input)};
    window_output expanded{output, output->file, LZ_FIRST_WRITE_POSITION, LZ_FIRST_WRITE_POSITION};

    token_result result = expand_tokens(&reader, &expanded);

    catch_up(&expanded);
    input->count += reads_allowed - reads_left(&reader);
    if (result == TOKEN_END) {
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

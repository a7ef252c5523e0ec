#include "lz77_compress.h"

#include <algorithm>

#include "lz/lz77_format.h"

namespace {

constexpr uint32_t WINDOW_SIZE = LZ_WINDOW_SIZE;
constexpr uint32_t WINDOW_MASK = LZ_WINDOW_MASK;
constexpr uint32_t MIN_COPY = LZ_MIN_COPY;
constexpr uint32_t MAX_COPY = LZ_MAX_COPY;
constexpr uint32_t LITERAL_COST = LZ_FLAG_BITS + LZ_LITERAL_BITS;
constexpr uint32_t COPY_COST = LZ_FLAG_BITS + LZ_POSITION_BITS + LZ_LENGTH_BITS;

// The expander starts from a cleared window and stores the first byte at position 1, so it
// behaves as if WINDOW_SIZE zero bytes came before the stream, the last of them at
// position 0. Matching over such a prefix lets leading zeros be copied at once.
constexpr size_t ZERO_PREFIX = WINDOW_SIZE;

constexpr int HASH_BITS = 16;
constexpr uint32_t HASH_SIZE = 1u << HASH_BITS;
// Candidates tried per position; more buys little on firmware images and costs time.
constexpr int MAX_CHAIN = 256;

// Window position of the byte at prefixed buffer index i (the prefix is a whole window).
uint32_t window_position(size_t i) { return uint32_t(i + 1) & WINDOW_MASK; }

uint32_t hash3(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    return (v * 2654435761u) >> (32 - HASH_BITS);
}

// Longest copy source for every position: hash chains over the last WINDOW_SIZE positions.
class match_finder {
public:
    explicit match_finder(const bytes& buffer) : buf_(buffer), head_(HASH_SIZE, -1), prev_(WINDOW_SIZE, -1) {}

    void insert(size_t i) {
        if (i + MIN_COPY > buf_.size()) return;
        uint32_t h = hash3(&buf_[i]);
        prev_[i & WINDOW_MASK] = head_[h];
        head_[h] = int32_t(i);
    }

    // Length (0 when below MIN_COPY) and distance of the longest match at i.
    uint32_t longest(size_t i, uint32_t* distance) const {
        size_t limit = std::min<size_t>(MAX_COPY, buf_.size() - i);
        if (limit < MIN_COPY) return 0;
        const uint8_t* here = &buf_[i];
        // A distance of a whole window still works: the copy reads each byte before it
        // stores over it.
        int64_t oldest = int64_t(i) - int64_t(WINDOW_SIZE);
        uint32_t best = 0;
        int tries = MAX_CHAIN;
        for (int32_t c = head_[hash3(here)]; c >= 0 && c >= oldest && tries-- > 0; c = prev_[size_t(c) & WINDOW_MASK]) {
            // Position 0 is the end marker, so no copy can start there.
            if (window_position(size_t(c)) == 0) continue;
            const uint8_t* there = &buf_[size_t(c)];
            if (there[best] != here[best]) continue;
            uint32_t n = 0;
            while (n < limit && there[n] == here[n]) ++n;
            if (n > best) {
                best = n;
                *distance = uint32_t(i - size_t(c));
                if (best == limit) break;
            }
        }
        return best >= MIN_COPY ? best : 0;
    }

private:
    const bytes& buf_;
    std::vector<int32_t> head_;
    std::vector<int32_t> prev_;
};

// Every copy costs the same number of bits, and every prefix of a match of 3 or more is a
// match too, so the cheapest parse follows from the longest match at each position by
// working back from the end.
void choose_parse(std::vector<uint8_t>* lengths) {
    constexpr size_t RING = 128;  // a power of two above MAX_COPY
    std::vector<uint8_t>& len = *lengths;
    uint64_t cost[RING] = {};
    for (size_t i = len.size(); i-- > 0;) {
        uint64_t best = LITERAL_COST + cost[(i + 1) % RING];
        uint8_t choice = 0;
        for (uint32_t l = MIN_COPY; l <= len[i]; ++l) {
            uint64_t c = COPY_COST + cost[(i + l) % RING];
            if (c <= best) {
                best = c;
                choice = uint8_t(l);
            }
        }
        cost[i % RING] = best;
        len[i] = choice;
    }
}

}  // namespace

void lz77_stream_writer::put_bits(uint32_t value, int width) {
    for (int bit = width - 1; bit >= 0; --bit) {
        if (bit_count_ % 8 == 0) out_.push_back(0);
        if ((value >> bit) & 1) out_.back() |= uint8_t(0x80 >> (bit_count_ % 8));
        ++bit_count_;
    }
}

void lz77_stream_writer::literal(uint8_t byte) {
    put_bits(LZ_LITERAL_FLAG, LZ_FLAG_BITS);
    put_bits(byte, LZ_LITERAL_BITS);
}

void lz77_stream_writer::copy(uint32_t position, uint32_t length_field) {
    put_bits(LZ_COPY_FLAG, LZ_FLAG_BITS);
    put_bits(position, LZ_POSITION_BITS);
    put_bits(length_field, LZ_LENGTH_BITS);
}

void lz77_stream_writer::end_marker() {
    put_bits(LZ_COPY_FLAG, LZ_FLAG_BITS);
    put_bits(LZ_END_POSITION, LZ_POSITION_BITS);
}

bytes lz77_stream_writer::finish() const { return out_; }

bytes lz77_compress(const bytes& expanded) {
    bytes buffer(ZERO_PREFIX, 0);
    buffer.insert(buffer.end(), expanded.begin(), expanded.end());

    match_finder finder(buffer);
    for (size_t i = 0; i < ZERO_PREFIX; ++i) finder.insert(i);
    std::vector<uint8_t> lengths(expanded.size());
    std::vector<uint16_t> distances(expanded.size());
    for (size_t k = 0; k < expanded.size(); ++k) {
        uint32_t distance = 0;
        lengths[k] = uint8_t(finder.longest(ZERO_PREFIX + k, &distance));
        distances[k] = uint16_t(distance);
        finder.insert(ZERO_PREFIX + k);
    }
    choose_parse(&lengths);

    lz77_stream_writer writer;
    for (size_t k = 0; k < expanded.size();) {
        if (lengths[k] == 0) {
            writer.literal(expanded[k]);
            ++k;
            continue;
        }
        size_t source = ZERO_PREFIX + k - distances[k];
        writer.copy(window_position(source), lengths[k] - MIN_COPY);
        k += lengths[k];
    }
    writer.end_marker();
    return writer.finish();
}

uint32_t word_sum_be(const bytes& data) {
    uint32_t sum = 0;
    for (size_t k = 0; k < data.size(); ++k) sum += uint32_t(data[k]) << (24 - 8 * (k % 4));
    return sum;
}

bytes with_correction_word(const bytes& image) {
    bytes fixed = image;
    while (fixed.size() % 4 != 0) fixed.push_back(0);
    uint32_t correction = 0u - word_sum_be(fixed);
    for (int shift = 24; shift >= 0; shift -= 8) fixed.push_back(uint8_t(correction >> shift));
    return fixed;
}

bytes make_kvt_fs_area(const bytes& image, bool fix_sum) {
    bytes expanded(OUTPUT_DROPPED_BYTES, 0);
    const bytes& body = fix_sum ? with_correction_word(image) : image;
    expanded.insert(expanded.end(), body.begin(), body.end());
    bytes area(KVT_FS_MAGIC, KVT_FS_MAGIC + sizeof KVT_FS_MAGIC);
    bytes stream = lz77_compress(expanded);
    area.insert(area.end(), stream.begin(), stream.end());
    return area;
}

// The compressor for the packet's KVT_FS area: the coded stream that the updater's expander
// reads (literals and copies of 3 to 66 bytes from a 16 KiB window addressed by absolute
// positions), and the area built around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lz/bit_file.h"

using bytes = std::vector<uint8_t>;

// Writes fields most significant bit first, with no alignment between them. Also used to
// build hand-made, cut or hostile streams.
class lz77_stream_writer {
public:
    void put_bits(uint32_t value, int width);
    void literal(uint8_t byte);
    // Raw field values: position 1 to 16,383, length field 0 to 63 (a copy of field + 3 bytes).
    void copy(uint32_t position, uint32_t length_field);
    void end_marker();
    // The stream so far, its last byte filled out with zero bits.
    bytes finish() const;
    size_t bit_count() const { return bit_count_; }

private:
    bytes out_;
    size_t bit_count_ = 0;
};

// Codes the whole expanded stream, end marker included, in as few bits as the parse finds.
bytes lz77_compress(const bytes& expanded);

// Wrap-around sum of data read as big-endian 32-bit words, a last short word filled out
// with zero bytes: the sum the updater takes over the written image.
uint32_t word_sum_be(const bytes& data);

// The image made to sum to 0: zero bytes up to a whole number of words, then the
// big-endian word that cancels the sum.
bytes with_correction_word(const bytes& image);

// The whole KVT_FS area for an image: "LZ77" and the coded stream of the dropped bytes
// (zeros) followed by the image, with the correction word when fix_sum is set.
bytes make_kvt_fs_area(const bytes& image, bool fix_sum);

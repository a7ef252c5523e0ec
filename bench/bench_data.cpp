/*
 * Builds byte buffers from a seed and saves them to disk. A generating function makes one
 * generator and hands it to the append helpers, so adding or reordering a draw changes the data
 * that follows. Each helper grows the output by exactly the size asked for, which the segment loop
 * relies on to end at the requested length. A checksum word then replaces the image's tail.
 */
#include "bench_data.h"

#include <cstdio>
#include <memory>

namespace {

// xorshift32: fast, deterministic, good enough to defeat a 16 KiB window.
struct generator {
    // Must not be zero, since shifts and xors would then yield zero forever. Callers therefore
    // pass seed | 1, which makes seeds 4 and 5 give the same data.
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t bound) { return next() % bound; }
};

void put_le32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// Instruction words from a small vocabulary with a few varying register and offset bits,
// and the occasional repeated prologue, the way compiled code repeats itself.
void append_code(std::vector<uint8_t>* out, size_t size, generator* gen) {
    static const uint32_t k_templates[] = {
        0xe92d4800, 0xe8bd8800, 0xe59f0000, 0xe5900000, 0xe5801000, 0xe1a00000, 0xe3a00000,
        0xe3500000, 0x0a000000, 0x1a000000, 0xeb000000, 0xe2800001, 0xe0800001, 0xe12fff1e,
        0xe24dd008, 0xe28dd008, 0xe58d0004, 0xe59d0004, 0xe1500001, 0xe3e00000, 0xe0000001,
    };
    const size_t template_count = sizeof k_templates / sizeof k_templates[0];
    const size_t end = out->size() + size;
    while (out->size() + 4 <= end) {
        if (gen->below(64) == 0) {
            for (uint32_t w : {0xe92d4ff0u, 0xe24dd014u, 0xe1a04000u, 0xe1a05001u})
                if (out->size() + 4 <= end) put_le32(out, w);
            continue;
        }
        uint32_t word = k_templates[gen->below(template_count)];
        // OR can only set bits: a template such as 0xe59f0000, whose bits 16 to 19 are already
        // set, keeps them whatever is drawn.
        word |= (gen->below(4) << 12) | (gen->below(4) << 16);  // registers
        if (gen->below(3) == 0) word |= gen->below(256);         // small immediates, offsets
        put_le32(out, word);
    }
    while (out->size() < end) out->push_back(0);
}

void append_text(std::vector<uint8_t>* out, size_t size, generator* gen) {
    static const char* const k_words[] = {
        "error", "device", "flash", "block", "init", "failed", "reading", "writing", "/dev/",
        "config", "network", "interface", "%s: %d\n", "timeout", "driver", "module", "version",
        "usb", "mount", "/etc/", "/usr/lib/", "0x%08x", "start", "stop", "kernel", "memory",
    };
    const size_t word_count = sizeof k_words / sizeof k_words[0];
    const size_t end = out->size() + size;
    while (out->size() < end) {
        unsigned words = 1 + gen->below(6);
        for (unsigned i = 0; i < words && out->size() < end; ++i) {
            for (const char* c = k_words[gen->below(word_count)]; *c && out->size() < end; ++c)
                out->push_back(uint8_t(*c));
            // A space joins words and a NUL ends the string, unless the segment's end cuts it
            // short first.
            if (out->size() < end) out->push_back(i + 1 < words ? ' ' : 0);
        }
    }
}

void append_pointer_table(std::vector<uint8_t>* out, size_t size, generator* gen) {
    const size_t end = out->size() + size;
    // The table starts on a 16-byte boundary and rises by 4 to 64 bytes an entry, keeping
    // addresses word-aligned.
    uint32_t address = 0xc0008000u + (gen->below(0x10000) << 4);
    while (out->size() + 4 <= end) {
        put_le32(out, address);
        address += 4 * (1 + gen->below(16));
    }
    while (out->size() < end) out->push_back(0);
}

void append_fill(std::vector<uint8_t>* out, size_t size, uint8_t value) {
    out->insert(out->end(), size, value);
}

void append_random(std::vector<uint8_t>* out, size_t size, generator* gen) {
    for (size_t i = 0; i < size; ++i) out->push_back(uint8_t(gen->next() >> 24));
}

}  // namespace

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    generator gen{seed | 1};
    std::vector<uint8_t> out;
    out.reserve(size);
    append_random(&out, size, &gen);
    return out;
}

uint32_t big_endian_word_sum(const std::vector<uint8_t>& data) {
    uint32_t sum = 0;
    // A short last word counts as if padded with zeros: 01 02 adds 0x01020000. Overflow wraps
    // modulo 2^32, which the image's fix word depends on.
    for (size_t i = 0; i < data.size(); ++i) sum += uint32_t(data[i]) << (24 - 8 * (i % 4));
    return sum;
}

std::vector<uint8_t> firmware_like_image(size_t size, uint32_t seed) {
    generator gen{seed | 1};
    std::vector<uint8_t> out;
    out.reserve(size);
    while (out.size() < size) {
        size_t segment = 4096 * (1 + gen.below(16));
        if (segment > size - out.size()) segment = size - out.size();
        uint32_t kind = gen.below(100);
        if (kind < 45) append_code(&out, segment, &gen);
        else if (kind < 60) append_text(&out, segment, &gen);
        else if (kind < 70) append_pointer_table(&out, segment, &gen);
        else if (kind < 80) append_fill(&out, segment, gen.below(2) ? 0x00 : 0xff);
        else append_random(&out, segment, &gen);
    }
    if (size >= 4) {
        // Clear the last word first, so that the sum covers only the other bytes and its negation
        // cancels them. If they sum to 1, the fix is 0xffffffff.
        for (size_t i = size - 4; i < size; ++i) out[i] = 0;
        uint32_t fix = 0u - big_endian_word_sum(out);
        for (int i = 0; i < 4; ++i) out[size - 4 + i] = uint8_t(fix >> (24 - 8 * i));
    }
    return out;
}

bool save_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file) return false;
    bool written = std::fwrite(data.data(), 1, data.size(), file.get()) == data.size();
    // Closing flushes buffered bytes, so its result is part of the write's. release() prevents a
    // second close by the deleter, and testing written last closes the file after a short write
    // too.
    return std::fclose(file.release()) == 0 && written;
}

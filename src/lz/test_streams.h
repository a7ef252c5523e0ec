// In-memory streams for the bit stream and expander tests: real FILEs, no files on disk.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lz/bit_file.h"

// An in-memory stream, so the bit stream sees a real FILE without touching the disk.
struct memory_input {
    memory_input(std::vector<uint8_t> data, uint32_t limit) : data_(std::move(data)) {
        // fmemopen wants a buffer of at least one byte; an empty file is /dev/null.
        file_ = data_.empty() ? fopen("/dev/null", "rb") : fmemopen(data_.data(), data_.size(), "rb");
        bit_file_init(&bits, BIT_FILE_INPUT);
        bits.file = file_;
        bits.length = limit;
        g_lz_stop = 0;
    }
    ~memory_input() { fclose(file_); }
    long position() const { return ftell(file_); }

    bit_file bits;

private:
    std::vector<uint8_t> data_;
    FILE* file_;
};

struct memory_output {
    memory_output() {
        file_ = open_memstream(&buffer_, &size_);
        bit_file_init(&bits, BIT_FILE_OUTPUT);
        bits.file = file_;
    }
    ~memory_output() {
        fclose(file_);
        free(buffer_);
    }
    std::vector<uint8_t> written() {
        fflush(file_);
        return std::vector<uint8_t>(buffer_, buffer_ + size_);
    }

    bit_file bits;

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

// Bits most significant first, as the expander reads them: hand-made token streams.
struct token_stream {
    std::vector<uint8_t> data;
    size_t bits = 0;

    token_stream& put(uint32_t value, int width) {
        for (int bit = width - 1; bit >= 0; --bit) {
            if (bits % 8 == 0) data.push_back(0);
            if ((value >> bit) & 1) data.back() |= uint8_t(0x80 >> (bits % 8));
            ++bits;
        }
        return *this;
    }
    token_stream& literal(uint8_t byte) { return put(1, 1).put(byte, 8); }
    token_stream& copy(uint32_t position, uint32_t length_field) { return put(0, 1).put(position, 14).put(length_field, 6); }
    token_stream& end() { return put(0, 15); }
};

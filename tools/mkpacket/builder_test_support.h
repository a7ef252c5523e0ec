// Shared by the builder's tests: scratch files under the build tree, and a read-back of a
// packet file through the updater's own reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "md5/md5.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "quor_version.h"

// A file in the build tree named after the running test.
inline std::string scratch_path(const std::string& suffix) {
    mkdir(QUOR_SCRATCH_DIR, 0755);
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return std::string(QUOR_SCRATCH_DIR) + "/" + name + "." + suffix;
}

struct reader_result {
    int open_status = -1;
    int directory_status = -1;
    std::string trace;
    kvt_header header{};
    std::vector<mh_entry> entries;
};

// Runs the updater's reader on a packet the way its run does: header first, then the
// directory whenever the file is open.
inline reader_result read_with_updater(const bytes& packet) {
    std::string path = scratch_path("pTFT");
    reader_result result;
    if (!write_file(path, packet)) {
        ADD_FAILURE() << "cannot write " << path;
        return result;
    }
    close_packet_file();
    testing::internal::CaptureStdout();
    result.open_status = open_packet_file(path.c_str());
    if (g_fin != nullptr) result.directory_status = read_mh_directory();
    result.trace = testing::internal::GetCapturedStdout();
    result.header = g_kvt_header;
    result.entries.assign(g_mh, g_mh + g_mh_count);
    close_packet_file();
    return result;
}

inline std::array<uint8_t, MD5_DIGEST_SIZE> digest_of(const uint8_t* data, size_t size) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, uint32_t(size));
    md5_final(&ctx);
    std::array<uint8_t, MD5_DIGEST_SIZE> digest;
    memcpy(digest.data(), ctx.digest, digest.size());
    return digest;
}

inline bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Deterministic filler, different for every seed.
inline bytes filler(size_t size, uint32_t seed) {
    bytes data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return data;
}

// The header of an ELF file: 52 bytes for 32 bits, 64 for 64, its integers in its own byte
// order. Type 2 is an executable, 3 a position-independent one; machine 40 is ARM.
inline bytes elf_header(bool is_64_bit, bool big_endian, uint16_t type, uint16_t machine) {
    bytes header(is_64_bit ? 64 : 52, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', uint8_t(is_64_bit ? 2 : 1), uint8_t(big_endian ? 2 : 1), 1};
    memcpy(header.data(), ident, sizeof ident);
    for (auto [at, value] : {std::pair<size_t, uint16_t>{16, type}, {18, machine}}) {
        header[at + (big_endian ? 1 : 0)] = uint8_t(value);
        header[at + (big_endian ? 0 : 1)] = uint8_t(value >> 8);
    }
    return header;
}

// A "fwup" payload that the board can start: a 32-bit little-endian ARM executable that
// carries this updater's version string.
inline bytes arm_updater(size_t size, uint32_t seed) {
    bytes program = elf_header(false, false, 2, 40);
    const std::string version = std::string("quor_fwupd ") + QUOR_VERSION;
    program.insert(program.end(), version.begin(), version.end());
    bytes rest = filler(size > program.size() ? size - program.size() : 0, seed);
    program.insert(program.end(), rest.begin(), rest.end());
    return program;
}

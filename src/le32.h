// Integers of the packet and the result file are 32-bit little-endian, assembled and taken
// apart byte by byte so that the host's own byte order never matters.
#pragma once

#include <cstdint>

inline uint32_t read_le32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

inline void write_le32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

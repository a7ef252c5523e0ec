// Deterministic data for the benchmarks: the same bytes on every machine and every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed);

// Bytes shaped like a board firmware image: machine code, string tables, pointer tables,
// erased padding and already-compressed resources, in segments of a few KiB each. The
// last word is chosen so that the image sums to 0 as big-endian 32-bit words, as an
// image that the updater accepts does. size must be a multiple of 4.
std::vector<uint8_t> firmware_like_image(size_t size, uint32_t seed);

uint32_t big_endian_word_sum(const std::vector<uint8_t>& data);

bool save_bytes(const std::string& path, const std::vector<uint8_t>& data);

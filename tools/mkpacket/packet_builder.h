// Builds *.pTFT packets in memory: well-formed ones for devices, and deliberately broken
// ones for tests. Integers are written byte by byte, little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

struct component_plan {
    std::array<char, 4> tag{};       // four raw bytes, NULs allowed
    bytes payload;                   // stored in the MH area; empty for "eras"
    uint32_t flash = 0;
    // Raw field values for broken packets; unset means "computed from the payload".
    std::optional<uint32_t> offs;
    std::optional<uint32_t> len;     // for "eras": the length of the flash range
    std::optional<std::array<uint8_t, 16>> md5sum;
    bool corrupt_md5sum = false;     // flip one bit of the computed digest
};

struct packet_plan {
    std::array<uint8_t, 4> version{{'1', '.', '0', '0'}};
    std::array<uint8_t, 4> hardware{};
    bytes kvt_fs;                    // the whole KVT_FS area ("LZ77" and the coded stream), or empty
    std::vector<component_plan> components;
    bool with_directory = true;      // false: mh_offset 0 and no MH area
    bool terminator = true;          // false: the directory ends without its terminator entry
    // Raw header values for broken packets; unset means "computed".
    std::optional<std::array<char, 8>> magic;
    std::optional<uint32_t> kvt_fs_offset;
    std::optional<uint32_t> kvt_fs_len;
    std::optional<uint32_t> mh_offset;
    std::optional<uint32_t> mh_len;
    std::optional<size_t> truncate_to;  // cut the finished file to this many bytes
};

// Raw header offsets change the header only: the areas stay where layout_packet puts them.
// Without the terminator, the first payload (if there is one) follows the last entry and is
// what the reader meets next.

// The first four bytes of tag, NUL-padded when it is shorter.
component_plan make_component(const std::string& tag, bytes payload, uint32_t flash = 0);
component_plan make_erase(uint32_t flash, uint32_t len);

// The finished packet file.
bytes build_packet(const packet_plan& plan);

// Where build_packet put things, for tests that check listings and offsets.
// Without a directory mh_offset is 0 and offs empty; truncate_to changes nothing here.
struct packet_layout {
    uint32_t kvt_fs_offset = 0;
    uint32_t mh_offset = 0;
    std::vector<uint32_t> offs;      // per component, relative to mh_offset
};
packet_layout layout_packet(const packet_plan& plan);

bool write_file(const std::string& path, const bytes& data);
bool read_file(const std::string& path, bytes* data);

// Packets for the signature's end-to-end cases: one that holds every kind of component and
// an image, and where in the file each of its parts lies.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "lz77_compress.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "signing.h"
#include "updater_build.h"

constexpr uint32_t FLASH1_START = 0xF0100000;
constexpr uint32_t FLASH2_START = 0xF0400000;
constexpr uint32_t LINX_AT = 0x20000;
constexpr uint32_t ERASE_AT = 0x200000;     // in area 2
constexpr uint32_t ERASE_LEN = 0x20000;
constexpr size_t LINX_SIZE = 200000;
constexpr size_t RTFS_SIZE = 100000;
constexpr size_t KVT_IMAGE_SIZE = 96 * 1024;
// Bytes after the coded stream that the expander never reads, but the signature covers;
// more than a stream buffer, so that the middle of them is read only when asked for.
constexpr size_t KVT_TRAILER_SIZE = 16384;

inline bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

struct full_packet {
    packet_plan plan;
    bytes linx = pattern(LINX_SIZE, 0x11);
    bytes rtfs = pattern(RTFS_SIZE, 0x22);
    bytes kvt_image = with_correction_word(pattern(KVT_IMAGE_SIZE, 0x33));
};

// "uart", "vers", "fwup" (when one is given), "linx", "rtfs" and "eras", with an image, for
// the hardware that the updater under test takes.
inline full_packet make_full_packet(const bytes* fwup) {
    full_packet p;
    p.plan.version = {{'3', '.', '0', '1'}};
    p.plan.hardware = accepted_hardware();
    p.plan.kvt_fs = make_kvt_fs_area(p.kvt_image, false);
    bytes trailer = pattern(KVT_TRAILER_SIZE, 0x44);
    p.plan.kvt_fs.insert(p.plan.kvt_fs.end(), trailer.begin(), trailer.end());
    p.plan.components.push_back(make_component("uart", text_bytes("uart settings")));
    p.plan.components.push_back(make_component("vers", text_bytes("3.01a")));
    if (fwup != nullptr) p.plan.components.push_back(make_component("fwup", *fwup));
    p.plan.components.push_back(make_component("linx", p.linx, FLASH1_START + LINX_AT));
    p.plan.components.push_back(make_component("rtfs", p.rtfs, FLASH2_START));
    p.plan.components.push_back(make_erase(FLASH2_START + ERASE_AT, ERASE_LEN));
    return p;
}

// The signed copy of a plan; the test fails when it cannot be signed.
inline packet_plan signed_with(const packet_plan& plan, const secret_key& key) {
    packet_plan signed_plan = plan;
    EXPECT_TRUE(sign_packet_plan(&signed_plan, key));
    return signed_plan;
}

// Where a packet's parts lie, for flipping single bytes of them.
struct packet_map {
    explicit packet_map(const packet_plan& plan) : layout(layout_packet(plan)) {}
    size_t entry(size_t index) const { return layout.mh_offset + index * MH_ENTRY_SIZE; }
    size_t payload(size_t index) const { return layout.mh_offset + layout.offs[index]; }
    packet_layout layout;
};

inline int entry_index(const packet_plan& plan, const char* tag) {
    for (size_t i = 0; i < plan.components.size(); ++i) {
        if (memcmp(plan.components[i].tag.data(), tag, TAG_SIZE) == 0) return int(i);
    }
    ADD_FAILURE() << "no entry " << tag;
    return 0;
}

// Old flash contents: a run that writes or erases anything changes them.
inline bytes old_flash1() { return pattern(FLASH1_SIZE, 0x0f1); }
inline bytes old_flash2() { return pattern(FLASH2_SIZE, 0x0f2); }

inline bytes with_range(bytes flash, uint32_t at, const bytes& data) {
    std::copy(data.begin(), data.end(), flash.begin() + at);
    return flash;
}

// What flash holds after the full packet's components are all programmed.
inline bytes programmed_flash1(const full_packet& p) { return with_range(old_flash1(), LINX_AT, p.linx); }
inline bytes programmed_flash2(const full_packet& p) {
    return with_range(with_range(old_flash2(), 0, p.rtfs), ERASE_AT, erased(ERASE_LEN));
}

// The 9-byte result file of a good extraction of the full packet's image.
inline bytes expected_result(const full_packet& p) {
    uint32_t length = uint32_t(p.kvt_image.size());
    return {0x05, p.plan.version[0], p.plan.version[1], p.plan.version[2], p.plan.version[3], uint8_t(length),
            uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

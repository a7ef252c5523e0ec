/*
 * Turns a packet_plan into the bytes of a packet: the header, the KVT_FS area if there is one,
 * then the MH area with directory and payloads. layout_packet derives the offsets from the sizes
 * in the plan; build_packet allocates one zeroed buffer and the write helpers fill it in place.
 * Overrides in the plan replace a field's value as it is written, while data is placed by the
 * computed layout. Truncation comes last, on the finished bytes.
 */
#include "packet_builder.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "md5/md5.h"
#include "packet/packet.h"

namespace {

constexpr std::array<char, 8> k_magic{{'Q', 'u', 'o', 'r', ' ', 'K', 'V', 'T'}};
constexpr std::array<char, TAG_SIZE> k_eras_tag{{'e', 'r', 'a', 's'}};

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The terminator takes a full entry: one component and a terminator make 2 * 64 = 128 bytes.
uint32_t directory_size(const packet_plan& plan) {
    size_t entries = plan.components.size() + (plan.terminator ? 1 : 0);
    return uint32_t(entries * MH_ENTRY_SIZE);
}

uint32_t payloads_size(const packet_plan& plan) {
    size_t total = 0;
    for (const component_plan& c : plan.components) total += c.payload.size();
    return uint32_t(total);
}

// Without a directory the payloads go too, so the size is 0 even when the plan has components.
uint32_t mh_area_size(const packet_plan& plan) {
    return plan.with_directory ? directory_size(plan) + payloads_size(plan) : 0;
}

std::array<uint8_t, MD5_DIGEST_SIZE> entry_digest(const component_plan& c) {
    std::array<uint8_t, MD5_DIGEST_SIZE> digest{};
    if (c.md5sum) {
        digest = *c.md5sum;
    } else {
        // An entry from make_erase has neither payload nor md5sum, so it gets the MD5 of empty
        // input, not zeros.
        md5_context ctx;
        md5_init(&ctx);
        md5_update(&ctx, c.payload.data(), uint32_t(c.payload.size()));
        md5_final(&ctx);
        memcpy(digest.data(), ctx.digest, digest.size());
    }
    // Comes after both branches, so a digest given in the plan is altered too.
    if (c.corrupt_md5sum) digest[0] ^= 0x01;
    return digest;
}

void write_header(const packet_plan& plan, const packet_layout& layout, uint8_t* header) {
    const std::array<char, 8>& magic = plan.magic ? *plan.magic : k_magic;
    memcpy(header, magic.data(), magic.size());
    write_le32(header + HEADER_AT_KVT_FS_OFFSET, plan.kvt_fs_offset.value_or(layout.kvt_fs_offset));
    write_le32(header + HEADER_AT_KVT_FS_LEN, plan.kvt_fs_len.value_or(uint32_t(plan.kvt_fs.size())));
    memcpy(header + HEADER_AT_VERSION, plan.version.data(), plan.version.size());
    memcpy(header + HEADER_AT_HARDWARE, plan.hardware.data(), plan.hardware.size());
    write_le32(header + HEADER_AT_MH_OFFSET, plan.mh_offset.value_or(layout.mh_offset));
    write_le32(header + HEADER_AT_MH_LEN, plan.mh_len.value_or(mh_area_size(plan)));
}

void write_entry(const component_plan& c, uint32_t computed_offs, uint8_t* entry) {
    memcpy(entry, c.tag.data(), c.tag.size());
    write_le32(entry + ENTRY_AT_OFFS, c.offs.value_or(computed_offs));
    write_le32(entry + ENTRY_AT_LEN, c.len.value_or(uint32_t(c.payload.size())));
    write_le32(entry + ENTRY_AT_FLASH, c.flash);
    std::array<uint8_t, MD5_DIGEST_SIZE> digest = entry_digest(c);
    memcpy(entry + ENTRY_AT_MD5SUM, digest.data(), digest.size());
}

void write_mh_area(const packet_plan& plan, const packet_layout& layout, uint8_t* area) {
    for (size_t i = 0; i < plan.components.size(); ++i) {
        const component_plan& c = plan.components[i];
        write_entry(c, layout.offs[i], area + i * MH_ENTRY_SIZE);
        if (!c.payload.empty()) memcpy(area + layout.offs[i], c.payload.data(), c.payload.size());
    }
    // The terminator is all zero, and so is the buffer it lands in.
}

}  // namespace

component_plan make_component(const std::string& tag, bytes payload, uint32_t flash) {
    component_plan c;
    memcpy(c.tag.data(), tag.data(), tag.size() < c.tag.size() ? tag.size() : c.tag.size());
    c.payload = std::move(payload);
    c.flash = flash;
    return c;
}

component_plan make_erase(uint32_t flash, uint32_t len) {
    component_plan c;
    c.tag = k_eras_tag;
    c.flash = flash;
    // There is no payload to take the length from: left unset, the field would be written as 0.
    c.len = len;
    return c;
}

packet_layout layout_packet(const packet_plan& plan) {
    packet_layout layout;
    layout.kvt_fs_offset = plan.kvt_fs.empty() ? 0 : uint32_t(KVT_HEADER_SIZE);
    if (!plan.with_directory) return layout;

    layout.mh_offset = uint32_t(KVT_HEADER_SIZE + plan.kvt_fs.size());
    // The first payload lies just past the directory, at 128 for one component and a terminator.
    // An empty payload takes no room, so its component shares its offs with the next one.
    uint32_t next = directory_size(plan);
    for (const component_plan& c : plan.components) {
        layout.offs.push_back(next);
        next += uint32_t(c.payload.size());
    }
    return layout;
}

bytes build_packet(const packet_plan& plan) {
    packet_layout layout = layout_packet(plan);
    // This size and layout_packet must agree, since the copies below check no bounds; both rely on
    // directory_size.
    bytes packet(KVT_HEADER_SIZE + plan.kvt_fs.size() + mh_area_size(plan), 0);

    write_header(plan, layout, packet.data());
    if (!plan.kvt_fs.empty()) memcpy(packet.data() + KVT_HEADER_SIZE, plan.kvt_fs.data(), plan.kvt_fs.size());
    if (plan.with_directory) write_mh_area(plan, layout, packet.data() + layout.mh_offset);

    if (plan.truncate_to && *plan.truncate_to < packet.size()) packet.resize(*plan.truncate_to);
    return packet;
}

bool write_file(const std::string& path, const bytes& data) {
    file_ptr f(fopen(path.c_str(), "wb"));
    if (!f) return false;
    // fwrite of zero bytes returns 0, which would pass for a failure here.
    if (!data.empty() && fwrite(data.data(), data.size(), 1, f.get()) != 1) return false;
    // Buffered bytes may reach the file only at fclose, so its result counts. release() keeps
    // file_ptr from closing the file a second time.
    return fclose(f.release()) == 0;
}

bool read_file(const std::string& path, bytes* data) {
    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f) return false;
    data->clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f.get())) > 0) data->insert(data->end(), chunk, chunk + got);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. After
    // an error, data keeps what was read so far.
    return ferror(f.get()) == 0;
}

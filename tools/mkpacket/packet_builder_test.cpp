/*
 * Checks the packet builder from two sides: packets are read back through the updater's reader by
 * read_with_updater, and raw bytes are compared with buffers laid out by hand. The reader side
 * shows that sound packets are accepted and that broken ones fail at the intended step with the
 * intended message. The byte side pins field offsets and byte order, which a reader and a builder
 * sharing the same mistake would not reveal. The tests start from a plan, change a few fields and
 * build it again, so they depend on build_packet leaving the plan as it was.
 */
#include "packet_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "builder_test_support.h"
#include "status.h"

namespace {

constexpr uint32_t k_linx_flash = 0x00040000;
constexpr uint32_t k_erase_flash = 0x00100000;
constexpr uint32_t k_erase_len = 0x00020000;

// A sound plan with a KVT_FS area and five components, one of them an erase entry without payload.
// The order matters: the reader wants "uart" first, and digest_overrides picks "vers" and "linx"
// by their indexes 1 and 2.
packet_plan full_spec() {
    packet_plan plan;
    plan.version = {{'3', '.', '0', '1'}};
    plan.hardware = {{0x01, 0x02, 0x0a, 0xff}};
    plan.kvt_fs = text_bytes("LZ77");
    bytes stream = filler(100, 1);
    plan.kvt_fs.insert(plan.kvt_fs.end(), stream.begin(), stream.end());
    plan.components = {
        make_component("uart", filler(5, 2)),
        make_component("vers", text_bytes("3.01a")),
        make_component("linx", filler(1000, 3), k_linx_flash),
        make_erase(k_erase_flash, k_erase_len),
        make_component("fwup", filler(333, 4)),
    };
    return plan;
}

// Tags fill their four bytes with no NUL after them, so the length must be given. It also keeps
// NULs inside a tag, where a plain C string would stop.
std::string tag_text(const char* tag) { return std::string(tag, TAG_SIZE); }

TEST(packet_builder, well_formed_packet_reads_back_through_the_updater) {
    packet_plan plan = full_spec();
    bytes packet = build_packet(plan);
    packet_layout layout = layout_packet(plan);
    reader_result r = read_with_updater(packet);

    // These two stop the test on failure, because the checks below use the header and the entries
    // as offsets and lengths into the packet.
    ASSERT_EQ(r.open_status, ST_OK) << r.trace;
    ASSERT_EQ(r.directory_status, ST_OK) << r.trace;
    EXPECT_STREQ(r.header.version, "3.01");
    EXPECT_EQ(bytes(r.header.hardware, r.header.hardware + 4), bytes({0x01, 0x02, 0x0a, 0xff}));
    EXPECT_EQ(r.header.kvt_fs_offset, uint32_t(KVT_HEADER_SIZE));
    EXPECT_EQ(r.header.kvt_fs_len, int32_t(plan.kvt_fs.size()));
    EXPECT_EQ(bytes(packet.begin() + KVT_HEADER_SIZE, packet.begin() + KVT_HEADER_SIZE + plan.kvt_fs.size()),
              plan.kvt_fs);
    EXPECT_EQ(r.header.mh_offset, KVT_HEADER_SIZE + plan.kvt_fs.size());
    EXPECT_EQ(r.header.mh_offset, layout.mh_offset);
    // The MH area runs to the end of the file, so its length is whatever follows its offset.
    EXPECT_EQ(size_t(r.header.mh_len), packet.size() - r.header.mh_offset);

    // The loop indexes plan.components by the reader's entries, so the counts must match first.
    ASSERT_EQ(r.entries.size(), plan.components.size());
    // Payloads follow the directory and its terminator without gaps, in directory order.
    uint32_t expected_offs = uint32_t((plan.components.size() + 1) * MH_ENTRY_SIZE);
    for (size_t i = 0; i < r.entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const component_plan& c = plan.components[i];
        const mh_entry& e = r.entries[i];
        EXPECT_EQ(tag_text(e.tag), tag_text(c.tag.data()));
        EXPECT_EQ(e.flash, c.flash);
        EXPECT_EQ(e.offs, expected_offs);
        EXPECT_EQ(e.offs, layout.offs[i]);
        // Advances by the stored bytes, not by e.len: the erase entry names a flash range of
        // 0x20000 bytes but adds nothing to the file.
        expected_offs += uint32_t(c.payload.size());
        // In this plan len is set for the erase entry alone. It has no stored bytes to compare,
        // and using its len as a payload size would read far from any payload of its own.
        if (c.len) {
            EXPECT_EQ(uint32_t(e.len), *c.len);
            continue;
        }
        ASSERT_EQ(size_t(e.len), c.payload.size());
        const uint8_t* stored = packet.data() + r.header.mh_offset + e.offs;
        EXPECT_EQ(bytes(stored, stored + e.len), c.payload);
        std::array<uint8_t, 16> digest = digest_of(c.payload.data(), c.payload.size());
        EXPECT_EQ(bytes(e.md5sum, e.md5sum + 16), bytes(digest.begin(), digest.end()));
    }
    // After the last payload the running offset must equal the area's length, which rules out
    // spare bytes at the end.
    EXPECT_EQ(expected_offs, uint32_t(r.header.mh_len));
    const uint8_t* terminator = packet.data() + r.header.mh_offset + plan.components.size() * MH_ENTRY_SIZE;
    EXPECT_EQ(bytes(terminator, terminator + MH_ENTRY_SIZE), bytes(MH_ENTRY_SIZE, 0));
}

// The override values have a different byte in each place, so a swapped byte order or a field
// written at the wrong offset shows up. With no directory and no KVT_FS area the packet is the
// bare 60-byte header, which can be compared whole, gaps included.
TEST(packet_builder, header_fields_are_little_endian_at_their_offsets) {
    packet_plan plan;
    plan.version = {{'9', '.', '8', '7'}};
    plan.hardware = {{0xa1, 0xb2, 0xc3, 0xd4}};
    plan.kvt_fs_offset = 0x44332211;
    plan.kvt_fs_len = 0x88776655;
    plan.mh_offset = 0x0c0b0a09;
    plan.mh_len = 0x100f0e0d;
    plan.with_directory = false;

    bytes expected(KVT_HEADER_SIZE, 0);
    // The first number is the offset in the header, the other four are the bytes expected there:
    // 0x44332211 at 16 must read 11 22 33 44.
    const uint8_t fields[][5] = {
        {16, 0x11, 0x22, 0x33, 0x44}, {20, 0x55, 0x66, 0x77, 0x88}, {36, '9', '.', '8', '7'},
        {40, 0xa1, 0xb2, 0xc3, 0xd4}, {44, 0x09, 0x0a, 0x0b, 0x0c}, {48, 0x0d, 0x0e, 0x0f, 0x10},
    };
    memcpy(expected.data(), "Quor KVT", 8);
    for (const auto& f : fields) memcpy(expected.data() + f[0], f + 1, 4);
    EXPECT_EQ(build_packet(plan), expected);
}

TEST(packet_builder, directory_entry_fields_are_little_endian_at_their_offsets) {
    // The raw offs and len are far larger than the packet, which is harmless here because the test
    // compares bytes and never runs the reader on them.
    component_plan c = make_component("linx", bytes(3, 0xee), 0x14131211);
    c.offs = 0x04030201;
    c.len = 0x08070605;
    std::array<uint8_t, 16> digest;
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = uint8_t(0xf0 + i);
    c.md5sum = digest;
    packet_plan plan;
    plan.components = {c};
    bytes packet = build_packet(plan);

    // The digest takes bytes 16 to 31 of the entry; the rest, up to 64, must stay zero.
    bytes expected_entry(MH_ENTRY_SIZE, 0);
    const uint8_t head[16] = {'l', 'i', 'n', 'x', 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14};
    memcpy(expected_entry.data(), head, sizeof head);
    memcpy(expected_entry.data() + 16, digest.data(), digest.size());

    uint32_t mh = layout_packet(plan).mh_offset;
    ASSERT_EQ(mh, uint32_t(KVT_HEADER_SIZE));
    // One entry, the default terminator and the 3-byte payload: 60 + 128 + 3 = 191 bytes.
    ASSERT_EQ(packet.size(), mh + 2u * MH_ENTRY_SIZE + 3);
    EXPECT_EQ(bytes(packet.begin() + mh, packet.begin() + mh + MH_ENTRY_SIZE), expected_entry);
    // Raw field values change the entry only: the payload stays where the layout put it.
    EXPECT_EQ(layout_packet(plan).offs, std::vector<uint32_t>{2 * MH_ENTRY_SIZE});
    EXPECT_EQ(bytes(packet.end() - 3, packet.end()), bytes(3, 0xee));
}

// Runs the four combinations of KVT_FS area and directory. With both, the 8-byte area starts at
// 60, the directory at 60 + 8 = 68, and one entry plus terminator brings the file to 196 bytes.
TEST(packet_builder, optional_areas_are_left_out_with_zero_offsets) {
    struct row {
        const char* name;
        bool kvt_fs;
        bool directory;
        uint32_t kvt_fs_offset;
        uint32_t mh_offset;
        size_t size;
    };
    const row rows[] = {
        {"header only", false, false, 0, 0, 60},
        {"directory only", false, true, 0, 60, 60 + 2 * 64},
        {"image only", true, false, 60, 0, 60 + 8},
        {"both", true, true, 60, 68, 60 + 8 + 2 * 64},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        packet_plan plan;
        if (r.kvt_fs) plan.kvt_fs = text_bytes("LZ77abcd");
        plan.with_directory = r.directory;
        // Set in the rows without a directory as well, to show that with_directory alone drops the
        // component from the file.
        plan.components = {make_component("uart", {})};
        bytes packet = build_packet(plan);
        reader_result read = read_with_updater(packet);
        EXPECT_EQ(packet.size(), r.size);
        EXPECT_EQ(read.open_status, ST_OK);
        // A packet without a directory is no error to the reader: it reports success and no
        // entries.
        EXPECT_EQ(read.directory_status, ST_OK);
        EXPECT_EQ(read.header.kvt_fs_offset, r.kvt_fs_offset);
        EXPECT_EQ(read.header.kvt_fs_len, r.kvt_fs ? 8 : 0);
        EXPECT_EQ(read.header.mh_offset, r.mh_offset);
        EXPECT_EQ(read.header.mh_len, r.directory ? 2 * 64 : 0);
        EXPECT_EQ(read.entries.size(), r.directory ? 1u : 0u);
    }
}

// Gives further + 1 components, "uart" first as the reader demands, so uart_and(31) makes 32
// entries. The payloads are empty, which leaves nothing after the directory, and flash numbers the
// "rtfs" entries.
std::vector<component_plan> uart_and(size_t further) {
    std::vector<component_plan> components = {make_component("uart", {})};
    for (size_t i = 0; i < further; ++i) components.push_back(make_component("rtfs", {}, uint32_t(i)));
    return components;
}

// Each row spoils or changes one thing in a small plan and names the step that must notice it.
// Where opening fails, the expected directory status is still ST_OK with no entries, so that
// status means something only once open_status is ST_OK.
TEST(packet_builder, broken_packets_fail_the_way_asked) {
    struct row {
        const char* name;
        std::function<void(packet_plan*)> mutate;
        int open_status;
        int directory_status;
        size_t entries;
        const char* message;  // the reader's last message
    };
    // The starting plan has two empty components and a terminator, 60 + 3 * 64 = 252 bytes.
    // Cutting at 60 + 2 * 64 + 63 = 251 therefore takes just the terminator's last byte, and the
    // two entries before it are still read. With 33 entries the first 32 are kept and the next one
    // is refused.
    const row rows[] = {
        {"wrong magic", [](packet_plan* s) { s->magic = {{'Q', 'u', 'o', 'r', ' ', 'K', 'V', 'X'}}; }, ST_BAD_PACKET,
         ST_OK, 0, "[fwu] ***E: invalid KVT header\n"},
        {"NUL in magic", [](packet_plan* s) { s->magic = {{'Q', 'u', 'o', 'r', '\0', 'K', 'V', 'T'}}; },
         ST_BAD_PACKET, ST_OK, 0, "[fwu] ***E: invalid KVT header\n"},
        {"short header", [](packet_plan* s) { s->truncate_to = 59; }, ST_BAD_PACKET, ST_OK, 0,
         "[fwu] ***E: cannot read KVT header\n"},
        {"first entry not uart",
         [](packet_plan* s) { std::swap(s->components[0], s->components[1]); }, ST_OK, ST_BAD_PACKET, 0,
         "[fwu] ***E: invalid MH header\n"},
        {"no terminator", [](packet_plan* s) { s->terminator = false; }, ST_OK, ST_BAD_PACKET, 2,
         "[fwu] ***E: cannot read MH header\n"},
        {"terminator cut short", [](packet_plan* s) { s->truncate_to = 60 + 2 * 64 + 63; }, ST_OK, ST_BAD_PACKET,
         2, "[fwu] ***E: cannot read MH header\n"},
        {"directory beyond the end", [](packet_plan* s) { s->mh_offset = 0x10000; }, ST_OK, ST_BAD_PACKET, 0,
         "[fwu] ***E: cannot read MH header\n"},
        {"32 entries", [](packet_plan* s) { s->components = uart_and(31); }, ST_OK, ST_OK, 32,
         "[fwu] using packet file"},
        {"33 entries", [](packet_plan* s) { s->components = uart_and(32); }, ST_OK, ST_NO_MEMORY, 32,
         "[fwu] ***E: too much MH packets\n"},
        {"no directory", [](packet_plan* s) { s->with_directory = false; }, ST_OK, ST_OK, 0,
         "[fwu] using packet file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        packet_plan plan;
        plan.components = uart_and(1);
        // Runs after the default components are in place, so that a row can swap or replace them.
        r.mutate(&plan);
        reader_result read = read_with_updater(build_packet(plan));
        EXPECT_EQ(read.open_status, r.open_status);
        EXPECT_EQ(read.directory_status, r.directory_status);
        EXPECT_EQ(read.entries.size(), r.entries);
        // Takes the text from the last "[fwu]" on; rfind with position 0 then tests whether it
        // starts with the message. A prefix is enough because the success line goes on after the
        // words given in the table.
        size_t last_line = read.trace.rfind("[fwu]");
        EXPECT_EQ(read.trace.substr(last_line).rfind(r.message, 0), 0u) << read.trace;
    }
}

TEST(packet_builder, truncation_cuts_and_never_pads) {
    packet_plan plan = full_spec();
    size_t whole = build_packet(plan).size();
    // Covers an empty file, a cut inside the header, the header alone, one byte short, the exact
    // size, and a size past the end, which must give the whole packet.
    for (size_t cut : {size_t(0), size_t(1), size_t(KVT_HEADER_SIZE), whole - 1, whole, whole + 10}) {
        SCOPED_TRACE(cut);
        plan.truncate_to = cut;
        bytes packet = build_packet(plan);
        // Without the reset the reference packet would be cut as well and the comparison would
        // prove nothing.
        plan.truncate_to.reset();
        bytes full = build_packet(plan);
        EXPECT_EQ(packet, bytes(full.begin(), full.begin() + std::min(cut, whole)));
    }
}

// Tries computed and raw digests, each with and without the corrupt flag. The flag flips the
// lowest bit of the first byte, so the raw 0x5a becomes 0x5b and the other 15 bytes stay.
TEST(packet_builder, digest_overrides) {
    packet_plan plan = full_spec();
    const bytes& linx = plan.components[2].payload;
    std::array<uint8_t, 16> right = digest_of(linx.data(), linx.size());
    std::array<uint8_t, 16> raw;
    raw.fill(0x5a);

    struct row {
        const char* name;
        std::optional<std::array<uint8_t, 16>> md5sum;
        bool corrupt;
        std::array<uint8_t, 16> expected;
    };
    std::array<uint8_t, 16> one_bit_off = right;
    one_bit_off[0] ^= 0x01;
    std::array<uint8_t, 16> raw_one_bit_off = raw;
    raw_one_bit_off[0] ^= 0x01;
    const row rows[] = {
        {"computed", std::nullopt, false, right},
        {"corrupted", std::nullopt, true, one_bit_off},
        {"raw", raw, false, raw},
        {"raw and corrupted", raw, true, raw_one_bit_off},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both fields are set in each round, so nothing carries over from the row before.
        plan.components[2].md5sum = r.md5sum;
        plan.components[2].corrupt_md5sum = r.corrupt;
        reader_result read = read_with_updater(build_packet(plan));
        ASSERT_EQ(read.entries.size(), plan.components.size());
        EXPECT_EQ(bytes(read.entries[2].md5sum, read.entries[2].md5sum + 16),
                  bytes(r.expected.begin(), r.expected.end()));
        // The neighbouring entry must keep its true digest, whatever is done to "linx".
        const bytes& vers = plan.components[1].payload;
        std::array<uint8_t, 16> vers_digest = digest_of(vers.data(), vers.size());
        EXPECT_EQ(bytes(read.entries[1].md5sum, read.entries[1].md5sum + 16),
                  bytes(vers_digest.begin(), vers_digest.end()));
    }
}

TEST(packet_builder, make_component_keeps_four_raw_tag_bytes) {
    // The explicit length is needed: built from the bare literal, the string would end at the NUL
    // and hold just "u".
    EXPECT_EQ(tag_text(make_component(std::string("u\0rt", 4), {}).tag.data()), std::string("u\0rt", 4));
    EXPECT_EQ(tag_text(make_component("ab", {}).tag.data()), std::string("ab\0\0", 4));
    component_plan erase = make_erase(0x1000, 0x2000);
    EXPECT_EQ(tag_text(erase.tag.data()), "eras");
    EXPECT_TRUE(erase.payload.empty());
    EXPECT_EQ(erase.flash, 0x1000u);
    // Comparing with an optional fails on an unset len as well as on a wrong one.
    EXPECT_EQ(erase.len, std::optional<uint32_t>(0x2000));
}

TEST(packet_builder, files_round_trip) {
    // 65536 is exactly one chunk of read_file, so the next read returns nothing. 65537 * 3 =
    // 196611 is three full chunks and 3 bytes more.
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(65537 * 3)}) {
        SCOPED_TRACE(size);
        std::string path = scratch_path("bin");
        bytes data = filler(size, uint32_t(size));
        ASSERT_TRUE(write_file(path, data));
        // Starts with old content, which read_file must drop; for size 0 the result has to be
        // empty.
        bytes back = {1, 2, 3};
        ASSERT_TRUE(read_file(path, &back));
        EXPECT_EQ(back, data);
    }
    bytes unused;
    EXPECT_FALSE(read_file(scratch_path("missing"), &unused));
    // Opening a file for writing does not create its folder, so this fails at fopen, even with no
    // data to write.
    EXPECT_FALSE(write_file(scratch_path("no-such-folder") + "/file", {}));
}

}  // namespace

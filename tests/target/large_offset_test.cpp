// Packet offsets are unsigned 32-bit values. A 32-bit build with `long` file positions cannot
// seek from 2 GiB up, where a 64-bit host can; the updater must give the same result on both.
// These packets are sparse files of up to 4 GiB whose directory or payloads lie high up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "board.h"
#include "expected.h"
#include "le32.h"
#include "lz77_compress.h"
#include "packet_builder.h"

namespace {

constexpr uint32_t FLASH1_BASE = 0xF0100000u;
constexpr size_t HEADER_SIZE = 60;
constexpr size_t HEADER_KVT_FS_OFFSET_AT = 16;
constexpr size_t HEADER_MH_OFFSET_AT = 44;
constexpr uint32_t TWO_GIB = 0x80000000u;

// A run of bytes at an absolute file offset; the gaps between pieces stay holes.
struct piece {
    uint64_t at;
    bytes data;
};

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

bool write_sparse(const std::string& path, const std::vector<piece>& pieces) {
    std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "wb"));
    if (!f) return false;
    for (const piece& p : pieces) {
        if (fseeko(f.get(), off_t(p.at), SEEK_SET) != 0) return false;
        if (fwrite(p.data.data(), p.data.size(), 1, f.get()) != 1) return false;
    }
    return fclose(f.release()) == 0;
}

struct large_case {
    const char* name;
    uint32_t mh_offset;    // where the directory lies in the file
    // Payload offsets from the directory, 0 for "right after the directory". The payload lies
    // at mh_offset + offs taken in 32 bits, so a sum past 4 GiB wraps to the start of the file.
    uint32_t vers_offs;
    uint32_t linx_offs;
};

void PrintTo(const large_case& c, std::ostream* os) { *os << c.name; }

class large_offsets : public ::testing::TestWithParam<large_case> {};

// The run's messages after the first line, which reports the missing core device.
std::string after_core_device_line(const std::string& out) {
    const std::string first = no_core_device_line();
    return out.compare(0, first.size(), first) == 0 ? out.substr(first.size()) : out;
}

// A packet with "uart", "vers" and a two-block "linx" image, laid out as the case says.
std::vector<piece> large_packet(const large_case& c, const bytes& version, const bytes& image) {
    packet_plan plan;
    plan.components = {make_component("uart", bytes{'u'}), make_component("vers", version),
                       make_component("linx", image, FLASH1_BASE)};
    if (c.vers_offs) plan.components[1].offs = c.vers_offs;
    if (c.linx_offs) plan.components[2].offs = c.linx_offs;
    const packet_layout layout = layout_packet(plan);
    const bytes built = build_packet(plan);

    bytes header(built.begin(), built.begin() + HEADER_SIZE);
    write_le32(&header[HEADER_MH_OFFSET_AT], c.mh_offset);
    std::vector<piece> pieces{{0, header}, {c.mh_offset, bytes(built.begin() + layout.mh_offset, built.end())}};
    if (c.vers_offs) pieces.push_back({uint32_t(c.mh_offset + c.vers_offs), version});
    if (c.linx_offs) pieces.push_back({uint32_t(c.mh_offset + c.linx_offs), image});
    return pieces;
}

TEST_P(large_offsets, version_gate_and_image_read_from_high_offsets) {
    const large_case& c = GetParam();
    board b(std::string("large_offsets_") + c.name);
    const std::string packet = b.work_path("large.pTFT");
    const bytes version{'2', '.', '0', '0', 'a'};
    const bytes image = pattern(70000, 7);
    ASSERT_TRUE(write_sparse(packet, large_packet(c, version, image))) << "cannot write " << packet;

    board_options options;
    options.args = {"-version=1.00a", "-exec_all", packet};
    const board_run run = b.run(options);
    unlink(packet.c_str());

    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(after_core_device_line(run.out).find("***E"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[fwu] version record found: '2.00a'\n"), std::string::npos) << run.out;
    bytes expected = image;
    expected.resize(FLASH1_SIZE, 0xFF);
    EXPECT_TRUE(run.flash1 == expected) << "the image did not reach flash unchanged:\n" << run.out;
    EXPECT_TRUE(run.flash2 == erased(FLASH2_SIZE));
}

INSTANTIATE_TEST_SUITE_P(
    target, large_offsets,
    ::testing::Values(large_case{"directory_at_2GiB", TWO_GIB, 0, 0},
                      large_case{"directory_just_below_4GiB", 0xFFFF0000u, 0, 0},
                      large_case{"payloads_above_2GiB", 0x1000u, 0x90000000u, 0xB0000000u},
                      large_case{"payload_offsets_wrap_past_4GiB", 0xF0000000u, 0x10001000u, 0x10002000u}),
    [](const ::testing::TestParamInfo<large_case>& info) { return std::string(info.param.name); });

// The compressed image's area at 2.5 GiB expands like one right after the header.
TEST(large_offsets_kvt, image_area_above_2GiB_expands_and_records_its_result) {
    board b("large_offsets_kvt");
    const std::string packet = b.work_path("kvt.pTFT");
    const std::string output = b.work_path("kvt.out");
    const uint32_t area_offset = 0xA0000000u;
    const bytes image = pattern(100000, 11);

    packet_plan plan;
    plan.with_directory = false;
    plan.kvt_fs = make_kvt_fs_area(image, true);
    const bytes built = build_packet(plan);
    bytes header(built.begin(), built.begin() + HEADER_SIZE);
    write_le32(&header[HEADER_KVT_FS_OFFSET_AT], area_offset);
    ASSERT_TRUE(write_sparse(packet, {{0, header}, {area_offset, plan.kvt_fs}})) << "cannot write " << packet;

    board_options options;
    options.args = {"-kvt=" + output, packet};
    const board_run run = b.run(options);
    unlink(packet.c_str());

    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(after_core_device_line(run.out).find("***E"), std::string::npos) << run.out;
    const bytes expanded = with_correction_word(image);
    bytes written;
    ASSERT_TRUE(read_file(output, &written)) << run.out;
    EXPECT_TRUE(written == expanded) << "the expanded image differs; " << written.size() << " bytes";

    bytes result_record{0x05, '1', '.', '0', '0', 0, 0, 0, 0};
    write_le32(&result_record[5], uint32_t(expanded.size()));
    bytes result;
    ASSERT_TRUE(read_file(b.tmp_path("fwupd.result"), &result)) << run.out;
    EXPECT_TRUE(result == result_record);
}

// A directory offset far past the end of a small file is a read failure, not a seek failure:
// the seek itself succeeds on every target.
TEST(large_offsets_past_end, directory_beyond_the_file_fails_its_read) {
    board b("large_offsets_past_end");
    packet_plan plan;
    plan.with_directory = false;
    plan.mh_offset = 0xFFFFFFC0u;
    const std::string packet = b.write_packet("past_end.pTFT", plan);

    board_options options;
    options.args = {"-list", packet};
    const board_run run = b.run(options);

    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("[fwu] ***E: cannot read MH header\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("seek to MH packet header"), std::string::npos) << run.out;
}

}  // namespace

// Hand-made hostile packets and command lines, each run whole on the board: lengths that
// are negative or huge, offsets past the end of the file, payload positions that wrap past
// 2^32, areas that overlap, directories of exactly 32 and 33 entries, tags with NUL bytes
// and names of 300 characters. Every run must end with its own message and a value of the
// exit map, without a crash, with nothing left open or allocated, and with flash changed
// only where a component says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "case_names.h"
#include "lz77_compress.h"
#include "md5/md5.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "packet_check.h"
#include "reliability.h"
#include "status.h"

namespace {

using namespace reliability;

using case_names::operator<<;

const std::string PACKET = "p.pTFT";

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

component_plan uart() { return make_component("uart", text_bytes("uart settings")); }

packet_plan directory_of(std::vector<component_plan> components) {
    packet_plan design;
    design.components.push_back(uart());
    design.components.insert(design.components.end(), components.begin(), components.end());
    return design;
}

component_plan with_len(component_plan c, uint32_t len) {
    c.len = len;
    return c;
}

component_plan with_offs(component_plan c, uint32_t offs) {
    c.offs = offs;
    return c;
}

std::array<uint8_t, 16> digest_of(const bytes& data) {
    md5_context md5;
    md5_init(&md5);
    md5_update(&md5, data.data(), uint32_t(data.size()));
    md5_final(&md5);
    std::array<uint8_t, 16> digest;
    std::copy(md5.digest, md5.digest + 16, digest.begin());
    return digest;
}

// "uart" and further entries up to `count` in all, each with a payload of its own.
packet_plan with_entries(int count) {
    std::vector<component_plan> rest;
    for (int i = 1; i < count; ++i) rest.push_back(make_component("e" + std::to_string(100 + i), bytes{uint8_t(i)}));
    return directory_of(rest);
}

// 300 characters in three folders, since one name may have at most 255.
std::string long_name(char fill) {
    std::string name = std::string(100, fill) + "/" + std::string(100, fill) + "/" + std::string(98, fill);
    return name;
}

// The first 255 characters of a message, as the trace channel cuts it.
std::string cut(const std::string& message) { return message.substr(0, 255); }

struct hostile_case {
    const char* name;
    std::function<packet_plan()> packet;
    std::vector<std::string> options;      // before the packet name
    std::vector<std::string> alternatives;  // the output contains one of these texts
    std::vector<int> statuses;              // the matching status for each alternative
    std::vector<flash_range> ranges = {};   // where flash may change, and how it must end
    std::string packet_name = PACKET;
    std::string argv0 = UPDATER_NAME;
    // The outcome rests on what the board's file system or memory allows, which the packet
    // check cannot see; so does every case with several alternatives.
    bool board_decides = false;
};

constexpr uint32_t WRAPPED_HEADER_FLASH = AREA1 + 0x1000;

// The image handler's first line for components[index].
std::string record_heading(const packet_plan& design, size_t index, const std::string& len) {
    packet_layout layout = layout_packet(design);
    char position[16];
    snprintf(position, sizeof position, "0x%08x", layout.mh_offset + layout.offs.at(index));
    const std::array<char, 4>& tag = design.components.at(index).tag;
    return "[fwu] handling record '" + std::string(tag.begin(), tag.end()) + "': " + len + " @ " + position + "\n";
}

// A digest as the listing prints it.
std::string listed_digest(const bytes& payload) {
    std::string text;
    char hex[3];
    for (uint8_t b : digest_of(payload)) {
        snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text;
}

// A "linx" entry whose payload position mh_offset + offs wraps past 2^32 to the start of
// the file: the 60 header bytes are its payload, with their own digest.
packet_plan wrapped_header_packet(bytes* header_out) {
    packet_plan design = directory_of({make_component("linx", bytes(KVT_HEADER_SIZE, 0), WRAPPED_HEADER_FLASH)});
    uint32_t mh_offset = layout_packet(design).mh_offset;
    design.components[1].offs = uint32_t(0x100000000ull - mh_offset);
    design.components[1].len = KVT_HEADER_SIZE;
    bytes packet = build_packet(design);
    bytes header(packet.begin(), packet.begin() + KVT_HEADER_SIZE);
    design.components[1].md5sum = digest_of(header);
    if (header_out != nullptr) *header_out = header;
    return design;
}

// Two images that share one payload.
packet_plan shared_payload_packet() {
    bytes payload = pattern(BLOCK + 10, 41);
    packet_plan design = directory_of({make_component("linx", payload, AREA1), make_component("rtfs", bytes(), AREA2)});
    uint32_t offs = layout_packet(design).offs.at(1);
    design.components[2].offs = offs;
    design.components[2].len = uint32_t(payload.size());
    design.components[2].md5sum = digest_of(payload);
    return design;
}

std::vector<hostile_case> hostile_cases() {
    const bytes shared = pattern(BLOCK + 10, 41);
    bytes header;
    wrapped_header_packet(&header);
    auto negative_len = [] { return directory_of({with_len(make_component("linx", pattern(100, 1), AREA1), 0xFFFFFFFFu)}); };
    auto huge_len = [] { return directory_of({with_len(make_component("rtfs", pattern(100, 2), AREA2), 0x7FFFFFFFu)}); };
    return {
        {"negative_len_image", negative_len, {"-exec_all"},
         {record_heading(negative_len(), 1, "-1") + "***E: data does not match in MTD device\n"}, {ST_USAGE}},
        {"huge_len_image", huge_len, {"-exec_all"},
         {record_heading(huge_len(), 1, "2147483647") + "***E: data does not match in MTD device\n"}, {ST_USAGE}},
        {"negative_len_erase", [] { return directory_of({make_erase(AREA1, 0xFFFFFFFFu)}); }, {"-exec_all"},
         {"[fwu] handling eras record:     ***E: data does not match in MTD device\n"}, {ST_USAGE}},
        // Taken as at most 31 bytes, the record ends where the file does.
        {"negative_len_version", [] { return directory_of({with_len(make_component("vers", text_bytes("3.01a")), 0xFFFFFFFFu)}); },
         {"-version=3.00c", "-exec_all"}, {"[fwu] version record found: '3.01a'\n"}, {ST_OK}},
        // Whether 4 GiB can be had depends on the machine; either way the run goes on.
        {"negative_len_fwup", [] { return directory_of({with_len(make_component("fwup", text_bytes("#!/bin/sh\n")), 0xFFFFFFFFu)}); },
         {"-list"},
         {"[fwu] handle fwup record\n***E: out of memory allocating -1 bytes\nKVT Packet information:\n",
          "[fwu] handle fwup record\n[fwu] ***E: cannot read record, errno="},
         {ST_NO_MEMORY, ST_BAD_PACKET}},
        {"negative_kvt_fs_len", [] {
             packet_plan design;
             design.with_directory = false;
             design.kvt_fs = make_kvt_fs_area(pattern(5000, 3), true);
             design.kvt_fs_len = 0xFFFFFFFFu;
             return design;
         },
         {"-kvt=out.img"}, {"--- decompressed "}, {ST_OK}},
        {"image_payload_past_end", [] { return directory_of({with_offs(make_component("linx", pattern(100, 4), AREA1), 0x10000000u)}); },
         {"-exec_all"}, {"[fwu] ***E: cannot read record(0), errno=0\n\n"}, {ST_BAD_PACKET}},
        {"version_past_end", [] { return directory_of({with_offs(make_component("vers", text_bytes("3.01a")), 0x7FFFFFF0u)}); },
         {"-version=3.00c"},
         {"[fwu] ***E: cannot read version record, errno=0\n"
          "[fwu] package version not newer than firmware: execution aborted\n"},
         {ST_BAD_PACKET}},
        {"fwup_past_end", [] { return directory_of({with_offs(make_component("fwup", text_bytes("#!/bin/sh\n")), 0xFFFFFF00u)}); },
         {"-list"}, {"[fwu] handle fwup record\n[fwu] ***E: cannot read record, errno=0\n"}, {ST_BAD_PACKET}},
        {"kvt_area_past_end", [] {
             packet_plan design = directory_of({});
             design.kvt_fs_offset = 0x40000000u;
             return design;
         },
         {"-kvt=out.img"}, {"[fwu] ***E: cannot read LZ77 magic word: 0\n"}, {ST_BAD_PACKET}},
        {"directory_past_end", [] {
             packet_plan design = directory_of({});
             design.mh_offset = 0xFFFFFFF0u;
             return design;
         },
         {"-list"}, {"[fwu] ***E: cannot read MH header\n"}, {ST_BAD_PACKET}},
        {"payload_position_wraps_to_the_header", [] { return wrapped_header_packet(nullptr); }, {"-exec_all"},
         {"[fwu] handling record 'linx': 60 @ 0x00000000\n     erasing first block... done\n"}, {ST_OK},
         {{WRAPPED_HEADER_FLASH, header, uint32_t(header.size())}}},
        {"images_share_one_payload", [] { return shared_payload_packet(); }, {"-exec_all"},
         {record_heading(shared_payload_packet(), 1, "65546")}, {ST_OK},
         {{AREA1, shared, BLOCK + 10}, {AREA2, shared, BLOCK + 10}}},
        {"image_area_is_the_directory", [] {
             packet_plan design = directory_of({});
             design.kvt_fs_offset = layout_packet(design).mh_offset;
             return design;
         },
         {"-kvt=out.img"}, {"[fwu] ***E: LZ77 not found\n"}, {ST_BAD_PACKET}},
        {"thirty_two_entries", [] { return with_entries(32); }, {"-list", "-exec_all"},
         {"    mh[31]: e131: offs="}, {ST_OK}},
        {"thirty_three_entries", [] { return with_entries(33); }, {"-list"},
         {"[fwu] ***E: too much MH packets\n"}, {ST_NO_MEMORY}},
        {"tags_with_nul_bytes", [] {
             component_plan inner = make_component("li", pattern(10, 5), AREA1);
             inner.tag = {'l', 'i', '\0', 'x'};
             component_plan leading = make_component("abc", pattern(10, 6), AREA2);
             leading.tag = {'\0', 'a', 'b', 'c'};
             return directory_of({inner, leading});
         },
         {"-list", "-exec_all"},
         {"    mh[1]: li" + listed_digest(pattern(10, 5)) + "\n    mh[2]: " + listed_digest(pattern(10, 6)) + "\n"},
         {ST_OK}},
        {"packet_name_of_300_characters", [] { return directory_of({}); }, {"-list"},
         {cut("[fwu] using packet file: '" + long_name('n') + "'\n") + "KVT Packet information:\n"}, {ST_OK}, {},
         long_name('n')},
        {"output_name_of_300_characters", [] {
             packet_plan design;
             design.with_directory = false;
             design.kvt_fs = make_kvt_fs_area(pattern(100, 7), true);
             return design;
         },
         {"-kvt=" + long_name('k')},
         {cut("[fwu] ***E: cannot open KVT output file '" + long_name('k') + "', errno=2\n") + "[fwu] ***E: "},
         {ST_USAGE}, {}, PACKET, UPDATER_NAME, true},
        {"program_name_of_300_characters", [] { return directory_of({}); }, {"-list"},
         {cut("[fwu] '" + long_name('a') + "' returning 0 to shell\n")}, {ST_OK}, {}, PACKET, long_name('a')},
    };
}

class hostile_packet : public ::testing::TestWithParam<hostile_case> {};

TEST_P(hostile_packet, EndsWithItsMessageAndLeavesNothingBehind) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const hostile_case& c = GetParam();
    board b;
    const flash_pair before = distinct_flash();
    b.set_flash1(before.flash1);
    b.set_flash2(before.flash2);
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(b.work_path(c.packet_name)).parent_path(), ignored);
    b.write_packet(c.packet_name, c.packet());

    const std::string report = b.root() + "/report";
    board_options options;
    options.argv0 = c.argv0;
    options.args = c.options;
    options.args.push_back(c.packet_name);
    options.preload = {fault_library()};
    options.env = {"QUOR_FAULT_REPORT=" + report};
    board_run run = b.run(options);

    EXPECT_FALSE(sanitizer_report(run.err)) << run.err;
    EXPECT_LT(run.exit_code, EXIT_SIGNAL_BASE) << "ended by a signal\n" << run.out << run.err;
    expect_nothing_left(read_report(report), c.name);
    size_t matched = c.alternatives.size();
    for (size_t i = 0; i < c.alternatives.size(); ++i) {
        if (run.out.find(c.alternatives[i]) != std::string::npos) matched = i;
    }
    ASSERT_LT(matched, c.alternatives.size()) << "none of the expected texts in the output:\n" << run.out;
    const int status = c.statuses[matched];
    EXPECT_EQ(run.exit_code, reported_exit(status) & 0xFF) << run.out;
    if (reported_exit(status) > 255) {
        EXPECT_NE(run.out.find("[fwu] ***E: unexpected return code " + std::to_string(status) + "\n"),
                  std::string::npos)
            << run.out;
    }
    // The packet check, given the same options, predicts what the script sees.
    bytes file;
    ASSERT_TRUE(read_file(b.work_path(c.packet_name), &file));
    if (!c.board_decides && c.alternatives.size() == 1) {
        EXPECT_EQ(shell_exit_value(check_packet(file, parse_updater_options(c.options))), run.exit_code) << run.out;
    }
    flash_pair expected = programmed(before, c.ranges);
    EXPECT_TRUE(run.flash1 == expected.flash1 && run.flash2 == expected.flash2)
        << "flash does not hold what the components say\n" << run.out;
    drop_board_folder(b);
}

INSTANTIATE_TEST_SUITE_P(cases, hostile_packet, ::testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case>& info) { return info.param.name; });

}  // namespace

// Malformed packets on the simulated board: valid packets, randomly mutated from fixed
// seeds, must end every run with a value of the exit map, its closing line, and no crash or
// sanitizer report. A failing packet is kept in the board's working folder under its seed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "board.h"
#include "expected.h"
#include "packet_builder.h"

namespace {

const std::string NAME = "quor_fwupd";
constexpr int PACKETS_PER_BLOCK = 25;
constexpr int BLOCKS = 12;

// Offsets of the 32-bit fields a mutation likes to hit: header, then the first entries.
const std::vector<size_t> FIELD_OFFSETS = {16, 20, 44, 48, 60 + 16 + 4, 60 + 16 + 8, 60 + 16 + 12,
                                           60 + 16 + 64 + 4, 60 + 16 + 64 + 8, 60 + 16 + 128 + 8};
// Sizes around the header and an entry, sign and range limits, and flash addresses at the
// edges of both areas (0xF0100000 to 0xF0400000 and on to 0xF0800000).
const std::vector<uint32_t> FIELD_VALUES = {0,          1,          59,         60,         64,        0x7FFFFFFF,
                                            0x80000000, 0xFFFFFFFF, 0xF0100000, 0xF03FFFFF, 0xF0400000, 0xF07F0000,
                                            0x00010000, 0x00300001};

bytes lz_area() {
    bytes area = {'L', 'Z', '7', '7'};
    bytes coded = pattern(40, 77);
    area.insert(area.end(), coded.begin(), coded.end());
    return area;
}

// The valid packets the mutations start from; none carries a "fwup" entry.
std::vector<packet_plan> base_packets() {
    packet_plan full;
    full.version = {{'3', '.', '1', '0'}};
    full.kvt_fs = lz_area();
    full.components = {make_component("uart", bytes{'u'}), make_component("vers", bytes{'3', '.', '2', '0', 'a'}),
                       make_component("linx", pattern(300, 1), 0xF0100000),
                       make_component("rtfs", pattern(70, 2), 0xF07FFF00), make_erase(0xF0200000, 0x100)};
    packet_plan no_image = full;
    no_image.kvt_fs.clear();
    packet_plan small;
    small.components = {make_component("uart", bytes())};
    packet_plan header_only;
    header_only.with_directory = false;
    return {full, no_image, small, header_only};
}

void set_le32(bytes* file, size_t at, uint32_t value) {
    for (int i = 0; i < 4 && at + i < file->size(); ++i) (*file)[at + i] = uint8_t(value >> (8 * i));
}

void mutate(bytes* file, std::mt19937* random) {
    std::uniform_int_distribution<int> kind(0, 4);
    auto below = [random](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(*random); };
    const int steps = 1 + int(below(4));
    for (int step = 0; step < steps && !file->empty(); ++step) {
        switch (kind(*random)) {
            case 0: (*file)[below(file->size())] ^= uint8_t(1u << below(8)); break;
            case 1: (*file)[below(file->size())] = uint8_t(below(256)); break;
            case 2: set_le32(file, FIELD_OFFSETS[below(FIELD_OFFSETS.size())], FIELD_VALUES[below(FIELD_VALUES.size())]); break;
            case 3: file->resize(below(file->size() + 1)); break;
            default: {
                size_t at = below(file->size() + 1);
                file->insert(file->begin() + long(at), size_t(1 + below(64)), uint8_t(below(256)));
                break;
            }
        }
    }
}

const std::vector<std::vector<std::string>> COMMAND_LINES = {
    {"-list", "p.pTFT"},
    {"p.pTFT", "-exec_all"},
    {"-version=3.00a", "-exec_all", "-list", "p.pTFT"},
    {"-exec=linx", "p.pTFT"},
    {"-kvt=/tmp/image.bin", "-exec_all", "p.pTFT"},
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class mutated_packets : public testing::TestWithParam<int> {};

TEST_P(mutated_packets, end_with_a_value_of_the_exit_map) {
    const std::vector<packet_plan> bases = base_packets();
    board b;
    for (int i = 0; i < PACKETS_PER_BLOCK; ++i) {
        const uint32_t seed = uint32_t(GetParam() * PACKETS_PER_BLOCK + i);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        bytes file = build_packet(bases[seed % bases.size()]);
        mutate(&file, &random);
        ASSERT_TRUE(write_file(b.work_path("p.pTFT"), file));

        board_options options;
        options.args = COMMAND_LINES[(seed / bases.size()) % COMMAND_LINES.size()];
        options.argv0 = NAME;
        board_run run = b.run(options);

        bool ended_as_mapped = false;
        for (int exit_value : {0, 1, 2, 3, 4, 257, 258, 262}) {
            if (run.exit_code == (exit_value & 0xFF) && ends_with(run.out, closing_line(NAME, exit_value))) {
                ended_as_mapped = true;
            }
        }
        EXPECT_TRUE(ended_as_mapped) << "exit value " << run.exit_code << ", output ends with: "
                                     << run.out.substr(run.out.size() > 300 ? run.out.size() - 300 : 0);
        EXPECT_EQ(run.err, "");
        if (!ended_as_mapped || !run.err.empty()) write_file(b.work_path("failed-" + std::to_string(seed) + ".pTFT"), file);
    }
}

INSTANTIATE_TEST_SUITE_P(seeds, mutated_packets, testing::Range(0, BLOCKS),
                         [](const testing::TestParamInfo<int>& info) { return "seed_" + std::to_string(info.param); });

}  // namespace

// Power cuts: the updater is killed with SIGKILL at every block operation of two image
// components and an erase: before each flash write, in the middle of each (a torn block),
// and before each read-back. The flash must then hold exactly what the blocks written so
// far make of it: an image range untouched, starting with its first 64 KiB erased, or
// holding the whole new image; an erase range cleared up to the cut. A second run of the
// same packet must then complete and verify everything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "packet_builder.h"
#include "reliability.h"

namespace {

using namespace reliability;

const std::string PACKET = "p.pTFT";
constexpr int EXIT_KILLED = EXIT_SIGNAL_BASE + 9;

// One block write of a run, in the order the updater makes them.
struct block_write {
    size_t range;     // index into the ranges
    uint32_t offset;  // in the range
    bytes data;
};

const std::vector<flash_range>& cut_ranges() {
    static const std::vector<flash_range> ranges = {
        {AREA1 + 0x20000, pattern(2 * BLOCK + 1000, 31), 2 * BLOCK + 1000},  // linx
        {AREA2 + 0x50000, pattern(BLOCK + 700, 32), BLOCK + 700},            // rtfs
        {AREA1 + 0x200000, {}, 2 * BLOCK + 123},                             // eras
    };
    return ranges;
}

packet_plan cut_packet() {
    const std::vector<flash_range>& r = cut_ranges();
    packet_plan design;
    design.components = {make_component("uart", bytes{'u', 'a', 'r', 't'}), make_component("linx", r[0].image, r[0].flash),
                       make_component("rtfs", r[1].image, r[1].flash), make_erase(r[2].flash, r[2].length)};
    return design;
}

bytes slice(const bytes& data, size_t from, size_t length) {
    return bytes(data.begin() + long(from), data.begin() + long(from + length));
}

// An image clears its first block, writes the rest in order and its first block last; an
// erase clears its blocks in order.
std::vector<block_write> block_order(const std::vector<flash_range>& ranges) {
    std::vector<block_write> writes;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const flash_range& r = ranges[i];
        uint32_t first = r.length < BLOCK ? r.length : BLOCK;
        if (r.erase()) {
            for (uint32_t at = 0; at < r.length; at += BLOCK) {
                writes.push_back({i, at, erased(r.length - at < BLOCK ? r.length - at : BLOCK)});
            }
            continue;
        }
        writes.push_back({i, 0, erased(first)});
        for (uint32_t at = BLOCK; at < r.length; at += BLOCK) {
            writes.push_back({i, at, slice(r.image, at, r.length - at < BLOCK ? r.length - at : BLOCK)});
        }
        writes.push_back({i, 0, slice(r.image, 0, first)});
    }
    return writes;
}

// The flash after the first `done` writes, and the first `torn` bytes of the next one.
flash_pair after_writes(flash_pair images, const std::vector<flash_range>& ranges,
                        const std::vector<block_write>& writes, size_t done, size_t torn) {
    for (size_t i = 0; i < writes.size() && i <= done; ++i) {
        size_t length = i < done ? writes[i].data.size() : (torn < writes[i].data.size() ? torn : 0);
        const flash_range& r = ranges[writes[i].range];
        bytes& image = image_of(&images.flash1, &images.flash2, r.flash);
        std::copy(writes[i].data.begin(), writes[i].data.begin() + long(length),
                  image.begin() + long(offset_of(r.flash) + writes[i].offset));
    }
    return images;
}

enum class cut_point { before_write, torn_write, before_read };

struct cut_case {
    cut_point point;
    size_t k;  // the k-th flash write or read of the run, from 1
};

std::string cut_name(const cut_case& c) {
    const char* point = c.point == cut_point::before_write ? "before_write"
                        : c.point == cut_point::torn_write ? "torn_write"
                                                           : "before_read";
    return std::string(point) + "_" + std::to_string(c.k);
}

std::ostream& operator<<(std::ostream& out, const cut_case& c) { return out << cut_name(c); }

board_options cut_options(const std::vector<std::string>& settings) {
    board_options options;
    options.argv0 = UPDATER_NAME;
    options.args = {"-exec_all", PACKET};
    options.preload = {fault_library()};
    options.env = settings;
    return options;
}

class power_cut : public ::testing::TestWithParam<cut_case> {};

TEST_P(power_cut, FlashHoldsTheBlocksWrittenAndASecondRunCompletes) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const cut_case& c = GetParam();
    const std::vector<flash_range>& ranges = cut_ranges();
    const std::vector<block_write> writes = block_order(ranges);
    ASSERT_LE(c.k, writes.size());
    const flash_pair before = distinct_flash();

    board b;
    b.set_flash1(before.flash1);
    b.set_flash2(before.flash2);
    b.write_packet(PACKET, cut_packet());
    std::vector<std::string> settings;
    size_t done = c.k - 1, torn = 0;
    switch (c.point) {
        case cut_point::before_write: settings = {"QUOR_CUT_WRITE=" + std::to_string(c.k)}; break;
        case cut_point::torn_write:
            settings = {"QUOR_CUT_WRITE=" + std::to_string(c.k), "QUOR_CUT_TORN=1"};
            torn = writes[c.k - 1].data.size() / 2;
            break;
        case cut_point::before_read:
            settings = {"QUOR_CUT_READ=" + std::to_string(c.k)};
            done = c.k;  // each block is read back right after it is written
            break;
    }
    board_run cut = b.run(cut_options(settings));
    ASSERT_EQ(cut.exit_code, EXIT_KILLED) << "the cut did not come\n" << cut.out << cut.err;

    flash_pair expected = after_writes(before, ranges, writes, done, torn);
    EXPECT_TRUE(cut.flash1 == expected.flash1) << "area 1 does not hold the blocks written before the cut";
    EXPECT_TRUE(cut.flash2 == expected.flash2) << "area 2 does not hold the blocks written before the cut";
    EXPECT_TRUE(untouched_outside(ranges, before, cut));
    if (c.point != cut_point::torn_write) {
        // Whole blocks only: every image range is untouched, starts erased, or is complete.
        for (const flash_range& r : ranges) {
            const bytes& old = r.flash < AREA2 ? before.flash1 : before.flash2;
            const bytes& now = r.flash < AREA2 ? cut.flash1 : cut.flash2;
            range_state state = state_of(r, old, now);
            EXPECT_NE(state, range_state::broken) << "range at 0x" << std::hex << r.flash;
        }
    }

    // The same packet again, on the flash that the cut left.
    b.set_flash1(cut.flash1);
    b.set_flash2(cut.flash2);
    board_run again = b.run(cut_options({}));
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    const std::string closing = "[fwu] '" + std::string(UPDATER_NAME) + "' returning 0 to shell\n";
    EXPECT_TRUE(again.out.size() >= closing.size() &&
                again.out.compare(again.out.size() - closing.size(), closing.size(), closing) == 0)
        << again.out;
    EXPECT_EQ(error_messages(again.out), std::vector<std::string>{"***E: opening device /dev/quor_core, 2"})
        << again.out;
    flash_pair finished = programmed(before, ranges);
    EXPECT_TRUE(again.flash1 == finished.flash1 && again.flash2 == finished.flash2)
        << "the second run did not leave every component programmed";
    drop_board_folder(b);
}

std::vector<cut_case> all_cuts() {
    const size_t blocks = block_order(cut_ranges()).size();
    std::vector<cut_case> cases;
    for (cut_point point : {cut_point::before_write, cut_point::torn_write, cut_point::before_read}) {
        for (size_t k = 1; k <= blocks; ++k) cases.push_back({point, k});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(every_block, power_cut, ::testing::ValuesIn(all_cuts()),
                         [](const testing::TestParamInfo<cut_case>& info) { return cut_name(info.param); });

// The model above must be the updater's own order: an undisturbed run makes exactly these
// flash writes, each followed by its read-back, and no others.
TEST(power_cut_model, UndisturbedRunWritesTheBlocksInTheModelledOrder) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    b.write_packet(PACKET, cut_packet());
    const std::string log = b.root() + "/calls.log";
    board_options options = cut_options({"QUOR_FAULT_LOG=" + log});
    board_run run = b.run(options);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::string order;
    for (const counted_call& call : read_call_log(log)) {
        if (call.what.compare(0, 13, "/dev/mtdblock") != 0) continue;
        if (call.kind == "write") order += "w";
        if (call.kind == "read") order += "r";
    }
    std::string modelled;
    for (size_t i = 0; i < block_order(cut_ranges()).size(); ++i) modelled += "wr";
    EXPECT_EQ(order, modelled);
}

}  // namespace

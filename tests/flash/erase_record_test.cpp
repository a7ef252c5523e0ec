// Erase components ("eras") on the simulated board: ranges filled with 0xFF and verified,
// with a percentage after each block.
#include <gtest/gtest.h>

#include "board.h"
#include "case_names.h"
#include "flash_e2e.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

using case_names::operator<<;

// After the first block 65536 * 100 / 100000 rounds down to 65, and the remaining 34464 bytes
// bring it to 100. The text is spelled out instead of taken from eras_text, so a mistake shared by
// the helper and the updater would not go unnoticed. The range starts off a block boundary, and
// blocks are counted from its start.
TEST(erase_record, HundredThousandBytesShowSixtyFiveThenHundred) {
    board b("example");
    flash_pair expected = distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(AREA2 + 0x12345, 100000)}));

    board_run run = b.run(exec_all(packet));

    EXPECT_EQ(run.out, run_text(packet, ERAS_HEADING + "\b\b\b\b 65%\b\b\b\b100%\n", 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, AREA2 + 0x12345, erased(100000));
    expect_flash(run, expected);
}

TEST(erase_record, AllOfTheSecondAreaTakesSixtyFourBlocks) {
    board b("area2");
    flash_pair expected = distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(AREA2, FLASH2_SIZE)}));

    board_run run = b.run(exec_all(packet));

    std::string shown;
    // With all blocks full, k of them are k * 100 / 64 percent rounded down: 1 for the first, 3
    // for the second, 100 for the last.
    for (unsigned k = 1; k <= 64; ++k) shown += display(k * 100 / 64);
    EXPECT_EQ(run.out, run_text(packet, ERAS_HEADING + shown + "\n", 0));
    EXPECT_EQ(run.exit_code, 0);
    expected.flash2 = erased(FLASH2_SIZE);
    expect_flash(run, expected);
}

struct erase_case {
    const char* name;
    uint32_t flash;
    uint32_t len;
};

class erase_ranges : public ::testing::TestWithParam<erase_case> {};

TEST_P(erase_ranges, ClearExactlyTheRange) {
    const erase_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(c.flash, c.len)}));

    board_run run = b.run(exec_all(packet));

    EXPECT_EQ(run.out, run_text(packet, eras_text(c.len), 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, c.flash, erased(c.len));
    expect_flash(run, expected);
}

// An empty range expects the heading and a newline without any percentage, and place() then copies
// nothing. The 70001 bytes up to AREA2 show 93 and then 100.
const erase_case k_erase_cases[] = {
    {"len_zero_on_the_boundary", AREA2, 0},   // an empty range there lies in the first area
    {"len_zero_at_the_end", AREA_END, 0},
    {"one_block", AREA1 + 0x50000, 65536},
    {"one_byte", AREA1 + 3, 1},
    {"unaligned_to_end_of_area1", AREA2 - 70001, 70001},
    {"short_at_end_of_area2", AREA_END - 999, 999},
    {"all_of_area1", AREA1, FLASH1_SIZE},
};

INSTANTIATE_TEST_SUITE_P(ranges, erase_ranges, ::testing::ValuesIn(k_erase_cases),
                         [](const testing::TestParamInfo<erase_case>& info) { return std::string(info.param.name); });

// Ranges in neither area: the map's message on the handler's line, nothing written, and the
// run ends with ST_USAGE.
class erase_refusals : public ::testing::TestWithParam<erase_case> {};

TEST_P(erase_refusals, WriteNothing) {
    const erase_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(c.flash, c.len)}));

    board_run run = b.run(exec_all(packet));

    // Status 1 is reported as unexpected and "returning 257"; the shell sees 1.
    EXPECT_EQ(run.out, run_text(packet, ERAS_HEADING + "***E: data does not match in MTD device\n", 1));
    EXPECT_EQ(run.exit_code, 1);
    expect_flash(run, expected);
}

// The first case ends one byte beyond AREA2, and "below_area1" ends exactly where the first area
// begins. The last two overflow 32 bits: 0xFFFF0000 + 0x20000 comes out as 0x10000, and AREA1 +
// 0xFFFFFFFF as AREA1 - 1, so an end computed in 32 bits would look smaller than the start.
const erase_case k_erase_refusals[] = {
    {"crosses_into_area2", AREA2 - 0x10000, 0x10001},
    {"past_area2", AREA_END, 1},
    {"below_area1", AREA1 - 0x10000, 0x10000},
    {"wraps_past_4_GiB", 0xFFFF0000u, 0x20000},
    {"negative_len", AREA1, 0xFFFFFFFFu},
};

INSTANTIATE_TEST_SUITE_P(ranges, erase_refusals, ::testing::ValuesIn(k_erase_refusals),
                         [](const testing::TestParamInfo<erase_case>& info) { return std::string(info.param.name); });

// The heading has no newline of its own, so the message follows it directly, before any
// percentage. Status 14 becomes exit value 2.
TEST(erase_record, MissingDeviceIsReportedOnTheHandlersLine) {
    board b("missing_device");
    flash_pair expected = distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(AREA1 + 0x10000, 200000)}));
    board_options options = exec_all(packet);
    options.flash1 = false;

    board_run run = b.run(options);

    EXPECT_EQ(run.out, run_text(packet, ERAS_HEADING + "***E: opening device /dev/mtdblock1 for writing\n", 14));
    EXPECT_EQ(run.exit_code, 2);
    expect_flash(run, expected);
}

}  // namespace

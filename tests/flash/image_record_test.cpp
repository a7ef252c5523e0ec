// Image components ("linx", "rtfs") programmed on the simulated board: the exact output,
// the exit value and both flash images byte for byte.
#include <gtest/gtest.h>

#include "board.h"
#include "case_names.h"
#include "flash_e2e.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

using case_names::operator<<;

// The first block counts as finished although it is written last, so the displays start at two
// blocks: 131072 of 200000 bytes is 65 percent, 196608 is 98, and the last 3392 bytes make it 100.
// The text is written out by hand to check the updater independently of displays() and
// record_text().
TEST(image_record, WorkedExampleShowsThreeDisplaysAndProgramsOnlyItsRange) {
    board b("worked");
    flash_pair expected = distinct_flash(&b);
    bytes payload = pattern(200000, 7);
    packet_plan plan = packet_of({make_component("linx", payload, AREA1 + 0x20000)});
    std::string packet = b.write_packet("p.pTFT", plan);
    uint32_t position = position_of(plan, 1);

    board_run run = b.run(exec_all(packet));

    std::string body = record_heading("linx", 200000, position) + "     erasing first block... done\n" +
                       "     writing all, but first:    \b\b\b\b 65%\b\b\b\b 98%\b\b\b\b100%" +
                       " done\n     writing first block... done\n";
    EXPECT_EQ(run.out, run_text(packet, body, 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, AREA1 + 0x20000, payload);
    expect_flash(run, expected);
}

// Lengths around the block size and ranges that end exactly at an area's end; a payload
// shorter than a block is written as a first block of its own length and nothing after
// the range changes, even where less than a block of the area is left.
struct length_case {
    const char* name;
    uint32_t flash;
    uint32_t len;
};

class image_lengths : public ::testing::TestWithParam<length_case> {};

TEST_P(image_lengths, ProgramsExactlyTheRange) {
    const length_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    // Seeding with the length gives the cases different contents.
    bytes payload = pattern(c.len, c.len);
    packet_plan plan = packet_of({make_component("rtfs", payload, c.flash)});
    std::string packet = b.write_packet("p.pTFT", plan);

    board_run run = b.run(exec_all(packet));

    EXPECT_EQ(run.out, run_text(packet, record_text("rtfs", c.len, position_of(plan, 1)), 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, c.flash, payload);
    expect_flash(run, expected);
}

// Up to 65536 bytes the first block is the whole payload, so no percentage appears between the
// "writing all, but first" text and its "done". One byte more gives a single display of 100, as do
// two full blocks. The 150001 bytes before AREA2 show 87 and then 100.
const length_case k_length_cases[] = {
    {"one_block", AREA1, 65536},
    {"one_block_and_a_byte", AREA1 + 0x10000, 65537},
    {"two_blocks", AREA2 + 0x30000, 131072},
    {"one_byte", AREA1 + 0x12345, 1},
    {"one_byte_short_of_a_block", AREA2 + 7, 65535},
    {"unaligned_end_of_area1", AREA2 - 150001, 150001},
    {"short_at_end_of_area1", AREA2 - 1000, 1000},
    {"short_at_end_of_area2", AREA_END - 40000, 40000},
    {"all_of_area1", AREA1, FLASH1_SIZE},
    {"all_of_area2", AREA2, FLASH2_SIZE},
};

INSTANTIATE_TEST_SUITE_P(ranges, image_lengths, ::testing::ValuesIn(k_length_cases),
                         [](const testing::TestParamInfo<length_case>& info) { return std::string(info.param.name); });

// Components refused before flash is touched: the message, the status, and both images
// exactly as they were.
struct refusal_case {
    const char* name;
    uint32_t flash;
    // Bytes really put into the packet; len and offs can make the directory entry claim something
    // else.
    uint32_t payload_size;
    std::optional<uint32_t> len;   // unset: the payload's size
    bool corrupt_md5sum;
    std::optional<uint32_t> offs;  // unset: where the builder put the payload
    const char* after_heading;     // the handler's text after its first line
    int status;
};

class image_refusals : public ::testing::TestWithParam<refusal_case> {};

// Builds one "linx" entry, overrides its directory fields where the case sets them, and expects
// the heading with the claimed values, followed by the refusal.
TEST_P(image_refusals, LeaveFlashUntouched) {
    const refusal_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    component_plan linx = make_component("linx", pattern(c.payload_size, 3), c.flash);
    linx.len = c.len;
    linx.offs = c.offs;
    linx.corrupt_md5sum = c.corrupt_md5sum;
    packet_plan plan = packet_of({linx});
    std::string packet = b.write_packet("p.pTFT", plan);
    // A given offs counts from mh_offset just as the builder's own does; index 1 is "linx", behind
    // the "uart" entry.
    uint32_t position = layout_packet(plan).mh_offset + (c.offs ? *c.offs : layout_packet(plan).offs[1]);
    // The heading prints the length as signed, so 0xFFFFFFFF is expected as -1.
    int32_t len = int32_t(c.len ? *c.len : c.payload_size);

    board_run run = b.run(exec_all(packet));

    EXPECT_EQ(run.out, run_text(packet, record_heading("linx", len, position) + c.after_heading, c.status));
    EXPECT_EQ(run.exit_code, shell_exit(c.status));
    expect_flash(run, expected);
}

// Digest and read failures end with status 10, ranges outside the areas with status 1. The range
// is judged before the payload is read: "negative_len" and "huge_len" have just 16 bytes in the
// packet, yet expect the area message. A length of 300000 fits the first area, so there the read
// fails, and errno stays 0 because reaching the end of a file is no system error. Unlike an erase,
// an image of length zero is refused.
const refusal_case k_refusal_cases[] = {
    {"digest_mismatch", AREA1, 200000, {}, true, {}, "[fwu] ***E: md5sum mismatch\n\n", 10},
    {"len_zero", AREA1, 0, {}, false, {}, "[fwu] ***E: cannot read record(0), errno=0\n\n", 10},
    {"payload_past_end_of_file", AREA1, 1000, 300000u, false, {}, "[fwu] ***E: cannot read record(0), errno=0\n\n", 10},
    {"offs_past_end_of_file", AREA1, 1000, {}, false, 0x10000000u, "[fwu] ***E: cannot read record(0), errno=0\n\n", 10},
    {"crosses_into_area2", AREA2 - 0x10000, 65537, {}, false, {}, "***E: data does not match in MTD device\n", 1},
    {"crosses_past_area2", AREA_END - 100, 101, {}, false, {}, "***E: data does not match in MTD device\n", 1},
    {"below_area1", AREA1 - 1, 16, {}, false, {}, "***E: data does not match in MTD device\n", 1},
    {"address_zero", 0, 16, {}, false, {}, "***E: data does not match in MTD device\n", 1},
    {"wraps_past_4_GiB", 0xFFFF0000u, 0x20000, {}, false, {}, "***E: data does not match in MTD device\n", 1},
    {"negative_len", AREA1, 16, 0xFFFFFFFFu, false, {}, "***E: data does not match in MTD device\n", 1},
    {"huge_len", AREA1, 16, 0x7FFFFFFFu, false, {}, "***E: data does not match in MTD device\n", 1},
};

INSTANTIATE_TEST_SUITE_P(packets, image_refusals, ::testing::ValuesIn(k_refusal_cases),
                         [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

// The device for the second area is absent, so "linx" stops within its first step and its message
// takes the place of " done". "rtfs" lies in the other area and is still programmed completely,
// but its success does not replace status 14, which the shell sees as 2.
TEST(image_record, MissingDeviceFailsTheClearingAndTouchesTheOtherArea) {
    board b("missing_device");
    flash_pair expected = distinct_flash(&b);
    packet_plan plan = packet_of({make_component("linx", pattern(100000, 1), AREA2 + 0x1000),
                                  make_component("rtfs", pattern(70000, 2), AREA1 + 0x1000)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.flash2 = false;

    board_run run = b.run(options);

    std::string body = record_heading("linx", 100000, position_of(plan, 1)) +
                       "     erasing first block...***E: opening device /dev/mtdblock2 for writing\n" +
                       record_text("rtfs", 70000, position_of(plan, 2));
    EXPECT_EQ(run.out, run_text(packet, body, 14));
    EXPECT_EQ(run.exit_code, 2);
    // Just the "rtfs" range is laid over the expected images; the second one keeps its starting
    // contents.
    place(&expected, AREA1 + 0x1000, pattern(70000, 2));
    expect_flash(run, expected);
}

}  // namespace

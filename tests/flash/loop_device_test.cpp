// The main programming cases on real block devices: loop devices of exactly 3 and 4 MiB
// seen as /dev/mtdblock1 and /dev/mtdblock2, where a transfer past a device's end fails
// as on flash. Needs root and free loop devices.
#include <gtest/gtest.h>

#include <unistd.h>

#include "board.h"
#include "case_names.h"
#include "flash_e2e.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

using case_names::operator<<;

// Checks only for effective root and read-write access to the loop control node; it does not prove
// that a loop device is free.
bool loop_devices_available() { return geteuid() == 0 && access("/dev/loop-control", R_OK | W_OK) == 0; }

struct loop_case {
    const char* name;
    std::vector<component_plan> components;
};

class loop_devices : public ::testing::TestWithParam<loop_case> {
protected:
    // A skip raised in SetUp keeps the test body from running, so without root no board is built
    // and no device is claimed.
    void SetUp() override {
        if (!loop_devices_available()) GTEST_SKIP() << "loop devices need root and a free /dev/loop*";
    }
};

TEST_P(loop_devices, ProgramExactlyTheRanges) {
    const loop_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    packet_plan plan = packet_of(c.components);
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.loop_devices = true;

    board_run run = b.run(options);

    std::string body;
    // Builds the expected text and the expected flash together, in packet order. A component with
    // another tag, such as "vers" in one of the cases, adds to neither, yet it still takes a place
    // in the packet, which is why the position is i + 1 and not a count of the images.
    for (size_t i = 0; i < c.components.size(); ++i) {
        const component_plan& component = c.components[i];
        std::string tag(component.tag.begin(), component.tag.end());
        if (tag == "eras") {
            body += eras_text(*component.len);
            place(&expected, component.flash, erased(*component.len));
        } else if (tag == "linx" || tag == "rtfs") {
            body += record_text(tag, uint32_t(component.payload.size()), position_of(plan, i + 1));
            place(&expected, component.flash, component.payload);
        }
    }
    EXPECT_EQ(run.out, run_text(packet, body, 0));
    EXPECT_EQ(run.exit_code, 0);
    expect_flash(run, expected);
}

// The cases named for a device's end put the last byte right there: 200000 bytes at AREA2 - 200000
// start at offset 2945728 of the 3145728-byte first device. The short images fill less than one
// block, so a transfer rounded up to 65536 bytes would run past the end and fail.
const loop_case k_loop_cases[] = {
    {"worked_example", {make_component("linx", pattern(200000, 31), AREA1 + 0x20000)}},
    {"typical_linx_and_rtfs",
     {make_component("vers", bytes{'3', '.', '0', '1'}), make_component("linx", pattern(300000, 32), AREA1),
      make_component("rtfs", pattern(1000000, 33), AREA2)}},
    {"image_ends_at_end_of_device1", {make_component("rtfs", pattern(200000, 34), AREA2 - 200000)}},
    {"short_image_ends_at_end_of_device1", {make_component("linx", pattern(1000, 35), AREA2 - 1000)}},
    {"short_image_ends_at_end_of_device2", {make_component("linx", pattern(5000, 36), AREA_END - 5000)}},
    {"all_of_device1", {make_component("linx", pattern(FLASH1_SIZE, 37), AREA1)}},
    {"erase_all_of_device2", {make_erase(AREA2, FLASH2_SIZE)}},
    {"erase_ends_at_end_of_device1", {make_erase(AREA2 - 100000, 100000)}},
};

INSTANTIATE_TEST_SUITE_P(cases, loop_devices, ::testing::ValuesIn(k_loop_cases),
                         [](const testing::TestParamInfo<loop_case>& info) { return std::string(info.param.name); });

TEST(loop_devices_power_loss, WrongReadBackOfTheThirdBlockStopsWithTheFirstBlockErased) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    if (!loop_devices_available()) GTEST_SKIP() << "loop devices need root and a free /dev/loop*";
    board b("power_loss");
    flash_pair expected = distinct_flash(&b);
    // Three blocks ending at the end of the first device; reads: 1 the cleared first
    // block, 2 the second block, 3 the third.
    const uint32_t len = 2 * BLOCK + 500;
    // The length is 131572, so the last block holds 500 bytes and stops exactly at the end of the
    // first device.
    const uint32_t flash = AREA2 - len;
    bytes payload = pattern(len, 38);
    packet_plan plan = packet_of({make_component("linx", payload, flash)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.loop_devices = true;
    options.preload = {fault_library()};
    options.env = {"QUOR_FLASH_CORRUPT_READ=3"};

    board_run run = b.run(options);

    // The display comes from 131072 * 100 / 131572, rounded down to 99. The third block gets no
    // display because its check fails first.
    std::string body = record_heading("linx", int32_t(len), position_of(plan, 1)) +
                       "     erasing first block... done\n     writing all, but first:    \b\b\b\b 99%" +
                       "***E: verifying written data\n";
    EXPECT_EQ(run.out, run_text(packet, body, 14));
    EXPECT_EQ(run.exit_code, 2);
    place(&expected, flash, erased(BLOCK));
    // The fault spoils only what is read back, so the third block is in flash although the run
    // reports it as wrong. The first block stays erased because its contents would be written
    // last.
    place(&expected, flash + BLOCK, slice(payload, BLOCK, len - BLOCK));
    expect_flash(run, expected);
}

}  // namespace

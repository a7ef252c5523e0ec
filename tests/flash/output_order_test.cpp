// When output reaches the caller relative to the flash work: every step text that waits for
// flash is flushed before the work starts and every display right after its block, also
// when standard output is a file; and with the core device open, each message is one
// record of its own.
#include <gtest/gtest.h>

#include "board.h"
#include "flash_e2e.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

// The preload's log in a compact form: "flush <text>", or "write|read <device> <offset>
// <length>" for a call that moved the whole length.
std::vector<std::string> describe(const std::vector<flash_event>& events) {
    std::vector<std::string> lines;
    for (const flash_event& e : events) {
        if (e.kind == "flush") {
            lines.push_back("flush " + e.flushed);
        } else {
            // The length in the line is the one asked for; a different result is added as " moved
            // <result>". A plain line therefore proves a complete transfer, and a failed call ends
            // in " moved -1".
            std::string line = e.kind + " " + e.device + " " + hex32(e.offset) + " " + std::to_string(e.asked);
            if (e.result != long(e.asked)) line += " moved " + std::to_string(e.result);
            lines.push_back(line);
        }
    }
    return lines;
}

// One block as the log shows it when all goes well: the write, then the read-back of the same
// offset and length. The lists are compared in order, so a read-back that came later or was
// missing would fail the test.
std::vector<std::string> block(const char* device, uint32_t offset, uint32_t length) {
    return {std::string("write ") + device + " " + hex32(offset) + " " + std::to_string(length),
            std::string("read ") + device + " " + hex32(offset) + " " + std::to_string(length)};
}

void append(std::vector<std::string>* lines, const std::vector<std::string>& more) {
    lines->insert(lines->end(), more.begin(), more.end());
}

// Loads the fault preload with nothing but its log switched on. The updater writes the log under
// /tmp, and the tests read it through the board's tmp_path. A caller that wants a fault as well
// must add to env, not replace it, or the log is lost.
board_options logged(const std::string& packet) {
    board_options options = exec_all(packet);
    options.preload = {fault_library()};
    options.env = {"QUOR_FLASH_LOG=/tmp/flash.log"};
    return options;
}

// What a run without the core device prints before its first component. The line about opening the
// device is missing when that device is present.
std::string start_text(const std::string& packet) {
    return "[fwu] ***E: opening device /dev/quor_core, 2\n[fwu] using packet file: '" + packet + "'\n";
}

TEST(output_order, ImageStepsAreFlushedBeforeTheirFlashWork) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b("image");
    distinct_flash(&b);
    packet_plan plan = packet_of({make_component("linx", pattern(200000, 21), AREA1 + 0x10000)});
    std::string packet = b.write_packet("p.pTFT", plan);

    board_run run = b.run(logged(packet));
    ASSERT_EQ(run.exit_code, 0);

    const char* dev = "/dev/mtdblock1";
    // Nothing before the first block has to wait for flash, so the start text, the heading and the
    // first step arrive in a single flush.
    std::vector<std::string> expected = {
        "flush " + start_text(packet) + record_heading("linx", 200000, position_of(plan, 1)) +
        "     erasing first block..."};
    append(&expected, block(dev, 0x10000, BLOCK));
    expected.push_back("flush  done\n");
    expected.push_back("flush      writing all, but first:    ");
    append(&expected, block(dev, 0x20000, BLOCK));
    // Percentages count the first block as done although it is only cleared so far: 131072 * 100 /
    // 200000 gives 65, and 196608 gives 98.
    expected.push_back("flush \b\b\b\b 65%");
    append(&expected, block(dev, 0x30000, BLOCK));
    expected.push_back("flush \b\b\b\b 98%");
    // The rest after three whole blocks: 200000 - 196608 = 3392.
    append(&expected, block(dev, 0x40000, 3392));
    expected.push_back("flush \b\b\b\b100%");
    // No flash work lies between the end of one step and the start of the next, so both texts
    // share one flush. The block at 0x10000 then appears a second time, now with its contents.
    expected.push_back("flush  done\n     writing first block...");
    append(&expected, block(dev, 0x10000, BLOCK));
    expected.push_back("flush  done\n");
    EXPECT_EQ(describe(read_flash_log(b.tmp_path("flash.log"))), expected);
}

TEST(output_order, EraseFlushesOnlyItsDisplays) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b("erase");
    distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(AREA2 + 0x1000, 100000)}));

    board_run run = b.run(logged(packet));
    ASSERT_EQ(run.exit_code, 0);

    const char* dev = "/dev/mtdblock2";
    // An erase does not flush its heading before the work, so the first block's transfers come
    // ahead of any text. The heading goes out together with the first display.
    std::vector<std::string> expected = block(dev, 0x1000, BLOCK);
    expected.push_back("flush " + start_text(packet) + ERAS_HEADING + "\b\b\b\b 65%");
    // The second block starts at 0x1000 + 0x10000 and holds the remaining 100000 - 65536 = 34464
    // bytes.
    append(&expected, block(dev, 0x11000, 34464));
    expected.push_back("flush \b\b\b\b100%");
    EXPECT_EQ(describe(read_flash_log(b.tmp_path("flash.log"))), expected);
}

TEST(output_order, FailedWriteIsNotReadBack) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b("no_read_back");
    distinct_flash(&b);
    packet_plan plan = packet_of({make_component("linx", pattern(200000, 22), AREA1)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = logged(packet);
    // Write 1 clears the first block, so write 2 is the first one of the remaining blocks.
    options.env.push_back("QUOR_FLASH_FAIL_WRITE=2");

    board_run run = b.run(options);
    ASSERT_EQ(run.exit_code, 2);

    const char* dev = "/dev/mtdblock1";
    std::vector<std::string> expected = {"flush " + start_text(packet) +
                                         record_heading("linx", 200000, position_of(plan, 1)) +
                                         "     erasing first block..."};
    append(&expected, block(dev, 0, BLOCK));
    expected.push_back("flush  done\n");
    expected.push_back("flush      writing all, but first:    ");
    // Spelled out instead of using block(), which would also expect a read-back. The error text
    // must be the very next event.
    expected.push_back("write /dev/mtdblock1 " + hex32(BLOCK) + " 65536 moved -1");
    expected.push_back("flush ***E: writing to flash, errno=5\n");
    EXPECT_EQ(describe(read_flash_log(b.tmp_path("flash.log"))), expected);
}

TEST(output_order, CoreDeviceGetsEachMessageAsOneRecord) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b("core_records");
    distinct_flash(&b);
    packet_plan plan = packet_of({make_component("rtfs", pattern(200000, 23), AREA2), make_erase(AREA1, 100000)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.core_device = true;

    board_run run = b.run(options);

    // Records follow the messages, not the flushes: " done" and the line end after it are two
    // records here, while " done\n     writing first block..." is one.
    std::vector<std::string> expected = {"[fwu] using packet file: '" + packet + "'\n",
                                         record_heading("rtfs", 200000, position_of(plan, 1)),
                                         "     erasing first block...",
                                         " done\n",
                                         "     writing all, but first:    ",
                                         "\b\b\b\b 65%",
                                         "\b\b\b\b 98%",
                                         "\b\b\b\b100%",
                                         " done\n     writing first block...",
                                         " done",
                                         "\n",
                                         ERAS_HEADING,
                                         "\b\b\b\b 65%",
                                         "\b\b\b\b100%",
                                         "\n",
                                         "[fwu] 'quor_fwupd' returning 0 to shell\n"};
    EXPECT_EQ(run.records, expected);
    EXPECT_TRUE(run.bad_records.empty());
    // With the core device open, the messages go there and standard output stays empty.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 0);
}

}  // namespace

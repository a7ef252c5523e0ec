// Failures in the middle of programming, injected by the flash fault preload: the order of
// the blocks must leave the first 64 KiB of an image erased until every other block is
// written and verified, and whatever fails must end the run with exit value 2.
#include <gtest/gtest.h>

#include "board.h"
#include "flash_e2e.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

// Five blocks: the first, three whole ones and a last one of 1,000 bytes. Flash calls of
// each kind come in this order: 1 clears the first block, 2 to 5 write the rest, 6 writes
// the first block.
constexpr uint32_t IMAGE_FLASH = AREA1 + 0x40000;
// 263144 bytes, so the last block is a short one and the loops below also meet a length other than
// BLOCK.
constexpr uint32_t IMAGE_LEN = 4 * BLOCK + 1000;
constexpr int REST_BLOCKS = 4;
// One call clears the first block and REST_BLOCKS calls write the others, so the last write is
// call 4 + 2 = 6. This holds only while each block moves in a single call, without
// QUOR_FLASH_CHUNK.
constexpr int FINAL_CALL = REST_BLOCKS + 2;

enum class fault { fail_write, fail_read, corrupt_read };

// The setting is the name of the environment variable; the tests append "=<call>" to choose which
// call fails, and also build the board and test names from it.
struct fault_kind {
    fault kind;
    const char* setting;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const fault_kind& f) { return out << f.setting; }

const fault_kind k_faults[] = {
    {fault::fail_write, "QUOR_FLASH_FAIL_WRITE", "***E: writing to flash, errno=5"},
    {fault::fail_read, "QUOR_FLASH_FAIL_READ", "***E: reading flash, errno=5"},
    {fault::corrupt_read, "QUOR_FLASH_CORRUPT_READ", "***E: verifying written data"},
};

// The settings become the whole environment list, so a test that also wants the log must pass that
// setting along with the fault.
board_options with_faults(const std::string& packet, std::vector<std::string> settings) {
    board_options options = exec_all(packet);
    options.preload = {fault_library()};
    options.env = std::move(settings);
    return options;
}

// Blocks are numbered from 0, the first one being 0. Numbers 0 to 3 give BLOCK and number 4 gives
// the remaining 1000 bytes.
uint32_t block_length(int block) { return block < REST_BLOCKS ? BLOCK : IMAGE_LEN - REST_BLOCKS * BLOCK; }

class image_power_loss : public ::testing::TestWithParam<std::tuple<fault_kind, int>> {};

// Rebuilds, for one kind of fault at one call, the text and flash the updater should leave behind.
// In every case but a read fault at the final call, the first block must not hold its image
// contents.
TEST_P(image_power_loss, FirstBlockStaysErasedUntilTheRestIsVerified) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const fault_kind& f = std::get<0>(GetParam());
    const int call = std::get<1>(GetParam());
    board b(std::string(f.setting) + "_" + std::to_string(call));
    flash_pair expected = distinct_flash(&b);
    bytes payload = pattern(IMAGE_LEN, 77);
    packet_plan plan = packet_of({make_component("linx", payload, IMAGE_FLASH)});
    std::string packet = b.write_packet("p.pTFT", plan);

    board_run run = b.run(with_faults(packet, {std::string(f.setting) + "=" + std::to_string(call)}));

    // A failed write leaves its block as it was; a failed or wrong read-back follows a
    // write that did happen.
    const bool block_written = f.kind != fault::fail_write;
    std::string body = record_heading("linx", int32_t(IMAGE_LEN), position_of(plan, 1)) + "     erasing first block...";
    if (call == 1) {
        // When the clearing write itself fails, the old contents of the first block remain.
        if (block_written) place(&expected, IMAGE_FLASH, erased(BLOCK));
        body += f.message;
    } else {
        place(&expected, IMAGE_FLASH, erased(BLOCK));
        body += " done\n     writing all, but first:    ";
        uint32_t done = BLOCK;
        // Block n is handled by call n + 1, so this loop covers the blocks finished before the
        // failing call. For call 4 these are blocks 1 and 2: done ends at 196608 and the displays
        // are 49% and 74%. For call 2 the loop adds nothing.
        for (int block = 1; block <= REST_BLOCKS && block + 1 < call; ++block) {
            place(&expected, IMAGE_FLASH + done, slice(payload, done, block_length(block)));
            done += block_length(block);
            body += display(unsigned(uint64_t(done) * 100 / IMAGE_LEN));
        }
        if (call < FINAL_CALL) {
            // The failing block is number call - 1. After a read fault it is in flash, but it gets
            // no display, since that comes only after the check.
            if (block_written) place(&expected, IMAGE_FLASH + done, slice(payload, done, block_length(call - 1)));
        } else {
            body += " done\n     writing first block...";
            // A read fault here leaves the complete image in flash, and the run must still report
            // failure.
            if (block_written) place(&expected, IMAGE_FLASH, slice(payload, 0, BLOCK));
        }
        body += f.message;
    }
    body += "\n";
    // The expected text is built with 14, while the process itself exits with 2; the two values
    // differ and are checked separately.
    EXPECT_EQ(run.out, run_text(packet, body, 14));
    EXPECT_EQ(run.exit_code, 2);
    expect_flash(run, expected);
}

// The end of Range is exclusive, so calls 1 to 6 are run with each of the three faults, 18 tests
// in all.
INSTANTIATE_TEST_SUITE_P(every_block, image_power_loss,
                         ::testing::Combine(::testing::ValuesIn(k_faults), ::testing::Range(1, FINAL_CALL + 1)),
                         [](const testing::TestParamInfo<std::tuple<fault_kind, int>>& info) {
                             // Cuts off the 11 characters of "QUOR_FLASH_", which gives names such
                             // as FAIL_WRITE_call_1.
                             return std::string(std::get<0>(info.param).setting).substr(11) + "_call_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// An erase of 200,000 bytes in four blocks, failing in block k: the blocks before it are
// cleared, the rest of the range is untouched.
constexpr uint32_t ERASE_FLASH = AREA2 + 0x1234;
constexpr uint32_t ERASE_LEN = 200000;

class erase_power_loss : public ::testing::TestWithParam<std::tuple<fault_kind, int>> {};

// An erase has no block that is held back: it clears from the start upward, so what a failure
// leaves is one erased stretch followed by the old contents.
TEST_P(erase_power_loss, ClearsTheBlocksBeforeTheFailure) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const fault_kind& f = std::get<0>(GetParam());
    const int call = std::get<1>(GetParam());
    board b(std::string(f.setting) + "_" + std::to_string(call));
    flash_pair expected = distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(ERASE_FLASH, ERASE_LEN)}));

    board_run run = b.run(with_faults(packet, {std::string(f.setting) + "=" + std::to_string(call)}));

    std::string body = ERAS_HEADING;
    uint32_t done = 0;
    // For call 3 two blocks are complete: done is 131072 and the displays are 32% and 65%.
    for (int block = 1; block < call; ++block) {
        done += BLOCK;
        body += display(unsigned(uint64_t(done) * 100 / ERASE_LEN));
    }
    // The fourth block is short: 200000 - 196608 = 3392 bytes.
    uint32_t failing = ERASE_LEN - done < BLOCK ? ERASE_LEN - done : BLOCK;
    // After a read fault the failing block is erased too. A failed write at call 1 gives a length
    // of 0, so the flash must be unchanged.
    place(&expected, ERASE_FLASH, erased(done + (f.kind != fault::fail_write ? failing : 0)));
    body += std::string(f.message) + "\n";
    EXPECT_EQ(run.out, run_text(packet, body, 14));
    EXPECT_EQ(run.exit_code, 2);
    expect_flash(run, expected);
}

// Four blocks mean calls 1 to 4; a larger ERASE_LEN needs a larger end here.
INSTANTIATE_TEST_SUITE_P(every_block, erase_power_loss,
                         ::testing::Combine(::testing::ValuesIn(k_faults), ::testing::Range(1, 5)),
                         [](const testing::TestParamInfo<std::tuple<fault_kind, int>>& info) {
                             return std::string(std::get<0>(info.param).setting).substr(11) + "_call_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(flash_faults, ShortTransfersGoOnUntilEveryBlockIsDone) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b("short_transfers");
    flash_pair expected = distinct_flash(&b);
    bytes payload = pattern(200000, 8);
    packet_plan plan = packet_of({make_component("rtfs", payload, AREA2 + 0x100), make_erase(AREA1 + 0x77, 70000)});
    std::string packet = b.write_packet("p.pTFT", plan);
    std::string log = b.tmp_path("flash.log");

    board_run run = b.run(with_faults(packet, {"QUOR_FLASH_CHUNK=4000", "QUOR_FLASH_LOG=/tmp/flash.log"}));

    // The text must be the same as with whole transfers: displays follow blocks, not single calls.
    EXPECT_EQ(run.out, run_text(packet, record_text("rtfs", 200000, position_of(plan, 1)) + eras_text(70000), 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, AREA2 + 0x100, payload);
    place(&expected, AREA1 + 0x77, erased(70000));
    expect_flash(run, expected);
    // The transfers really were cut short: no call moved more than 4,000 bytes.
    size_t calls = 0;
    for (const flash_event& e : read_flash_log(log)) {
        if (e.kind == "flush") continue;
        ++calls;
        // A result above 0 also shows that no call failed or moved nothing.
        EXPECT_GT(e.result, 0);
        EXPECT_LE(e.result, 4000);
    }
    // Writing and reading back 200000 bytes takes at least 50 calls each way. The cleared first
    // block and the erase come on top, so the count must be above 100.
    EXPECT_GT(calls, 2u * (200000 / 4000));
}

TEST(flash_faults, WriteThatStopsPartWayLeavesWhatItMoved) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    // Two calls of 1,000 bytes clear the start of the first block, then the third fails.
    board b("partial_write");
    flash_pair expected = distinct_flash(&b);
    packet_plan plan = packet_of({make_component("linx", pattern(150000, 9), AREA1)});
    std::string packet = b.write_packet("p.pTFT", plan);

    // Faults count calls, not blocks: with 1000-byte transfers, write 3 still belongs to clearing
    // the first block.
    board_run run = b.run(with_faults(packet, {"QUOR_FLASH_CHUNK=1000", "QUOR_FLASH_FAIL_WRITE=3"}));

    std::string body = record_heading("linx", 150000, position_of(plan, 1)) +
                       "     erasing first block...***E: writing to flash, errno=5\n";
    EXPECT_EQ(run.out, run_text(packet, body, 14));
    EXPECT_EQ(run.exit_code, 2);
    place(&expected, AREA1, erased(2000));
    expect_flash(run, expected);
}

// The first seek precedes the write of the first block and the second its read-back, so the second
// case finds that block already cleared. The message gives the offset within the device,
// 0x00123456, not the address AREA2 + 0x123456.
TEST(flash_faults, FailedSeeksNameTheOffset) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    struct seek_case {
        const char* name;
        const char* setting;
        const char* message;
        uint32_t cleared;  // bytes of the range erased before the failure
    } cases[] = {
        {"write_seek", "QUOR_FLASH_FAIL_SEEK=1", "***E: setting wr-offset 0x00123456", 0},
        {"read_seek", "QUOR_FLASH_FAIL_SEEK=2", "***E: setting rd-offset 0x00123456", BLOCK},
    };
    for (const seek_case& c : cases) {
        board b(c.name);
        flash_pair expected = distinct_flash(&b);
        packet_plan plan = packet_of({make_component("linx", pattern(100000, 10), AREA2 + 0x123456)});
        std::string packet = b.write_packet("p.pTFT", plan);

        board_run run = b.run(with_faults(packet, {c.setting}));

        std::string body = record_heading("linx", 100000, position_of(plan, 1)) + "     erasing first block..." +
                           c.message + "\n";
        EXPECT_EQ(run.out, run_text(packet, body, 14)) << c.name;
        EXPECT_EQ(run.exit_code, 2) << c.name;
        place(&expected, AREA2 + 0x123456, erased(c.cleared));
        expect_flash(run, expected);
    }
}

TEST(flash_faults, FailureInOneComponentLetsTheNextRun) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b("next_component");
    flash_pair expected = distinct_flash(&b);
    bytes rtfs = pattern(100000, 13);
    packet_plan plan = packet_of({make_erase(AREA1, 100000), make_component("rtfs", rtfs, AREA2)});
    std::string packet = b.write_packet("p.pTFT", plan);

    // The erase's first write fails; the image's writes come after it.
    board_run run = b.run(with_faults(packet, {"QUOR_FLASH_FAIL_WRITE=1"}));

    std::string body = ERAS_HEADING + "***E: writing to flash, errno=5\n" + record_text("rtfs", 100000, position_of(plan, 2));
    EXPECT_EQ(run.out, run_text(packet, body, 14));
    EXPECT_EQ(run.exit_code, 2);
    // The erase range keeps its old contents because its very first write failed; only the image
    // changes the flash.
    place(&expected, AREA2, rtfs);
    expect_flash(run, expected);
}

}  // namespace

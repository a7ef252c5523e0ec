// -list on the simulated board, byte for byte: on standard output, and as the records the
// core device receives (one per message, so 18 for each entry's line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.h"
#include "expected.h"
#include "packet_builder.h"

namespace {

// Each test builds a packet plan, has the simulated board run the updater on the written file, and
// compares what the run returns with literal text. The first two tests share one sample packet and
// one set of expected lines, so they hold both output routes to the same listing. Changing a
// component there means working out the offsets, the MH length and the entry lines again by hand.
// The other two tests vary header fields alone and expect no entry lines.
const std::string NAME = "quor_fwupd";

// Fills all sixteen bytes with `rest`, then overwrites from the front, so {0xC0, 0xDE} with 0x09
// gives C0 DE and fourteen times 09. `first` may hold at most sixteen bytes, as the copy has no
// bound of its own.
std::array<uint8_t, 16> digest_of_bytes(std::initializer_list<uint8_t> first, uint8_t rest) {
    std::array<uint8_t, 16> digest;
    digest.fill(rest);
    size_t i = 0;
    for (uint8_t byte : first) digest[i++] = byte;
    return digest;
}

// Works on its own copy of the component, so calls can be nested around a builder call. The tests
// later dereference md5sum, which makes a digest necessary on each component here.
component_plan with_digest(component_plan c, std::array<uint8_t, 16> digest) {
    c.md5sum = digest;
    return c;
}

// Header fields at their limits, a KVT_FS area, a length of 2^31, and a tag with a zero byte.
packet_plan sample_packet() {
    packet_plan plan;
    plan.version = {{'1', '2', '3', '4'}};
    plan.hardware = {{0x00, 0x7F, 0x80, 0xFF}};
    plan.kvt_fs = {'L', 'Z', '7', '7', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Sixteen different bytes in rising order make a swapped, lost or repeated digest byte
    // visible. They fill the whole digest, so the 0 given as the rest is not used.
    plan.components.push_back(with_digest(make_component("uart", bytes{'U'}),
                                          digest_of_bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0)));
    plan.components.push_back(with_digest(make_component("linx", bytes{'a', 'b', 'c'}, 0x00120000), digest_of_bytes({}, 0xAB)));
    component_plan huge = with_digest(make_component("rtfs", bytes(), 0xFFFFFFFF), digest_of_bytes({}, 0xFF));
    // Only the stated length is huge. The payload stays empty, so the file remains small and the
    // next entry keeps the offset 0x184.
    huge.len = 0x80000000u;
    plan.components.push_back(huge);
    component_plan cut = with_digest(make_component("", bytes()), digest_of_bytes({0xC0, 0xDE}, 0x09));
    // Set directly, since the tag needs a zero byte in its middle. The expected line for this
    // entry shows "v" with the digest right behind it, and no offset, length or flash address.
    cut.tag = {{'v', '\0', 'r', 's'}};
    plan.components.push_back(cut);
    // An erase entry has a length but adds no payload: 65536 is listed, yet the MH area holds just
    // the 1 + 3 payload bytes of the first two entries.
    plan.components.push_back(with_digest(make_erase(0x00300000, 0x10000), digest_of_bytes({0x7E}, 0x10)));
    return plan;
}

// Header 0x3c bytes, KVT_FS 16 bytes, then the MH area: five entries and the terminator
// (0x180 bytes) followed by the four bytes of payload.
const std::vector<std::string> SAMPLE_HEADER_MESSAGES = {
    "KVT Packet information:\n",
    "  version:   1234\n",
    "  hardware:  00 7f 80 ff\n",
    "  KVT_FS:    0000003c, len=16\n",
    "  MH         0000004c, len=388\n",
};

// Offsets count from the start of the MH area. Six records of 64 bytes give 0x180 for the first
// payload; one byte of "uart" leads to 0x181 and three of "linx" to 0x184, which the entries
// without payload then share. Lengths print as signed numbers at least eight wide, so 0x80000000
// appears as -2147483648.
const std::string SAMPLE_ENTRY_LINES =
    "    mh[0]: uart: offs=00000180, len=       1, flash=00000000 md5sum=000102030405060708090A0B0C0D0E0F\n"
    "    mh[1]: linx: offs=00000181, len=       3, flash=00120000 md5sum=ABABABABABABABABABABABABABABABAB\n"
    "    mh[2]: rtfs: offs=00000184, len=-2147483648, flash=ffffffff md5sum=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n"
    "    mh[3]: vC0DE0909090909090909090909090909\n"
    "    mh[4]: eras: offs=00000184, len=   65536, flash=00300000 md5sum=7E101010101010101010101010101010\n";

TEST(listing, sample_packet_on_standard_output) {
    board b;
    b.write_packet("sample.pTFT", sample_packet());
    board_options options;
    options.args = {"-list", "sample.pTFT"};
    options.argv0 = NAME;
    board_run run = b.run(options);

    std::string header;
    for (const std::string& message : SAMPLE_HEADER_MESSAGES) header += message;
    EXPECT_EQ(run.out, no_core_device_line() + using_packet_line("sample.pTFT") + header + SAMPLE_ENTRY_LINES +
                           closing_line(NAME, 0));
    EXPECT_EQ(run.exit_code, 0);
}

TEST(listing, sample_packet_through_the_core_device) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    const packet_plan plan = sample_packet();
    b.write_packet("sample.pTFT", plan);
    board_options options;
    // The packet name comes before -list here and after it in the test above; the listing must be
    // the same either way.
    options.args = {"sample.pTFT", "-list"};
    options.argv0 = NAME;
    options.core_device = true;
    board_run run = b.run(options);

    std::vector<std::string> expected = {using_packet_line("sample.pTFT")};
    expected.insert(expected.end(), SAMPLE_HEADER_MESSAGES.begin(), SAMPLE_HEADER_MESSAGES.end());
    // Written out rather than computed, in the order of the components, and must grow with them
    // because the loop below indexes it by component.
    const std::vector<uint32_t> offs = {0x180, 0x181, 0x184, 0x184, 0x184};
    std::string joined;
    for (size_t i = 0; i < plan.components.size(); ++i) {
        const component_plan& c = plan.components[i];
        std::vector<std::string> line =
            listing_entry_records(int(i), c.tag, offs[i], c.len.value_or(uint32_t(c.payload.size())), c.flash, *c.md5sum);
        // Stops the test at the first entry with another record count, before its pieces blur the
        // comparison of the joined text.
        ASSERT_EQ(line.size(), 18u);
        for (const std::string& piece : line) joined += piece;
        expected.insert(expected.end(), line.begin(), line.end());
    }
    // Ties the helper's pieces to the literal lines: if the helper split or formatted an entry
    // wrongly, the test would fail here and not blame the updater.
    ASSERT_EQ(joined, SAMPLE_ENTRY_LINES);
    expected.push_back(closing_line(NAME, 0));

    // With the core device present the text goes there alone, so standard output has to stay
    // empty.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.records, expected);
    EXPECT_TRUE(run.bad_records.empty());
    EXPECT_EQ(run.exit_code, 0);
}

// The version is the four header bytes up to the first zero byte.
TEST(listing, version_text_ends_at_its_first_zero_byte) {
    struct version_case {
        std::array<uint8_t, 4> bytes;
        std::string shown;
    };
    // Covers a version filling all four bytes with no terminator, one cut at the end, one with
    // letters after the zero that must not show, and an empty one. "%s%d" must come out as it
    // stands, which fails if the version is ever used as a format string.
    const version_case cases[] = {
        {{{'9', '.', '9', '9'}}, "9.99"},
        {{{'3', '.', '0', 0}}, "3.0"},
        {{{'a', 0, 'b', 'c'}}, "a"},
        {{{0, '2', '3', '4'}}, ""},
        {{{'%', 's', '%', 'd'}}, "%s%d"},
    };
    for (const version_case& c : cases) {
        SCOPED_TRACE("version '" + c.shown + "'");
        board b;
        packet_plan plan;
        plan.version = c.bytes;
        // Without a directory the MH offset and length are both 0, so the expected text goes from
        // the header straight to the closing line.
        plan.with_directory = false;
        b.write_packet("v.pTFT", plan);
        board_options options;
        options.args = {"-list", "v.pTFT"};
        options.argv0 = NAME;
        board_run run = b.run(options);
        EXPECT_EQ(run.out, no_core_device_line() + using_packet_line("v.pTFT") + "KVT Packet information:\n" +
                               "  version:   " + c.shown + "\n" + "  hardware:  00 00 00 00\n" +
                               "  KVT_FS:    00000000, len=0\n" + "  MH         00000000, len=0\n" +
                               closing_line(NAME, 0));
        EXPECT_EQ(run.exit_code, 0);
    }
}

// An empty directory lists the header alone; the lengths of the header print signed.
TEST(listing, empty_directory_and_signed_header_lengths) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    packet_plan plan;
    plan.version = {{'2', '.', '0', '0'}};
    // The packet has no KVT_FS data; the offset and length are claims of the header alone, and
    // -list is expected to show them without checking them against the file.
    plan.kvt_fs_offset = 0x00000040;
    plan.kvt_fs_len = 0xFFFFFFFF;
    // As a signed 32-bit number 0x80000001 is -2147483647, and 0xFFFFFFFF above is -1. The MH
    // offset is not overridden and stays 0x3c, right behind the header.
    plan.mh_len = 0x80000001;
    b.write_packet("empty.pTFT", plan);
    board_options options;
    options.args = {"-list", "empty.pTFT"};
    options.argv0 = NAME;
    options.core_device = true;
    board_run run = b.run(options);
    const std::vector<std::string> expected = {
        using_packet_line("empty.pTFT"),
        "KVT Packet information:\n",
        "  version:   2.00\n",
        "  hardware:  00 00 00 00\n",
        "  KVT_FS:    00000040, len=-1\n",
        "  MH         0000003c, len=-2147483647\n",
        closing_line(NAME, 0),
    };
    EXPECT_EQ(run.records, expected);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 0);
}

}  // namespace

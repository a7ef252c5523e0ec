// The packet reader as a user meets it: header and directory of real packet files, read by
// the real updater on the simulated board with -list, down to the byte of standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "case_names.h"
#include "expected.h"
#include "packet_builder.h"

namespace {

using case_names::operator<<;

// Writes good and damaged packet files, runs the updater on each and compares the complete
// standard output and the exit code. A table supplies the single-file cases: a row pairs a
// function that makes the bytes with the text expected after the common opening lines. For
// accepted packets that text is derived by listing_for from the same kind of plan that made the
// file; for refused ones it is a fixed message and ending. A second packet name and a pipe need a
// setup of their own, so they have separate tests after the table.
const std::string NAME = "quor_fwupd";
constexpr size_t HEADER_SIZE = 60;
constexpr size_t ENTRY_SIZE = 64;

// Digests are given, not computed: the listing shows them and the reader never checks them.
std::array<uint8_t, 16> digest_for(size_t index) {
    // Gives neighbouring entries different digests: index 2 starts 0x21, 0x28, 0x2F. The sum wraps
    // at 256, so indexes sixteen apart, such as 0 and 16, get the same digest.
    std::array<uint8_t, 16> digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = uint8_t(index * 16 + i * 7 + 1);
    return digest;
}

// The index sets both the flash address and the digest, so a line listed for the wrong entry shows
// up in those columns too. Index 3 gives flash 0x00030000.
component_plan entry(const std::string& tag, bytes payload, size_t index) {
    component_plan c = make_component(tag, std::move(payload), uint32_t(0x10000 * index));
    c.md5sum = digest_for(index);
    return c;
}

// Takes the tag as four raw bytes, so that it can contain zeros at any place.
component_plan raw_tag_entry(std::array<char, 4> tag, size_t index) {
    component_plan c = entry("", bytes{'x'}, index);
    c.tag = tag;
    return c;
}

// The entries have no payload, so the file ends with the directory. The cases that leave out the
// terminator depend on this: payload bytes would otherwise be read as a further entry. A count of
// 0 still sets the version and hardware.
packet_plan with_entries(size_t count) {
    packet_plan plan;
    plan.version = {{'4', '.', '2', '0'}};
    plan.hardware = {{0x12, 0x34, 0xAB, 0xFF}};
    for (size_t i = 0; i < count; ++i) {
        char tag[24];
        snprintf(tag, sizeof tag, "e%03zu", i);
        // The first entry must be tagged "uart" or the updater refuses the directory; the others
        // become e001, e002 and so on.
        plan.components.push_back(entry(i == 0 ? "uart" : tag, {}, i));
    }
    return plan;
}

packet_plan plain_packet() {
    packet_plan plan = with_entries(0);
    plan.components = {entry("uart", bytes{'U', 'A'}, 0), entry("vers", bytes{'3', '.', '1', '0', 'a'}, 1),
                       entry("linx", bytes(100, 0x5A), 2)};
    return plan;
}

// File offset just past the last entry, where the terminator starts. For plain_packet that is 60 +
// 3 * 64 = 252.
uint32_t directory_end(const packet_plan& plan) {
    return layout_packet(plan).mh_offset + uint32_t(plan.components.size() * ENTRY_SIZE);
}

// What -list prints for a packet the builder made: the header, then `listed` entries.
std::string listing_for(const packet_plan& plan, size_t listed) {
    // Built only for its size, from which the MH length follows.
    const bytes file = build_packet(plan);
    const packet_layout layout = layout_packet(plan);
    std::string version(plan.version.begin(), plan.version.end());
    // Cuts the version at its first zero byte, as the listing does.
    version = version.c_str();
    // A header field overridden in the plan is shown as overridden. The MH length still counts
    // from where the directory really lies, so a packet with its MH offset forced to 0 lists
    // offset 0 with the full length.
    std::string text = listing_header(version, plan.hardware, plan.kvt_fs_offset.value_or(layout.kvt_fs_offset),
                                      plan.kvt_fs_len.value_or(uint32_t(plan.kvt_fs.size())),
                                      plan.mh_offset.value_or(layout.mh_offset),
                                      plan.mh_len.value_or(plan.with_directory ? uint32_t(file.size() - layout.mh_offset) : 0));
    for (size_t i = 0; i < listed; ++i) {
        const component_plan& c = plan.components[i];
        // Uses the payload size and not a length set in the plan, so it suits only components
        // whose stated length equals their payload. The digest must be set, and `listed` must not
        // exceed the number of components.
        text += listing_entry(int(i), c.tag, layout.offs[i], uint32_t(c.payload.size()), c.flash, *c.md5sum);
    }
    return text;
}

// After a refused header the updater still prints the header lines, with an empty version and
// zeros in all other fields.
std::string zero_listing() { return listing_header("", {{0, 0, 0, 0}}, 0, 0, 0, 0); }

// Covers `from` up to but not including `to`; both must lie within the file, as nothing here
// checks them.
void fill(bytes* file, size_t from, size_t to, uint8_t value) {
    for (size_t i = from; i < to; ++i) (*file)[i] = value;
}

// The packet is a function, so its bytes are made when the case runs and checks inside it count
// for that case.
struct reader_case {
    const char* name;
    std::function<bytes()> packet;
    std::string output;  // after the "using packet file" line
    int exit_code;
};

std::string ok_end() { return closing_line(NAME, 0); }
std::string bad_end() { return closing_line(NAME, 1); }

std::vector<reader_case> reader_cases() {
    const std::string unreadable_header = "[fwu] ***E: cannot read KVT header\n" + zero_listing() + bad_end();
    const std::string invalid_header = "[fwu] ***E: invalid KVT header\n" + zero_listing() + bad_end();
    // Directory errors come without any listing, even when valid entries precede the bad one: the
    // whole directory has to be accepted before the first line is printed.
    const std::string unreadable_entry = "[fwu] ***E: cannot read MH header\n" + bad_end();
    const std::string invalid_entry = "[fwu] ***E: invalid MH header\n" + bad_end();
    auto wrong_magic = [](std::array<char, 8> magic) {
        return [magic] {
            packet_plan plan = plain_packet();
            plan.magic = magic;
            return build_packet(plan);
        };
    };
    // Puts the entry in front of the plain ones, so "uart" moves to second place and the tag under
    // test is the one the first-entry rule sees.
    auto tag_first = [](std::array<char, 4> tag) {
        packet_plan plan = plain_packet();
        plan.components.insert(plan.components.begin(), raw_tag_entry(tag, 7));
        return plan;
    };
    auto first_tag = [tag_first](std::array<char, 4> tag) {
        return [plan = tag_first(tag)] { return build_packet(plan); };
    };
    const packet_plan zero_tag_first = tag_first({{0, 0, 0, 0}});
    packet_plan no_areas = with_entries(0);
    no_areas.with_directory = false;
    packet_plan second_uart = plain_packet();
    second_uart.components.push_back(entry("uart", bytes{'2'}, 3));
    // The directory is still in the file; only the header says 0, which has to count as having
    // none.
    packet_plan zero_mh_offset = plain_packet();
    zero_mh_offset.mh_offset = 0;

    std::vector<reader_case> cases = {
        {"header_alone_of_60_bytes",
         [no_areas] {
             bytes file = build_packet(no_areas);
             EXPECT_EQ(file.size(), HEADER_SIZE);
             return file;
         },
         listing_for(no_areas, 0) + ok_end(), 0},
        {"unread_header_bytes_have_no_effect",
         [] {
             bytes file = build_packet(plain_packet());
             // The three ranges leave out the bytes the listing depends on. The last stops at 60,
             // so the directory behind the header is untouched.
             fill(&file, 8, 16, 0xA5);
             fill(&file, 24, 36, 0xA5);
             fill(&file, 52, 60, 0xA5);
             return file;
         },
         listing_for(plain_packet(), 3) + ok_end(), 0},
        {"zero_mh_offset_leaves_the_directory_unread", [zero_mh_offset] { return build_packet(zero_mh_offset); },
         listing_for(zero_mh_offset, 0) + ok_end(), 0},
        {"second_uart_is_an_ordinary_entry", [second_uart] { return build_packet(second_uart); },
         listing_for(second_uart, 4) + ok_end(), 0},
        {"terminator_ends_the_directory_whatever_follows_its_tag",
         [] {
             packet_plan plan = plain_packet();
             bytes file = build_packet(plan);
             uint32_t terminator = directory_end(plan);
             // Keeps the four zero tag bytes and spoils the other 60 of the record, file offsets
             // 256 to 315 here.
             fill(&file, terminator + 4, terminator + ENTRY_SIZE, 0xEE);
             return file;
         },
         listing_for(plain_packet(), 3) + ok_end(), 0},
        {"zero_tag_first_is_an_empty_directory", first_tag({{0, 0, 0, 0}}), listing_for(zero_tag_first, 0) + ok_end(),
         0},
        {"thirty_two_entries", [] { return build_packet(with_entries(32)); }, listing_for(with_entries(32), 32) + ok_end(),
         0},

        {"empty_file", [] { return bytes(); }, unreadable_header, 1},
        {"header_one_byte_short",
         [] {
             packet_plan plan = plain_packet();
             plan.truncate_to = HEADER_SIZE - 1;
             return build_packet(plan);
         },
         unreadable_header, 1},
        {"magic_in_lower_case", wrong_magic({{'q', 'u', 'o', 'r', ' ', 'k', 'v', 't'}}), invalid_header, 1},
        {"magic_with_terminator_inside", wrong_magic({{'Q', 'u', 'o', 'r', ' ', 'K', 'V', '\0'}}), invalid_header, 1},
        {"magic_cut_by_a_nul", wrong_magic({{'Q', 'u', 'o', 'r', '\0', 'K', 'V', 'T'}}), invalid_header, 1},

        {"mh_offset_past_the_end",
         [] {
             packet_plan plan = plain_packet();
             // A regular file can be positioned past its end, so the failure is expected at the
             // read and not at the seek.
             plan.mh_offset = uint32_t(build_packet(plain_packet()).size() + 1000);
             return build_packet(plan);
         },
         unreadable_entry, 1},
        {"mh_offset_near_4_gib",
         [] {
             packet_plan plan = plain_packet();
             // This is 64 below 2^32, or -64 if taken as a signed 32-bit number. A seek to a
             // negative position fails, so the expected read error shows that the offset has to be
             // used as a large positive one.
             plan.mh_offset = 0xFFFFFFC0u;
             return build_packet(plan);
         },
         unreadable_entry, 1},
        {"first_entry_not_uart", first_tag({{'v', 'e', 'r', 's'}}), invalid_entry, 1},
        {"first_entry_uart_in_capitals", first_tag({{'U', 'A', 'R', 'T'}}), invalid_entry, 1},
        {"first_tag_zero_then_letters", first_tag({{0, 'a', 'r', 't'}}), invalid_entry, 1},
        {"first_tag_uart_prefix", first_tag({{'u', 'a', 'r', '\0'}}), invalid_entry, 1},
        {"thirty_three_entries", [] { return build_packet(with_entries(33)); },
         "[fwu] ***E: too much MH packets\n" + unexpected_end(NAME, 2), 2},
        {"thirty_two_entries_then_end_of_file",
         [] {
             // Thirty-two entries are allowed, and the record after them must still be read to
             // find the terminator. Here that read meets the end of the file and gives exit value
             // 1, whereas a real 33rd entry gives 2.
             packet_plan plan = with_entries(32);
             plan.terminator = false;
             return build_packet(plan);
         },
         unreadable_entry, 1},
        {"directory_without_terminator",
         [] {
             packet_plan plan = with_entries(3);
             plan.terminator = false;
             return build_packet(plan);
         },
         unreadable_entry, 1},
        {"terminator_cut_short",
         [] {
             packet_plan plan = with_entries(3);
             // Leaves 63 of the terminator's 64 bytes, 60 + 192 + 63 = 315 in all. Its four zero
             // tag bytes are present, but a record counts only when it can be read whole.
             plan.truncate_to = directory_end(plan) + ENTRY_SIZE - 1;
             return build_packet(plan);
         },
         unreadable_entry, 1},
        {"entry_cut_short",
         [] {
             packet_plan plan = with_entries(3);
             // Cuts the third entry in half, at 220 bytes; the two whole entries before it are not
             // listed.
             plan.truncate_to = directory_end(plan) - ENTRY_SIZE / 2;
             return build_packet(plan);
         },
         unreadable_entry, 1},
    };
    // Only four zero bytes end the directory: a tag of one other byte and three zeros, the
    // other byte at any of the four places, is an entry, and the entries after it count.
    static const char* const one_byte_tags[] = {"tag_x000_is_an_entry", "tag_0x00_is_an_entry",
                                                "tag_00x0_is_an_entry", "tag_000x_is_an_entry"};
    for (size_t at = 0; at < 4; ++at) {
        std::array<char, 4> tag{};
        tag[at] = 'x';
        packet_plan plan = plain_packet();
        // Inserted second, since the first place is reserved for "uart". The two plain entries
        // after it must still be listed, which makes four.
        plan.components.insert(plan.components.begin() + 1, raw_tag_entry(tag, 5));
        cases.push_back({one_byte_tags[at], [plan] { return build_packet(plan); }, listing_for(plan, 4) + ok_end(), 0});
    }
    return cases;
}

class reader : public testing::TestWithParam<reader_case> {};

TEST_P(reader, lists_or_refuses) {
    const reader_case& c = GetParam();
    board b;
    // A file that cannot be written ends the case here, before a run could fail for the wrong
    // reason.
    ASSERT_TRUE(write_file(b.work_path("p.pTFT"), c.packet()));
    board_options options;
    options.args = {"-list", "p.pTFT"};
    options.argv0 = NAME;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, no_core_device_line() + using_packet_line("p.pTFT") + c.output);
    EXPECT_EQ(run.exit_code, c.exit_code);
}

// The row names become test names, so they must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(packet, reader, testing::ValuesIn(reader_cases()),
                         [](const testing::TestParamInfo<reader_case>& info) { return std::string(info.param.name); });

// A refused header leaves the file open: a second packet name is still a second one.
TEST(reader_header, refused_header_keeps_the_file_open) {
    for (const char* broken : {"short", "magic"}) {
        SCOPED_TRACE(broken);
        board b;
        packet_plan plan = plain_packet();
        if (std::string(broken) == "short") plan.truncate_to = 59;
        else plan.magic = std::array<char, 8>{{'Q', 'u', 'o', 'r', ' ', 'K', 'V', 'X'}};
        b.write_packet("broken.pTFT", plan);
        b.write_packet("good.pTFT", plain_packet());
        board_options options;
        // The second packet is valid, so only its being second can get it refused. The expected
        // text has no listing, although -list is given: the run ends at the second name.
        options.args = {"broken.pTFT", "good.pTFT", "-list"};
        options.argv0 = NAME;
        board_run run = b.run(options);
        const std::string refusal =
            std::string(broken) == "short" ? "[fwu] ***E: cannot read KVT header\n" : "[fwu] ***E: invalid KVT header\n";
        EXPECT_EQ(run.out, no_core_device_line() + using_packet_line("broken.pTFT") + refusal +
                               "[fwu] ***E: second directory parameter: 'good.pTFT'\n" + usage_text() +
                               unexpected_end(NAME, 1));
        EXPECT_EQ(run.exit_code, 1);
    }
}

// A packet that cannot be positioned: a pipe gives its header, then the seek to the
// directory fails with ESPIPE.
TEST(reader_directory, failed_seek_to_the_directory) {
    board b;
    const std::string fifo = b.work_path("pipe.pTFT");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing, the pipe never blocks the updater's open; the whole packet
    // fits in its buffer.
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    const bytes packet = build_packet(plain_packet());
    // Has to happen before the run, which returns only once the updater has ended. The packet is
    // 60 + 4 * 64 + 107 = 423 bytes.
    ASSERT_EQ(write(writer, packet.data(), packet.size()), ssize_t(packet.size()));

    board_options options;
    options.args = {"-list", "pipe.pTFT"};
    options.argv0 = NAME;
    board_run run = b.run(options);
    // Must wait until the run is over. With the last descriptor closed earlier, the pipe would
    // lose its data and the updater's open would wait for a writer.
    close(writer);
    EXPECT_EQ(run.out, no_core_device_line() + using_packet_line("pipe.pTFT") +
                           "[fwu] ***E: seek to MH packet header: 29\n" + bad_end());
    // The header was read, so the output has no zero listing; 29 in the message is the value of
    // ESPIPE on Linux.
    EXPECT_EQ(run.exit_code, 1);
}

}  // namespace

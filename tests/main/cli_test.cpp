// What a user sees of the command line and the run sequence: the exact standard output
// and exit value of the real updater on the simulated board, and the trace records that
// reach the core device when it is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "board.h"
#include "case_names.h"
#include "expected.h"
#include "packet_builder.h"
#include "trace/trace.h"

namespace {

using case_names::operator<<;

const std::string NAME = "quor_fwupd";

// A packet whose directory needs no work without -exec: a "uart" and a "vers" entry.
packet_plan plain_packet() {
    packet_plan plan;
    plan.version = {{'2', '.', '0', '1'}};
    plan.components.push_back(make_component("uart", bytes{'u'}));
    plan.components.push_back(make_component("vers", bytes{'3', '.', '1', '0', 'a'}));
    return plan;
}

packet_plan wrong_magic_packet() {
    packet_plan plan = plain_packet();
    plan.magic = std::array<char, 8>{{'Q', 'u', 'o', 'r', ' ', 'K', 'V', 't'}};
    return plan;
}

// The packets every case may name, in the working folder; "missing.pTFT" never exists.
void write_packets(board& b) {
    b.write_packet("good.pTFT", plain_packet());
    b.write_packet("other.pTFT", plain_packet());
    b.write_packet("magic.pTFT", wrong_magic_packet());
}

// The listing of plain_packet() as the file holds it: the 60-byte header, two entries and
// the terminator, then the payloads; the digests are those of md5sum(1).
std::string plain_listing() {
    return "KVT Packet information:\n"
           "  version:   2.01\n"
           "  hardware:  00 00 00 00\n"
           "  KVT_FS:    00000000, len=0\n"
           "  MH         0000003c, len=198\n"
           "    mh[0]: uart: offs=000000c0, len=       1, flash=00000000 md5sum=7B774EFFE4A349C6DD82AD4F4F21D34C\n"
           "    mh[1]: vers: offs=000000c1, len=       5, flash=00000000 md5sum=5D47B5B4DA9637E9B48809E7D7D1FEF8\n";
}

std::string zero_listing() {
    return "KVT Packet information:\n"
           "  version:   \n"
           "  hardware:  00 00 00 00\n"
           "  KVT_FS:    00000000, len=0\n"
           "  MH         00000000, len=0\n";
}

const std::string USAGE_END = usage_text() + unexpected_end(NAME, 1);

struct cli_case {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // after the line about the missing core device
    int exit_code;
};

std::vector<cli_case> cli_cases() {
    const std::string no_packet = "[fwu] ***E: cannot open packet file\n";
    const std::string open_good = using_packet_line("good.pTFT");
    const std::string missing = using_packet_line("missing.pTFT") +
                                "[fwu] ***E: cannot open packet file 'missing.pTFT', errno=2\n";
    auto invalid = [](const std::string& option) { return "[fwu] ***E: invalid argument: '" + option + "'\n"; };
    return {
        {"no_arguments", {}, no_packet + USAGE_END, 1},
        {"list_alone", {"-list"}, no_packet + USAGE_END, 1},
        {"unknown_option_stops_before_the_packet", {"-foo", "good.pTFT"}, invalid("foo") + USAGE_END, 1},
        {"packet_is_read_before_a_later_bad_option", {"good.pTFT", "-foo", "other.pTFT"},
         open_good + invalid("foo") + USAGE_END, 1},
        {"second_packet_name", {"good.pTFT", "other.pTFT", "-list"},
         open_good + "[fwu] ***E: second directory parameter: 'other.pTFT'\n" + USAGE_END, 1},
        {"unopenable_then_good_packet", {"missing.pTFT", "good.pTFT"}, missing + open_good + closing_line(NAME, 0), 0},
        {"unopenable_packet_alone", {"missing.pTFT", "-list"}, missing + no_packet + USAGE_END, 1},
        {"empty_packet_name", {""}, using_packet_line("") + "[fwu] ***E: cannot open packet file '', errno=2\n" +
                                        no_packet + USAGE_END, 1},
        {"wrong_magic_lists_a_zero_header", {"-list", "magic.pTFT"},
         using_packet_line("magic.pTFT") + "[fwu] ***E: invalid KVT header\n" + zero_listing() + closing_line(NAME, 1), 1},
        {"list_before_packet", {"-list", "good.pTFT"}, open_good + plain_listing() + closing_line(NAME, 0), 0},
        {"list_after_packet", {"good.pTFT", "-list"}, open_good + plain_listing() + closing_line(NAME, 0), 0},
        {"repeated_list", {"-list", "good.pTFT", "-list"}, open_good + plain_listing() + closing_line(NAME, 0), 0},
        {"no_image_to_extract", {"good.pTFT", "-kvt=/tmp/kvt.dat"},
         open_good + "[fwu] ***W: no KVT software found in packet\n" + closing_line(NAME, 0), 0},
        {"no_image_after_wrong_magic", {"-kvt=/tmp/kvt.dat", "magic.pTFT"},
         using_packet_line("magic.pTFT") + "[fwu] ***E: invalid KVT header\n" +
             "[fwu] ***W: no KVT software found in packet\n" + closing_line(NAME, 1), 1},
        {"exec_id_of_three_characters", {"good.pTFT", "-exec=lin"}, open_good + invalid("exec=lin") + USAGE_END, 1},
        {"exec_id_empty", {"-exec=", "good.pTFT"}, invalid("exec=") + USAGE_END, 1},
        {"lone_dash", {"-", "good.pTFT"}, invalid("") + USAGE_END, 1},
        {"double_dash_list", {"--list", "good.pTFT"}, invalid("-list") + USAGE_END, 1},
        {"list_with_suffix", {"-list2", "good.pTFT"}, invalid("list2") + USAGE_END, 1},
        {"version_without_value", {"good.pTFT", "-version"}, open_good + invalid("version") + USAGE_END, 1},
        {"exec_all_with_suffix", {"-exec_all2", "good.pTFT"}, invalid("exec_all2") + USAGE_END, 1},
        {"options_are_case_sensitive", {"-LIST", "good.pTFT"}, invalid("LIST") + USAGE_END, 1},
    };
}

class cli : public testing::TestWithParam<cli_case> {};

TEST_P(cli, prints_exactly_and_exits_with) {
    const cli_case& c = GetParam();
    board b;
    write_packets(b);
    board_options options;
    options.args = c.args;
    options.argv0 = NAME;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, no_core_device_line() + c.out);
    EXPECT_EQ(run.exit_code, c.exit_code);
}

INSTANTIATE_TEST_SUITE_P(run_sequence, cli, testing::ValuesIn(cli_cases()),
                         [](const testing::TestParamInfo<cli_case>& info) { return std::string(info.param.name); });

// The closing line names the program as it was started.
TEST(cli_name, closing_line_carries_argv0) {
    for (const std::string argv0 : {"", "/usr/sbin/quor_fwupd", "/tmp/fwupd", "fw%supd"}) {
        SCOPED_TRACE("argv0 '" + argv0 + "'");
        board b;
        b.write_packet("good.pTFT", plain_packet());
        board_options options;
        options.args = {"good.pTFT"};
        options.argv0 = argv0;
        board_run run = b.run(options);
        const std::string shown = argv0.empty() ? updater_path() : argv0;
        EXPECT_EQ(run.out, no_core_device_line() + using_packet_line("good.pTFT") + closing_line(shown, 0));
        EXPECT_EQ(run.exit_code, 0);
    }
}

// Started with no argument vector at all, not even a name, the program names itself by the
// empty name in its closing line and finds no packet file.
TEST(cli_name, empty_argument_vector_closes_with_an_empty_name) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    write_packets(b);
    board_options options;
    options.args = {"good.pTFT"};  // dropped with the rest of the vector
    options.preload = {preload_library("libquor_empty_argv.so")};
    board_run run = b.run(options);
    EXPECT_EQ(run.out, no_core_device_line() + "[fwu] ***E: cannot open packet file\n" + usage_text() +
                           unexpected_end("", 1));
    EXPECT_EQ(run.exit_code, 1);
}

// A '%' in a name passes through the trace channel as it is, never as a conversion.
TEST(cli_name, percent_in_packet_name_is_plain_text) {
    board b;
    const std::string file = "a%sb%d%%c%n.pTFT";
    b.write_packet(file, plain_packet());
    board_options options;
    options.args = {file, "-list"};
    options.argv0 = NAME;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, no_core_device_line() + using_packet_line(file) + plain_listing() + closing_line(NAME, 0));
    EXPECT_EQ(run.exit_code, 0);
}

// With the core device there, every message is one record and standard output carries
// the usage text alone.
struct core_case {
    const char* name;
    std::vector<std::string> args;
    bool usage;
    std::vector<std::string> records;
    int exit_code;
};

std::vector<core_case> core_cases() {
    const std::vector<std::string> usage_end = {unexpected_code_line(1), closing_line(NAME, 257)};
    auto with_end = [&usage_end](std::vector<std::string> records) {
        records.insert(records.end(), usage_end.begin(), usage_end.end());
        return records;
    };
    return {
        {"no_arguments", {}, true, with_end({"[fwu] ***E: cannot open packet file\n"}), 1},
        {"unknown_option", {"-foo"}, true, with_end({"[fwu] ***E: invalid argument: 'foo'\n"}), 1},
        {"second_packet_name", {"good.pTFT", "good.pTFT"}, true,
         with_end({using_packet_line("good.pTFT"), "[fwu] ***E: second directory parameter: 'good.pTFT'\n"}), 1},
        {"good_packet", {"good.pTFT"}, false, {using_packet_line("good.pTFT"), closing_line(NAME, 0)}, 0},
        {"wrong_magic", {"magic.pTFT"}, false,
         {using_packet_line("magic.pTFT"), "[fwu] ***E: invalid KVT header\n", closing_line(NAME, 1)}, 1},
    };
}

class core_device : public testing::TestWithParam<core_case> {};

TEST_P(core_device, receives_each_message_as_one_record) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const core_case& c = GetParam();
    board b;
    write_packets(b);
    board_options options;
    options.args = c.args;
    options.argv0 = NAME;
    options.core_device = true;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, c.usage ? usage_text() : std::string());
    EXPECT_EQ(run.records, c.records);
    EXPECT_TRUE(run.bad_records.empty()) << run.bad_records.size() << " malformed records";
    EXPECT_EQ(run.exit_code, c.exit_code);
}

INSTANTIATE_TEST_SUITE_P(trace, core_device, testing::ValuesIn(core_cases()),
                         [](const testing::TestParamInfo<core_case>& info) { return std::string(info.param.name); });

// A record holds 255 characters and its terminator: a longer message keeps its first 255,
// on either channel. The packet name sets the length of the first message.
TEST(trace_limit, messages_over_255_characters_are_cut) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const std::string prefix = "[fwu] using packet file: '";
    for (size_t message_length : {254u, 255u, 256u, 257u, 400u}) {
        SCOPED_TRACE("message of " + std::to_string(message_length) + " characters");
        const std::string file(message_length - prefix.size() - 2, 'p');
        const std::string message = prefix + file + "'\n";
        ASSERT_EQ(message.size(), message_length);
        const std::string delivered = message.substr(0, 255);

        for (bool core : {false, true}) {
            SCOPED_TRACE(core ? "through the core device" : "on standard output");
            board b;
            board_options options;
            options.args = {file};
            options.argv0 = NAME;
            options.core_device = core;
            board_run run = b.run(options);
            if (core) {
                ASSERT_FALSE(run.records.empty());
                EXPECT_EQ(run.records[0], delivered);
                EXPECT_TRUE(run.bad_records.empty());
            } else {
                EXPECT_EQ(run.out.substr(0, no_core_device_line().size() + delivered.size() + 6),
                          no_core_device_line() + delivered + "[fwu] ");
            }
            EXPECT_EQ(run.exit_code, 1);
        }
    }
}

// A record carries its text and zeros: nothing of the process's memory, so that the same
// run hands the driver the same bytes every time.
TEST(trace_record_bytes, zero_after_the_text_and_identical_run_to_run) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    write_packets(b);
    board_options options;
    // Long listing lines between shorter ones, a warning and an error: records of many
    // lengths, none with a NUL inside its text.
    options.args = {"-list", "-kvt=image.out", "-exec_all", "good.pTFT", "-version=9"};
    options.argv0 = NAME;
    options.core_device = true;
    std::vector<bytes> logs;
    for (int i = 0; i < 2; ++i) {
        board_run run = b.run(options);
        EXPECT_GT(run.records.size(), 8u);
        EXPECT_TRUE(run.bad_records.empty());
        bytes log;
        ASSERT_TRUE(read_file(b.root() + "/core.log", &log));
        ASSERT_EQ(log.size(), run.records.size() * sizeof(trace_record));
        for (size_t at = 0; at < log.size(); at += sizeof(trace_record)) {
            auto text = log.begin() + long(at + offsetof(trace_record, text));
            auto end = log.begin() + long(at + sizeof(trace_record));
            auto after_text = std::find(text, end, 0);
            EXPECT_TRUE(std::all_of(after_text, end, [](uint8_t byte) { return byte == 0; }))
                << "bytes after the text of record " << at / sizeof(trace_record) << ": "
                << std::string(text, std::find(text, end, 0));
        }
        logs.push_back(log);
    }
    EXPECT_TRUE(logs[0] == logs[1]) << "two identical runs sent different records";
}

// Opened as descriptor 0, the core device counts as closed for sending: every message goes
// to standard output, none to the device, and the run is otherwise the same.
TEST(trace_descriptor, zero_sends_to_standard_output) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    b.write_packet("good.pTFT", plain_packet());
    board_options options;
    options.args = {"-list", "good.pTFT"};
    options.argv0 = NAME;
    options.core_device = true;
    options.stdin_closed = true;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, using_packet_line("good.pTFT") + plain_listing() + closing_line(NAME, 0));
    EXPECT_TRUE(run.records.empty());
    EXPECT_EQ(run.exit_code, 0);
}

}  // namespace

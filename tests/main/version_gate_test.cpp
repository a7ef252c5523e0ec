// The version gate on the simulated board: the packet's "vers" record against -version=,
// compared as text over the argument's length; only a record that compares greater lets
// the selected components be programmed.
#include <gtest/gtest.h>

#include "../flash/flash_e2e.h"
#include "board.h"
#include "case_names.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

using case_names::operator<<;

// The erase is the component that the gate guards. It covers 1000 bytes, not 0x1000, so it ends at
// AREA1 + 0x13E8, inside the area, and the flash comparison shows both whether it ran and whether
// it kept to its range.
constexpr uint32_t ERASE_FLASH = AREA1 + 0x1000;
constexpr uint32_t ERASE_LEN = 1000;
const std::string NOT_NEWER = "[fwu] package version not newer than firmware: execution aborted\n";

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

struct gate_case {
    const char* name;
    std::string record;    // the "vers" payload, NUL bytes included
    std::string argument;  // the text after -version=
    std::string shown;     // the record as the gate reports it
    bool passes;
};

class version_gate : public ::testing::TestWithParam<gate_case> {};

// The expected output and flash are built up side by side. The record line is printed whatever the
// verdict, and only a passing case adds the erase text and blanks the range in the expected flash.
// In a refused case the pair stays as it was set up, so a stray write fails the comparison.
TEST_P(version_gate, ProgramsOnlyWhenTheRecordComparesGreater) {
    const gate_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    packet_plan plan = packet_of({make_component("vers", text_bytes(c.record)), make_erase(ERASE_FLASH, ERASE_LEN)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.args = {"-version=" + c.argument, "-exec_all", packet};

    board_run run = b.run(options);

    std::string body = "[fwu] version record found: '" + c.shown + "'\n";
    if (c.passes) {
        body += eras_text(ERASE_LEN);
        place(&expected, ERASE_FLASH, erased(ERASE_LEN));
    } else {
        body += NOT_NEWER;
    }
    // The last argument of run_text is not the process's exit value: a refusal by the gate goes in
    // as 3 and the process exits with 4.
    EXPECT_EQ(run.out, run_text(packet, body, c.passes ? 0 : 3));
    EXPECT_EQ(run.exit_code, c.passes ? 0 : 4);
    expect_flash(run, expected);
}

// Fills exactly the 31 bytes that the gate reads. It must stay above the table, since
// namespace-scope strings are initialised in order of definition and the table's entries copy from
// it.
const std::string k_long_prefix(31, '5');

// The argument's length decides how much counts. "3.99z" against "3" compares one equal character
// and is refused, while "4.00a" passes; an empty argument compares nothing, so it counts as equal.
// A shorter record loses at its terminator: in "3.00" against "3.00c", NUL meets 'c'. Byte 0xC3 is
// 195 and beats 'z' (122), but would be negative as a signed char. Its literal is split because
// "\xC31" would read as one escape. Records with an inner NUL need the explicit length, or the
// string would end there and drop the bytes after it.
const gate_case k_gate_cases[] = {
    {"later_letter", "3.00d", "3.00c", "3.00d", true},
    {"later_minor", "3.01a", "3.00c", "3.01a", true},
    {"equal", "3.00c", "3.00c", "3.00c", false},
    {"earlier_letter", "3.00b", "3.00c", "3.00b", false},
    {"longer_with_equal_start", "3.00c1", "3.00c", "3.00c1", false},
    {"shorter_than_argument", "3.00", "3.00c", "3.00", false},
    {"short_argument_same_digit", "3.99z", "3", "3.99z", false},
    {"short_argument_next_digit", "4.00a", "3", "4.00a", true},
    {"text_order_nine_over_ten", "9.00a", "10.00a", "9.00a", true},
    {"text_order_ten_under_nine", "10.00a", "9.00a", "10.00a", false},
    {"empty_argument", "3.00c", "", "3.00c", false},
    {"bytes_compare_unsigned", "\xC3" "1", "z", "\xC3" "1", true},
    {"record_ends_at_nul", std::string("3.0\0" "9z", 6), "3.00", "3.0", false},
    {"nul_before_greater_bytes", std::string("3.00c\0" "9", 7), "3.00c", "3.00c", false},
    // Only 31 bytes are read: the record's terminator meets the argument's 32nd character.
    {"only_31_bytes_count", k_long_prefix + "9999", k_long_prefix + "1", k_long_prefix, false},
    {"31_bytes_greater", k_long_prefix.substr(0, 30) + "6" + "0000", k_long_prefix + "1",
     k_long_prefix.substr(0, 30) + "6", true},
};

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(records, version_gate, ::testing::ValuesIn(k_gate_cases),
                         [](const testing::TestParamInfo<gate_case>& info) { return std::string(info.param.name); });

// Records that cannot be read refuse the packet with ST_BAD_PACKET.
TEST(version_gate_record, UnreadableRecordEndsTheRunBeforeProgramming) {
    // Each case overrides one field of the "vers" entry and leaves the other empty.
    struct unreadable {
        const char* name;
        std::optional<uint32_t> len;
        std::optional<uint32_t> offs;
    } cases[] = {
        {"len_zero", 0u, {}},
        {"past_end_of_file", {}, 0x01000000u},
    };
    for (const unreadable& c : cases) {
        board b(c.name);
        flash_pair expected = distinct_flash(&b);
        // "3.00d" would pass against "3.00c", so the refusal can only come from the record being
        // unreadable.
        component_plan vers = make_component("vers", text_bytes("3.00d"));
        vers.len = c.len;
        vers.offs = c.offs;
        std::string packet = b.write_packet("p.pTFT", packet_of({vers, make_erase(ERASE_FLASH, ERASE_LEN)}));
        board_options options = exec_all(packet);
        options.args = {"-exec_all", "-version=3.00c", packet};

        board_run run = b.run(options);

        // Neither an empty read nor one past the end of the file sets errno, hence the 0. The
        // gate's own message still follows, but the run ends with the bad-packet status, 10 and
        // exit value 1, not with the gate's 3 and 4.
        std::string body = "[fwu] ***E: cannot read version record, errno=0\n" + NOT_NEWER;
        EXPECT_EQ(run.out, run_text(packet, body, 10)) << c.name;
        EXPECT_EQ(run.exit_code, 1) << c.name;
        expect_flash(run, expected);
    }
}

TEST(version_gate_record, OnlyTheFirstVersEntryCounts) {
    board b("two_vers");
    flash_pair expected = distinct_flash(&b);
    // The second record would pass, so a gate that took the last or the greatest one would let the
    // erase through.
    std::string packet = b.write_packet(
        "p.pTFT", packet_of({make_component("vers", text_bytes("3.00a")), make_component("vers", text_bytes("9.99z")),
                             make_erase(ERASE_FLASH, ERASE_LEN)}));
    board_options options = exec_all(packet);
    options.args = {"-exec_all", "-version=3.00c", packet};

    board_run run = b.run(options);

    EXPECT_EQ(run.out, run_text(packet, "[fwu] version record found: '3.00a'\n" + NOT_NEWER, 3));
    EXPECT_EQ(run.exit_code, 4);
    expect_flash(run, expected);
}

// The option alone blocks nothing: with no record to compare, the erase runs and no gate message
// appears. A check-first build refuses such a packet instead.
TEST(version_gate_record, WithoutVersEntryTheGateStaysSilent) {
    board b("no_vers");
    flash_pair expected = distinct_flash(&b);
    std::string packet = b.write_packet("p.pTFT", packet_of({make_erase(ERASE_FLASH, ERASE_LEN)}));
    board_options options = exec_all(packet);
    options.args = {"-exec_all", "-version=99", packet};

    board_run run = b.run(options);

    EXPECT_EQ(run.out, run_text(packet, eras_text(ERASE_LEN), 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, ERASE_FLASH, erased(ERASE_LEN));
    expect_flash(run, expected);
}

TEST(version_gate_record, PassingGateClearsAnEarlierFailure) {
    // The failed staging of a self-update leaves ST_FILE_WRITE; the passing gate replaces it.
    board b("after_failed_staging");
    flash_pair expected = distinct_flash(&b);
    // The payload is never started: with /tmp read-only, staging fails at the open, and the
    // running program goes on to the gate.
    std::string packet = b.write_packet("p.pTFT", packet_of({make_component("fwup", text_bytes("#!")),
                                                             make_component("vers", text_bytes("3.00d")),
                                                             make_erase(ERASE_FLASH, ERASE_LEN)}));
    board_options options = exec_all(packet);
    options.args = {"-exec_all", "-version=3.00c", packet};
    options.tmp_readonly = true;

    board_run run = b.run(options);

    // The staging message ends without a newline, so the version line continues on it.
    std::string body = "[fwu] handle fwup record\n***E: opening /tmp/fwupd[fwu] version record found: '3.00d'\n" +
                       eras_text(ERASE_LEN);
    EXPECT_EQ(run.out, run_text(packet, body, 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, ERASE_FLASH, erased(ERASE_LEN));
    expect_flash(run, expected);
}

}  // namespace

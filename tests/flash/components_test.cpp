// The component loop on the simulated board: which entries the command line selects, which
// handler each gets, and what their results make of the exit value.
#include <gtest/gtest.h>

#include "board.h"
#include "case_names.h"
#include "flash_e2e.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

using case_names::operator<<;

// The expected text announces the version record first and then both images in directory order
// with status 0, so -version=3.00c does not stop a packet whose "vers" record says 3.01a.
// packet_of puts a "uart" entry at index 0, which makes "vers" component 1, "linx" 2 and "rtfs" 3;
// position_of below relies on those indexes.
TEST(components, TypicalRunPassesTheGateAndProgramsLinxThenRtfs) {
    board b("typical");
    // Fills the board's flash before the run and keeps a copy. The new data is later laid over
    // that copy, so a stray write outside the two ranges shows up as a difference.
    flash_pair expected = distinct_flash(&b);
    bytes linx = pattern(300000, 11);
    bytes rtfs = pattern(1000000, 12);
    packet_plan plan = packet_of({make_component("vers", bytes{'3', '.', '0', '1', 'a'}),
                                  make_component("linx", linx, AREA1), make_component("rtfs", rtfs, AREA2)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.args = {"-exec_all", "-version=3.00c", packet};

    board_run run = b.run(options);

    std::string body = "[fwu] version record found: '3.01a'\n" + record_text("linx", 300000, position_of(plan, 2)) +
                       record_text("rtfs", 1000000, position_of(plan, 3));
    EXPECT_EQ(run.out, run_text(packet, body, 0));
    EXPECT_EQ(run.exit_code, 0);
    place(&expected, AREA1, linx);
    place(&expected, AREA2, rtfs);
    expect_flash(run, expected);
}

// One packet with every kind of entry, two of them "rtfs"; each command line selects its
// own subset, which is programmed in directory order and nothing else.
struct selection_case {
    // Names the board and, through the generator below, the test; GoogleTest wants such names
    // unique within the suite and made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> options;
    std::vector<size_t> programmed;  // indexes into the packet's components
};

class selection : public ::testing::TestWithParam<selection_case> {};

TEST_P(selection, ProgramsTheSelectedEntriesInDirectoryOrder) {
    const selection_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    struct placed {
        const char* tag;
        // Also seeds the payload pattern, so the two "rtfs" entries carry different bytes and one
        // written in the other's place would be noticed.
        uint32_t flash;
        uint32_t len;
    };
    // The plan is built without packet_of and brings its own "uart" entry, so an index in
    // programmed fits both this array and plan.components. The ranges must not overlap: "linx"
    // ends 100000 bytes into the first area, well before the "rtfs" at 0x100000.
    const placed entries[] = {{"uart", 0, 4},
                              {"vers", 0, 5},
                              {"linx", AREA1, 100000},
                              {"rtfs", AREA1 + 0x100000, 70000},
                              {"rtfs", AREA2, 65537},
                              {"eras", AREA2 + 0x200000, 100000},
                              {"fwup", 0, 0}};
    packet_plan plan;
    for (const placed& e : entries) {
        if (std::string(e.tag) == "eras") {
            plan.components.push_back(make_erase(e.flash, e.len));
        } else if (std::string(e.tag) == "fwup") {
            // Never staged: the updater runs as the staged copy itself.
            plan.components.push_back(make_component("fwup", bytes{'#', '!'}));
        } else {
            plan.components.push_back(make_component(e.tag, pattern(e.len, e.flash), e.flash));
        }
    }
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options;
    // This path makes the run count as the staged copy; under UPDATER_NAME the "fwup" entry would
    // start a self-update, as the last test here shows.
    options.argv0 = "/tmp/fwupd";
    options.args = c.options;
    options.args.push_back(packet);

    board_run run = b.run(options);

    std::string body;
    for (size_t i : c.programmed) {
        const placed& e = entries[i];
        if (std::string(e.tag) == "eras") {
            body += eras_text(e.len);
            place(&expected, e.flash, erased(e.len));
        } else {
            body += record_text(e.tag, e.len, position_of(plan, i));
            place(&expected, e.flash, pattern(e.len, e.flash));
        }
    }
    std::string text = run_text(packet, body, 0);
    // run_text closes with UPDATER_NAME, but this run goes by another argv0. Searching from the
    // end hits that closing line, and 12 is the length of the ten-character name with its two
    // quotes, so a change of UPDATER_NAME has to be followed here.
    text.replace(text.rfind("'quor_fwupd'"), 12, "'/tmp/fwupd'");
    EXPECT_EQ(run.out, text);
    EXPECT_EQ(run.exit_code, 0);
    expect_flash(run, expected);
}

// Four characters after -exec= are compared, case included, so linxyz picks "linx" and LINX picks
// nothing. A selection without a handler is no error: the body stays empty and the status is 0.
// Given together with -exec=rtfs, -exec_all wins.
const selection_case k_selection_cases[] = {
    {"exec_all", {"-exec_all"}, {2, 3, 4, 5}},
    {"both_rtfs", {"-exec=rtfs"}, {3, 4}},
    {"linx", {"-exec=linx"}, {2}},
    {"four_bytes_taken", {"-exec=linxyz"}, {2}},
    {"eras", {"-exec=eras"}, {5}},
    {"capitals_select_nothing", {"-exec=LINX"}, {}},
    {"vers_has_no_handler", {"-exec=vers"}, {}},
    {"uart_has_no_handler", {"-exec=uart"}, {}},
    {"fwup_has_no_handler", {"-exec=fwup"}, {}},
    {"no_selection", {}, {}},
    {"exec_all_and_one_tag", {"-exec=rtfs", "-exec_all"}, {2, 3, 4, 5}},
};

INSTANTIATE_TEST_SUITE_P(command_lines, selection, ::testing::ValuesIn(k_selection_cases),
                         [](const testing::TestParamInfo<selection_case>& info) { return std::string(info.param.name); });

// Leaves out packet_of on purpose, so the directory lacks even the "uart" entry.
TEST(components, EmptyDirectoryProgramsNothing) {
    board b("empty");
    flash_pair expected = distinct_flash(&b);
    packet_plan plan;
    std::string packet = b.write_packet("p.pTFT", plan);

    board_run run = b.run(exec_all(packet));

    EXPECT_EQ(run.out, run_text(packet, "", 0));
    EXPECT_EQ(run.exit_code, 0);
    expect_flash(run, expected);
}

// Every selected component runs whatever happened before it; the first one that fails
// decides the exit value.
struct outcome_case {
    const char* name;
    std::vector<std::string> kinds;  // "good", "mismatch" (digest), "outside" (erase), "crossing" (image)
    int status;
};

class outcomes : public ::testing::TestWithParam<outcome_case> {};

TEST_P(outcomes, FirstFailureDecidesAndTheRestStillRun) {
    const outcome_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    std::vector<component_plan> components;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
        // The slots are 0x80000 (524288) bytes apart, so the 70000-byte images cannot overlap and
        // one written after a failure can be checked in its own place.
        uint32_t flash = AREA1 + uint32_t(i) * 0x80000;
        const std::string& kind = c.kinds[i];
        if (kind == "outside") {
            components.push_back(make_erase(AREA2 - 10, 20));
        } else if (kind == "crossing") {
            components.push_back(make_component("rtfs", pattern(20, 1), AREA2 - 10));
        } else {
            components.push_back(make_component("linx", pattern(70000, uint32_t(i)), flash));
            components.back().corrupt_md5sum = kind == "mismatch";
        }
    }
    packet_plan plan = packet_of(components);
    std::string packet = b.write_packet("p.pTFT", plan);

    board_run run = b.run(exec_all(packet));

    std::string body;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
        const std::string& kind = c.kinds[i];
        // The added 1 skips the "uart" entry that packet_of put in front.
        uint32_t position = position_of(plan, i + 1);
        if (kind == "outside") {
            body += ERAS_HEADING + "***E: data does not match in MTD device\n";
        } else if (kind == "crossing") {
            body += record_heading("rtfs", 20, position) + "***E: data does not match in MTD device\n";
        } else if (kind == "mismatch") {
            body += record_heading("linx", 70000, position) + "[fwu] ***E: md5sum mismatch\n\n";
        } else {
            body += record_text("linx", 70000, position);
            place(&expected, AREA1 + uint32_t(i) * 0x80000, pattern(70000, uint32_t(i)));
        }
    }
    EXPECT_EQ(run.out, run_text(packet, body, c.status));
    // Statuses 1 and 10 both reach the shell as 1: 10 is mapped to 1, while 1 becomes 257, of
    // which the low eight bits remain. The text compared above tells them apart by "returning 257"
    // or "returning 1".
    EXPECT_EQ(run.exit_code, shell_exit(c.status));
    expect_flash(run, expected);
}

// The same two failures appear in both orders: the refused erase before the mismatch gives 1, the
// mismatch before the refused erase gives 10.
const outcome_case k_outcome_cases[] = {
    {"all_good", {"good", "good"}, 0},
    {"mismatch_then_good", {"mismatch", "good"}, 10},
    {"good_then_mismatch", {"good", "mismatch"}, 10},
    {"outside_erase_then_mismatch", {"good", "outside", "mismatch", "good"}, 1},
    {"mismatch_then_outside_erase", {"mismatch", "outside", "good"}, 10},
    {"crossing_image_then_mismatch", {"crossing", "mismatch"}, 1},
};

INSTANTIATE_TEST_SUITE_P(runs, outcomes, ::testing::ValuesIn(k_outcome_cases),
                         [](const testing::TestParamInfo<outcome_case>& info) { return std::string(info.param.name); });

TEST(components, SuccessKeepsTheStatusFromBeforeTheLoop) {
    // A self-update that cannot be staged lets the run go on; programming that succeeds
    // afterwards must not hide that failure from the script.
    board b("earlier_failure");
    flash_pair expected = distinct_flash(&b);
    bytes linx = pattern(70000, 5);
    packet_plan plan = packet_of({make_component("fwup", bytes{'#', '!'}), make_component("linx", linx, AREA1)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.tmp_readonly = true;

    board_run run = b.run(options);

    // The staging message has no newline, so the "linx" heading continues on its line. Status 6 is
    // reported as 262 and reaches the shell as 6.
    std::string body = "[fwu] handle fwup record\n***E: opening /tmp/fwupd" + record_text("linx", 70000, position_of(plan, 2));
    EXPECT_EQ(run.out, run_text(packet, body, 6));
    EXPECT_EQ(run.exit_code, 6);
    place(&expected, AREA1, linx);
    expect_flash(run, expected);
}

}  // namespace

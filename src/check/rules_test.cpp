#include "check/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_names.h"

namespace {

using case_names::operator<<;

// ---- hardware --------------------------------------------------------------------------

constexpr hardware_id BOARD[] = {{{0x01, 0x02, 0x03, 0x04}}, {{0x01, 0x02, 0x03, 0x05}}};

struct hardware_row {
    const char* name;
    uint8_t hardware[HARDWARE_ID_SIZE];
    bool accepted;
};

class hardware_list : public testing::TestWithParam<hardware_row> {};

// The count 2 is the length of BOARD written by hand, so it has to grow with that array or a new
// identity goes untested.
TEST_P(hardware_list, takes_exactly_the_listed_identities) {
    EXPECT_EQ(hardware_accepted(GetParam().hardware, BOARD, 2), GetParam().accepted);
    // An empty list takes nothing.
    EXPECT_FALSE(hardware_accepted(GetParam().hardware, BOARD, 0));
}

// Each byte_N row changes a single position, which shows that all four bytes are compared. Byte 3
// becomes 0x06 because 0x05 would match BOARD's second identity. The row name becomes part of the
// test name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(rows, hardware_list,
                         testing::Values(hardware_row{"first", {0x01, 0x02, 0x03, 0x04}, true},
                                         hardware_row{"second", {0x01, 0x02, 0x03, 0x05}, true},
                                         hardware_row{"byte_0_differs", {0x09, 0x02, 0x03, 0x04}, false},
                                         hardware_row{"byte_1_differs", {0x01, 0x09, 0x03, 0x04}, false},
                                         hardware_row{"byte_2_differs", {0x01, 0x02, 0x09, 0x04}, false},
                                         hardware_row{"byte_3_differs", {0x01, 0x02, 0x03, 0x06}, false},
                                         hardware_row{"reversed", {0x04, 0x03, 0x02, 0x01}, false},
                                         hardware_row{"all_zero", {0, 0, 0, 0}, false}),
                         [](const testing::TestParamInfo<hardware_row>& info) { return std::string(info.param.name); });

// ---- what a run writes -----------------------------------------------------------------

mh_entry entry_of(const char* tag, uint32_t flash = 0, int32_t len = 16) {
    mh_entry e{};
    // Copies exactly TAG_SIZE bytes and no terminator, so tag must point to at least that many.
    memcpy(e.tag, tag, TAG_SIZE);
    e.flash = flash;
    e.len = len;
    return e;
}

fwupd_options exec_id(const char* tag) {
    fwupd_options options{};
    memcpy(options.exec_id, tag, TAG_SIZE);
    return options;
}

fwupd_options exec_all() {
    fwupd_options options{};
    options.exec_all = 1;
    return options;
}

// The two results are separate because an erase range changes flash without having a payload to
// read.
struct written_row {
    const char* name;
    const char* tag;
    fwupd_options options;
    bool payload_written;  // with no updater staged
    bool flash_written;
};

class written_by_run : public testing::TestWithParam<written_row> {};

TEST_P(written_by_run, follows_the_selection_and_the_dispatch) {
    const written_row& row = GetParam();
    mh_entry e = entry_of(row.tag);
    EXPECT_EQ(payload_written_by_run(&e, nullptr, &row.options), row.payload_written);
    EXPECT_EQ(flash_written_by_run(&e, &row.options), row.flash_written);
}

// Selection alone is not enough: "vers" chosen by its own tag still yields false twice, being
// neither an image nor an erase tag. The capitals row pins that tags are matched case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    rows, written_by_run,
    testing::Values(written_row{"linx_exec_all", "linx", exec_all(), true, true},
                    written_row{"rtfs_exec_all", "rtfs", exec_all(), true, true},
                    written_row{"eras_exec_all", "eras", exec_all(), false, true},
                    written_row{"uart_exec_all", "uart", exec_all(), false, false},
                    written_row{"vers_exec_all", "vers", exec_all(), false, false},
                    written_row{"fwup_not_staged", "fwup", exec_all(), false, false},
                    written_row{"linx_selected_by_tag", "linx", exec_id("linx"), true, true},
                    written_row{"linx_not_selected", "linx", exec_id("rtfs"), false, false},
                    written_row{"linx_in_capitals", "linx", exec_id("LINX"), false, false},
                    written_row{"eras_selected_by_tag", "eras", exec_id("eras"), false, true},
                    written_row{"vers_selected_has_no_handler", "vers", exec_id("vers"), false, false},
                    written_row{"linx_without_exec", "linx", fwupd_options{}, false, false}),
    [](const testing::TestParamInfo<written_row>& info) { return std::string(info.param.name); });

// Only the updater that the run stages is read before acting, whatever the options say.
TEST(written_by_run, the_staged_updater_alone_among_fwup_entries) {
    // Both entries have identical contents, so only their addresses can tell them apart: the rule
    // compares pointers, not tags.
    mh_entry first = entry_of("fwup");
    mh_entry second = entry_of("fwup");
    fwupd_options none{};
    EXPECT_TRUE(payload_written_by_run(&first, &first, &none));
    EXPECT_FALSE(payload_written_by_run(&second, &first, &none));
    // Passing the image as its own staged updater shows that the image branch decides first and
    // the pointer match is never reached.
    mh_entry image = entry_of("linx");
    EXPECT_FALSE(payload_written_by_run(&image, &image, &none)) << "an image is written only when selected";
}

// An empty payload is refused only where the run would write it.
TEST(written_by_run, an_empty_payload_counts_only_where_it_is_written) {
    mh_entry empty_image = entry_of("linx", 0xF0100000u, 0);
    mh_entry full_image = entry_of("linx", 0xF0100000u, 16);
    mh_entry empty_updater = entry_of("fwup", 0, 0);
    mh_entry empty_note = entry_of("note", 0, 0);
    fwupd_options all = exec_all(), none{};
    EXPECT_TRUE(written_payload_empty(&empty_image, nullptr, &all));
    EXPECT_FALSE(written_payload_empty(&empty_image, nullptr, &none)) << "an image the run does not select";
    EXPECT_FALSE(written_payload_empty(&full_image, nullptr, &all));
    EXPECT_TRUE(written_payload_empty(&empty_updater, &empty_updater, &none)) << "the updater the run stages";
    EXPECT_FALSE(written_payload_empty(&empty_updater, nullptr, &all)) << "an updater the run does not stage";
    EXPECT_FALSE(written_payload_empty(&empty_note, nullptr, &all)) << "a record no handler writes";
}

struct range_row {
    const char* name;
    uint32_t flash;
    int32_t len;
    bool fits;
};

class flash_range : public testing::TestWithParam<range_row> {};

TEST_P(flash_range, fits_one_area_whole) {
    mh_entry e = entry_of("rtfs", GetParam().flash, GetParam().len);
    EXPECT_EQ(flash_range_fits(&e), GetParam().fits);
}

// The areas adjoin at 0xF0400000, yet a range may not span them: 0xF03FFFF0 plus 0x20 ends at
// 0xF0400010, 16 bytes into the second. A len of -1 is read as 0xFFFFFFFF; added to 0xF0100000 in
// 32 bits it would wrap to 0xF00FFFFF, so this row catches a bounds check that trusts such a sum.
INSTANTIATE_TEST_SUITE_P(rows, flash_range,
                         testing::Values(range_row{"area_1_whole", 0xF0100000u, 0x300000, true},
                                         range_row{"area_2_whole", 0xF0400000u, 0x400000, true},
                                         range_row{"area_1_one_byte_more", 0xF0100000u, 0x300001, false},
                                         range_row{"across_both_areas", 0xF03FFFF0u, 0x20, false},
                                         range_row{"below_area_1", 0xF00FFFFFu, 1, false},
                                         range_row{"past_area_2", 0xF0800000u, 1, false},
                                         range_row{"two_gib_or_more", 0xF0100000u, -1, false}),
                         [](const testing::TestParamInfo<range_row>& info) { return std::string(info.param.name); });

// ---- the gate and the image area -------------------------------------------------------

TEST(version_gate_first, misses_its_record_only_when_asked_for_a_version) {
    mh_entry vers = entry_of("vers");
    fwupd_options asked{};
    asked.min_version = "3.00c";
    fwupd_options not_asked{};
    EXPECT_TRUE(gate_misses_its_record(&asked, nullptr));
    EXPECT_FALSE(gate_misses_its_record(&asked, &vers));
    EXPECT_FALSE(gate_misses_its_record(&not_asked, nullptr));
    EXPECT_FALSE(gate_misses_its_record(&not_asked, &vers));
    // An empty -version= asks all the same.
    asked.min_version = "";
    EXPECT_TRUE(gate_misses_its_record(&asked, nullptr));
}

TEST(kvt_area, holds_its_magic_from_four_bytes_on) {
    kvt_header h{};
    // Any offset other than 0 marks the area as present, which makes the length count.
    h.kvt_fs_offset = 0x3c;
    for (int32_t len : {0, 1, 2, 3}) {
        h.kvt_fs_len = len;
        EXPECT_FALSE(kvt_area_holds_magic(h)) << len;
    }
    // The negative lengths are compared as unsigned, -1 as 0xFFFFFFFF and INT32_MIN as 0x80000000,
    // so both are far above four.
    for (int32_t len : {4, 5, 100000, INT32_MAX, -1, INT32_MIN}) {
        h.kvt_fs_len = len;
        EXPECT_TRUE(kvt_area_holds_magic(h)) << len;
    }
    // A packet without an area has nothing to expand.
    h.kvt_fs_offset = 0;
    // The same length of 0 was refused above with an offset set; here the zero offset settles the
    // answer before the length is looked at.
    h.kvt_fs_len = 0;
    EXPECT_TRUE(kvt_area_holds_magic(h));
}

TEST(kvt_area, is_refused_only_where_the_run_expands_a_short_one) {
    kvt_header short_area{};
    short_area.kvt_fs_offset = 0x3c;
    short_area.kvt_fs_len = 3;
    kvt_header whole_area = short_area;
    whole_area.kvt_fs_len = 4;
    EXPECT_TRUE(area_refused(true, short_area));
    EXPECT_FALSE(area_refused(false, short_area));
    EXPECT_FALSE(area_refused(true, whole_area));
    EXPECT_FALSE(area_refused(false, whole_area));
}

// ---- the staged updater ------------------------------------------------------------------

TEST(staged_updater, is_staged_unless_the_run_is_the_staged_copy) {
    EXPECT_TRUE(stages_updater(true, false));
    EXPECT_FALSE(stages_updater(true, true));
    EXPECT_FALSE(stages_updater(false, false));
    EXPECT_FALSE(stages_updater(false, true));
}

// ---- the order of the check ----------------------------------------------------------------

size_t place_of(check_step step) {
    for (size_t i = 0; i < CHECK_STEP_COUNT; ++i) {
        if (CHECK_STEPS[i] == step) return i;
    }
    return CHECK_STEP_COUNT;
}

TEST(check_steps, stop_at_the_first_refusal_with_its_status) {
    for (size_t refusing = 0; refusing < CHECK_STEP_COUNT; ++refusing) {
        std::vector<check_step> taken;
        int status = walk_check_steps(CHECK_STEP_COUNT, [&](check_step step) {
            taken.push_back(step);
            return place_of(step) == refusing ? ST_BAD_PACKET : ST_OK;
        });
        EXPECT_EQ(status, ST_BAD_PACKET) << refusing;
        EXPECT_EQ(taken, std::vector<check_step>(CHECK_STEPS, CHECK_STEPS + refusing + 1)) << refusing;
    }
    EXPECT_EQ(walk_check_steps(CHECK_STEP_COUNT, [](check_step) { return ST_OK; }), ST_OK);
}

TEST(check_steps, come_in_the_order_that_the_rules_ask) {
    // Each step once.
    for (size_t i = 0; i < CHECK_STEP_COUNT; ++i) EXPECT_EQ(place_of(CHECK_STEPS[i]), i);
    // A refused header leaves nothing to check; a build with a hardware list alone checks
    // that much and the hardware.
    EXPECT_EQ(place_of(check_step::header), 0u);
    EXPECT_EQ(place_of(check_step::hardware), 1u);
    EXPECT_EQ(HARDWARE_LIST_STEP_COUNT, 2u);
    // Nothing in the packet means anything until its signature holds.
    for (check_step later : {check_step::area, check_step::flash_ranges, check_step::version,
                             check_step::empty_payloads, check_step::written_payloads}) {
        EXPECT_LT(place_of(check_step::signature), place_of(later));
    }
    // The payloads are read once everything that needs no reading has passed.
    EXPECT_LT(place_of(check_step::version), place_of(check_step::empty_payloads));
    EXPECT_LT(place_of(check_step::empty_payloads), place_of(check_step::written_payloads));
}

}  // namespace

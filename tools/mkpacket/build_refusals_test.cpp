// The builder's refusals as rules, without running the command: what an ELF header says, which
// components and areas the board has no use for, what --sign refuses, and the run that a
// packet's contents imply.
#include <gtest/gtest.h>

#include <functional>

#include "build_refusals.h"
#include "builder_test_support.h"
#include "elf_identity.h"
#include "lz77_compress.h"
#include "main/version_gate.h"

namespace {

// Takes data by value, so the caller's array keeps its full length and the same bytes can be cut
// again for another row. Every call here shortens; a size beyond the end would pad with zero bytes
// instead.
bytes cut(bytes data, size_t size) {
    data.resize(size);
    return data;
}

// Builds each header in memory and passes it through read_elf_identity, then puts the result to
// runs_on_the_board and elf_machine_text. Being a program and being one for the board are separate
// columns, because a sound x86-64 executable is the first and not the second.
TEST(build_refusals, elf_header_tells_a_program_and_its_machine) {
    struct row {
        const char* name;
        bytes file;
        bool is_elf;
        bool is_program;
        bool for_the_board;
        // Null where the file is not ELF, since elf_machine_text would still give a text for an
        // identity that was never filled in.
        const char* machine;  // elf_machine_text, for an ELF file
    };
    // The short headers sit at the size limits: 51 is one byte under the 32-bit header, and 60 is
    // enough for a 32-bit header but not for the 64 bytes that the class asks for. The script is
    // padded to 77 bytes so that it passes the size test and fails on the magic. Machine 0x1234
    // has no name in the table and is printed in decimal, 4660.
    const row rows[] = {
        {"ARM executable", elf_header(false, false, 2, 40), true, true, true, "32-bit little-endian ARM"},
        {"ARM position-independent", elf_header(false, false, 3, 40), true, true, true, "32-bit little-endian ARM"},
        {"big-endian ARM", elf_header(false, true, 2, 40), true, true, false, "32-bit big-endian ARM"},
        {"x86-64", elf_header(true, false, 3, 62), true, true, false, "64-bit little-endian x86-64"},
        {"AArch64", elf_header(true, false, 2, 183), true, true, false, "64-bit little-endian AArch64"},
        {"PowerPC", elf_header(false, true, 2, 20), true, true, false, "32-bit big-endian PowerPC"},
        {"64-bit ARM class", elf_header(true, false, 2, 40), true, true, false, "64-bit little-endian ARM"},
        {"unknown machine", elf_header(false, false, 2, 0x1234), true, true, false, "32-bit little-endian machine 4660"},
        {"relocatable object", elf_header(false, false, 1, 40), true, false, false, "32-bit little-endian ARM"},
        {"core file", elf_header(false, false, 4, 40), true, false, false, "32-bit little-endian ARM"},
        {"32-bit header cut short", cut(elf_header(false, false, 2, 40), 51), false, false, false, nullptr},
        {"64-bit header cut short", cut(elf_header(true, false, 2, 62), 60), false, false, false, nullptr},
        {"no class", [] { bytes b = elf_header(false, false, 2, 40); b[4] = 3; return b; }(), false, false, false,
         nullptr},
        {"no byte order", [] { bytes b = elf_header(false, false, 2, 40); b[5] = 0; return b; }(), false, false, false,
         nullptr},
        {"shell script", text_bytes("#!/bin/sh\nexit 7\n" + std::string(60, ' ')), false, false, false, nullptr},
        {"empty", {}, false, false, false, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // For the empty row data() may be null; the reader tests the size before it touches the
        // bytes.
        elf_identity elf = read_elf_identity(r.file.data(), r.file.size());
        EXPECT_EQ(elf.is_elf, r.is_elf);
        EXPECT_EQ(elf.is_program, r.is_program);
        EXPECT_EQ(runs_on_the_board(elf), r.for_the_board);
        if (r.machine != nullptr) {
            EXPECT_EQ(elf_machine_text(elf), r.machine);
        }
    }
}

// A fault and a warning are checked apart, since a component can be accepted and still earn a
// warning: a program for another machine does, while a relocatable object or junk under "fwup" is
// refused outright.
TEST(build_refusals, components_the_board_has_no_use_for) {
    struct row {
        const char* name;
        component_plan component;
        bool fault;
        bool warning;
    };
    // An empty payload is a fault for an image or a version, but not for an erase, a uart or an
    // unknown tag. The version rows straddle the limit, VERSION_RECORD_MAX bytes passing and one
    // more failing. The record {0, '3', '.', '0'} has four bytes but counts as empty, because its
    // text ends at the leading NUL.
    const row rows[] = {
        {"image", make_component("linx", filler(10, 1), 0xF0100000), false, false},
        {"image of length 0", make_component("rtfs", {}, 0xF0400000), true, false},
        {"erase, which has no payload", make_erase(0xF0400000, 0x10000), false, false},
        {"empty uart", make_component("uart", {}), false, false},
        {"empty unknown tag", make_component("note", {}), false, false},
        {"version", make_component("vers", text_bytes("3.01a")), false, false},
        {"longest version", make_component("vers", bytes(VERSION_RECORD_MAX, '9')), false, false},
        {"version too long", make_component("vers", bytes(VERSION_RECORD_MAX + 1, '9')), true, false},
        {"empty version", make_component("vers", {}), true, false},
        {"version empty up to its NUL", make_component("vers", bytes{0, '3', '.', '0'}), true, false},
        {"updater for the board", make_component("fwup", arm_updater(200, 2)), false, false},
        {"updater for another machine", make_component("fwup", elf_header(true, false, 3, 62)), false, true},
        {"updater that is no program", make_component("fwup", elf_header(false, false, 1, 40)), true, false},
        {"updater of junk", make_component("fwup", filler(100, 3)), true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Declared inside the loop so that a warning from one row cannot be taken for the next
        // row's.
        std::string warning;
        // Only whether there is a reason is compared, so the wording of a fault can change without
        // breaking the table.
        EXPECT_EQ(!component_fault(r.component, &warning).empty(), r.fault);
        EXPECT_EQ(!warning.empty(), r.warning) << warning;
    }
}

// Two areas are made from the same filler and differ only in the flag for the sum, so the sum
// alone separates the first two rows.
TEST(build_refusals, raw_kvt_fs_areas_through_the_expander) {
    const bytes good = make_kvt_fs_area(filler(3000, 4), true);
    const bytes bad_sum = make_kvt_fs_area(filler(3000, 4), false);
    struct row {
        const char* name;
        bytes area;
        bool allow_bad_sum;
        bool fault;
    };
    // allow_bad_sum waives the sum and nothing else: the same bad area passes with it, yet an area
    // cut in half or one without the magic stays a fault. "LZ7" is one byte short of the four-byte
    // magic, and "LZ78 and more" is long enough but differs in the fourth byte.
    const row rows[] = {
        {"good", good, false, false},
        {"wrong sum", bad_sum, false, true},
        {"wrong sum, kept on purpose", bad_sum, true, false},
        {"no end marker", cut(good, good.size() / 2), false, true},
        {"no end marker, even with a wrong sum allowed", cut(good, good.size() / 2), true, true},
        {"shorter than its magic", text_bytes("LZ7"), true, true},
        {"another magic", text_bytes("LZ78 and more"), true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(!kvt_fs_area_fault(r.area, r.allow_bad_sum).empty(), r.fault);
    }
}

TEST(build_refusals, sign_refuses_a_kvt_fs_area_shorter_than_its_magic) {
    struct row {
        const char* name;
        // Edits a fresh plan, so a row states only how it departs from a packet without an area.
        std::function<void(packet_plan*)> change;
        bool fault;
    };
    // The shortest area that can be signed is the four bytes of "LZ77". An offset that points to
    // an area is a fault when the plan holds none.
    const row rows[] = {
        {"no area", [](packet_plan*) {}, false},
        {"an area of its magic alone", [](packet_plan* p) { p->kvt_fs = text_bytes("LZ77"); }, false},
        {"an offset without an area", [](packet_plan* p) { p->kvt_fs_offset = KVT_HEADER_SIZE; }, true},
        {"a length of 3",
         [](packet_plan* p) {
             // The area itself is whole; the length set in the plan is what counts, and 3 bytes
             // cannot hold the magic.
             p->kvt_fs = make_kvt_fs_area(filler(100, 5), true);
             p->kvt_fs_len = 3;
         },
         true},
        {"a short length with offset 0, which means no area",
         [](packet_plan* p) {
             // Offset 0 declares that there is no area, so the length of 2, which would be a fault
             // with an area, no longer matters.
             p->kvt_fs = make_kvt_fs_area(filler(100, 5), true);
             p->kvt_fs_offset = 0;
             p->kvt_fs_len = 2;
         },
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        packet_plan plan;
        plan.components = {make_component("uart", {})};
        r.change(&plan);
        EXPECT_EQ(!signing_fault(plan).empty(), r.fault);
    }
}

// The whole argument list is compared, so the order is part of the rule: -exec_all first, then
// -kvt if there is an area, then -version if there is a record.
TEST(build_refusals, a_packet_implies_the_run_a_start_up_script_makes) {
    struct row {
        const char* name;
        std::vector<component_plan> components;
        bool kvt_fs;
        std::vector<std::string> args;
    };
    // The implied version is the record up to its first byte above 1, with that byte lowered by
    // one: "3.01a" gives "2", and "0.99" gives "/", the character before '0'. Bytes of 1 are kept,
    // as lowering them would make a NUL and end the string, so {1, 1, 5} gives {1, 1, 4}. With
    // nothing above 1, as in {1, 1}, the record comes back unchanged. The last row has its '9'
    // behind 31 such bytes, past what the gate reads, so it is left out.
    const row rows[] = {
        {"components alone", {make_component("linx", filler(10, 1), 0xF0100000)}, false, {"-exec_all"}},
        {"a firmware image", {}, true, {"-exec_all", "-kvt=/tmp/kvt.img"}},
        {"a version record", {make_component("vers", text_bytes("3.01a"))}, true,
         {"-exec_all", "-kvt=/tmp/kvt.img", "-version=2"}},
        {"the first record decides",
         {make_component("vers", text_bytes("0.99")), make_component("vers", text_bytes("9"))}, false,
         {"-exec_all", "-version=/"}},
        {"a record that starts low", {make_component("vers", bytes{1, 1, 5})}, false, {"-exec_all", "-version=\x01\x01\x04"}},
        {"a record that no version is older than", {make_component("vers", bytes{1, 1})}, false,
         {"-exec_all", "-version=\x01\x01"}},
        {"a record longer than the gate reads", {make_component("vers", text_bytes(std::string(31, '\x01') + "9"))},
         false, {"-exec_all", "-version=" + std::string(31, '\x01')}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        packet_plan plan;
        plan.components = r.components;
        if (r.kvt_fs) plan.kvt_fs = make_kvt_fs_area(filler(100, 6), true);
        std::vector<std::string> args = implied_updater_args(plan);
        EXPECT_EQ(args, r.args);
    }
    // The version implied is one the gate lets through whenever one can be found.
    for (const char* record : {"3.01a", "0.99", "\x01\x01\x05", "10.00a", "~"}) {
        SCOPED_TRACE(record);
        packet_plan plan;
        plan.components = {make_component("vers", text_bytes(record))};
        // back() is the version argument because -version comes last and each of these plans has a
        // record; substr then strips the option's name.
        std::string version = implied_updater_args(plan).back().substr(strlen("-version="));
        // Asks the updater's own gate, not a copy of its rule, whether the record is newer than
        // the implied version. Records of bytes 1 alone are absent from this list, since no older
        // version exists for them.
        EXPECT_TRUE(version_is_newer(record, version.c_str())) << version;
    }
}

// Runs a built packet through the check twice, with the same components in a different order, so
// the order alone explains the change of verdict.
TEST(build_refusals, the_board_verdict_follows_the_check) {
    packet_plan good;
    good.components = {make_component("uart", {}), make_component("vers", text_bytes("3.01a")),
                       make_component("linx", filler(1000, 7), 0xF0100000)};
    good.kvt_fs = make_kvt_fs_area(filler(1000, 8), true);
    board_verdict taken = board_verdict_on(build_packet(good), good);
    EXPECT_TRUE(taken.takes_it);
    EXPECT_TRUE(taken.errors.empty());
    EXPECT_EQ(taken.exit_value, 0);
    // The verdict must carry the arguments of the run it judged, here with both -kvt and -version.
    EXPECT_EQ(taken.updater_args, implied_updater_args(good));

    packet_plan uart_second = good;
    // Puts the version record in front of the uart component, which the board refuses with exit
    // value 1.
    std::swap(uart_second.components[0], uart_second.components[1]);
    board_verdict refused = board_verdict_on(build_packet(uart_second), uart_second);
    EXPECT_FALSE(refused.takes_it);
    ASSERT_FALSE(refused.errors.empty());
    EXPECT_EQ(refused.exit_value, 1);
}

}  // namespace

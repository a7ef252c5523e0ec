// The packet check against the real updater: every packet of the table, broken ones
// included, goes through quor_mkpacket's check and through quor_fwupd on the simulated board
// with the same command line, and the exit value the check predicts is the one the script
// sees. The runs of the second table each bring out one thing that the check must follow
// as the board does, and the finding that says so. The updater is whichever QUOR_FWUPD names:
// its version string says how the board maker built it, and the check is told the same
// (its hardware list, that it checks first, the trusted key of a signed build, whose packets
// are signed with that key wherever they can be).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "case_names.h"
#include "elf_identity.h"
#include "lz77_compress.h"
#include "main/version_text.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "packet_check.h"
#include "signing.h"
#include "updater_build.h"

namespace {

using case_names::operator<<;

constexpr uint32_t AREA1 = 0xF0100000u;
constexpr uint32_t AREA2 = 0xF0400000u;
constexpr uint32_t BLOCK = 65536;

bytes text(const std::string& t) { return bytes(t.begin(), t.end()); }

packet_plan packet_of(std::vector<component_plan> components) {
    packet_plan plan;
    plan.components.push_back(make_component("uart", text("115200 8N1")));
    plan.components.insert(plan.components.end(), components.begin(), components.end());
    return plan;
}

component_plan linx(uint32_t size = 200000) { return make_component("linx", pattern(size, 1), AREA1); }
component_plan rtfs(uint32_t size = 70000) { return make_component("rtfs", pattern(size, 2), AREA2); }
component_plan vers(const std::string& v = "3.01a") { return make_component("vers", text(v)); }

component_plan with_len(component_plan c, uint32_t len) {
    c.len = len;
    return c;
}
component_plan with_bad_md5(component_plan c) {
    c.corrupt_md5sum = true;
    return c;
}

packet_plan with_kvt(packet_plan plan, bool fix_sum) {
    plan.kvt_fs = make_kvt_fs_area(pattern(30000, 3), fix_sum);
    return plan;
}

// The public key of the signed build's test key "first", which that build trusts.
public_key trusted_public_key() {
    public_key key{};
    read_test_key("first.pub", read_public_key, &key);
    return key;
}

// A packet as the board's updater takes it, but for its faults; one that cannot be signed
// goes to a signed build unsigned.
bytes packet_for_the_board(packet_plan plan) { return build_packet(taken_by_build(plan, signing::where_possible)); }

bytes updater_binary() {
    bytes program;
    EXPECT_TRUE(read_file(updater_path(), &program)) << updater_path();
    return program;
}

constexpr size_t ELF_MACHINE_AT = 18;
// VAX: a machine that no emulator of this machine's kernel runs programs for.
constexpr uint16_t ELF_MACHINE_VAX = 75;

// The updater under test, claiming another machine in its ELF header (in the header's own
// byte order); the board cannot execute it.
bytes updater_for_another_machine() {
    bytes program = updater_binary();
    elf_identity elf = read_elf_identity(program.data(), program.size());
    if (!elf.is_elf) return program;
    const size_t low = ELF_MACHINE_AT + (elf.big_endian ? 1 : 0), high = ELF_MACHINE_AT + (elf.big_endian ? 0 : 1);
    program[low] = uint8_t(ELF_MACHINE_VAX);
    program[high] = uint8_t(ELF_MACHINE_VAX >> 8);
    return program;
}

// The updater under test with its version text spoilt: it still runs as the updater, but
// nothing tells that it is one.
bytes updater_without_its_version_text() {
    bytes program = updater_binary();
    const std::string prefix = FWUPD_VERSION_PREFIX;
    auto at = program.begin();
    while ((at = std::search(at, program.end(), prefix.begin(), prefix.end())) != program.end()) *at++ = 'Q';
    return program;
}

// The board that runs the updater under test, for the packet file: it runs the programs of
// that updater's machine, a 64-bit host allocates what the board cannot, and the updater is
// built as its version string says.
board_model board_of_the_updater(const bytes& file) {
    const updater_build& build = build_under_test();
    board_model board;
    if (build.is_signed()) {
        const public_key key = trusted_public_key();
        board = board_trusting(file, &key);
    }
    for (const std::array<uint8_t, 4>& id : build.hardware) {
        hardware_id listed;
        memcpy(listed.bytes, id.data(), HARDWARE_ID_SIZE);
        board.hardware.push_back(listed);
    }
    board.checks_first = build.checks_first;
    bytes program = updater_binary();
    board.also_runs = read_elf_identity(program.data(), program.size());
    board.wide_addresses = board.also_runs.is_64_bit;
    return board;
}

component_plan fwup(bytes program) { return make_component("fwup", std::move(program)); }
component_plan erase_in_linx() { return make_erase(AREA1 + BLOCK, 0x8000); }

// Every run starts on a board whose flash is erased and whose /tmp is empty.
void reset_board(board* b) {
    b->set_flash1(erased(FLASH1_SIZE));
    b->set_flash2(erased(FLASH2_SIZE));
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(b->root() + "/tmp", ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

// The value that the updater returns, as its last closing line names it; a shell sees only
// its low eight bits, and a status outside the exit map leaves as 256 plus the status.
std::string returned_value(const std::string& out) {
    const std::string before = " returning ", after = " to shell\n";
    size_t at = out.rfind(before);
    size_t end = at == std::string::npos ? at : out.find(after, at);
    return end == std::string::npos ? "" : out.substr(at + before.size(), end - at - before.size());
}

// What the check predicts and the board does for one command line, compared; returns the
// check for further expectations.
packet_check compare_with_the_board(board* b, const bytes& file, const std::vector<std::string>& args,
                                    std::optional<int> carried_exit = std::nullopt) {
    reset_board(b);
    updater_options line = parse_updater_options(args, "p.pTFT");
    packet_check check = check_packet(file, line, board_of_the_updater(file));
    board_options options;
    options.args = line.args;
    board_run run = b->run(options);
    std::string findings;
    for (const finding& f : check.findings) findings += f.text + "\n";
    if (check.exit_value_known) {
        EXPECT_EQ(shell_exit_value(check), run.exit_code) << "the check found:\n" << findings << "the updater said:\n"
                                                          << run.out;
        EXPECT_EQ(std::to_string(check.exit_value), returned_value(run.out))
            << "the check found:\n" << findings << "the updater said:\n" << run.out;
    } else {
        // The check leaves the outcome to the program that the packet carries.
        EXPECT_TRUE(carried_exit.has_value()) << "the check cannot tell:\n" << findings;
        if (carried_exit) {
            EXPECT_EQ(run.exit_code, *carried_exit) << run.out;
        }
    }
    // A prediction of a clean run is a verdict that the board takes the packet.
    if (check_verdict(check) == 0) {
        EXPECT_EQ(run.exit_code, 0);
    }
    if (!check.exit_value_known) return check;
    // A packet refused before the run acts leaves nothing staged in /tmp either.
    bool refused_first = std::any_of(check.findings.begin(), check.findings.end(), [](const finding& f) {
        return f.text.rfind("the staged updater: ", 0) != 0 &&
               f.text.find("the updater refuses the packet before it acts") != std::string::npos;
    });
    if (refused_first) {
        std::error_code ignored;
        EXPECT_TRUE(std::filesystem::is_empty(b->root() + "/tmp", ignored)) << "the check says nothing is staged\n"
                                                                               << findings << run.out;
    }
    // A run that programs nothing leaves the flash as it was.
    bool writes = std::any_of(check.programmed.begin(), check.programmed.end(), [](const std::string& line) {
        return line.rfind("programs ", 0) == 0 || line.rfind("erases ", 0) == 0;
    });
    if (!writes) {
        EXPECT_TRUE(run.flash1 == erased(FLASH1_SIZE) && run.flash2 == erased(FLASH2_SIZE))
            << "the check says nothing is programmed\n" << findings << run.out;
    }
    // And one that programs an image leaves its bytes, which are never all erased ones, in
    // flash: a board that refused the packet before acting shows the prediction wrong.
    bool programs_an_image = std::any_of(check.programmed.begin(), check.programmed.end(),
                                         [](const std::string& line) { return line.rfind("programs ", 0) == 0; });
    if (programs_an_image) {
        EXPECT_FALSE(run.flash1 == erased(FLASH1_SIZE) && run.flash2 == erased(FLASH2_SIZE))
            << "the check says an image is programmed\n" << findings << run.out;
    }
    return check;
}

// The first image is whole, the second runs past the end of the file.
packet_plan cut_in_the_second_image() {
    packet_plan p = packet_of({vers(), linx(), rtfs()});
    p.truncate_to = layout_packet(p).mh_offset + layout_packet(p).offs[3] + 1000;
    return p;
}

struct verdict_case {
    const char* name;
    std::function<packet_plan()> packet;
    std::optional<int> carried_exit = std::nullopt;  // what a carried program that the check does not follow returns
};

const verdict_case k_cases[] = {
    {"typical", [] { return with_kvt(packet_of({vers(), linx(), rtfs(), make_erase(AREA2 + 0x300000, 0x20000)}), true); }},
    {"image_digest_wrong", [] { return packet_of({vers(), with_bad_md5(linx()), rtfs()}); }},
    {"image_past_its_area", [] { return packet_of({make_component("linx", pattern(BLOCK + 1, 4), AREA2 - BLOCK)}); }},
    {"image_outside_both_areas", [] { return packet_of({rtfs(), make_component("rtfs", pattern(100, 5), 0x1000)}); }},
    {"erase_outside_both_areas", [] { return packet_of({make_erase(0xF0800000u, 1), linx()}); }},
    {"images_overlap", [] { return packet_of({linx(), make_component("rtfs", pattern(1000, 6), AREA1 + 1000)}); }},
    {"image_len_zero", [] { return packet_of({with_len(linx(), 0)}); }},
    {"image_payload_past_end", [] {
         packet_plan p = packet_of({linx(1000)});
         p.truncate_to = layout_packet(p).mh_offset + layout_packet(p).offs[1] + 500;
         return p;
     }},
    {"no_terminator", [] {
         packet_plan p = packet_of({vers()});
         p.terminator = false;
         return p;
     }},
    {"directory_cut_short", [] {
         packet_plan p = packet_of({vers(), linx()});
         p.truncate_to = layout_packet(p).mh_offset + MH_ENTRY_SIZE + 10;
         return p;
     }},
    {"first_entry_not_uart", [] {
         packet_plan p;
         p.components = {vers(), linx()};
         return p;
     }},
    {"thirty_two_entries", [] {
         packet_plan p = packet_of({linx()});
         while (p.components.size() < 32) p.components.push_back(make_component("note", text("n")));
         return p;
     }},
    {"thirty_three_entries", [] {
         packet_plan p = packet_of({linx()});
         while (p.components.size() < 33) p.components.push_back(make_component("note", text("n")));
         return p;
     }},
    {"directory_past_end", [] {
         packet_plan p = packet_of({linx()});
         p.mh_offset = 0xFFFFFF00u;
         return p;
     }},
    {"no_directory", [] {
         packet_plan p = with_kvt(packet_plan{}, true);
         p.with_directory = false;
         return p;
     }},
    {"not_a_packet", [] {
         packet_plan p = packet_of({linx()});
         p.magic = {{'Q', 'u', 'o', 'r', ' ', 'k', 'v', 't'}};
         return p;
     }},
    {"shorter_than_the_header", [] {
         packet_plan p = packet_of({linx()});
         p.truncate_to = KVT_HEADER_SIZE - 1;
         return p;
     }},
    {"kvt_sum_wrong", [] { return with_kvt(packet_of({linx()}), false); }},
    {"kvt_magic_wrong", [] {
         packet_plan p = packet_of({linx()});
         p.kvt_fs = text("LZ78 not a stream");
         return p;
     }},
    {"kvt_cut_short", [] {
         packet_plan p = with_kvt(packet_plan{}, true);
         p.with_directory = false;
         p.truncate_to = KVT_HEADER_SIZE + p.kvt_fs.size() / 2;
         return p;
     }},
    {"kvt_area_past_end", [] {
         packet_plan p = packet_of({linx()});
         p.kvt_fs_offset = 0x40000000u;
         return p;
     }},
    {"version_older", [] { return packet_of({vers("2.99z"), linx()}); }},
    {"version_equal_to_the_argument", [] { return packet_of({vers("3.00c"), linx()}); }},
    {"version_len_zero", [] { return packet_of({with_len(vers(), 0), linx()}); }},
    {"fwup_hands_over", [] { return packet_of({vers(), make_component("fwup", updater_binary()), rtfs()}); }},
    {"fwup_digest_wrong", [] { return packet_of({with_bad_md5(make_component("fwup", updater_binary())), rtfs()}); }},
    {"fwup_hands_over_a_bad_image", [] {
         return with_kvt(packet_of({make_component("fwup", updater_binary()), with_bad_md5(rtfs())}), false);
     }},
    {"fwup_of_junk_bytes", [] { return packet_of({fwup(pattern(10, 7)), rtfs()}); }},
    {"fwup_script_exits_7", [] { return packet_of({fwup(text("#!/bin/sh\nexit 7\n")), rtfs()}); }, 7},
    {"fwup_for_another_machine", [] { return packet_of({fwup(updater_for_another_machine()), rtfs()}); }},
    {"fwup_of_2_gib", [] { return packet_of({with_len(fwup(pattern(100, 8)), 0x80000000u), rtfs()}); }},
    // What a board maker's build refuses before it acts, where the default build acts first.
    {"hardware_of_another_board", [] {
         packet_plan p = packet_of({vers(), linx(), rtfs()});
         p.hardware = {{0x09, 0x09, 0x09, 0x09}};
         return p;
     }},
    {"second_image_cut_on_the_stick", [] { return cut_in_the_second_image(); }},
    {"second_image_empty", [] { return packet_of({vers(), linx(), make_component("rtfs", {}, AREA2)}); }},
    {"no_version_record", [] { return packet_of({linx(), rtfs()}); }},
    {"older_packet_with_an_updater", [] { return packet_of({vers("2.99z"), fwup(updater_binary()), linx()}); }},
};

// The command lines a script would use, and some it should not.
const std::vector<std::vector<std::string>> k_option_sets = {
    {},
    {"-list"},
    {"-exec_all"},
    {"-exec=rtfs", "-version=3.00c"},
    {"-list", "-kvt=/tmp/kvt.img", "-version=3.00c", "-exec_all"},
    {"-kvt=", "-exec=linx"},
    {"-version=9", "-exec_all"},
    {"-exec_all", "-frobnicate"},
};

std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    return line;
}

class check_predictions : public testing::TestWithParam<verdict_case> {};

TEST_P(check_predictions, PredictsTheExitValueOfTheUpdater) {
    board b;
    const bytes file = packet_for_the_board(GetParam().packet());
    ASSERT_TRUE(write_file(b.work_path("p.pTFT"), file));
    for (const std::vector<std::string>& args : k_option_sets) {
        SCOPED_TRACE("options: " + joined(args));
        compare_with_the_board(&b, file, args, GetParam().carried_exit);
    }
}

INSTANTIATE_TEST_SUITE_P(packets, check_predictions, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<verdict_case>& info) { return info.param.name; });

std::vector<std::string> repeated(const std::string& arg, size_t times, std::vector<std::string> tail) {
    std::vector<std::string> args(times, arg);
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

packet_plan typical() {
    return with_kvt(packet_of({vers(), linx(), rtfs(), make_erase(AREA2 + 0x300000, 0x20000)}), true);
}
packet_plan without_image() { return packet_of({vers(), linx()}); }
packet_plan handing_over(std::vector<component_plan> more = {}) {
    std::vector<component_plan> components = {fwup(updater_binary()), vers()};
    components.insert(components.end(), more.begin(), more.end());
    return with_kvt(packet_of(components), true);
}

// One command line on one packet, and what the check must say about it.
struct run_case {
    const char* name;
    std::function<packet_plan()> packet;
    std::vector<std::string> args;     // the updater's, the packet "p.pTFT" among them or after them
    const char* finding;               // a text among the check's findings
    std::optional<int> carried_exit = std::nullopt;  // what a carried program that the check does not follow returns
    // The kernel's own doing, which user-mode emulation of the updater does not show: it
    // executes the emulator, which merely reads the staged file.
    bool native_kernel = false;
    // The builds that refuse the packet before they act, and what the check says then in place
    // of finding.
    bool (*refused_by)(const updater_build&) = nullptr;
    const char* refusal = nullptr;
};

bool has_a_hardware_list(const updater_build& build) { return !build.hardware.empty(); }
bool checks_first(const updater_build& build) { return build.checks_first; }

const run_case k_runs[] = {
    // The hand-over to the program that the packet carries.
    {"hand_over_to_junk_bytes", [] { return packet_of({fwup(pattern(10, 7)), linx()}); }, {"-exec_all"},
     "no ELF executable and no script: the board cannot execute it"},
    {"hand_over_to_a_script", [] { return packet_of({fwup(text("#!/bin/sh\nexit 7\n")), linx()}); }, {"-exec_all"},
     "a script (\"#!/bin/sh\"): the run is handed over to it", 7},
    {"hand_over_to_another_machine", [] { return packet_of({fwup(updater_for_another_machine()), linx()}); },
     {"-exec_all"}, "which runs neither on the board"},
    {"hand_over_to_an_unknown_program", [] { return packet_of({fwup(updater_without_its_version_text()), linx()}); },
     {"-exec_all"}, "that is not quor_fwupd", 0},
    {"hand_over_to_this_updater", [] { return handing_over({linx()}); }, {"-list", "-exec_all"},
     "the run is handed over to it, staged as /tmp/fwupd, and it acts as this updater"},
    // The staged copy gets 30 arguments.
    {"thirty_arguments_before_the_name", [] { return handing_over({linx()}); }, repeated("-exec_all", 30, {"p.pTFT"}),
     "the staged updater gets only the first 30 of the 31 arguments"},
    {"twenty_nine_arguments_before_the_name", [] { return handing_over({linx()}); },
     repeated("-exec_all", 29, {"p.pTFT"}), "the run is handed over to it"},
    // File names on the command line.
    {"missing_name_before_the_packet", typical, {"/tmp/none.pTFT", "-exec_all", "p.pTFT"},
     "'/tmp/none.pTFT' cannot be opened on the board"},
    {"missing_name_after_the_packet", typical, {"-exec_all", "p.pTFT", "/tmp/none.pTFT"},
     "'/tmp/none.pTFT' is a second packet name"},
    {"packet_named_twice", typical, {"p.pTFT", "-exec_all", "./p.pTFT"}, "'./p.pTFT' is a second packet name"},
    {"missing_names_only", typical, {"-exec_all", "/tmp/none.pTFT", "/tmp/p.pTFT"},
     "'/tmp/p.pTFT' cannot be opened on the board"},
    // Where -kvt= writes the image.
    {"kvt_folder_missing", typical, {"-kvt=/tmp/no/k.img", "-exec_all"}, "that folder does not exist on the board"},
    {"kvt_names_a_folder", typical, {"-kvt=/tmp/", "-exec_all"}, "-kvt=/tmp/ names a folder"},
    {"kvt_names_the_packet", typical, {"-kvt=p.pTFT", "-exec_all"}, "-kvt=p.pTFT names the packet itself"},
    {"kvt_names_the_staged_updater", [] { return handing_over({linx()}); }, {"-kvt=/tmp/fwupd", "-exec_all"},
     "names the file that the staged updater runs from", std::nullopt, true},
    {"kvt_names_the_staging_path_of_a_bad_updater",
     [] { return with_kvt(packet_of({with_bad_md5(fwup(updater_binary())), linx()}), true); },
     {"-kvt=/tmp/fwupd", "-exec_all"}, "staging fails and the running updater goes on", std::nullopt, false,
     checks_first, "the updater refuses the packet before it acts"},
    {"kvt_outside_tmp", typical, {"-kvt=k.img", "-exec_all"}, "-kvt=k.img lies outside /tmp: the board decides"},
    {"kvt_without_an_image", without_image, {"-kvt=/tmp/k.img", "-exec_all"},
     "the packet has no KVT_FS area: the updater only warns"},
    // The version gate as text.
    {"version_record_longer_than_the_argument", without_image, {"-version=3.01", "-exec_all"},
     "the record \"3.01a\" is longer than -version=3.01"},
    {"version_of_more_digits_refused", [] { return packet_of({vers("10.00a"), linx()}); },
     {"-version=9.99z", "-exec_all"}, "hold numbers of different digit counts: the gate compares them as text"},
    {"version_of_fewer_digits_passes", [] { return packet_of({vers("9.00a"), linx()}); },
     {"-version=10.00a", "-exec_all"}, "and passes the record, where a reader would expect it refused"},
    {"version_argument_empty", without_image, {"-version=", "-exec_all"}, "-version= is empty"},
    // The gate reads 31 bytes of a longer record: a 32-character argument that the record's
    // first 31 equal sorts above it, whatever the record holds after them.
    {"version_record_read_to_31_bytes", [] { return packet_of({vers("3.01a built 2027-01-02 for quor_fwupd"), linx()}); },
     {"-version=3.01a built 2027-01-02 for quor0", "-exec_all"}, "version record \"3.01a built 2027-01-02 for quor\"\n"},
    {"version_without_a_record", [] { return packet_of({linx()}); }, {"-version=3.00c", "-exec_all"},
     "-version=3.00c: the packet has no \"vers\" record, so the gate does not apply", std::nullopt, false,
     checks_first, "-version=3.00c: the packet has no \"vers\" record to show that it is newer: the updater refuses"},
    // A check-first build applies the gate before the hand-over.
    {"older_packet_hands_over", [] { return packet_of({vers("2.99z"), fwup(updater_binary()), linx()}); },
     {"-version=3.00c", "-exec_all"}, "the run is handed over to it, staged as /tmp/fwupd", std::nullopt, false,
     checks_first, "-version=3.00c: the version record \"2.99z\" is not newer: the updater refuses the packet before"},
    // The staged copy of a check-first build checks what its own arguments select: the last
    // -exec= of the 31 selects a whole image, the last of the 30 it gets an empty one.
    {"staged_updater_checks_again", [] { return handing_over({linx(), make_component("rtfs", {}, AREA2)}); },
     repeated("-list", 28, {"-exec=rtfs", "p.pTFT", "-exec=linx"}),
     "the staged updater gets only the first 30 of the 31 arguments", std::nullopt, false, checks_first,
     "the staged updater: mh[4] rtfs: its payload is empty (len 0), which the updater cannot read whole: the updater "
     "refuses the packet before it acts"},
    // Another board's packet, and a damaged one.
    {"hardware_of_another_board",
     [] {
         packet_plan p = packet_of({vers(), linx()});
         p.hardware = {{0x09, 0x09, 0x09, 0x09}};
         return p;
     },
     {"-list", "-exec_all"}, "entries, terminator at", std::nullopt, false, has_a_hardware_list,
     "the packet is for hardware 09:09:09:09, not for this board (its updater takes "},
    {"second_image_cut_on_the_stick", cut_in_the_second_image, {"-exec_all"},
     "mh[3] rtfs: its payload of 70000 bytes", std::nullopt, false, checks_first,
     "the updater refuses the packet before it acts"},
    // What the run selects and writes.
    {"exec_of_no_tag", without_image, {"-exec=LINX"}, "-exec=LINX selects no component"},
    {"exec_of_a_tag_without_handler", without_image, {"-exec=vers"}, "which no handler programs"},
    {"erase_after_an_image", [] { return packet_of({linx(), erase_in_linx()}); }, {"-exec_all"},
     "those bytes of the image end up erased"},
    {"erase_before_an_image", [] { return packet_of({erase_in_linx(), linx()}); }, {"-exec_all"},
     "the image is written over it"},
    {"erase_and_an_image_of_other_runs", [] { return packet_of({linx(), erase_in_linx()}); }, {"-exec=eras"},
     "entries, terminator at"},
    // 2 GiB of payload: the 32-bit board cannot allocate it, a 64-bit host cannot read it.
    {"fwup_of_2_gib", [] { return packet_of({with_len(fwup(pattern(100, 8)), 0x80000000u), linx()}); },
     {"-exec_all"}, "staging fails and the running updater goes on", std::nullopt, false, checks_first,
     "the updater refuses the packet before it acts"},
};

class check_run : public testing::TestWithParam<run_case> {};

TEST_P(check_run, FollowsTheBoardAndSaysWhy) {
    if (GetParam().native_kernel && !preloads_unreachable().empty()) {
        GTEST_SKIP() << "the updater under test runs under user-mode emulation, where the kernel executes the "
                        "emulator and not the staged file";
    }
    board b;
    const bytes file = packet_for_the_board(GetParam().packet());
    ASSERT_TRUE(write_file(b.work_path("p.pTFT"), file));
    SCOPED_TRACE("options: " + joined(GetParam().args));
    packet_check check = compare_with_the_board(&b, file, GetParam().args, GetParam().carried_exit);
    std::string findings;
    for (const finding& f : check.findings) findings += f.text + "\n";
    const run_case& c = GetParam();
    bool refused = c.refused_by != nullptr && c.refused_by(build_under_test());
    EXPECT_NE(findings.find(refused ? c.refusal : c.finding), std::string::npos) << findings;
}

INSTANTIATE_TEST_SUITE_P(runs, check_run, testing::ValuesIn(k_runs),
                         [](const testing::TestParamInfo<run_case>& info) { return info.param.name; });

// The prediction is for the 32-bit board; a 64-bit host that runs the updater allocates 2 GiB
// and fails to read it instead.
TEST(check_boards, PredictForTheThirtyTwoBitBoard) {
    bytes file = build_packet(packet_of({with_len(fwup(pattern(100, 8)), 0x80000000u), linx()}));
    updater_options line = parse_updater_options({"-exec_all"});
    packet_check on_the_board = check_packet(file, line);
    EXPECT_EQ(shell_exit_value(on_the_board), 2);
    std::string findings;
    for (const finding& f : on_the_board.findings) findings += f.text + "\n";
    EXPECT_NE(findings.find("a 64-bit host running the updater allocates it and fails to read it instead: exit 1"),
              std::string::npos)
        << findings;
    board_model host;
    host.wide_addresses = true;
    EXPECT_EQ(shell_exit_value(check_packet(file, line, host)), 1);
}

// The verdicts themselves, for a packet of each kind.
TEST(check_verdicts, TellGoodBrokenAndNoPacketApart) {
    struct row {
        const char* name;
        int verdict;
    };
    const row rows[] = {{"typical", 0},           {"images_overlap", 0},      {"image_digest_wrong", 1},
                        {"kvt_sum_wrong", 1},     {"no_terminator", 1},       {"thirty_three_entries", 1},
                        {"not_a_packet", 2},      {"shorter_than_the_header", 2}, {"fwup_hands_over", 0},
                        {"fwup_of_junk_bytes", 1}, {"fwup_script_exits_7", 1}, {"fwup_of_2_gib", 1},
                        {"first_entry_not_uart", 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const verdict_case* c = nullptr;
        for (const verdict_case& k : k_cases) {
            if (std::string(k.name) == r.name) {
                c = &k;
            }
        }
        ASSERT_NE(c, nullptr);
        const bytes file = packet_for_the_board(c->packet());
        EXPECT_EQ(check_verdict(check_packet(file, updater_options{}, board_of_the_updater(file))), r.verdict);
    }
}

}  // namespace

// The board maker's builds on the simulated board, whichever updater QUOR_FWUPD names: its
// version string tells what it was built with. A build with a hardware list refuses another
// board's packet; a check-first build refuses a damaged or older packet whole, before
// anything is staged, listed, extracted or programmed, and leaves flash and /tmp byte for
// byte as they were. A build without the option shows the threat instead: it acts on the
// packet before it meets the damage.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "case_names.h"
#include "expected.h"
#include "lz77_compress.h"
#include "packet/tags.h"
#include "packet_builder.h"
#include "updater_build.h"

namespace {

using case_names::operator<<;

constexpr uint32_t AREA1 = 0xF0100000u;
constexpr uint32_t AREA2 = 0xF0400000u;
constexpr uint32_t LINX_AT = 0x20000;
constexpr uint32_t ERASE_AT = 0x200000;  // in area 2
constexpr uint32_t ERASE_LEN = 0x20000;
constexpr size_t LINX_SIZE = 1000000;    // a cut at 1,000,000 bytes falls inside it
constexpr size_t RTFS_SIZE = 300000;
constexpr size_t KVT_IMAGE_SIZE = 64 * 1024;
const std::string NAME = "quor_fwupd";
const std::string KVT_OUT = "/tmp/kvt.img";
const std::vector<std::string> FULL_RUN = {"-list", "-kvt=" + KVT_OUT, "-version=3.00c", "-exec_all"};

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

struct maker_packet {
    packet_plan plan;
    bytes linx = pattern(LINX_SIZE, 0x11);
    bytes rtfs = pattern(RTFS_SIZE, 0x22);
    bytes kvt_image = with_correction_word(pattern(KVT_IMAGE_SIZE, 0x33));
};

// "uart", "vers" (unless version is empty), "fwup" (when one is given), "linx", "rtfs" and
// "eras", with an image, for the hardware that the updater under test takes.
maker_packet make_packet(const std::string& version = "3.01a", const bytes* fwup = nullptr) {
    maker_packet p;
    p.plan.hardware = accepted_hardware();
    p.plan.version = {{'3', '.', '0', '1'}};
    p.plan.kvt_fs = make_kvt_fs_area(p.kvt_image, false);
    p.plan.components.push_back(make_component("uart", text_bytes("uart settings")));
    if (!version.empty()) p.plan.components.push_back(make_component("vers", text_bytes(version)));
    if (fwup != nullptr) p.plan.components.push_back(make_component("fwup", *fwup));
    p.plan.components.push_back(make_component("linx", p.linx, AREA1 + LINX_AT));
    p.plan.components.push_back(make_component("rtfs", p.rtfs, AREA2));
    p.plan.components.push_back(make_erase(AREA2 + ERASE_AT, ERASE_LEN));
    return p;
}

size_t entry_index(const packet_plan& plan, const char* tag) {
    for (size_t i = 0; i < plan.components.size(); ++i) {
        if (memcmp(plan.components[i].tag.data(), tag, TAG_SIZE) == 0) return i;
    }
    ADD_FAILURE() << "no entry " << tag;
    return 0;
}

// Old flash contents and /tmp files: a run that writes anything changes them.
bytes old_flash1() { return pattern(FLASH1_SIZE, 0x0f1); }
bytes old_flash2() { return pattern(FLASH2_SIZE, 0x0f2); }
const bytes OLD_RESULT = {0x05, '2', '.', '0', '0', 0x10, 0x20, 0x30, 0x00};
const bytes OLD_IMAGE = pattern(5000, 0x0e1);

bytes with_range(bytes flash, uint32_t at, const bytes& data) {
    std::copy(data.begin(), data.end(), flash.begin() + at);
    return flash;
}

bytes programmed_flash1(const maker_packet& p) { return with_range(old_flash1(), LINX_AT, p.linx); }
bytes programmed_flash2(const maker_packet& p) {
    return with_range(with_range(old_flash2(), 0, p.rtfs), ERASE_AT, erased(ERASE_LEN));
}

// Every file of the board's /tmp with its bytes.
using tmp_files = std::map<std::string, bytes>;

tmp_files files_in_tmp(const board& b) {
    tmp_files files;
    for (const auto& entry : std::filesystem::directory_iterator(b.tmp_path(""))) {
        bytes data;
        read_file(entry.path(), &data);
        files[entry.path().filename()] = data;
    }
    return files;
}

const tmp_files OLD_TMP = {{"fwupd.result", OLD_RESULT}, {"kvt.img", OLD_IMAGE}};

// Runs the updater on the packet file with the old flash contents and an earlier run's
// result file and image in /tmp.
board_run run_on(board& b, const std::string& packet, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, const std::vector<std::string>& preload = {}) {
    b.set_flash1(old_flash1());
    b.set_flash2(old_flash2());
    for (const auto& file : OLD_TMP) EXPECT_TRUE(write_file(b.tmp_path(file.first), file.second));
    board_options options;
    options.argv0 = NAME;
    options.args = args;
    options.args.push_back(packet);
    options.env = env;
    options.preload = preload;
    return b.run(options);
}

std::string refusal(const std::string& path, const std::string& messages, int exit_value) {
    return no_core_device_line() + using_packet_line(path) + messages + closing_line(NAME, exit_value);
}

// Nothing was staged, listed, extracted, programmed or run.
void expect_untouched(const board& b, const board_run& run) {
    EXPECT_TRUE(run.flash1 == old_flash1()) << "flash area 1 was written";
    EXPECT_TRUE(run.flash2 == old_flash2()) << "flash area 2 was written";
    EXPECT_TRUE(files_in_tmp(b) == OLD_TMP) << "/tmp is not as it was";
    EXPECT_EQ(run.err, "");
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

#define SKIP_UNLESS_CHECKS_FIRST()                                                                     \
    do {                                                                                               \
        if (!build_under_test().checks_first)                                                          \
            GTEST_SKIP() << "'" << build_under_test().version_text << "' does not check first";      \
    } while (0)

// ---- the hardware list -----------------------------------------------------------------

std::string hardware_text(const std::array<uint8_t, 4>& id) {
    char text[16];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x", id[0], id[1], id[2], id[3]);
    return text;
}

TEST(board_hardware, takes_a_packet_for_each_listed_identity) {
    std::vector<std::array<uint8_t, 4>> ids = build_under_test().hardware;
    // A build without a list takes any; the listing alone shows the bytes.
    if (ids.empty()) ids = {{{0x09, 0x09, 0x09, 0x09}}};
    for (const auto& id : ids) {
        board b(hardware_text(id).replace(2, 1, "_").replace(5, 1, "_").replace(8, 1, "_"));
        maker_packet p = make_packet();
        p.plan.hardware = id;
        const std::string path = b.write_packet("p.pTFT", p.plan);
        board_run run = run_on(b, path, {"-exec_all"});
        EXPECT_EQ(run.exit_code, 0) << hardware_text(id) << "\n" << run.out;
        EXPECT_TRUE(run.flash1 == programmed_flash1(p)) << hardware_text(id);
        EXPECT_TRUE(run.flash2 == programmed_flash2(p)) << hardware_text(id);
    }
}

TEST(board_hardware, refuses_another_boards_packet_before_anything_is_done) {
    if (build_under_test().hardware.empty()) GTEST_SKIP() << "'" << build_under_test().version_text << "' has no hardware list";
    board b;
    maker_packet p = make_packet();
    p.plan.hardware = {{0x09, 0x09, 0x09, 0x09}};
    const std::string path = b.write_packet("other.pTFT", p.plan);
    board_run run = run_on(b, path, FULL_RUN);
    EXPECT_EQ(run.out, refusal(path, "[fwu] ***E: packet is for hardware 09:09:09:09, not for this board\n", 1));
    EXPECT_EQ(run.exit_code, 1);
    expect_untouched(b, run);
}

// A header that the reader refuses names no hardware and carries nothing to check: every
// build with an option refuses the packet there, with the reader's message alone.
TEST(board_hardware, a_refused_header_is_refused_whole) {
    if (build_under_test().default_build()) GTEST_SKIP() << "the default build goes on with an all-zero header";
    board b;
    maker_packet p = make_packet();
    p.plan.magic = std::array<char, 8>{{'Q', 'u', 'o', 'r', ' ', 'K', 'V', 'X'}};
    const std::string path = b.write_packet("bad.pTFT", p.plan);
    board_run run = run_on(b, path, FULL_RUN);
    EXPECT_EQ(run.out, refusal(path, "[fwu] ***E: invalid KVT header\n", 1));
    EXPECT_EQ(run.exit_code, 1);
    expect_untouched(b, run);
}

// ---- damaged packets -------------------------------------------------------------------

component_plan& component(packet_plan* plan, const char* tag) { return plan->components[entry_index(*plan, tag)]; }

const std::string VERSION_FOUND = "[fwu] version record found: '3.01a'\n";

struct damage {
    const char* name;
    void (*apply)(packet_plan* plan);
    std::string messages;  // the check-first build's refusal
};

// The flash ranges are checked before the gate, which reads; the payloads after it.
const damage DAMAGES[] = {
    {"cut_on_the_stick", [](packet_plan* plan) { plan->truncate_to = 1000000; },
     VERSION_FOUND + "[fwu] ***E: cannot read record 'linx', errno=0\n"},
    {"second_image_digest", [](packet_plan* plan) { component(plan, "rtfs").corrupt_md5sum = true; },
     VERSION_FOUND + "[fwu] ***E: md5sum mismatch in record 'rtfs'\n"},
    {"second_image_empty", [](packet_plan* plan) { component(plan, "rtfs").payload.clear(); },
     VERSION_FOUND + "[fwu] ***E: cannot read record 'rtfs', errno=0\n"},
    {"second_image_past_its_area", [](packet_plan* plan) { component(plan, "rtfs").flash = 0xF07F0000u; },
     "[fwu] ***E: record 'rtfs' lies outside both flash areas\n"},
    {"erase_outside_flash", [](packet_plan* plan) { component(plan, "eras").flash = 0xF0800000u; },
     "[fwu] ***E: record 'eras' lies outside both flash areas\n"},
};

class damaged_packet : public testing::TestWithParam<damage> {};

TEST_P(damaged_packet, is_refused_whole_before_anything_is_done) {
    board b;
    maker_packet p = make_packet();
    GetParam().apply(&p.plan);
    const std::string path = b.write_packet("damaged.pTFT", p.plan);
    board_run run = run_on(b, path, FULL_RUN);
    if (!build_under_test().checks_first) {
        // The threat: each component is checked only as the run gets to it, so the ones
        // before the damage are written, and the image and its result file too.
        EXPECT_NE(run.exit_code, 0) << run.out;
        EXPECT_FALSE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "nothing was written";
        EXPECT_FALSE(files_in_tmp(b) == OLD_TMP) << "nothing was extracted";
        return;
    }
    EXPECT_EQ(run.out, refusal(path, GetParam().messages, 1));
    EXPECT_EQ(run.exit_code, 1);
    expect_untouched(b, run);
}

INSTANTIATE_TEST_SUITE_P(check_first, damaged_packet, testing::ValuesIn(DAMAGES),
                         [](const testing::TestParamInfo<damage>& info) { return std::string(info.param.name); });

// The check holds only what the run writes: an image that the options leave out may lie
// outside both areas, as every build leaves it alone.
TEST(check_first, an_image_that_the_run_leaves_out_is_not_held_to_the_flash_map) {
    board b;
    maker_packet p = make_packet();
    component(&p.plan, "rtfs").flash = 0xF07F0000u;
    const std::string path = b.write_packet("left_out.pTFT", p.plan);
    board_run run = run_on(b, path, {"-version=3.00c", "-exec=linx"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(run.flash1 == programmed_flash1(p)) << "the selected image is not in flash";
    EXPECT_TRUE(run.flash2 == old_flash2()) << "flash area 2 was written";
}

// ---- the version gate ------------------------------------------------------------------

TEST(check_first, version_gate_refuses_a_packet_without_a_version_record) {
    board b;
    maker_packet p = make_packet("");
    const std::string path = b.write_packet("unversioned.pTFT", p.plan);
    board_run run = run_on(b, path, FULL_RUN);
    if (!build_under_test().checks_first) {
        // The threat: the gate finds no record to compare and lets everything through.
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_TRUE(run.flash1 == programmed_flash1(p) && run.flash2 == programmed_flash2(p));
        return;
    }
    EXPECT_EQ(run.out, refusal(path, "[fwu] ***E: no version record in packet: execution aborted\n", 4));
    EXPECT_EQ(run.exit_code, 4);
    expect_untouched(b, run);
    // Without -version= the packet is taken.
    board_run plain = run_on(b, path, {"-exec_all"});
    EXPECT_EQ(plain.exit_code, 0) << plain.out;
    EXPECT_TRUE(plain.flash1 == programmed_flash1(p) && plain.flash2 == programmed_flash2(p));
}

// An older packet that carries an updater of its own: a program that leaves a mark in /tmp
// when it runs, as any updater the packet carries would run, as root.
TEST(check_first, older_packets_updater_never_runs) {
    board b;
    const bytes marker = text_bytes("#!/bin/sh\n: > /tmp/older_updater_ran\n");
    maker_packet p = make_packet("3.00a", &marker);
    const std::string path = b.write_packet("older.pTFT", p.plan);
    board_run run = run_on(b, path, FULL_RUN);
    if (!build_under_test().checks_first) {
        // The threat: the hand-over comes before the gate.
        EXPECT_TRUE(contains(run.out, "[fwu] recursive calling '/tmp/fwupd'...\n")) << run.out;
        EXPECT_EQ(files_in_tmp(b).count("older_updater_ran"), 1u) << "the older packet's updater did not run";
        return;
    }
    EXPECT_EQ(run.out, refusal(path,
                               "[fwu] version record found: '3.00a'\n"
                               "[fwu] package version not newer than firmware: execution aborted\n",
                               4));
    EXPECT_EQ(run.exit_code, 4);
    expect_untouched(b, run);
}

// The staged copy of a check-first updater checks the packet once more before it acts.
TEST(check_first, staged_updater_checks_again) {
    SKIP_UNLESS_CHECKS_FIRST();
    board b;
    bytes updater;
    ASSERT_TRUE(read_file(updater_path(), &updater));
    maker_packet p = make_packet("3.01a", &updater);
    const std::string path = b.write_packet("handed_over.pTFT", p.plan);
    board_run run = run_on(b, path, {"-version=3.00c", "-exec_all"});
    EXPECT_TRUE(contains(run.out, "[fwu] version record found: '3.01a'\n[fwu] handle fwup record\n"
                                  "[fwu] recursive calling '/tmp/fwupd'...\n" +
                                      no_core_device_line() + using_packet_line(path) +
                                      "[fwu] version record found: '3.01a'\n[fwu] handling record 'linx'"))
        << run.out;
    EXPECT_TRUE(contains(run.out, closing_line("/tmp/fwupd", 0))) << run.out;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.flash1 == programmed_flash1(p) && run.flash2 == programmed_flash2(p));
    bytes staged;
    ASSERT_TRUE(read_file(b.tmp_path("fwupd"), &staged));
    EXPECT_TRUE(staged == updater);
}

// ---- a medium that answers a second read otherwise -------------------------------------

size_t middle_of(const packet_plan& plan, const char* tag) {
    size_t i = entry_index(plan, tag);
    packet_layout layout = layout_packet(plan);
    return layout.mh_offset + layout.offs[i] + plan.components[i].payload.size() / 2;
}

std::string record_heading(const packet_plan& plan, const char* tag) {
    size_t i = entry_index(plan, tag);
    packet_layout layout = layout_packet(plan);
    char text[96];
    snprintf(text, sizeof text, "[fwu] handling record '%s': %zu @ 0x%08x\n", tag, plan.components[i].payload.size(),
             unsigned(layout.mh_offset + layout.offs[i]));
    return text;
}

std::vector<std::string> changing_at(const std::string& path, size_t offset) {
    return {"QUOR_CHANGING_FILE=" + path, "QUOR_CHANGING_AT=" + std::to_string(offset)};
}

// The check read the image and kept it: what the medium would answer a second time never
// reaches flash.
TEST(check_first, changed_second_answer_never_reaches_flash) {
    SKIP_UNLESS_CHECKS_FIRST();
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    maker_packet p = make_packet();
    const std::string path = b.write_packet("changing.pTFT", p.plan);
    board_run run = run_on(b, path, {"-exec_all"}, changing_at(path, middle_of(p.plan, "rtfs")),
                           {preload_library("libquor_changing_media.so")});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(run.flash1 == programmed_flash1(p));
    EXPECT_TRUE(run.flash2 == programmed_flash2(p)) << "flash does not hold the rtfs that was checked";
}

// The number of the updater's first malloc call for `size` bytes, from the fault preload's
// log ("malloc <n> <size> program"); 0 when there is none.
unsigned long first_malloc_of(const std::string& log_path, size_t size) {
    bytes raw;
    if (!read_file(log_path, &raw)) return 0;
    const std::string text(raw.begin(), raw.end());
    const std::string tail = " " + std::to_string(size) + " program\n";
    for (size_t at = text.find(tail); at != std::string::npos; at = text.find(tail, at + 1)) {
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        if (text.compare(start, 7, "malloc ") == 0) return std::stoul(text.substr(start + 7, at - start - 7));
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNLESS_MALLOC_FAULTS_REACH_THE_UPDATER() \
    GTEST_SKIP() << "malloc faults cannot be injected into a sanitized updater"
#else
#define SKIP_UNLESS_MALLOC_FAULTS_REACH_THE_UPDATER() SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER()
#endif

// Without the memory to keep the second image, the check passes it through its digest and
// the handler reads it again; when that read differs, nothing more is programmed: the erase
// after it stays undone.
TEST(check_first, memory_pressure_and_a_changed_second_read_stop_before_the_erase) {
    SKIP_UNLESS_CHECKS_FIRST();
    SKIP_UNLESS_MALLOC_FAULTS_REACH_THE_UPDATER();
    board b;
    maker_packet p = make_packet();
    const std::string path = b.write_packet("pressed.pTFT", p.plan);
    const std::vector<std::string> preload = {preload_library("libquor_changing_media.so"),
                                              preload_library("libquor_fault_inject.so")};
    std::vector<std::string> env = changing_at(path, middle_of(p.plan, "rtfs"));

    // A first run finds the allocation that the check would keep the image in.
    std::vector<std::string> logged = env;
    logged.push_back("QUOR_FAULT_LOG=" + b.work_path("calls.log"));
    ASSERT_EQ(run_on(b, path, {"-exec_all"}, logged, preload).exit_code, 0);
    unsigned long keep = first_malloc_of(b.work_path("calls.log"), RTFS_SIZE);
    ASSERT_NE(keep, 0u) << "no allocation of the image's size";

    env.push_back("QUOR_FAULT_CALL=malloc");
    env.push_back("QUOR_FAULT_AT=" + std::to_string(keep));
    board_run run = run_on(b, path, {"-exec_all"}, env, preload);
    EXPECT_TRUE(contains(run.out, record_heading(p.plan, "linx"))) << run.out;
    EXPECT_TRUE(contains(run.out, record_heading(p.plan, "rtfs") + "[fwu] ***E: md5sum mismatch\n\n" +
                                      closing_line(NAME, 1)))
        << run.out;
    EXPECT_FALSE(contains(run.out, "[fwu] handling eras record")) << run.out;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.flash1 == programmed_flash1(p)) << "the image that the check kept is not in flash";
    EXPECT_TRUE(run.flash2 == old_flash2()) << "the changed image or the erase reached flash";
    EXPECT_TRUE(files_in_tmp(b) == OLD_TMP);
}

// Without the memory to keep a payload, the check passes it through its digest in blocks,
// and refuses the packet whole all the same when the medium ends inside it or its digest is
// not its own.
struct pressed_damage {
    const char* name;
    void (*apply)(maker_packet* p);
    std::string message;
};

const pressed_damage PRESSED_DAMAGES[] = {
    {"cut_inside_the_second_image", [](maker_packet* p) { p->plan.truncate_to = middle_of(p->plan, "rtfs"); },
     "[fwu] ***E: cannot read record 'rtfs', errno=0\n"},
    {"second_image_digest", [](maker_packet* p) { component(&p->plan, "rtfs").corrupt_md5sum = true; },
     "[fwu] ***E: md5sum mismatch in record 'rtfs'\n"},
};

class pressed_and_damaged : public testing::TestWithParam<pressed_damage> {};

TEST_P(pressed_and_damaged, is_refused_whole_by_the_digest_in_blocks) {
    SKIP_UNLESS_CHECKS_FIRST();
    SKIP_UNLESS_MALLOC_FAULTS_REACH_THE_UPDATER();
    board b;
    maker_packet p = make_packet();
    GetParam().apply(&p);
    const std::string path = b.write_packet("pressed.pTFT", p.plan);
    const std::vector<std::string> preload = {preload_library("libquor_fault_inject.so")};

    // A first run finds the allocation that the check would keep the image in.
    run_on(b, path, FULL_RUN, {"QUOR_FAULT_LOG=" + b.work_path("calls.log")}, preload);
    unsigned long keep = first_malloc_of(b.work_path("calls.log"), RTFS_SIZE);
    ASSERT_NE(keep, 0u) << "no allocation of the image's size";

    board_run run = run_on(b, path, FULL_RUN, {"QUOR_FAULT_CALL=malloc", "QUOR_FAULT_AT=" + std::to_string(keep)},
                           preload);
    EXPECT_EQ(run.out, refusal(path, VERSION_FOUND + GetParam().message, 1));
    EXPECT_EQ(run.exit_code, 1);
    expect_untouched(b, run);
}

INSTANTIATE_TEST_SUITE_P(check_first, pressed_and_damaged, testing::ValuesIn(PRESSED_DAMAGES),
                         [](const testing::TestParamInfo<pressed_damage>& info) { return std::string(info.param.name); });

// An empty image is refused before the check reads any payload: whichever allocation fails
// in turn, even one of no bytes, which a C library may refuse, the first image is never
// written. The walk ends at the first run that meets no fault.
TEST(check_first, empty_image_is_refused_whole_whichever_allocation_fails) {
    SKIP_UNLESS_CHECKS_FIRST();
    SKIP_UNLESS_MALLOC_FAULTS_REACH_THE_UPDATER();
    board b;
    maker_packet p = make_packet();
    component(&p.plan, "rtfs").payload.clear();
    const std::string path = b.write_packet("empty_rtfs.pTFT", p.plan);
    const std::string report = b.work_path("report.txt");
    for (int call = 1;; ++call) {
        SCOPED_TRACE("malloc " + std::to_string(call) + " fails");
        std::filesystem::remove(report);
        board_run run = run_on(b, path, FULL_RUN,
                               {"QUOR_FAULT_CALL=malloc", "QUOR_FAULT_AT=" + std::to_string(call),
                                "QUOR_FAULT_REPORT=" + report},
                               {preload_library("libquor_fault_inject.so")});
        EXPECT_NE(run.exit_code, 0) << run.out;
        EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written\n" << run.out;
        bytes written;
        ASSERT_TRUE(read_file(report, &written)) << "no fault report";
        if (!contains(std::string(written.begin(), written.end()), "injected malloc")) break;
        ASSERT_LT(call, 1000) << "the walk does not end";
    }
}

}  // namespace

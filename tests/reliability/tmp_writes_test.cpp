// Writes to the files under /tmp that move fewer bytes than they were given, or that are
// interrupted before they move any: the updater goes on from where each write stopped
// until its file is whole. The staged updater is the packet's updater byte for byte and
// runs; the result file holds its nine bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board.h"
#include "lz77_compress.h"
#include "packet_builder.h"
#include "reliability.h"

namespace {

using namespace reliability;

const std::string PACKET = "p.pTFT";

struct tmp_write_case {
    const char* name;
    std::vector<std::string> faults;  // settings of the preload
};

const tmp_write_case k_cases[] = {
    {"short_write", {"QUOR_TMP_SHORT_WRITE=1"}},
    {"interrupted_write", {"QUOR_TMP_INTERRUPTED_WRITE=1"}},
    {"short_then_interrupted", {"QUOR_TMP_SHORT_WRITE=1", "QUOR_TMP_INTERRUPTED_WRITE=2"}},
};

std::ostream& operator<<(std::ostream& out, const tmp_write_case& c) { return out << c.name; }

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Runs the updater with the case's faults; the fault must be met, and nothing left behind.
board_run run_with_faults(board& b, const tmp_write_case& c, const std::vector<std::string>& args) {
    board_options options;
    options.argv0 = UPDATER_NAME;
    options.args = args;
    options.args.push_back(PACKET);
    options.preload = {fault_library()};
    const std::string report = b.root() + "/report";
    options.env = {"QUOR_FAULT_REPORT=" + report};
    options.env.insert(options.env.end(), c.faults.begin(), c.faults.end());
    board_run run = b.run(options);
    holdings h = read_report(report);
    EXPECT_EQ(h.injected.size(), c.faults.size()) << "the writes to /tmp were not disturbed:\n" << read_text(report);
    for (const std::string& fault : h.injected) EXPECT_NE(fault.find(" /tmp/fwupd"), std::string::npos) << fault;
    expect_nothing_left(h, c.name);
    return run;
}

// Read back with the read bit lent for the moment: the staged file has the execute bits only.
bytes staged_content(const board& b) {
    const std::string staged = b.tmp_path("fwupd");
    struct stat st;
    if (stat(staged.c_str(), &st) != 0) return bytes();
    EXPECT_EQ(st.st_mode & 07777, 0111u);
    chmod(staged.c_str(), 0500);
    bytes content;
    EXPECT_TRUE(read_file(staged, &content));
    chmod(staged.c_str(), st.st_mode & 07777);
    return content;
}

class tmp_writes : public ::testing::TestWithParam<tmp_write_case> {};

TEST_P(tmp_writes, StagedUpdaterIsWholeAndRuns) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    bytes updater;
    ASSERT_TRUE(read_file(updater_path(), &updater));
    packet_plan plan;
    plan.components = {make_component("uart", text_bytes("uart settings")), make_component("fwup", updater),
                       make_erase(AREA1, BLOCK)};
    b.write_packet(PACKET, plan);
    board_run run = run_with_faults(b, GetParam(), {"-exec_all"});
    EXPECT_TRUE(staged_content(b) == updater) << "/tmp/fwupd is not the packet's updater";
    EXPECT_NE(run.out.find("[fwu] '/tmp/fwupd' returning 0 to shell\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(std::equal(run.flash1.begin(), run.flash1.begin() + BLOCK, erased(BLOCK).begin()))
        << "the staged updater did not erase";
}

TEST_P(tmp_writes, ResultFileIsWhole) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    const bytes image = with_correction_word(pattern(5000, 21));
    packet_plan plan;
    plan.version = {{'4', '.', '0', '2'}};
    plan.with_directory = false;
    plan.kvt_fs = make_kvt_fs_area(pattern(5000, 21), true);
    b.write_packet(PACKET, plan);
    board_run run = run_with_faults(b, GetParam(), {"-kvt=out.img"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const uint32_t length = uint32_t(image.size());
    const bytes expected = {0x05, '4', '.', '0', '2', uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16),
                            uint8_t(length >> 24)};
    bytes result;
    ASSERT_TRUE(read_file(b.tmp_path("fwupd.result"), &result)) << run.out;
    EXPECT_EQ(result, expected);
}

INSTANTIATE_TEST_SUITE_P(faults, tmp_writes, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<tmp_write_case>& info) { return std::string(info.param.name); });

}  // namespace

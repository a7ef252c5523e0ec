// The packet check against the real updater: every packet of the table, broken ones
// included, goes through quor_mkpacket's check and through quor_fwupd on the simulated board
// with the same options, and the exit value the check predicts is the one the script sees.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "case_names.h"
#include "lz77_compress.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "packet_check.h"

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

bytes updater_binary() {
    bytes program;
    EXPECT_TRUE(read_file(updater_path(), &program)) << updater_path();
    return program;
}

struct verdict_case {
    const char* name;
    std::function<packet_plan()> packet;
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
    {"version_len_zero", [] { return packet_of({with_len(vers(), 0), linx()}); }},
    {"fwup_hands_over", [] { return packet_of({vers(), make_component("fwup", updater_binary()), rtfs()}); }},
    {"fwup_digest_wrong", [] { return packet_of({with_bad_md5(make_component("fwup", updater_binary())), rtfs()}); }},
    {"fwup_hands_over_a_bad_image", [] {
         return with_kvt(packet_of({make_component("fwup", updater_binary()), with_bad_md5(rtfs())}), false);
     }},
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

class CheckVerdict : public testing::TestWithParam<verdict_case> {};

TEST_P(CheckVerdict, PredictsTheExitValueOfTheUpdater) {
    board b;
    const std::string path = b.write_packet("p.pTFT", GetParam().packet());
    bytes file;
    ASSERT_TRUE(read_file(path, &file));
    for (const std::vector<std::string>& args : k_option_sets) {
        SCOPED_TRACE("options: " + joined(args));
        packet_check check = check_packet(file, parse_updater_options(args));
        board_options options;
        options.args = args;
        options.args.push_back("p.pTFT");
        board_run run = b.run(options);
        std::string findings;
        for (const finding& f : check.findings) findings += f.text + "\n";
        EXPECT_EQ(shell_exit_value(check), run.exit_code) << "the check found:\n" << findings << "the updater said:\n"
                                                          << run.out;
        // A prediction of a clean run is a verdict that the board takes the packet.
        if (check_verdict(check) == 0) {
            EXPECT_EQ(run.exit_code, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, CheckVerdict, testing::ValuesIn(k_cases),
                         [](const testing::TestParamInfo<verdict_case>& info) { return info.param.name; });

// The verdicts themselves, for a packet of each kind.
TEST(CheckVerdicts, TellGoodBrokenAndNoPacketApart) {
    struct row {
        const char* name;
        int verdict;
    };
    const row rows[] = {{"typical", 0},         {"images_overlap", 0},      {"image_digest_wrong", 1},
                        {"kvt_sum_wrong", 1},   {"no_terminator", 1},       {"thirty_three_entries", 1},
                        {"not_a_packet", 2},    {"shorter_than_the_header", 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const verdict_case* c = nullptr;
        for (const verdict_case& k : k_cases) {
            if (std::string(k.name) == r.name) {
                c = &k;
            }
        }
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(check_verdict(check_packet(build_packet(c->packet()), updater_options{})), r.verdict);
    }
}

}  // namespace

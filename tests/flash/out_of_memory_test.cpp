// Buffers that cannot be allocated, injected by the general fault preload: the handler
// reports the size, touches no flash, and the loop goes on with the next component.
#include <gtest/gtest.h>

#include <cstdio>

#include "board.h"
#include "case_names.h"
#include "flash_e2e.h"
#include "packet_builder.h"

namespace {

using namespace flash_e2e;

using case_names::operator<<;

// The number of the updater's own malloc call for `size` bytes in a run, from the
// preload's call log ("malloc <n> <size> program"); 0 when there is none.
unsigned long malloc_call_for(const std::string& log_path, size_t size) {
    bytes raw;
    if (!read_file(log_path, &raw)) return 0;
    std::string text(raw.begin(), raw.end());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        unsigned long n = 0;
        size_t got = 0;
        char origin[16] = "";
        if (sscanf(text.substr(at, end - at).c_str(), "malloc %lu %zu %15s", &n, &got, origin) == 3 &&
            got == size && std::string(origin) == "program") {
            return n;
        }
        at = end + 1;
    }
    return 0;
}

struct memory_case {
    const char* name;
    component_plan failing;
    size_t size;  // the allocation that fails
    const char* heading_and_message_tail;  // what the failing handler writes after its heading
};

class out_of_memory : public ::testing::TestWithParam<memory_case> {};

TEST_P(out_of_memory, FailingHandlerTouchesNothingAndTheNextOneRuns) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator owns malloc; a preload that takes it over cannot load beside it.
    GTEST_SKIP() << "malloc faults cannot be injected into a sanitized updater";
#endif
    const memory_case& c = GetParam();
    board b(c.name);
    flash_pair expected = distinct_flash(&b);
    bytes rtfs = pattern(70000, 41);
    packet_plan plan = packet_of({c.failing, make_component("rtfs", rtfs, AREA2)});
    std::string packet = b.write_packet("p.pTFT", plan);
    board_options options = exec_all(packet);
    options.preload = {preload_library("libquor_fault_inject.so")};

    // A first run finds which allocation to refuse, the second refuses it.
    options.env = {"QUOR_FAULT_LOG=/tmp/calls.log"};
    ASSERT_EQ(b.run(options).exit_code, 0);
    unsigned long call = malloc_call_for(b.tmp_path("calls.log"), c.size);
    ASSERT_NE(call, 0u) << "no allocation of " << c.size << " bytes";
    b.set_flash1(expected.flash1);
    b.set_flash2(expected.flash2);
    options.env = {"QUOR_FAULT_CALL=malloc", "QUOR_FAULT_AT=" + std::to_string(call)};

    board_run run = b.run(options);

    std::string tag(c.failing.tag.begin(), c.failing.tag.end());
    std::string heading = tag == "eras" ? ERAS_HEADING
                                        : record_heading(tag, int32_t(c.failing.payload.size()), position_of(plan, 1));
    std::string body = heading + c.heading_and_message_tail + record_text("rtfs", 70000, position_of(plan, 2));
    EXPECT_EQ(run.out, run_text(packet, body, 2));
    EXPECT_EQ(run.exit_code, 2);
    place(&expected, AREA2, rtfs);
    expect_flash(run, expected);
}

const memory_case k_memory_cases[] = {
    {"image_payload", make_component("linx", pattern(200000, 42), AREA1), 200000,
     "***E: out of memory allocating 200000 bytes\n"},
    {"erase_fill_block", make_erase(AREA1 + 0x1000, 100000), 65536,
     "***E: out of memory allocating 65536 bytes\n"},
};

INSTANTIATE_TEST_SUITE_P(buffers, out_of_memory, ::testing::ValuesIn(k_memory_cases),
                         [](const testing::TestParamInfo<memory_case>& info) { return std::string(info.param.name); });

}  // namespace

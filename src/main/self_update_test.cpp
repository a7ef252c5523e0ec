#include "main/self_update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "status.h"
#include "trace/trace.h"
#include "unit_support.h"

namespace {

// A packet held in memory as g_fin, so that no file is ever staged by these cases: each of
// them fails before the payload's digest is known.
class packet_in_memory {
public:
    packet_in_memory(std::vector<uint8_t> content, uint32_t mh_offset) : content_(std::move(content)) {
        g_fin = fmemopen(content_.data(), content_.size(), "rb");
        g_kvt_header = {};
        g_kvt_header.mh_offset = mh_offset;
    }
    ~packet_in_memory() {
        if (g_fin != nullptr) fclose(g_fin);
        g_fin = nullptr;
        g_kvt_header = {};
    }

private:
    std::vector<uint8_t> content_;
};

struct unreadable_payload {
    const char* name;
    uint32_t offs;
    int32_t len;
    std::string message;
};

TEST(handle_fwup_record, payload_that_cannot_be_reached_is_not_staged) {
    constexpr uint32_t MH_OFFSET = 64;
    constexpr size_t PACKET_SIZE = 256;
    const unreadable_payload cases[] = {
        // A memory stream cannot be positioned past its end; a regular file always can.
        {"position_past_the_end", PACKET_SIZE, 16,
         "[fwu] ***E: cannot seek to record, errno=" + std::to_string(EINVAL) + "\n"},
        {"payload_running_past_the_end", PACKET_SIZE - MH_OFFSET - 8, 16, "[fwu] ***E: cannot read record, errno="},
    };
    for (const unreadable_payload& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(g_core_fd, 0);
        packet_in_memory packet(std::vector<uint8_t>(PACKET_SIZE, 0x5a), MH_OFFSET);
        ASSERT_NE(g_fin, nullptr);
        mh_entry entry = {{'f', 'w', 'u', 'p'}, c.offs, c.len, 0, {}};
        char name[] = "quor_fwupd";
        char* argv[] = {name, nullptr};

        int status = ST_OK;
        std::string out = stdout_of([&] { status = handle_fwup_record(&entry, 1, argv); });
        EXPECT_EQ(status, ST_BAD_PACKET);
        const std::string expected = "[fwu] handle fwup record\n" + c.message;
        EXPECT_EQ(out.compare(0, expected.size(), expected), 0) << out;
        EXPECT_EQ(g_recursive, 0);
    }
}

}  // namespace

#include "main/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "status.h"
#include "trace/trace.h"

namespace {

// Standard output of one call, caught through a pipe (the messages are far below its size).
template <typename Call>
std::string stdout_of(Call call) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    call();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    char chunk[256];
    ssize_t got;
    while ((got = read(ends[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(got));
    close(ends[0]);
    return text;
}

struct mapped_status {
    int status;
    int exit_value;
};

class exit_map : public testing::TestWithParam<mapped_status> {};

TEST_P(exit_map, maps_known_statuses_silently) {
    ASSERT_LT(g_core_fd, 0);
    int exit_value = -1;
    std::string out = stdout_of([&] { exit_value = exit_value_for_status(GetParam().status); });
    EXPECT_EQ(exit_value, GetParam().exit_value);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(rows, exit_map,
                         testing::Values(mapped_status{ST_OK, 0}, mapped_status{ST_NOT_NEWER, 4},
                                         mapped_status{ST_OPEN_PACKET, 3}, mapped_status{ST_BAD_PACKET, 1},
                                         mapped_status{ST_DEVICE, 2}));

class unexpected_code : public testing::TestWithParam<int> {};

// Every other value, the named ST_USAGE, ST_NO_MEMORY and ST_FILE_WRITE among them, is
// reported and offset by 256.
TEST_P(unexpected_code, is_reported_and_offset_by_256) {
    const int status = GetParam();
    int exit_value = -1;
    std::string out = stdout_of([&] { exit_value = exit_value_for_status(status); });
    EXPECT_EQ(exit_value, status + 256);
    EXPECT_EQ(out, "[fwu] ***E: unexpected return code " + std::to_string(status) + "\n");
}

INSTANTIATE_TEST_SUITE_P(last_row, unexpected_code,
                         testing::Values(ST_USAGE, ST_NO_MEMORY, ST_FILE_WRITE, 4, 5, 7, 8, 11, 12, 13, 15, 255,
                                         256, 1000, -1, -14, -256, INT_MIN));

}  // namespace

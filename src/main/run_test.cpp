/*
 * Parameterised tests of exit_value_for_status, which turns a run's status into the process exit
 * value. Each case makes the call inside stdout_of, so the returned value and the text printed on
 * the way are both checked. One suite takes the five statuses that have an exit value of their own
 * and must print nothing; the other takes values that must be reported and shifted. Test names are
 * built from the row's own numbers.
 */
#include "main/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "status.h"
#include "trace/trace.h"
#include "unit_support.h"

namespace {

struct mapped_status {
    int status;
    int exit_value;
};

// A row reads as "status_4_exits_4"; a negative value as "minus_14".
std::string signed_name(long long value) { return value < 0 ? "minus_" + std::to_string(-value) : std::to_string(value); }

// Goes into the test name, where a minus sign is not allowed, hence the spelled-out sign.
std::string row_name(const mapped_status& row) {
    return "status_" + signed_name(row.status) + "_exits_" + signed_name(row.exit_value);
}

// GoogleTest prints a failing parameter through this operator instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const mapped_status& row) { return out << row_name(row); }

class exit_map : public testing::TestWithParam<mapped_status> {};

TEST_P(exit_map, maps_known_statuses_silently) {
    ASSERT_LT(g_core_fd, 0);
    // No row expects -1, so a call that never stored its result cannot pass.
    int exit_value = -1;
    std::string out = stdout_of([&] { exit_value = exit_value_for_status(GetParam().status); });
    EXPECT_EQ(exit_value, GetParam().exit_value);
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(rows, exit_map,
                         testing::Values(mapped_status{ST_OK, 0}, mapped_status{ST_NOT_NEWER, 4},
                                         mapped_status{ST_OPEN_PACKET, 3}, mapped_status{ST_BAD_PACKET, 1},
                                         mapped_status{ST_DEVICE, 2}),
                         [](const testing::TestParamInfo<mapped_status>& info) { return row_name(info.param); });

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
                                         256, 1000, -1, -14, -256, INT_MIN),
                         [](const testing::TestParamInfo<int>& info) { return "status_" + signed_name(info.param); });

}  // namespace

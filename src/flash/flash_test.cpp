/*
 * Checks how flash address ranges map to a device and offset, and how the block operations write
 * and compare data. The range cases sit in a table that one parameterised test walks through,
 * including the message printed on refusal. The block tests use a plain file in place of a device:
 * the fixture fills it with a known pattern, a test runs an operation, and the whole file is then
 * loaded and compared with the expected contents. Messages are checked by capturing standard
 * output, and one capture must be fetched before the next begins.
 */
#include "flash/flash.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "status.h"

namespace {

using bytes = std::vector<uint8_t>;

// flash_target over the boundaries of both areas: the order in which they are tried, ranges
// that end exactly at an area's end, ranges that cross into the other area, lengths that
// would wrap past 0xFFFFFFFF and negative lengths taken as unsigned.
struct target_case {
    uint32_t flash;
    uint32_t length;
    const char* device;  // nullptr: no target
    // Not looked at in rows without a device.
    int32_t offset;
};

// The empty range at 0xF0400000 fits both areas and goes to the first, at 0xF0400000 - 0xF0100000
// = 0x300000. One address further it fits only the second, at offset 1. For 0xFFFF0000 with length
// 0x20000, a 32-bit sum would wrap to 0x00010000 and seem to end below the areas, so that row must
// be refused.
const target_case k_target_cases[] = {
    {0xF0100000u, 3145728u, "/dev/mtdblock1", 0},
    {0xF0400000u, 4194304u, "/dev/mtdblock2", 0},
    {0xF03F0000u, 65536u, "/dev/mtdblock1", 0x2F0000},
    {0xF03F0000u, 65537u, nullptr, 0},
    {0xF0400000u, 0u, "/dev/mtdblock1", 0x300000},
    {0xF0800000u, 0u, "/dev/mtdblock2", 0x400000},
    {0xF0400001u, 0u, "/dev/mtdblock2", 1},
    {0xF0100000u, 0u, "/dev/mtdblock1", 0},
    {0xF03FFFFFu, 1u, "/dev/mtdblock1", 0x2FFFFF},
    {0xF03FFFFFu, 2u, nullptr, 0},
    {0xF07FFFFFu, 1u, "/dev/mtdblock2", 0x3FFFFF},
    {0xF0123457u, 12345u, "/dev/mtdblock1", 0x23457},
    {0xF00FFFFFu, 1u, nullptr, 0},
    {0xF00FFFFFu, 0u, nullptr, 0},
    {0xF0800000u, 1u, nullptr, 0},
    {0xF0100000u, 3145729u, nullptr, 0},
    {0xF0400000u, 4194305u, nullptr, 0},
    {0xFFFF0000u, 0x20000u, nullptr, 0},
    {0xF0100000u, 0xFFFFFFFFu, nullptr, 0},          // len -1
    {0xF0400000u, 0x80000000u, nullptr, 0},          // the most negative len
    {0xF0100000u, 0x100000000ull - 0xF0100000u, nullptr, 0},  // sum exactly 2^32
    {0x00000000u, 0x10u, nullptr, 0},
};

class flash_target_ranges : public ::testing::TestWithParam<target_case> {};

TEST_P(flash_target_ranges, MapsRangeToOneAreaOrRefusesIt) {
    const target_case& c = GetParam();
    // Preset to values that no row expects, so a call that returns true without filling in both
    // fields fails the checks below.
    mtd_target target{"untouched", -7};
    testing::internal::CaptureStdout();
    bool found = flash_target(c.flash, c.length, &target);
    std::string out = testing::internal::GetCapturedStdout();
    if (c.device == nullptr) {
        EXPECT_FALSE(found);
        EXPECT_EQ(out, "***E: data does not match in MTD device\n");
    } else {
        ASSERT_TRUE(found);
        EXPECT_STREQ(target.device, c.device);
        EXPECT_EQ(target.offset, c.offset);
        EXPECT_EQ(out, "");
    }
}

// A row reads as its range, "F03F0000_len_65537".
std::string target_name(const target_case& c) {
    // The longest name takes 8 + 5 + 10 characters and the terminator, 24 in all. Test names must
    // be unique and hold only letters, digits and underscores, so two rows may not share both
    // address and length.
    char name[40];
    snprintf(name, sizeof name, "%08X_len_%u", unsigned(c.flash), unsigned(c.length));
    return name;
}

// gtest prints a failing parameter through this operator; without it the report would show raw
// bytes.
std::ostream& operator<<(std::ostream& out, const target_case& c) { return out << target_name(c); }

INSTANTIATE_TEST_SUITE_P(boundaries, flash_target_ranges, ::testing::ValuesIn(k_target_cases),
                         [](const testing::TestParamInfo<target_case>& info) { return target_name(info.param); });

// Both addresses lie in the first area. The last check compares pointers, not text, so it would
// fail if a call handed out a copy of the path.
TEST(flash_target, RefersToTheMapsOwnPaths) {
    mtd_target first{};
    mtd_target second{};
    ASSERT_TRUE(flash_target(0xF0100000u, 1, &first));
    ASSERT_TRUE(flash_target(0xF0200000u, 1, &second));
    EXPECT_EQ(first.device, second.device);
}

std::string executable_folder() {
    char path[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string text(path);
    return text.substr(0, text.rfind('/'));
}

// The same size and seed give the same bytes again. Bits 16 to 23 of the state are used because
// the low bits of such a generator repeat after few steps.
bytes make_pattern(size_t size, uint32_t seed) {
    bytes data(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return data;
}

bool save(const std::string& path, const bytes& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // fwrite returns 0 for a size of 0, so empty data must be accepted without asking it.
    bool ok = data.empty() || fwrite(data.data(), data.size(), 1, f) == 1;
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // errors in flushing buffered bytes.
    return fclose(f) == 0 && ok;
}

bytes load(const std::string& path) {
    bytes data;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF) data.push_back(uint8_t(c));
    fclose(f);
    return data;
}

// A scratch "device": a plain file in a fresh folder beside the test binary.
class block_operations : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = executable_folder() + "/flash_scratch.XXXXXX";
        // mkdtemp replaces the X characters in place and needs a writable, terminated buffer.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        folder_ = name.data();
        device_ = folder_ + "/mtdblock";
        original_ = make_pattern(DEVICE_SIZE, 99);
        ASSERT_TRUE(save(device_, original_));
    }
    // The file goes first, because rmdir removes only an empty folder.
    void TearDown() override {
        unlink(device_.c_str());
        rmdir(folder_.c_str());
    }

    // Three blocks give the middle one a neighbour on both sides, where stray writes would show.
    static constexpr size_t DEVICE_SIZE = 3 * FLASH_BLOCK_SIZE;
    std::string folder_;
    std::string device_;
    bytes original_;
};

TEST_F(block_operations, WriteThenCompareTouchesOnlyTheBlock) {
    struct { int32_t offset; uint32_t length; } cases[] = {
        {0, FLASH_BLOCK_SIZE},
        {int32_t(FLASH_BLOCK_SIZE), FLASH_BLOCK_SIZE},
        {12345, 1},
        {int32_t(2 * FLASH_BLOCK_SIZE), FLASH_BLOCK_SIZE},  // ends exactly at the device's end
        {70001, 40000},
    };
    // Carried from case to case, so a later write that damages an earlier one is noticed too.
    bytes expected = original_;
    for (const auto& c : cases) {
        bytes data = make_pattern(c.length, uint32_t(c.offset));
        testing::internal::CaptureStdout();
        EXPECT_EQ(mtd_block_write_verify(device_.c_str(), c.offset, data.data(), c.length), ST_OK);
        EXPECT_EQ(mtd_block_compare(device_.c_str(), c.offset, data.data(), c.length), ST_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::copy(data.begin(), data.end(), expected.begin() + c.offset);
        EXPECT_EQ(load(device_), expected) << "offset " << c.offset << " length " << c.length;
    }
}

// Exactly bytes 10 to 109 change; the pattern before and after them must survive.
TEST_F(block_operations, WriteDoesNotVerifyByItself) {
    bytes data(100, 0x5A);
    ASSERT_EQ(mtd_block_write(device_.c_str(), 10, data.data(), 100), ST_OK);
    bytes expected = original_;
    std::fill(expected.begin() + 10, expected.begin() + 110, 0x5A);
    EXPECT_EQ(load(device_), expected);
}

TEST_F(block_operations, CompareFindsAnyChangedByte) {
    const int32_t offset = int32_t(FLASH_BLOCK_SIZE);
    for (size_t changed : {size_t(0), size_t(1), size_t(FLASH_BLOCK_SIZE / 2), size_t(FLASH_BLOCK_SIZE - 1)}) {
        bytes wanted(original_.begin() + offset, original_.begin() + offset + FLASH_BLOCK_SIZE);
        // A single flipped bit is the smallest difference there is; it is made in the wanted data,
        // so the device stays as it was.
        wanted[changed] ^= 0x01;
        testing::internal::CaptureStdout();
        EXPECT_EQ(mtd_block_compare(device_.c_str(), offset, wanted.data(), FLASH_BLOCK_SIZE), ST_DEVICE);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "***E: verifying written data") << "byte " << changed;
    }
    EXPECT_EQ(load(device_), original_);
}

TEST_F(block_operations, ReadThatCannotDeliverTheWholeBlockFails) {
    // The last 100 bytes asked for lie past the device's end: what was delivered matches,
    // but a block that is not read whole is never counted as verified.
    const int32_t offset = int32_t(DEVICE_SIZE - FLASH_BLOCK_SIZE + 100);
    bytes wanted(FLASH_BLOCK_SIZE, 0);
    // Copies the 65,436 bytes that exist. The other 100 stay zero, so a mismatch in the delivered
    // part cannot be the cause of the failure.
    std::copy(original_.begin() + offset, original_.end(), wanted.begin());
    testing::internal::CaptureStdout();
    EXPECT_EQ(mtd_block_compare(device_.c_str(), offset, wanted.data(), FLASH_BLOCK_SIZE), ST_DEVICE);
    // The first read delivers what is there and the second returns 0. That is end of file, not an
    // error, so errno keeps the 0 that read_whole set before the call.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "***E: reading flash, errno=0");
}

TEST_F(block_operations, MissingDeviceIsNeitherCreatedNorRead) {
    std::string missing = folder_ + "/mtdblock9";
    bytes data(16, 0);
    struct { int (*operation)(const char*, int32_t, const uint8_t*, uint32_t); const char* message; } cases[] = {
        {mtd_block_write, "***E: opening device %s for writing"},
        {mtd_block_compare, "***E: opening device %s for reading"},
        // A failed write is not followed by a read-back.
        {mtd_block_write_verify, "***E: opening device %s for writing"},
    };
    for (const auto& c : cases) {
        char expected[512];
        snprintf(expected, sizeof expected, c.message, missing.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.operation(missing.c_str(), 0, data.data(), 16), ST_DEVICE);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
        // stat has to fail: opening for writing must not have created the file.
        struct stat st;
        EXPECT_NE(stat(missing.c_str(), &st), 0);
    }
}

// lseek refuses a position before the start of the file. The message shows the offset as unsigned,
// so -16 reads as 0xfffffff0.
TEST_F(block_operations, UnreachableOffsetIsReportedWithTheOffset) {
    bytes data(16, 0);
    struct { int (*operation)(const char*, int32_t, const uint8_t*, uint32_t); const char* message; } cases[] = {
        {mtd_block_write, "***E: setting wr-offset 0xfffffff0"},
        {mtd_block_compare, "***E: setting rd-offset 0xfffffff0"},
        {mtd_block_write_verify, "***E: setting wr-offset 0xfffffff0"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.operation(device_.c_str(), -16, data.data(), 16), ST_DEVICE);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
    EXPECT_EQ(load(device_), original_);
}

// Lowers the file size limit for one test, so that a write stops part way: the first call
// moves what fits, the next one fails with EFBIG.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // The default action of SIGXFSZ ends the process; with the signal ignored, write returns
        // an error instead. It is set before the limit drops and put back after the limit is
        // restored.
        saved_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit changes: an unprivileged process could not raise a lowered hard
        // limit again.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = SIG_DFL;
};

TEST_F(block_operations, WriteThatCannotCompleteFailsWithItsErrno) {
    bytes data(FLASH_BLOCK_SIZE, 0x11);
    const size_t limit = DEVICE_SIZE + 1000;  // the block starts at the end and may grow by 1,000
    std::string out;
    int status;
    {
        // The limit holds for the whole process, so the inner scope lifts it before the results
        // are checked.
        file_size_limit guard(limit);
        testing::internal::CaptureStdout();
        status = mtd_block_write(device_.c_str(), int32_t(DEVICE_SIZE), data.data(), FLASH_BLOCK_SIZE);
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(status, ST_DEVICE);
    EXPECT_EQ(out, "***E: writing to flash, errno=" + std::to_string(EFBIG));
    bytes expected = original_;
    // The part that fitted is not rolled back: 1,000 new bytes stay in the file although the call
    // failed.
    expected.insert(expected.end(), 1000, 0x11);
    EXPECT_EQ(load(device_), expected);
}

}  // namespace

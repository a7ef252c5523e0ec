/*
 * Checks the MD5 code against published digests, against the md5sum tool and against its own
 * context fields. Most cases go through digest_in_pieces, which runs init, the updates and final
 * in that order and returns the digest as hex text. Messages come from a seeded generator, so a
 * failure repeats with the same bytes.
 */
#include "md5/md5.h"
#include "unit_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t* data, size_t size) {
    std::string text;
    // Two hex digits and the NUL that snprintf adds.
    char piece[3];
    for (size_t i = 0; i < size; ++i) {
        snprintf(piece, sizeof piece, "%02x", data[i]);
        text += piece;
    }
    return text;
}

// The pieces must add up to the message size: a smaller sum digests only a prefix, a larger one
// reads past the end.
std::string digest_in_pieces(const bytes& message, const std::vector<size_t>& pieces) {
    md5_context ctx;
    md5_init(&ctx);
    size_t at = 0;
    for (size_t piece : pieces) {
        md5_update(&ctx, message.data() + at, uint32_t(piece));
        at += piece;
    }
    md5_final(&ctx);
    return hex(ctx.digest, MD5_DIGEST_SIZE);
}

std::string digest_of(const bytes& message) { return digest_in_pieces(message, {message.size()}); }

bytes random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    bytes data(size);
    for (uint8_t& b : data) b = uint8_t(generator());
    return data;
}

// The digest coreutils computes for the same bytes.
std::string md5sum_of(const bytes& message) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string path = scratch_file(std::string(test->test_suite_name()) + "." + test->name() + ".bin");
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return "cannot write " + path;
    // fwrite returns 0 for an item of size 0, so an empty message has to count as written without
    // the call.
    bool written = message.empty() || fwrite(message.data(), message.size(), 1, f) == 1;
    fclose(f);
    if (!written) return "cannot write " + path;

    // Fed through standard input, so the output line starts with the digest whatever the path is.
    FILE* tool = popen(("md5sum < '" + path + "'").c_str(), "r");
    if (tool == nullptr) return "cannot run md5sum";
    char line[128] = {};
    bool read = fgets(line, sizeof line, tool) != nullptr;
    int status = pclose(tool);
    if (!read || status != 0) return "md5sum failed";
    // Keeps the 32 hex digits and drops the file name column. The error texts returned above can
    // never equal a digest, so a tool failure fails the comparison.
    return std::string(line, strnlen(line, 2 * MD5_DIGEST_SIZE));
}

TEST(md5, rfc1321_test_suite) {
    struct row {
        const char* message;
        const char* digest;
    };
    const row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(digest_of(bytes(r.message, r.message + strlen(r.message))), r.digest);
    }
}

// 55 bytes leave room for the length in the same block, 56 to 63 push it into one more,
// 64 and 120 fill whole blocks before the padding starts.
TEST(md5, agrees_with_md5sum_around_every_padding_boundary) {
    // The last size is 16384 whole blocks and 13 bytes more.
    const size_t sizes[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 128, 1000, (1u << 20) + 13};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        bytes message = random_bytes(size, unsigned(size) + 1);
        EXPECT_EQ(digest_of(message), md5sum_of(message));
    }
}

TEST(md5, pieces_of_any_size_give_the_digest_of_one_update) {
    const bytes message = random_bytes(300, 7);
    const std::string whole = md5sum_of(message);
    // Each split adds up to 300. 63 then 1 closes the first block exactly, 55, 1 and 8 close it in
    // three steps, and 300 single bytes take the partial copy every time.
    const std::vector<std::vector<size_t>> splits = {
        {0, 300},         {300, 0},          {1, 299},         {63, 1, 236},         {64, 0, 64, 0, 172},
        {55, 1, 8, 236},  {56, 64, 180},     {119, 1, 180},    {0, 0, 0, 300, 0},    {150, 150},
        std::vector<size_t>(300, 1),
    };
    for (size_t i = 0; i < splits.size(); ++i) {
        SCOPED_TRACE("split " + std::to_string(i));
        EXPECT_EQ(digest_in_pieces(message, splits[i]), whole);
    }
}

TEST(md5, empty_update_changes_nothing) {
    const bytes message = random_bytes(200, 3);
    for (size_t before : {size_t(0), size_t(10), size_t(64), size_t(200)}) {
        SCOPED_TRACE(before);
        md5_context ctx;
        // md5_init leaves buffer and digest alone; filling them first gives the whole-context
        // memcmp below defined bytes to compare.
        memset(&ctx, 0x5c, sizeof ctx);
        md5_init(&ctx);
        md5_update(&ctx, message.data(), uint32_t(before));
        md5_context copy = ctx;
        md5_update(&ctx, message.data(), 0);
        EXPECT_EQ(memcmp(&ctx, &copy, sizeof ctx), 0);
    }
}

TEST(md5, bit_count_carries_into_the_high_word) {
    md5_context ctx;
    md5_init(&ctx);
    // As if 2^29 - 1 bytes had been taken in: the next byte wraps the low bit count.
    ctx.bit_count[0] = 0xFFFFFFF8u;
    const uint8_t byte = 0x61;
    md5_update(&ctx, &byte, 1);
    EXPECT_EQ(ctx.bit_count[0], 0u);
    EXPECT_EQ(ctx.bit_count[1], 1u);
    // The byte lands in the last slot and completes the block; compressing it leaves the buffer's
    // contents in place.
    EXPECT_EQ(ctx.buffer[63], byte);
}

}  // namespace

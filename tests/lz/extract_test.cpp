// -kvt= on the simulated board: the real updater expands the packet's image, judges it by
// its word sum and records the result file; every failure ends with its message and status.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "expected.h"
#include "lz77_compress.h"
#include "packet_builder.h"

namespace {

const std::string NAME = "quor_fwupd";
const std::string PACKET = "image.pTFT";
const std::string IMAGE = "kvt.img";
const std::string DECOMPRESSING = "[fwu] decompressing KVT image...\n";
constexpr const char* END_TEXT = "END_OF_STREAM";
constexpr const char* FAILED_TEXT = "Fatal error in InputBit !";

// The run's status as the final stage reports it.
std::string ending(int status) {
    switch (status) {
        case 0: return closing_line(NAME, 0);
        case 10: return closing_line(NAME, 1);
        default: return unexpected_end(NAME, status);
    }
}

int shell_exit(int status) {
    switch (status) {
        case 0: return 0;
        case 10: return 1;
        default: return (status + 256) & 0xFF;
    }
}

std::string summary(uint32_t read, uint32_t written, uint32_t sum, const char* input_text) {
    char text[200];
    snprintf(text, sizeof text, "--- decompressed %d bytes. output len = %d\n--- crc = %08x, err=(null),%s\n",
             int(read), int(written), unsigned(sum), input_text);
    return DECOMPRESSING + text;
}

// The summary of a stream that expands completely.
std::string good_summary(const bytes& area, const bytes& written) {
    return summary(uint32_t(area.size() - 4), uint32_t(written.size()), word_sum_be(written), END_TEXT);
}

bytes result_record(const std::array<uint8_t, 4>& version, uint32_t length) {
    bytes record = {0x05, version[0], version[1], version[2], version[3]};
    for (int i = 0; i < 4; ++i) record.push_back(uint8_t(length >> (8 * i)));
    return record;
}

packet_plan image_packet(const bytes& area) {
    packet_plan plan;
    plan.version = {{'2', '.', '0', '7'}};
    plan.kvt_fs = area;
    return plan;
}

struct extraction {
    board_run run;
    bool image_exists = false;
    bytes image;
    bool result_exists = false;
    bytes result;
};

extraction extract(board& b, const packet_plan& plan, std::vector<std::string> args = {"-kvt=" + IMAGE},
                   const board_options& base = board_options()) {
    b.write_packet(PACKET, plan);
    board_options options = base;
    options.args = args;
    options.args.push_back(PACKET);
    options.argv0 = NAME;
    extraction e;
    e.run = b.run(options);
    e.image_exists = read_file(b.work_path(IMAGE), &e.image);
    e.result_exists = read_file(b.tmp_path("fwupd.result"), &e.result);
    return e;
}

std::string expected_out(const std::string& body, int status) {
    return no_core_device_line() + using_packet_line(PACKET) + body + ending(status);
}

// What the board's /tmp holds: a failed result file leaves no temporary file behind.
std::vector<std::string> tmp_entries(const board& b) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(b.tmp_path(""))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bytes area_of(const bytes& stream) {
    static constexpr char MAGIC[] = "LZ77";
    bytes area(sizeof MAGIC - 1 + stream.size());
    std::copy(MAGIC, MAGIC + sizeof MAGIC - 1, area.begin());
    std::copy(stream.begin(), stream.end(), area.begin() + sizeof MAGIC - 1);
    return area;
}

TEST(extract, GoodImageIsWrittenAndRecorded) {
    board b;
    const bytes image = pattern(300001, 5);
    const bytes fixed = with_correction_word(image);
    const bytes area = make_kvt_fs_area(image, true);
    extraction e = extract(b, image_packet(area));
    EXPECT_EQ(e.run.out, expected_out(good_summary(area, fixed), 0));
    EXPECT_EQ(e.run.exit_code, 0);
    EXPECT_TRUE(e.image == fixed);
    EXPECT_EQ(e.result, result_record({{'2', '.', '0', '7'}}, uint32_t(fixed.size())));

    struct stat info;
    ASSERT_EQ(lstat(b.tmp_path("fwupd.result").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(tmp_entries(b), std::vector<std::string>{"fwupd.result"});
}

mode_t permissions_of(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

// Both files get what an open for writing gives a new file, 0666 less the umask, also where
// an earlier result file had another mode.
TEST(extract, ResultFileModeFollowsTheUmaskLikeTheImage) {
    const bytes area = make_kvt_fs_area(pattern(3000, 8), true);
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(027), mode_t(077)}) {
        char octal[8];
        snprintf(octal, sizeof octal, "%03o", unsigned(mask));
        SCOPED_TRACE(std::string("umask ") + octal);
        board b(std::string("umask_") + octal);
        ASSERT_TRUE(write_file(b.tmp_path("fwupd.result"), bytes(9, 0)));
        ASSERT_EQ(chmod(b.tmp_path("fwupd.result").c_str(), 0640), 0);
        extraction e;
        {
            umask_guard guard(mask);
            e = extract(b, image_packet(area));
        }
        EXPECT_EQ(e.run.exit_code, 0) << e.run.out;
        EXPECT_EQ(permissions_of(b.tmp_path("fwupd.result")), 0666 & ~mask);
        EXPECT_EQ(permissions_of(b.work_path(IMAGE)), 0666 & ~mask);
    }
}

// Through the compressor and back through the updater: whatever the data, the image file
// is the image with its correction word.
TEST(extract, CompressedImagesRoundTrip) {
    bytes own;
    ASSERT_TRUE(read_file(updater_path(), &own));
    struct image_case {
        const char* name;
        bytes image;
    };
    const image_case cases[] = {
        {"empty", {}},
        {"one byte", {0x9C}},
        {"random", pattern(200003, 1)},
        {"zeros", bytes(1000000, 0)},
        {"erased flash", erased(700001)},
        {"repetitive", [] {
             bytes data;
             for (int i = 0; data.size() < 250000; ++i) {
                 const char* line = i % 3 ? "block verified\n" : "writing 64 KiB block\n";
                 data.insert(data.end(), line, line + strlen(line));
             }
             return data;
         }()},
        {"the updater itself", own},
    };
    for (const image_case& c : cases) {
        SCOPED_TRACE(c.name);
        board b(c.name[0] == 't' ? "own" : std::to_string(&c - cases));
        const bytes fixed = with_correction_word(c.image);
        const bytes area = make_kvt_fs_area(c.image, true);
        extraction e = extract(b, image_packet(area));
        EXPECT_EQ(e.run.out, expected_out(good_summary(area, fixed), 0));
        EXPECT_TRUE(e.image == fixed);
        EXPECT_EQ(e.result, result_record({{'2', '.', '0', '7'}}, uint32_t(fixed.size())));
    }
}

TEST(extract, ResultFileHoldsTheVersionBytesAndTheLittleEndianLength) {
    struct record_case {
        const char* name;
        std::array<uint8_t, 4> version;
        bytes expected;
    };
    const record_case cases[] = {
        {"a million bytes", {{'1', '.', '0', '0'}}, {0x05, 0x31, 0x2E, 0x30, 0x30, 0x40, 0x42, 0x0F, 0x00}},
        {"a NUL in the version", {{'3', '.', '0', 0x00}}, {0x05, 0x33, 0x2E, 0x30, 0x00, 0x40, 0x42, 0x0F, 0x00}},
    };
    // 999,996 image bytes and the correction word make 1,000,000.
    const bytes image = pattern(999996, 9);
    const bytes area = make_kvt_fs_area(image, true);
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.name);
        board b(c.name[0] == 'a' && c.name[2] == 'm' ? "million" : "nul");
        packet_plan plan = image_packet(area);
        plan.version = c.version;
        extraction e = extract(b, plan);
        EXPECT_EQ(e.run.exit_code, 0);
        EXPECT_EQ(e.result, c.expected);
    }
}

TEST(extract, PacketWithoutImageOnlyWarns) {
    const std::string warning = "[fwu] ***W: no KVT software found in packet\n";
    board b;
    packet_plan plan;
    extraction e = extract(b, plan);
    EXPECT_EQ(e.run.out, expected_out(warning, 0));
    EXPECT_FALSE(e.image_exists);
    EXPECT_FALSE(e.result_exists);

    // A refused header reads as all zeros: the same warning, and the status stays.
    board refused("refused");
    plan = image_packet(make_kvt_fs_area(pattern(1000, 2), true));
    plan.magic = std::array<char, 8>{{'Q', 'u', 'o', 'r', ' ', 'K', 'V', '7'}};
    e = extract(refused, plan);
    EXPECT_EQ(e.run.out, no_core_device_line() + using_packet_line(PACKET) + "[fwu] ***E: invalid KVT header\n" +
                             warning + ending(10));
    EXPECT_EQ(e.run.exit_code, 1);
    EXPECT_FALSE(e.image_exists);
}

// The input's limit is kvt_fs_len - 4 modulo 2^32: lengths below the magic leave the end
// marker to stop the stream; the magic alone leaves nothing to read.
TEST(extract, AreaLengthsUpToTheMagicAlone) {
    const bytes image = pattern(5000, 3);
    const bytes fixed = with_correction_word(image);
    const bytes area = make_kvt_fs_area(image, true);
    for (uint32_t len = 0; len <= 4; ++len) {
        SCOPED_TRACE(len);
        board b("len" + std::to_string(len));
        packet_plan plan = image_packet(area);
        plan.kvt_fs_len = len;
        extraction e = extract(b, plan);
        EXPECT_EQ(e.run.exit_code, 0);
        if (len < 4) {
            EXPECT_EQ(e.run.out, expected_out(good_summary(area, fixed), 0));
            EXPECT_TRUE(e.image == fixed);
            EXPECT_EQ(e.result, result_record(plan.version, uint32_t(fixed.size())));
        } else {
            EXPECT_EQ(e.run.out, expected_out(summary(0, 0, 0, FAILED_TEXT), 0));
            EXPECT_TRUE(e.image_exists);
            EXPECT_TRUE(e.image.empty());
            EXPECT_EQ(e.result, result_record(plan.version, 0));
        }
    }
}

// Streams of 12 expanded bytes or fewer write nothing and pass with a zero length.
TEST(extract, StreamOfOnlyDroppedBytesGivesAnEmptyImage) {
    for (size_t expanded : {0, 1, 12}) {
        SCOPED_TRACE(expanded);
        board b("n" + std::to_string(expanded));
        const bytes area = area_of(lz77_compress(pattern(expanded, 4)));
        extraction e = extract(b, image_packet(area));
        EXPECT_EQ(e.run.out, expected_out(good_summary(area, {}), 0));
        EXPECT_TRUE(e.image_exists);
        EXPECT_TRUE(e.image.empty());
        EXPECT_EQ(e.result, result_record({{'2', '.', '0', '7'}}, 0));
    }
}

struct refusal_case {
    const char* name;
    packet_plan plan;
    std::vector<std::string> args;
    std::string body;
    int status;
};

std::vector<refusal_case> refusal_cases() {
    const bytes good = make_kvt_fs_area(pattern(2000, 6), true);
    auto with_area = [](bytes area) { return image_packet(area); };
    bytes wrong_magic = good;
    wrong_magic[3] = '8';
    packet_plan beyond_the_file = with_area(good);
    beyond_the_file.kvt_fs_offset = 0x00FFFFF0u;
    packet_plan cut_in_the_magic = with_area(good);
    cut_in_the_magic.with_directory = false;  // nothing after the area to read first
    cut_in_the_magic.truncate_to = 60 + 2;
    return {
        {"wrong magic", with_area(wrong_magic), {"-kvt=" + IMAGE}, "[fwu] ***E: LZ77 not found\n", 10},
        {"magic beyond the end of the file", beyond_the_file, {"-kvt=" + IMAGE},
         "[fwu] ***E: cannot read LZ77 magic word: 0\n", 10},
        {"file ending inside the magic", cut_in_the_magic, {"-kvt=" + IMAGE},
         "[fwu] ***E: cannot read LZ77 magic word: 0\n", 10},
        {"empty output name", with_area(good), {"-kvt="}, "[fwu] ***E: cannot open KVT output file '', errno=2\n", 1},
        {"empty output name is tried after the magic", with_area(wrong_magic), {"-kvt="},
         "[fwu] ***E: LZ77 not found\n", 10},
        {"output in a missing folder", with_area(good), {"-kvt=missing/" + IMAGE},
         "[fwu] ***E: cannot open KVT output file 'missing/" + IMAGE + "', errno=2\n", 1},
    };
}

TEST(extract, RefusedAreasAndOutputsEndTheRun) {
    const std::vector<refusal_case> cases = refusal_cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const refusal_case& c = cases[i];
        SCOPED_TRACE(c.name);
        board b(std::to_string(i));
        // A result file of an earlier run stays as it was.
        const bytes earlier = {0x05, 'o', 'l', 'd', '!', 1, 2, 3, 4};
        ASSERT_TRUE(write_file(b.tmp_path("fwupd.result"), earlier));
        extraction e = extract(b, c.plan, c.args);
        EXPECT_EQ(e.run.out, expected_out(c.body, c.status));
        EXPECT_EQ(e.run.exit_code, shell_exit(c.status));
        EXPECT_FALSE(e.image_exists);
        EXPECT_EQ(e.result, earlier);
        EXPECT_EQ(tmp_entries(b), std::vector<std::string>{"fwupd.result"});
    }
}

// A refused image ends the run before the components: with -exec_all the packet's image and
// erase are never programmed, and the extraction's status is the one the script sees.
TEST(extract, RefusedImageEndsTheRunBeforeAnyComponent) {
    const bytes image = pattern(20000, 15);
    ASSERT_NE(word_sum_be(image), 0u);
    bytes wrong_magic = make_kvt_fs_area(image, true);
    wrong_magic[0] = 'l';
    struct refused_case {
        const char* name;
        bytes area;
        std::string output;  // "-kvt=" + output
        std::string body;
        int status;
    };
    const bytes bad_sum = make_kvt_fs_area(image, false);
    const refused_case cases[] = {
        {"sum_not_zero", bad_sum, IMAGE, good_summary(bad_sum, image), 10},
        {"wrong_magic", wrong_magic, IMAGE, "[fwu] ***E: LZ77 not found\n", 10},
        {"output_not_created", bad_sum, "missing/" + IMAGE,
         "[fwu] ***E: cannot open KVT output file 'missing/" + IMAGE + "', errno=2\n", 1},
    };
    const bytes old1 = pattern(FLASH1_SIZE, 16), old2 = pattern(FLASH2_SIZE, 17);
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        board b(c.name);
        b.set_flash1(old1);
        b.set_flash2(old2);
        packet_plan plan = image_packet(c.area);
        plan.components = {make_component("uart", pattern(10, 18)), make_component("linx", pattern(70000, 19), 0xF0100000u),
                           make_erase(0xF0400000u, 0x10000)};
        extraction e = extract(b, plan, {"-kvt=" + c.output, "-exec_all"});
        EXPECT_EQ(e.run.out, expected_out(c.body, c.status));
        EXPECT_EQ(e.run.exit_code, shell_exit(c.status));
        EXPECT_TRUE(e.run.flash1 == old1) << "flash area 1 was written";
        EXPECT_TRUE(e.run.flash2 == old2) << "flash area 2 was written";
        EXPECT_FALSE(e.result_exists);
    }
}

TEST(extract, NonZeroSumKeepsTheImageAndTheEarlierResult) {
    board b;
    const bytes image = pattern(40000, 8);
    ASSERT_NE(word_sum_be(image), 0u);
    const bytes area = make_kvt_fs_area(image, false);
    const bytes earlier = {0x05, '0', '.', '9', '9', 0, 0, 0, 0};
    ASSERT_TRUE(write_file(b.tmp_path("fwupd.result"), earlier));
    extraction e = extract(b, image_packet(area));
    EXPECT_EQ(e.run.out, expected_out(good_summary(area, image), 10));
    EXPECT_EQ(e.run.exit_code, 1);
    EXPECT_TRUE(e.image == image);
    EXPECT_EQ(e.result, earlier);
}

// A stream cut short stops at its limit or at the end of the packet file: what was
// expanded before the token that failed is written, and the sum alone decides.
TEST(extract, StreamCutShortIsJudgedByItsSum) {
    const bytes image = pattern(30000, 10);
    const bytes area = make_kvt_fs_area(image, true);
    const bytes fixed = with_correction_word(image);
    const uint32_t stream_size = uint32_t(area.size() - 4);
    struct cut_case {
        const char* name;
        uint32_t limit;     // kvt_fs_len - 4
        bool cut_file;      // the packet file itself ends at the limit
        uint32_t read;      // bytes the input reports
    };
    const cut_case cases[] = {
        {"limit inside the stream", stream_size / 2, false, stream_size / 2},
        // The last byte holds only the end of the end marker: the whole image is out.
        {"limit one byte short", stream_size - 1, false, stream_size - 1},
        {"packet file ending inside the stream", stream_size / 3, true, stream_size / 3 + 1},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        board b(std::to_string(&c - cases));
        packet_plan plan = image_packet(area);
        if (c.cut_file) {
            plan.with_directory = false;
            plan.truncate_to = 60 + 4 + c.limit;
        } else {
            plan.kvt_fs_len = c.limit + 4;
        }
        extraction e = extract(b, plan);
        ASSERT_TRUE(e.image_exists);
        ASSERT_LE(e.image.size(), fixed.size());
        EXPECT_TRUE(std::equal(e.image.begin(), e.image.end(), fixed.begin()));
        const uint32_t sum = word_sum_be(e.image);
        const int status = sum == 0 ? 0 : 10;
        EXPECT_EQ(e.run.out, expected_out(summary(c.read, uint32_t(e.image.size()), sum, FAILED_TEXT), status));
        EXPECT_EQ(e.run.exit_code, shell_exit(status));
    }
}

// A stream cut short whose written bytes happen to sum to 0 passes all the same.
TEST(extract, StreamWithoutEndMarkerPassesOnAZeroSum) {
    board b;
    const bytes image = with_correction_word(pattern(999, 12));
    bytes expanded(OUTPUT_DROPPED_BYTES, 0);
    expanded.insert(expanded.end(), image.begin(), image.end());
    lz77_stream_writer writer;
    for (uint8_t byte : expanded) writer.literal(byte);
    const bytes area = area_of(writer.finish());
    extraction e = extract(b, image_packet(area));
    EXPECT_EQ(e.run.out, expected_out(summary(uint32_t(area.size() - 4), uint32_t(image.size()), 0, FAILED_TEXT), 0));
    EXPECT_TRUE(e.image == image);
    EXPECT_EQ(e.result, result_record({{'2', '.', '0', '7'}}, uint32_t(image.size())));
}

// Garbage after the magic: the updater never reads past the area (the directory follows
// it in the file), never crashes, and reports exactly what it wrote.
TEST(extract, HostileStreamsStayInsideTheArea) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        board b(std::to_string(seed));
        const bytes stream = pattern(16 + seed * 97, seed * 7919);
        packet_plan plan = image_packet(area_of(stream));
        plan.components.push_back(make_component("uart", pattern(5000, seed)));
        extraction e = extract(b, plan);
        ASSERT_TRUE(e.image_exists);
        const uint32_t sum = word_sum_be(e.image);
        const int status = sum == 0 ? 0 : 10;
        size_t at = e.run.out.find("--- decompressed ");
        ASSERT_NE(at, std::string::npos);
        unsigned read = 0, written = 0;
        ASSERT_EQ(sscanf(e.run.out.c_str() + at, "--- decompressed %u bytes. output len = %u", &read, &written), 2);
        EXPECT_LE(read, stream.size());
        EXPECT_EQ(written, e.image.size());
        const std::string ended = summary(read, written, sum, END_TEXT);
        const std::string failed = summary(read, written, sum, FAILED_TEXT);
        EXPECT_TRUE(e.run.out == expected_out(ended, status) || e.run.out == expected_out(failed, status)) << e.run.out;
        // A stream that stops before its end marker has run into its limit.
        if (e.run.out == expected_out(failed, status)) {
            EXPECT_EQ(read, stream.size());
        }
        EXPECT_EQ(e.run.exit_code, shell_exit(status));
        EXPECT_EQ(e.run.err.find("Sanitizer"), std::string::npos) << e.run.err;
    }
}

// The result file is replaced, never written through: a link planted at its name stays
// pointing where it did and the file it names is untouched.
TEST(extract, LinkPlantedAtTheResultFileIsReplaced) {
    board b;
    const std::string victim = b.work_path("victim");
    const bytes victim_data = {'k', 'e', 'e', 'p'};
    ASSERT_TRUE(write_file(victim, victim_data));
    ASSERT_EQ(symlink(victim.c_str(), b.tmp_path("fwupd.result").c_str()), 0);
    const bytes image = pattern(1234, 13);
    const bytes area = make_kvt_fs_area(image, true);
    extraction e = extract(b, image_packet(area));
    EXPECT_EQ(e.run.exit_code, 0);
    bytes kept;
    ASSERT_TRUE(read_file(victim, &kept));
    EXPECT_EQ(kept, victim_data);
    struct stat info;
    ASSERT_EQ(lstat(b.tmp_path("fwupd.result").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(e.result, result_record({{'2', '.', '0', '7'}}, uint32_t(with_correction_word(image).size())));
}

TEST(extract, ResultFileThatCannotBeWritten) {
    const bytes area = make_kvt_fs_area(pattern(4000, 14), true);
    const bytes fixed = with_correction_word(pattern(4000, 14));

    // A read-only /tmp: no temporary file can be made; the image stays.
    board readonly("readonly");
    const bytes earlier = {0x05, 'o', 'l', 'd', '!', 9, 9, 9, 9};
    ASSERT_TRUE(write_file(readonly.tmp_path("fwupd.result"), earlier));
    board_options options;
    options.tmp_readonly = true;
    extraction e = extract(readonly, image_packet(area), {"-kvt=" + IMAGE}, options);
    EXPECT_EQ(e.run.out, expected_out(good_summary(area, fixed) + "***E: error opening result file\n", 6));
    EXPECT_EQ(e.run.exit_code, 6);
    EXPECT_TRUE(e.image == fixed);
    EXPECT_EQ(e.result, earlier);

    // A folder in the way, where a plain open would have failed: the record cannot be put
    // in place, and its temporary file goes.
    board folder("folder");
    ASSERT_EQ(mkdir(folder.tmp_path("fwupd.result").c_str(), 0755), 0);
    e = extract(folder, image_packet(area));
    EXPECT_EQ(e.run.out, expected_out(good_summary(area, fixed) + "***E: error opening result file\n", 6));
    EXPECT_EQ(e.run.exit_code, 6);
    EXPECT_TRUE(e.image == fixed);
    EXPECT_EQ(tmp_entries(folder), std::vector<std::string>{"fwupd.result"});
}

// A file size limit below the image makes its writes fail: the image is refused whatever
// its sum, after the two summary lines.
TEST(extract, ImageThatCannotBeWrittenWholeIsRefused) {
    board b;
    const bytes image = bytes(6u << 20, 0);  // over the limit, above the board's 4 MiB flash images
    const bytes area = make_kvt_fs_area(image, true);
    b.set_flash1(erased(FLASH1_SIZE));
    b.set_flash2(erased(FLASH2_SIZE));
    b.write_packet(PACKET, image_packet(area));

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 5u << 20;
    // Ignored, the signal lets the write fail with EFBIG instead of ending the updater.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    board_options options;
    options.args = {"-kvt=" + IMAGE, PACKET};
    options.argv0 = NAME;
    board_run run = b.run(options);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    const std::string refused = "[fwu] ***E: writing KVT output file '" + IMAGE + "', errno=" + std::to_string(EFBIG) + "\n";
    EXPECT_EQ(run.out, expected_out(good_summary(area, with_correction_word(image)) + refused, 6));
    EXPECT_EQ(run.exit_code, 6);
    EXPECT_FALSE(std::filesystem::exists(b.tmp_path("fwupd.result")));
    EXPECT_EQ(std::filesystem::file_size(b.work_path(IMAGE)), limited.rlim_cur);
}

}  // namespace

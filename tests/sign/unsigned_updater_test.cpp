// The unsigned updater takes a signed packet as it takes any other: the "sign" entry is
// listed like every entry, -exec_all passes over it, and -exec=sign selects nothing that
// writes. The key is made by the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "board.h"
#include "expected.h"
#include "signed_packets.h"

namespace {

// ASSERT cannot be used in a function that returns a value, so after a failure the caller still
// gets a key, zero-filled unless read_secret_key changed it. The board's constructor emptied the
// working folder, so no earlier maker.key is in the way.
secret_key make_test_key(const board& b) {
    std::string error;
    std::string name = b.work_path("maker");
    EXPECT_TRUE(generate_key_files(name, &error)) << error;
    secret_key key{};
    EXPECT_TRUE(read_secret_key(name + ".key", &key, &error)) << error;
    struct stat st;
    EXPECT_EQ(stat((name + ".key").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds; 0600 leaves read and write to the
    // owner and nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the secret key file is readable by others";
    return key;
}

// Both images are reset first, so a later comparison shows this run's writes alone. The packet
// path goes last, after the options, as the usage text has it.
board_run run_on(board& b, const std::string& packet, std::vector<std::string> args) {
    b.set_flash1(old_flash1());
    b.set_flash2(old_flash2());
    board_options options;
    options.args = std::move(args);
    options.args.push_back(packet);
    return b.run(options);
}

TEST(unsigned_updater, lists_the_sign_entry_like_any_other) {
    board b;
    full_packet p = make_full_packet(nullptr);
    packet_plan plan = signed_with(p.plan, make_test_key(b));
    const std::string path = b.write_packet("signed.pTFT", plan);
    board_run run = run_on(b, path, {"-list"});

    packet_layout layout = layout_packet(plan);
    bytes file;
    ASSERT_TRUE(read_file(path, &file));
    std::string listing = listing_header("3.01", plan.hardware, layout.kvt_fs_offset, uint32_t(plan.kvt_fs.size()),
                                         layout.mh_offset, uint32_t(file.size() - layout.mh_offset));
    // Offsets, lengths and digests are read back from the written file, tags come from the plan;
    // entry 2, for one, starts at mh_offset + 2 * MH_ENTRY_SIZE. The plan is the signed one, so
    // the loop takes in the sign entry.
    for (size_t i = 0; i < plan.components.size(); ++i) {
        const uint8_t* e = file.data() + layout.mh_offset + i * MH_ENTRY_SIZE;
        std::array<uint8_t, 16> md5;
        std::copy(e + ENTRY_AT_MD5SUM, e + ENTRY_AT_MD5SUM + 16, md5.begin());
        listing += listing_entry(int(i), plan.components[i].tag, read_le32(e + ENTRY_AT_OFFS),
                                 read_le32(e + ENTRY_AT_LEN), read_le32(e + ENTRY_AT_FLASH), md5);
    }
    EXPECT_EQ(run.out, no_core_device_line() + using_packet_line(path) + listing + closing_line(updater_path(), 0));
    EXPECT_EQ(run.exit_code, 0);
}

TEST(unsigned_updater, programs_and_extracts_a_signed_packet_as_the_same_unsigned_one) {
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("signed.pTFT", signed_with(p.plan, make_test_key(b)));
    // The packet lists as version 3.01, above 3.00c, so the version condition does not hold the
    // programming back.
    board_run run = run_on(b, path, {"-kvt=/tmp/kvt.img", "-version=3.00c", "-exec_all"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(run.flash1 == programmed_flash1(p));
    EXPECT_TRUE(run.flash2 == programmed_flash2(p));
    bytes result, image;
    ASSERT_TRUE(read_file(b.tmp_path("fwupd.result"), &result));
    EXPECT_TRUE(result == expected_result(p));
    ASSERT_TRUE(read_file(b.tmp_path("kvt.img"), &image));
    EXPECT_TRUE(image == p.kvt_image);

    // Only the directory's one more entry and the payloads it moves tell the runs apart.
    board plain("unsigned");
    // The second board has its own folder, so both packets can bear the same name; this one is
    // built from the plan without a signature.
    board_run reference = run_on(plain, plain.write_packet("signed.pTFT", p.plan),
                                 {"-kvt=/tmp/kvt.img", "-version=3.00c", "-exec_all"});
    EXPECT_TRUE(reference.flash1 == run.flash1 && reference.flash2 == run.flash2);
    EXPECT_EQ(reference.exit_code, 0);
}

TEST(unsigned_updater, exec_sign_selects_nothing_that_writes) {
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("signed.pTFT", signed_with(p.plan, make_test_key(b)));
    board_run run = run_on(b, path, {"-exec=sign"});
    // The whole output is compared, so even one message about a selected component would fail the
    // test.
    EXPECT_EQ(run.out, no_core_device_line() + using_packet_line(path) + closing_line(updater_path(), 0));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
}

}  // namespace

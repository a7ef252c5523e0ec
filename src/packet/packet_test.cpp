/*
 * Runs the packet reader on small files built byte by byte, and compares status codes, globals and
 * the exact trace text. header_bytes and entry_bytes encode single records, join and entries
 * assemble them into a file image, and the packet_reader fixture writes that image to disk for the
 * reader to open. The reader keeps its state in globals, so the fixture resets it around each
 * test, and the loops that open several files reset it before each one.
 */
#include "packet/packet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "status.h"
#include "unit_support.h"

namespace {

using bytes = std::vector<uint8_t>;

// The defaults make a header that the reader accepts, with the directory directly behind it; a
// test sets just the fields it is about.
struct header_fields {
    std::string magic = "Quor KVT";
    uint32_t kvt_fs_offset = 0;
    uint32_t kvt_fs_len = 0;
    std::string version = "1.00";
    std::array<uint8_t, 4> hardware{};
    uint32_t mh_offset = KVT_HEADER_SIZE;
    uint32_t mh_len = 0;
    uint8_t unread_fill = 0;  // bytes 8-15, 24-35 and 52-59
};

// The offsets are plain numbers and not the HEADER_AT constants, so a constant changed by mistake
// makes a test fail. The magic must hold at least 8 bytes and the version 4, because that many are
// copied whatever the string's length.
bytes header_bytes(const header_fields& h) {
    bytes raw(KVT_HEADER_SIZE, h.unread_fill);
    memcpy(raw.data(), h.magic.data(), 8);
    write_le32(&raw[16], h.kvt_fs_offset);
    write_le32(&raw[20], h.kvt_fs_len);
    memcpy(raw.data() + 36, h.version.data(), 4);
    memcpy(raw.data() + 40, h.hardware.data(), 4);
    write_le32(&raw[44], h.mh_offset);
    write_le32(&raw[48], h.mh_len);
    return raw;
}

// The tail fill covers the whole entry first and bytes 0 to 31 are then overwritten, so it
// survives in bytes 32 to 63. The digest counts up from md5_first: 0xa0 gives 0xa0 to 0xaf.
bytes entry_bytes(const std::string& tag, uint32_t offs = 0, uint32_t len = 0, uint32_t flash = 0,
                  uint8_t md5_first = 0, uint8_t tail_fill = 0) {
    bytes raw(MH_ENTRY_SIZE, tail_fill);
    memcpy(raw.data(), tag.data(), TAG_SIZE);
    write_le32(&raw[4], offs);
    write_le32(&raw[8], len);
    write_le32(&raw[12], flash);
    for (int i = 0; i < 16; ++i) raw[16 + i] = uint8_t(md5_first + i);
    return raw;
}

const bytes k_terminator(MH_ENTRY_SIZE, 0);

bytes join(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// "uart" and then further entries.
bytes entries(size_t count) {
    // The uart entry is there whatever the count, so entries(0) gives the same bytes as
    // entries(1).
    bytes all = entry_bytes("uart");
    for (size_t i = 1; i < count; ++i) {
        // Each further entry carries its own index in offs, len and flash.
        bytes e = entry_bytes("rtfs", uint32_t(i), uint32_t(i), uint32_t(i));
        all.insert(all.end(), e.begin(), e.end());
    }
    return all;
}

class packet_reader : public testing::Test {
protected:
    void SetUp() override {
        // Drops whatever an earlier test in the same process left in the reader's globals.
        close_packet_file();
        // One file per test: ctest runs the tests of this suite in parallel.
        path_ = scratch_file(std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".pTFT");
    }
    // Also closes the stream that a refused packet leaves open.
    void TearDown() override { close_packet_file(); }

    void write_packet(const bytes& data) {
        FILE* f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path_;
        // An empty vector still creates the file, with no bytes in it, which is what the empty
        // file case needs.
        if (!data.empty()) {
            EXPECT_EQ(fwrite(data.data(), data.size(), 1, f), 1u);
        }
        fclose(f);
    }

    // The file opened, then its directory read as the run does: the trace of both.
    std::string open_and_read(int* open_status, int* directory_status) {
        // The directory is read whenever a file is open, whatever the open returned; a directory
        // status of -1 means that there was no open file to read.
        testing::internal::CaptureStdout();
        *open_status = open_packet_file(path_.c_str());
        *directory_status = g_fin != nullptr ? read_mh_directory() : -1;
        return testing::internal::GetCapturedStdout();
    }

    std::string using_line() const { return "[fwu] using packet file: '" + path_ + "'\n"; }

    std::string path_;
};

TEST_F(packet_reader, header_fields_decode_little_endian_and_unread_bytes_do_not_matter) {
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xff)}) {
        SCOPED_TRACE(int(fill));
        close_packet_file();
        // Whatever the header held before, the version ends with the NUL after its 4 bytes.
        memset(&g_kvt_header, 0x5a, sizeof g_kvt_header);
        header_fields h;
        // The four bytes of each integer differ, so a swapped order or a shifted offset shows:
        // 0x44332211 lies in the file as 11 22 33 44.
        h.kvt_fs_offset = 0x44332211;
        h.kvt_fs_len = 0x88776655;
        h.version = "9.87";
        h.hardware = {{0xa1, 0xb2, 0xc3, 0xd4}};
        // This offset is far past the end of the 60-byte file, which does no harm because opening
        // decodes the header and does not seek.
        h.mh_offset = 0x0c0b0a09;
        h.mh_len = 0x100f0e0d;
        h.unread_fill = fill;
        write_packet(header_bytes(h));

        testing::internal::CaptureStdout();
        EXPECT_EQ(open_packet_file(path_.c_str()), ST_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), using_line());
        EXPECT_NE(g_fin, nullptr);
        // Five characters are compared, so the NUL after the version is checked too.
        EXPECT_EQ(std::string(g_kvt_header.version, 5), std::string("9.87\0", 5));
        EXPECT_EQ(bytes(g_kvt_header.hardware, g_kvt_header.hardware + 4), bytes({0xa1, 0xb2, 0xc3, 0xd4}));
        EXPECT_EQ(g_kvt_header.kvt_fs_offset, 0x44332211u);
        // The top bit is set in the file, so the signed field must come out negative.
        EXPECT_EQ(g_kvt_header.kvt_fs_len, int32_t(0x88776655u));
        EXPECT_LT(g_kvt_header.kvt_fs_len, 0);
        EXPECT_EQ(g_kvt_header.mh_offset, 0x0c0b0a09u);
        EXPECT_EQ(g_kvt_header.mh_len, 0x100f0e0d);
    }
}

TEST_F(packet_reader, refused_headers_leave_the_file_open_and_the_header_zero) {
    // Fields that are not zero in the file make the zero checks below meaningful: a header decoded
    // before its refusal would show 60, 8 or 64.
    header_fields good;
    good.kvt_fs_offset = 60;
    good.kvt_fs_len = 8;
    good.mh_len = 64;
    bytes valid = header_bytes(good);
    // The length is given explicitly where a magic contains a NUL, since a plain literal would be
    // cut there and leave fewer than the 8 bytes that header_bytes copies.
    auto with_magic = [&](const std::string& magic) {
        header_fields h = good;
        h.magic = magic;
        return header_bytes(h);
    };
    struct row {
        const char* name;
        bytes file;
        const char* message;
    };
    const row rows[] = {
        {"empty file", {}, "[fwu] ***E: cannot read KVT header\n"},
        {"one byte short", bytes(valid.begin(), valid.end() - 1), "[fwu] ***E: cannot read KVT header\n"},
        {"NUL in the magic", with_magic(std::string("Quor\0KVT", 8)), "[fwu] ***E: invalid KVT header\n"},
        {"magic cut by NUL at its end", with_magic(std::string("Quor KV\0", 8)), "[fwu] ***E: invalid KVT header\n"},
        {"magic in other case", with_magic("quor kvt"), "[fwu] ***E: invalid KVT header\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        close_packet_file();
        write_packet(r.file);
        testing::internal::CaptureStdout();
        EXPECT_EQ(open_packet_file(path_.c_str()), ST_BAD_PACKET);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), using_line() + r.message);
        // The file stays open after a refusal; the reset before the next row or TearDown closes
        // it.
        EXPECT_NE(g_fin, nullptr);
        EXPECT_EQ(g_kvt_header.version[0], '\0');
        EXPECT_EQ(g_kvt_header.kvt_fs_offset, 0u);
        EXPECT_EQ(g_kvt_header.kvt_fs_len, 0);
        EXPECT_EQ(g_kvt_header.mh_offset, 0u);
        EXPECT_EQ(g_kvt_header.mh_len, 0);
    }
}

TEST_F(packet_reader, missing_file_reports_errno_and_stays_closed) {
    path_ = scratch_file("no-such-packet.pTFT");
    // Removes a file that may be lying there, so that the open fails with ENOENT.
    unlink(path_.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(open_packet_file(path_.c_str()), ST_OPEN_PACKET);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              using_line() + "[fwu] ***E: cannot open packet file '" + path_ + "', errno=" + std::to_string(ENOENT) +
                  "\n");
    EXPECT_EQ(g_fin, nullptr);
}

TEST_F(packet_reader, directory_table) {
    auto at = [](uint32_t mh_offset) {
        header_fields h;
        h.mh_offset = mh_offset;
        return header_bytes(h);
    };
    const bytes header = at(KVT_HEADER_SIZE);
    // Only the four tag bytes are zero and the other 60 are 0xFF, which shows that the tag alone
    // decides what ends a directory.
    bytes terminator_with_tail(MH_ENTRY_SIZE, 0xff);
    memset(terminator_with_tail.data(), 0, TAG_SIZE);
    struct row {
        const char* name;
        bytes file;
        int status;
        // The expected g_mh_count, also on failure: entries stored before the error remain
        // counted.
        int count;
        const char* message;  // after the "using" line; empty: none
    };
    // With at(200), 140 filler bytes follow the 60 of the header, so the reader has to seek and
    // cannot simply read on. For the offset past the end of the file the seek itself succeeds and
    // the read after it fails, hence the read message.
    const row rows[] = {
        {"exactly the header, no directory", at(0), ST_OK, 0, ""},
        {"no directory, whatever follows", join({at(0), entry_bytes("vers")}), ST_OK, 0, ""},
        {"terminator first: empty and valid", join({header, k_terminator}), ST_OK, 0, ""},
        {"terminator with a non-zero tail", join({header, entries(1), terminator_with_tail}), ST_OK, 1, ""},
        {"directory away from the header", join({at(200), bytes(140, 0xee), entries(2), k_terminator}), ST_OK, 2,
         ""},
        {"zero first tag byte, later ones not, as first entry",
         join({header, entry_bytes(std::string("\0art", 4)), k_terminator}), ST_BAD_PACKET, 0,
         "[fwu] ***E: invalid MH header\n"},
        {"zero first tag byte, later ones not, as later entry",
         join({header, entries(1), entry_bytes(std::string("\0ers", 4)), k_terminator}), ST_OK, 2, ""},
        {"first entry not uart", join({header, entry_bytes("vers"), entries(1), k_terminator}), ST_BAD_PACKET, 0,
         "[fwu] ***E: invalid MH header\n"},
        {"uart in other case", join({header, entry_bytes("UART"), k_terminator}), ST_BAD_PACKET, 0,
         "[fwu] ***E: invalid MH header\n"},
        {"a later uart is an ordinary entry", join({header, entries(2), entry_bytes("uart"), k_terminator}), ST_OK,
         3, ""},
        {"32 entries", join({header, entries(32), k_terminator}), ST_OK, 32, ""},
        {"33 entries", join({header, entries(33), k_terminator}), ST_NO_MEMORY, 32,
         "[fwu] ***E: too much MH packets\n"},
        {"32 entries, then the end of the file", join({header, entries(32)}), ST_BAD_PACKET, 32,
         "[fwu] ***E: cannot read MH header\n"},
        {"no terminator", join({header, entries(2)}), ST_BAD_PACKET, 2, "[fwu] ***E: cannot read MH header\n"},
        {"terminator cut short", join({header, entries(1), bytes(MH_ENTRY_SIZE - 1, 0)}), ST_BAD_PACKET, 1,
         "[fwu] ***E: cannot read MH header\n"},
        {"directory beyond the end of the file", at(0x100000), ST_BAD_PACKET, 0,
         "[fwu] ***E: cannot read MH header\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        close_packet_file();
        write_packet(r.file);
        int open_status, directory_status;
        std::string trace = open_and_read(&open_status, &directory_status);
        // Every row has a good header, so a failure can come from the directory alone.
        EXPECT_EQ(open_status, ST_OK);
        EXPECT_EQ(directory_status, r.status);
        EXPECT_EQ(g_mh_count, r.count);
        EXPECT_EQ(trace, using_line() + r.message);
    }
}

TEST_F(packet_reader, entries_decode_every_field_little_endian) {
    // In the first entry the bytes after the tag run from 0x01 to 0x1f without a repeat, so a
    // field read from the wrong place gets a wrong value.
    bytes file = join({header_bytes(header_fields{}), entry_bytes("uart", 0x04030201, 0x08070605, 0x0c0b0a09, 0x10),
                       entry_bytes("linx", 0xfffffff0, 0x80000000, 0xf0100000, 0xa0, 0xff), k_terminator});
    write_packet(file);
    int open_status, directory_status;
    open_and_read(&open_status, &directory_status);
    ASSERT_EQ(directory_status, ST_OK);
    ASSERT_EQ(g_mh_count, 2);

    EXPECT_EQ(std::string(g_mh[0].tag, 4), "uart");
    EXPECT_EQ(g_mh[0].offs, 0x04030201u);
    EXPECT_EQ(g_mh[0].len, 0x08070605);
    EXPECT_EQ(g_mh[0].flash, 0x0c0b0a09u);
    // The first entry starts at file offset 60 and its digest 16 bytes into it, so the expected
    // bytes are 76 to 91.
    EXPECT_EQ(bytes(g_mh[0].md5sum, g_mh[0].md5sum + 16), bytes(file.begin() + 60 + 16, file.begin() + 60 + 32));
    // Bytes 32 to 63 of an entry are not read: the second entry fills them with 0xFF.
    EXPECT_EQ(std::string(g_mh[1].tag, 4), "linx");
    EXPECT_EQ(g_mh[1].offs, 0xfffffff0u);
    EXPECT_EQ(g_mh[1].len, INT32_MIN);
    EXPECT_EQ(g_mh[1].flash, 0xf0100000u);
    EXPECT_EQ(g_mh[1].md5sum[0], 0xa0);
    // The digest starts at 0xa0, and 15 steps later its last byte is 0xaf.
    EXPECT_EQ(g_mh[1].md5sum[15], 0xaf);
}

TEST_F(packet_reader, find_compares_all_four_tag_bytes_and_returns_the_first) {
    // The tag linx occurs at indexes 1 and 3 to show which duplicate is found, and two tags
    // contain a NUL to show that it does not end the comparison.
    write_packet(join({header_bytes(header_fields{}), entry_bytes("uart"), entry_bytes("linx", 0, 0, 1),
                       entry_bytes(std::string("lin\0", 4), 0, 0, 2), entry_bytes("linx", 0, 0, 3),
                       entry_bytes("rtfs", 0, 0, 4), entry_bytes(std::string("r\0fs", 4), 0, 0, 5), k_terminator}));
    int open_status, directory_status;
    open_and_read(&open_status, &directory_status);
    ASSERT_EQ(g_mh_count, 6);

    struct row {
        std::string tag;
        const mh_entry* expected;
    };
    // A text comparison would stop at the NUL and take "r\0xx" for the stored "r\0fs"; comparing
    // all four bytes finds no match.
    const row rows[] = {
        {"uart", &g_mh[0]},
        {"linx", &g_mh[1]},
        {std::string("lin\0", 4), &g_mh[2]},
        {"rtfs", &g_mh[4]},
        {std::string("r\0fs", 4), &g_mh[5]},
        {std::string("r\0xx", 4), nullptr},
        {"LINX", nullptr},
        {"eras", nullptr},
        {std::string("\0\0\0\0", 4), nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tag);
        // Comparing addresses shows which entry was found, and that the result points into g_mh
        // and not to a copy.
        EXPECT_EQ(find_mh_entry(r.tag.data()), r.expected);
    }
    // Entries past the count are not part of the directory.
    g_mh_count = 0;
    // The uart entry is still in g_mh[0]; only the count has changed, and that is enough to hide
    // it.
    EXPECT_EQ(find_mh_entry("uart"), nullptr);
}

TEST(packet_helpers, little_endian_words_and_wrapping_payload_positions) {
    const uint8_t raw[] = {0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(read_le32(raw), 0x12345678u);
    EXPECT_EQ(read_le32(raw + 4), 0xffffffffu);

    // This test runs without the fixture, so it saves the shared header itself and puts it back at
    // the end.
    kvt_header saved = g_kvt_header;
    g_kvt_header.mh_offset = 0xffffff00;
    mh_entry entry{};
    entry.offs = 0x180;
    // 0xffffff00 + 0x180 is 0x100000080, and the low 32 bits leave 0x80.
    EXPECT_EQ(payload_position(&entry), 0x80u);
    entry.offs = 0x10;
    // A smaller offset stays within 32 bits, so nothing is cut off.
    EXPECT_EQ(payload_position(&entry), 0xffffff10u);
    g_kvt_header = saved;
}

}  // namespace

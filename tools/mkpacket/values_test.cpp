// The values of quor_mkpacket's options, taken apart without running the command: each table
// row is a text as a user types it and what the parser makes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values.h"

namespace {

// A plain literal passed here ends at its first NUL, so expected values that hold a NUL are
// written as byte lists instead.
bytes raw(const std::string& text) { return bytes(text.begin(), text.end()); }

// Runs each text through both number_fault and parse_number, so the reason and the yes-or-no
// answer cannot drift apart.
TEST(mkpacket_values, numbers_are_decimal_or_0x_hex_and_fit_32_bits) {
    struct row {
        const char* text;
        const char* fault;  // nullptr: a number
        uint32_t value;
    };
    const char* no_number = "is not a number";
    const char* too_big = "is past 32 bits";
    // The limit is on the value, not the length: eight zeros before ffffffff still fit.
    // 184467440737095516160 is ten times 2 to the 64th, so a sum left to wrap in 64 bits would end
    // at 0 and pass for a good number.
    const row rows[] = {
        {"0", nullptr, 0},
        {"42", nullptr, 42},
        {"007", nullptr, 7},  // a leading zero is no octal
        {"4294967295", nullptr, 0xFFFFFFFFu},
        {"0x0", nullptr, 0},
        {"0X1f", nullptr, 31},
        {"0xF0100000", nullptr, 0xF0100000u},
        {"0x00000000ffffffff", nullptr, 0xFFFFFFFFu},
        {"4294967296", too_big, 0},
        {"0x100000000", too_big, 0},
        {"184467440737095516160", too_big, 0},  // past 64 bits too
        {"0xffffffffffffffffffff", too_big, 0},
        {"99999999999999999999x", no_number, 0},  // a stray character outweighs the size
        {"", no_number, 0},
        {"0x", no_number, 0},
        {"x10", no_number, 0},
        {"12a", no_number, 0},
        {"0x1g", no_number, 0},
        {"-1", no_number, 0},
        {"+1", no_number, 0},
        {" 1", no_number, 0},
        {"1 ", no_number, 0},
        {"1e3", no_number, 0},
        {"0b101", no_number, 0},
        {"0x-1", no_number, 0},
    };
    for (const row& r : rows) {
        // The quotes make an empty text or a blank at either end visible in a failure message.
        SCOPED_TRACE(std::string("'") + r.text + "'");
        // A filler that no row expects, so a parser that reports success without storing a number
        // is noticed.
        uint32_t value = 0x5A5A5A5Au;
        const char* fault = number_fault(r.text, &value);
        // This call writes to the same variable, so the value compared below is what stands after
        // both calls.
        EXPECT_EQ(parse_number(r.text, &value), r.fault == nullptr);
        if (r.fault == nullptr) {
            EXPECT_EQ(fault, nullptr) << fault;
            EXPECT_EQ(value, r.value);
        } else {
            // Has to stop the test on nullptr, since the message after it is compared as a string.
            ASSERT_NE(fault, nullptr) << "taken as " << value;
            EXPECT_STREQ(fault, r.fault);
        }
    }
}

TEST(mkpacket_values, hex_bytes_take_one_or_two_digits_of_either_case) {
    struct row {
        const char* text;
        bool ok;
        uint8_t value;
    };
    // The single characters refused here are the ASCII neighbours of the accepted ranges: / and :
    // around the digits, @ and G around A to F, the backquote and g around a to f. They catch a
    // bound that is off by one.
    const row rows[] = {
        {"0", true, 0x00},  {"9", true, 0x09},  {"a", true, 0x0A},   {"F", true, 0x0F},  {"0a", true, 0x0A},
        {"FF", true, 0xFF}, {"fF", true, 0xFF}, {"7e", true, 0x7E},  {"", false, 0},     {"100", false, 0},
        {"/", false, 0},    {":", false, 0},    {"@", false, 0},     {"G", false, 0},    {"`", false, 0},
        {"g", false, 0},    {"-1", false, 0},   {" f", false, 0},    {"0x", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.text + "'");
        uint8_t value = 0x5A;
        ASSERT_EQ(parse_hex_byte(r.text, &value), r.ok);
        if (r.ok) {
            EXPECT_EQ(value, r.value);
        }
    }
}

TEST(mkpacket_values, escapes_give_backslash_nul_and_any_byte) {
    struct row {
        const char* text;
        bool ok;
        bytes value;
    };
    // C++ halves the backslashes first, so "\\x4142" reaches the parser as \x4142: 0x41 becomes A,
    // and 42 stays as two plain characters.
    const row rows[] = {
        {"", true, {}},
        {"3.01a", true, raw("3.01a")},
        {"a\\\\b", true, raw("a\\b")},
        {"\\\\0", true, raw("\\0")},  // the escaped backslash, then a plain 0
        {"\\0", true, {0}},
        {"\\0\\0", true, {0, 0}},
        {"u\\x00rt", true, {'u', 0, 'r', 't'}},
        {"\\x41\\x42", true, raw("AB")},
        {"\\x4142", true, raw("A42")},  // two digits, no more
        {"\\xff\\xFf", true, {0xFF, 0xFF}},
        {"\\x4", false, {}},
        {"\\x4g", false, {}},
        {"\\x", false, {}},
        {"\\q", false, {}},
        {"\\n", false, {}},
        {"trailing\\", false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.text + "'");
        // Starts out filled, so the rows also show that old contents are dropped; the empty text
        // must leave an empty result.
        bytes out = raw("left over");
        ASSERT_EQ(parse_escaped(r.text, &out), r.ok);
        if (r.ok) {
            EXPECT_EQ(out, r.value);
        }
    }
}

TEST(mkpacket_values, tags_are_four_bytes_after_their_escapes) {
    struct row {
        const char* text;
        bool ok;
        std::string tag;
    };
    // Length counts after unescaping: u\x00rt is seven characters typed but four bytes, while
    // abc\q fails on its escape before any length is compared. Expected tags with a NUL inside
    // give their length, or the string would end there.
    const row rows[] = {
        {"linx", true, "linx"},
        {"u\\x00rt", true, std::string("u\0rt", 4)},
        {"ab\\0c", true, std::string("ab\0c", 4)},
        {"\\x00\\x00\\x00\\x00", true, std::string(4, '\0')},
        {"\\\\\\\\\\\\\\\\", true, "\\\\\\\\"},
        {"abc", false, ""},
        {"abcde", false, ""},
        {"", false, ""},
        {"ab\\x0", false, ""},
        {"abc\\q", false, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.text + "'");
        std::array<char, TAG_SIZE> tag{};
        ASSERT_EQ(parse_tag(r.text, &tag), r.ok);
        if (r.ok) {
            // The size is passed because a tag has no terminator and may hold NULs of its own.
            EXPECT_EQ(std::string(tag.data(), tag.size()), r.tag);
        }
    }
}

TEST(mkpacket_values, digests_are_exactly_32_hex_digits) {
    // The sixteen bytes all differ, so a pair stored at the wrong index shows up.
    const std::array<uint8_t, MD5_DIGEST_SIZE> expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    struct row {
        const char* text;
        bool ok;
    };
    // The text starting with 0x has the right length of 32 and is refused only because x is no hex
    // digit; the rows with 31 and 33 digits fail on length alone.
    const row rows[] = {
        {"00112233445566778899aabbccddeeff", true},
        {"00112233445566778899AABBCCDDEEFF", true},
        {"00112233445566778899aabbccddeef", false},
        {"00112233445566778899aabbccddeeff0", false},
        {"00112233445566778899aabbccddeefg", false},
        {"0x112233445566778899aabbccddeeff", false},
        {"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::array<uint8_t, MD5_DIGEST_SIZE> digest{};
        ASSERT_EQ(parse_digest(r.text, &digest), r.ok);
        if (r.ok) {
            EXPECT_EQ(digest, expected);
        }
    }
}

TEST(mkpacket_values, hardware_lists_are_comma_separated_identities_of_four_hex_bytes) {
    struct row {
        const char* text;
        bool ok;
        std::vector<std::array<uint8_t, HARDWARE_ID_SIZE>> ids;
    };
    const row rows[] = {
        {"01:02:03:04", true, {{0x01, 0x02, 0x03, 0x04}}},
        {"01:02:03:04,01:02:03:FE", true, {{0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0xfe}}},
        {"01:02:03:04, 01:02:03:05 ", true, {{0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x05}}},
        // Two digits a byte, as the build takes them.
        {"1:2:3:5", false, {}},
        {"01:02:03:04,01:02:03:5", false, {}},
        {"", false, {}},
        {"01:02:03", false, {}},
        {"01:02:03:04:05", false, {}},
        {"01:02:03:04,", false, {}},
        {",01:02:03:04", false, {}},
        {"01:02:03:04,,01:02:03:05", false, {}},
        {"01:02:03:104", false, {}},
        {"01:02:03:0g", false, {}},
        {"01-02-03-04", false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.text + "'");
        std::vector<hardware_id> list;
        ASSERT_EQ(parse_hardware_list(r.text, &list), r.ok);
        if (!r.ok) continue;
        ASSERT_EQ(list.size(), r.ids.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(memcmp(list[i].bytes, r.ids[i].data(), HARDWARE_ID_SIZE), 0) << i;
        }
    }
}

TEST(mkpacket_values, split_keeps_further_separators_in_the_last_piece) {
    struct row {
        const char* text;
        size_t max_parts;
        std::vector<std::string> parts;
    };
    // With three parts, "linx:0:dir/a:b.bin" is cut twice and the path keeps its colon. Empty
    // pieces count too: "::" gives three of them, and an empty text gives one rather than none.
    const row rows[] = {
        {"linx:0xF0100000:k.bin", 3, {"linx", "0xF0100000", "k.bin"}},
        {"linx:0:dir/a:b.bin", 3, {"linx", "0", "dir/a:b.bin"}},
        {"abcd", 3, {"abcd"}},
        {"", 2, {""}},
        {"a:", 2, {"a", ""}},
        {":a", 2, {"", "a"}},
        {"::", 3, {"", "", ""}},
        {"a:b:c", 1, {"a:b:c"}},
        {"01:02:03:04:05", 5, {"01", "02", "03", "04", "05"}},
        {"01:02:03:04:05", 4, {"01", "02", "03", "04:05"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.text + "' into " + std::to_string(r.max_parts));
        EXPECT_EQ(split(r.text, ':', r.max_parts), r.parts);
    }
}

TEST(mkpacket_values, padded_text_fills_its_field_with_nul) {
    struct row {
        const char* text;
        bool ok;
        std::array<uint8_t, 4> field;
    };
    // Padding goes after the text, and an escaped NUL counts as text: \0abc fills all four bytes,
    // while \xff is one byte followed by three NULs. 1.234 is five bytes and is refused rather
    // than cut short.
    const row rows[] = {
        {"3.01", true, {{'3', '.', '0', '1'}}},
        {"3.0", true, {{'3', '.', '0', 0}}},
        {"", true, {{0, 0, 0, 0}}},
        {"\\0abc", true, {{0, 'a', 'b', 'c'}}},
        {"\\xff", true, {{0xFF, 0, 0, 0}}},
        {"1.234", false, {}},
        {"ab\\x", false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.text + "'");
        // Filled with x beforehand, so NULs in the result must have been written by the parser and
        // were not there already.
        std::array<uint8_t, 4> field{{'x', 'x', 'x', 'x'}};
        ASSERT_EQ(parse_padded(r.text, &field), r.ok);
        if (r.ok) {
            EXPECT_EQ(field, r.field);
        }
    }
}

}  // namespace

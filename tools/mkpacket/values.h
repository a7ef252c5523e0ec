// The values of quor_mkpacket's options: numbers, escaped text, tags, digests and the lists
// they come in.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check/rules.h"
#include "md5/md5.h"
#include "packet/tags.h"
#include "packet_builder.h"

bool hex_digit(char c, uint8_t* value);
// One or two hex digits.
bool parse_hex_byte(const std::string& text, uint8_t* value);
// Decimal, or hexadecimal after 0x; a leading zero does not mean octal. Returns why the
// text is no 32-bit number, or nothing.
const char* number_fault(const std::string& text, uint32_t* value);
bool parse_number(const std::string& text, uint32_t* value);
// Text with the escapes \\, \0 and \xNN.
bool parse_escaped(const std::string& text, bytes* out);
// Exactly four bytes, escapes taken.
bool parse_tag(const std::string& text, std::array<char, TAG_SIZE>* tag);
bool parse_digest(const std::string& text, std::array<uint8_t, MD5_DIGEST_SIZE>* digest);
// Four hex bytes HH:HH:HH:HH, one or two digits each, in the header's order.
bool parse_hardware(const std::string& text, uint8_t* hardware);
// One or more of them, two digits a byte, separated by commas and blanks around each, no item
// empty: the hardware identities of a board maker's build, as QUOR_BOARD_HARDWARE lists them.
bool parse_hardware_list(const std::string& text, std::vector<hardware_id>* list);
// At most max_parts pieces; the last one keeps any further separators.
std::vector<std::string> split(const std::string& text, char separator, size_t max_parts);

// Text of at most N bytes, the rest NUL.
template <size_t N, typename T>
bool parse_padded(const std::string& text, std::array<T, N>* field) {
    bytes raw;
    if (!parse_escaped(text, &raw) || raw.size() > N) return false;
    field->fill(0);
    if (!raw.empty()) memcpy(field->data(), raw.data(), raw.size());
    return true;
}

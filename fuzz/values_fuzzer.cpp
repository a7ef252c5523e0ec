// The packet builder's value parsing on any text: numbers, escaped text, tags, padded
// fields, digests, hex bytes and the lists they come in. Each parser is held to a property
// that a wrong parser breaks: what parses prints back to an equal value, escaped text
// round-trips, a list never has more pieces than asked for and joins back to the text.
// The first input byte is the list separator, the second the most pieces; the rest is
// the text.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "values.h"

namespace {

void expect(bool holds, const char* what) {
    if (holds) return;
    fprintf(stderr, "values harness: %s\n", what);
    abort();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_decimal(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string hex_text(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char piece[3];
        snprintf(piece, sizeof piece, "%02x", data[i]);
        text += piece;
    }
    return text;
}

// ---- numbers -------------------------------------------------------------------------------

void expect_prints_back(uint32_t value) {
    char text[16];
    for (const char* pattern : {"%" PRIu32, "0x%" PRIx32, "0X%" PRIX32, "000%" PRIu32, "0x0000%" PRIx32}) {
        snprintf(text, sizeof text, pattern, value);
        uint32_t again = ~value;
        expect(number_fault(text, &again) == nullptr && again == value, "a printed number does not parse back");
    }
}

// Decimal up to 4294967295, or 0x and hex up to 8 significant digits; anything else is no
// 32-bit number and leaves the value alone.
void check_number(const std::string& text) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = text.substr(hex ? 2 : 0);
    bool well_formed = !digits.empty();
    for (char c : digits) well_formed = well_formed && (hex ? is_hex(c) : is_decimal(c));
    std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    bool fits = hex ? significant.size() <= 8
                    : significant.size() < 10 || (significant.size() == 10 && significant <= "4294967295");

    const uint32_t untouched = 0xA5A5A5A5u;
    uint32_t value = untouched;
    const char* fault = number_fault(text, &value);
    expect(parse_number(text, &value) == (fault == nullptr), "parse_number and number_fault disagree");
    if (!well_formed || !fits) {
        expect(fault != nullptr, "no fault for text that is no 32-bit number");
        expect(value == untouched, "a refused number changed the value");
        return;
    }
    expect(fault == nullptr, "a fault for a 32-bit number");
    expect(value == uint32_t(strtoull(significant.empty() ? "0" : significant.c_str(), nullptr, hex ? 16 : 10)),
           "a number parses to another value");
    expect_prints_back(value);
}

void check_hex_byte(const std::string& text) {
    uint8_t value = 0x5A;
    bool ok = parse_hex_byte(text, &value);
    bool expected = (text.size() == 1 || text.size() == 2) && is_hex(text[0]) && (text.size() == 1 || is_hex(text[1]));
    expect(ok == expected, "parse_hex_byte takes other text than one or two hex digits");
    if (ok) expect(value == strtoul(text.c_str(), nullptr, 16), "parse_hex_byte gives another value");
    else expect(value == 0x5A, "a refused hex byte changed the value");
}

// ---- escaped text --------------------------------------------------------------------------

// The builder's escapes for any bytes: \\ for a backslash, \0 for NUL, \xNN for the others
// that are not printable.
std::string escaped(const bytes& raw) {
    std::string text;
    for (uint8_t b : raw) {
        char piece[5];
        if (b == '\\') snprintf(piece, sizeof piece, "\\\\");
        else if (b == 0) snprintf(piece, sizeof piece, "\\0");
        else if (b < 0x20 || b >= 0x7F) snprintf(piece, sizeof piece, "\\x%02X", b);
        else snprintf(piece, sizeof piece, "%c", b);
        text += piece;
    }
    return text;
}

// Whether the text is plain bytes and the three escapes only, and what it stands for.
bool expected_unescape(const std::string& text, bytes* out) {
    out->clear();
    size_t at = 0;
    for (size_t slash = text.find('\\'); slash != std::string::npos; slash = text.find('\\', at)) {
        out->insert(out->end(), text.begin() + long(at), text.begin() + long(slash));
        std::string rest = text.substr(slash + 1, 3);
        if (rest.compare(0, 1, "\\") == 0 || rest.compare(0, 1, "0") == 0) {
            out->push_back(rest[0] == '0' ? 0 : '\\');
            at = slash + 2;
        } else if (rest.size() == 3 && rest[0] == 'x' && is_hex(rest[1]) && is_hex(rest[2])) {
            out->push_back(uint8_t(strtoul(rest.substr(1).c_str(), nullptr, 16)));
            at = slash + 4;
        } else {
            return false;
        }
    }
    out->insert(out->end(), text.begin() + long(at), text.end());
    return true;
}

void check_escaped(const std::string& text) {
    bytes raw;
    bool ok = parse_escaped(text, &raw);
    bytes expected;
    expect(ok == expected_unescape(text, &expected), "parse_escaped takes other text than the three escapes");
    if (ok) {
        expect(raw == expected, "escaped text stands for other bytes");
        bytes again;
        expect(parse_escaped(escaped(raw), &again) && again == raw, "escaped text does not round-trip");
    }
    // Any bytes at all, escaped, come back as they were.
    bytes any(text.begin(), text.end());
    bytes back;
    expect(parse_escaped(escaped(any), &back) && back == any, "escaping any bytes does not round-trip");

    std::array<char, TAG_SIZE> tag;
    tag.fill('?');
    bool tag_ok = parse_tag(text, &tag);
    expect(tag_ok == (ok && raw.size() == TAG_SIZE), "parse_tag takes other text than four escaped bytes");
    if (tag_ok) expect(memcmp(tag.data(), raw.data(), TAG_SIZE) == 0, "parse_tag gives another tag");
    else expect(tag == std::array<char, TAG_SIZE>{'?', '?', '?', '?'}, "a refused tag changed the tag");
}

template <size_t N, typename T>
void check_padded(const std::string& text) {
    std::array<T, N> field;
    field.fill(T(0x7E));
    bytes raw;
    bool ok = parse_escaped(text, &raw) && raw.size() <= N;
    expect(parse_padded(text, &field) == ok, "parse_padded takes other text than at most N escaped bytes");
    for (size_t i = 0; i < N; ++i) {
        uint8_t expected = ok ? (i < raw.size() ? raw[i] : 0) : 0x7E;
        expect(uint8_t(field[i]) == expected, "parse_padded fills the field otherwise");
    }
}

void check_digest(const std::string& text) {
    std::array<uint8_t, MD5_DIGEST_SIZE> digest;
    bool expected = text.size() == 2 * MD5_DIGEST_SIZE;
    for (char c : text) expected = expected && is_hex(c);
    bool ok = parse_digest(text, &digest);
    expect(ok == expected, "parse_digest takes other text than 32 hex digits");
    if (!ok) return;
    std::string lowered;
    for (char c : text) lowered += lower(c);
    expect(hex_text(digest.data(), digest.size()) == lowered, "a digest does not print back");
}

// ---- lists ---------------------------------------------------------------------------------

void check_split(const std::string& text, char separator, size_t max_parts) {
    std::vector<std::string> parts = split(text, separator, max_parts);
    size_t separators = size_t(std::count(text.begin(), text.end(), separator));
    expect(!parts.empty() && parts.size() <= max_parts, "split gives more pieces than asked for");
    expect(parts.size() == std::min(separators + 1, max_parts), "split stops before the most pieces");
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 < parts.size()) expect(parts[i].find(separator) == std::string::npos, "a piece holds a separator");
        joined += (i == 0 ? "" : std::string(1, separator)) + parts[i];
    }
    expect(joined == text, "the pieces do not join back to the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char separator = size > 0 ? char(data[0]) : ':';
    size_t max_parts = size > 1 ? 1 + data[1] % 8 : 3;
    std::string text(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 2), size - std::min<size_t>(size, 2));

    check_number(text);
    check_hex_byte(text);
    check_escaped(text);
    check_padded<4, uint8_t>(text);
    check_padded<8, char>(text);
    check_digest(text);
    check_split(text, separator, max_parts);
    // Each piece of a list is a value of its own, as the builder's options take them.
    for (const std::string& piece : split(text, separator, max_parts)) {
        check_number(piece);
        check_hex_byte(piece);
    }
    return 0;
}

#include "values.h"

bool hex_digit(char c, uint8_t* value) {
    if (c >= '0' && c <= '9') *value = uint8_t(c - '0');
    else if (c >= 'a' && c <= 'f') *value = uint8_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') *value = uint8_t(c - 'A' + 10);
    else return false;
    return true;
}

bool parse_hex_byte(const std::string& text, uint8_t* value) {
    if (text.empty() || text.size() > 2) return false;
    uint8_t result = 0;
    for (char c : text) {
        uint8_t digit;
        if (!hex_digit(c, &digit)) return false;
        // The earlier digit moves up four bits: "7e" gives 7, then 7 * 16 + 14 = 126. A lone digit
        // keeps its plain value.
        result = uint8_t(result << 4 | digit);
    }
    *value = result;
    return true;
}

const char* number_fault(const std::string& text, uint32_t* value) {
    const char* not_a_number = "is not a number";
    // A bare "0x" is too short to count as hex, so it is read as decimal and refused at the x.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    size_t start = hex ? 2 : 0;
    if (start == text.size()) return not_a_number;
    uint64_t result = 0;
    bool too_big = false;
    for (size_t i = start; i < text.size(); ++i) {
        uint8_t digit;
        if (hex) {
            if (!hex_digit(text[i], &digit)) return not_a_number;
            result = result * 16 + digit;
        } else {
            if (text[i] < '0' || text[i] > '9') return not_a_number;
            result = result * 10 + uint8_t(text[i] - '0');
        }
        // Keeps scanning, so that a stray character still counts as no number at all.
        if (result > 0xFFFFFFFFu) {
            too_big = true;
            // Starting again from zero keeps the next step far inside 64 bits however long the
            // text is; too_big remembers the overflow.
            result = 0;
        }
    }
    if (too_big) return "is past 32 bits";
    *value = uint32_t(result);
    return nullptr;
}

bool parse_number(const std::string& text, uint32_t* value) { return number_fault(text, value) == nullptr; }

bool parse_escaped(const std::string& text, bytes* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(uint8_t(text[i]));
            continue;
        }
        if (++i == text.size()) return false;
        if (text[i] == '\\') {
            out->push_back('\\');
        } else if (text[i] == '0') {
            out->push_back(0);
        } else if (text[i] == 'x' && i + 2 < text.size()) {
            uint8_t byte;
            if (!parse_hex_byte(text.substr(i + 1, 2), &byte)) return false;
            out->push_back(byte);
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

bool parse_tag(const std::string& text, std::array<char, TAG_SIZE>* tag) {
    bytes raw;
    if (!parse_escaped(text, &raw) || raw.size() != TAG_SIZE) return false;
    memcpy(tag->data(), raw.data(), TAG_SIZE);
    return true;
}

bool parse_digest(const std::string& text, std::array<uint8_t, MD5_DIGEST_SIZE>* digest) {
    if (text.size() != 2 * MD5_DIGEST_SIZE) return false;
    for (size_t i = 0; i < digest->size(); ++i) {
        if (!parse_hex_byte(text.substr(2 * i, 2), &(*digest)[i])) return false;
    }
    return true;
}

bool parse_hardware(const std::string& text, uint8_t* hardware) {
    std::vector<std::string> parts = split(text, ':', HARDWARE_ID_SIZE + 1);
    if (parts.size() != HARDWARE_ID_SIZE) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!parse_hex_byte(parts[i], &hardware[i])) return false;
    }
    return true;
}

namespace {

// As the build writes its hardware list: every byte of two hex digits.
bool two_digits_a_byte(const std::string& item) {
    for (const std::string& byte : split(item, ':', HARDWARE_ID_SIZE + 1)) {
        if (byte.size() != 2) return false;
    }
    return true;
}

}  // namespace

bool parse_hardware_list(const std::string& text, std::vector<hardware_id>* list) {
    list->clear();
    for (std::string item : split(text, ',', text.size() + 1)) {
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        hardware_id id;
        if (!two_digits_a_byte(item) || !parse_hardware(item, id.bytes)) return false;
        list->push_back(id);
    }
    return true;
}

std::vector<std::string> split(const std::string& text, char separator, size_t max_parts) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Stops one piece short, leaving room for the remainder. With max_parts 1, or even 0, the
    // whole text comes back as one piece.
    while (parts.size() + 1 < max_parts) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // After a trailing separator start equals the text's size, which substr allows, so "a:" ends
    // with an empty piece.
    parts.push_back(text.substr(start));
    return parts;
}

/*
 * Converts between the fuzzer's raw bytes and a check_input. Decoding moves one input_reader
 * cursor through the first byte, then each argument, and takes whatever remains as the packet, so
 * the reads must stay in that order. Masks and remainders bring every count, kind, index and
 * length into range, which leaves running out of bytes as the one way a read fails. Encoding
 * writes the same layout for the seeds, but leaves the bits for checks_first and hardware_list at
 * 0.
 */
#include "check_input.h"

#include <algorithm>
#include <cstring>

namespace {

// exec_tag is absent because its one byte is an index, with no length or value after it.
bool has_value(argument_kind kind) {
    switch (kind) {
        case argument_kind::kvt:
        case argument_kind::exec:
        case argument_kind::version:
        case argument_kind::file_name:
        case argument_kind::other_option: return true;
        default: return false;
    }
}

const char* option_prefix(argument_kind kind) {
    switch (kind) {
        case argument_kind::kvt: return "-kvt=";
        case argument_kind::exec: return "-exec=";
        case argument_kind::version: return "-version=";
        case argument_kind::other_option: return "-";
        // A file_name gets no prefix, so a zero length gives an empty argument.
        default: return "";
    }
}

// Reads the input front to back; every read past its end fails.
struct input_reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool byte(uint8_t* value) {
        if (at == size) return false;
        *value = data[at++];
        return true;
    }
};

bool read_argument(input_reader* in, std::string* argument) {
    uint8_t kind_byte;
    if (!in->byte(&kind_byte)) return false;
    // The remainder makes any byte a valid kind: 10 % 8 = 2 selects exec.
    argument_kind kind = argument_kind(kind_byte % ARGUMENT_KINDS);
    if (kind == argument_kind::list) *argument = "-list";
    if (kind == argument_kind::exec_all) *argument = "-exec_all";
    if (kind == argument_kind::exec_tag) {
        uint8_t index;
        if (!in->byte(&index)) return false;
        *argument = std::string("-exec=") + EXEC_TAGS[index % EXEC_TAG_COUNT];
    }
    if (!has_value(kind)) return true;
    uint8_t length_byte;
    if (!in->byte(&length_byte)) return false;
    // A length byte of 0xF3 asks for 3 bytes; near the end of the input the value is shortened
    // instead of refused.
    size_t length = std::min<size_t>(length_byte & MAX_VALUE_LENGTH, in->size - in->at);
    const char* value = reinterpret_cast<const char*>(in->data + in->at);
    // Skips the full length even if a NUL cuts the value, so the next argument starts where the
    // encoder put it.
    in->at += length;
    // An argument vector carries no NUL: the value ends at the first one.
    *argument = option_prefix(kind) + std::string(value, strnlen(value, length));
    return true;
}

}  // namespace

check_input decode_check_input(const uint8_t* data, size_t size) {
    check_input input;
    input_reader in{data, size};
    uint8_t first;
    if (!in.byte(&first)) return input;
    input.with_key = (first & 8) != 0;
    input.checks_first = (first & 16) != 0;
    input.hardware_list = (first & 32) != 0;
    size_t count = first & MAX_ARGUMENTS;
    for (size_t i = 0; i < count; ++i) {
        std::string argument;
        // Keeps the arguments already read and leaves the packet empty.
        if (!read_argument(&in, &argument)) return input;
        input.arguments.push_back(argument);
    }
    input.packet.assign(data + in.at, data + size);
    return input;
}

bytes encode_check_input(bool with_key, const std::vector<argument_plan>& arguments, const bytes& packet) {
    bytes input;
    input.push_back(uint8_t(arguments.size() & MAX_ARGUMENTS) | (with_key ? 8 : 0));
    for (const argument_plan& argument : arguments) {
        input.push_back(uint8_t(argument.kind));
        if (argument.kind == argument_kind::exec_tag) {
            uint8_t index = 0;
            while (index < EXEC_TAG_COUNT && argument.value != EXEC_TAGS[index]) ++index;
            input.push_back(index);
        } else if (has_value(argument.kind)) {
            // A longer value must be cut here, as the decoder would read a length of 16 as 0.
            size_t length = std::min(argument.value.size(), MAX_VALUE_LENGTH);
            input.push_back(uint8_t(length));
            input.insert(input.end(), argument.value.begin(), argument.value.begin() + long(length));
        }
    }
    input.insert(input.end(), packet.begin(), packet.end());
    return input;
}

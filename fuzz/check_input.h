// The check harness's input: the first bytes choose whether quor_mkpacket is given the
// test-only key and which updater arguments --check takes, the rest is the packet. The
// seeds are written with encode_check_input, so that the corpus starts from option sets
// that mean something to the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packet_builder.h"

// What one argument is; the ones with a value take it from the bytes after the kind.
enum class argument_kind : uint8_t {
    list,          // -list
    kvt,           // -kvt=VALUE
    exec,          // -exec=VALUE, of any length
    exec_all,      // -exec_all
    version,       // -version=VALUE
    file_name,     // VALUE: a second packet name, or an empty argument
    other_option,  // -VALUE: any option, known or not
    exec_tag,      // -exec=TAG with a tag that some entry may carry
};
constexpr uint8_t ARGUMENT_KINDS = 8;
constexpr size_t MAX_ARGUMENTS = 7;
constexpr size_t MAX_VALUE_LENGTH = 15;

// The tags that -exec=TAG picks from; "sign" and a tag of no phase are among them.
constexpr const char* EXEC_TAGS[] = {"uart", "vers", "fwup", "linx", "rtfs", "eras", "sign", "ab10"};
constexpr size_t EXEC_TAG_COUNT = sizeof EXEC_TAGS / sizeof EXEC_TAGS[0];

struct check_input {
    bool with_key = false;
    // The board maker's build that the check predicts: a check-first build, a hardware list.
    bool checks_first = false;
    bool hardware_list = false;
    std::vector<std::string> arguments;  // as a shell passes them: no NUL inside
    bytes packet;
};

// First byte: the argument count (low 3 bits) and the key (bit 3). Then per argument its
// kind, and for a kind with a value a length byte (low 4 bits) and the value, cut at a NUL;
// -exec=TAG takes one byte, an index into EXEC_TAGS. Whatever follows is the packet; an
// input that ends early has fewer arguments and an empty packet.
check_input decode_check_input(const uint8_t* data, size_t size);

struct argument_plan {
    argument_kind kind;
    std::string value;  // for exec_tag: one of EXEC_TAGS
};
bytes encode_check_input(bool with_key, const std::vector<argument_plan>& arguments, const bytes& packet);

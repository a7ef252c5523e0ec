/*
 * Reads the identity fields of an ELF header without relying on the host's byte order or on
 * alignment. read_elf_identity fills an elf_identity, and the other two functions judge or
 * describe that result without seeing the file again.
 */
#include "elf_identity.h"

#include <cstring>

namespace {

constexpr uint8_t ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};
constexpr size_t ELF_AT_CLASS = 4;
constexpr size_t ELF_AT_DATA = 5;
constexpr size_t ELF_AT_TYPE = 16;
constexpr size_t ELF_AT_MACHINE = 18;
constexpr uint8_t ELF_CLASS_32 = 1;
constexpr uint8_t ELF_CLASS_64 = 2;
constexpr uint8_t ELF_DATA_LITTLE = 1;
constexpr uint8_t ELF_DATA_BIG = 2;
constexpr size_t ELF32_HEADER_SIZE = 52;
constexpr size_t ELF64_HEADER_SIZE = 64;
constexpr uint16_t ELF_TYPE_EXECUTABLE = 2;
constexpr uint16_t ELF_TYPE_SHARED = 3;  // also every position-independent executable

constexpr uint16_t MACHINE_ARM = 40;

struct machine_name {
    uint16_t machine;
    const char* name;
};

constexpr machine_name k_machine_names[] = {
    {3, "x86"}, {8, "MIPS"}, {20, "PowerPC"}, {21, "PowerPC64"}, {MACHINE_ARM, "ARM"},
    {62, "x86-64"}, {183, "AArch64"}, {243, "RISC-V"},
};

// Byte by byte, in the byte order the header itself declares.
uint16_t read_16(const uint8_t* at, bool big_endian) {
    // Machine 40 is stored as 28 00 in little-endian order and as 00 28 in big-endian; both give
    // 40 here.
    return big_endian ? uint16_t(at[0] << 8 | at[1]) : uint16_t(at[1] << 8 | at[0]);
}

}  // namespace

elf_identity read_elf_identity(const uint8_t* data, size_t size) {
    elf_identity elf;
    // The size test comes first, so that memcmp and the reads below stay inside the data.
    if (size < ELF32_HEADER_SIZE || memcmp(data, ELF_MAGIC, sizeof ELF_MAGIC) != 0) return elf;
    uint8_t elf_class = data[ELF_AT_CLASS], byte_order = data[ELF_AT_DATA];
    if ((elf_class != ELF_CLASS_32 && elf_class != ELF_CLASS_64) ||
        (byte_order != ELF_DATA_LITTLE && byte_order != ELF_DATA_BIG))
        return elf;
    elf.is_64_bit = elf_class == ELF_CLASS_64;
    // Returns with is_64_bit already set, so check is_elf before relying on the other fields.
    if (elf.is_64_bit && size < ELF64_HEADER_SIZE) return elf;
    elf.is_elf = true;
    elf.big_endian = byte_order == ELF_DATA_BIG;
    // Type and machine lie at the same offsets in both classes, so one read serves 32-bit and
    // 64-bit files.
    uint16_t type = read_16(data + ELF_AT_TYPE, elf.big_endian);
    elf.is_program = type == ELF_TYPE_EXECUTABLE || type == ELF_TYPE_SHARED;
    elf.machine = read_16(data + ELF_AT_MACHINE, elf.big_endian);
    return elf;
}

// is_elf needs no test of its own, as is_program is set only after it.
bool runs_on_the_board(const elf_identity& elf) {
    return elf.is_program && !elf.is_64_bit && !elf.big_endian && elf.machine == MACHINE_ARM;
}

std::string elf_machine_text(const elf_identity& elf) {
    std::string text = std::string(elf.is_64_bit ? "64-bit" : "32-bit") + (elf.big_endian ? " big-endian " : " little-endian ");
    for (const machine_name& known : k_machine_names) {
        if (known.machine == elf.machine) return text + known.name;
    }
    return text + "machine " + std::to_string(elf.machine);
}

// What the ELF header of a program says about it: whether it is a program at all, and for
// which machine. The board hands its whole run over to a "fwup" payload, and only a program
// built for its own machine can take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct elf_identity {
    bool is_elf = false;      // the magic, a known class and byte order, and a whole header
    bool is_program = false;  // an executable, position-independent or not
    bool is_64_bit = false;
    bool big_endian = false;
    uint16_t machine = 0;     // e_machine
};

elf_identity read_elf_identity(const uint8_t* data, size_t size);

// A program for 32-bit little-endian ARM, the board's machine.
bool runs_on_the_board(const elf_identity& elf);

// "32-bit little-endian ARM", "64-bit little-endian x86-64", "32-bit big-endian machine 8".
std::string elf_machine_text(const elf_identity& elf);

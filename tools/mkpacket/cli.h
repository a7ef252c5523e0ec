// What every command of quor_mkpacket shares: its exit values, how it reports a fault, and how
// it reads an option's value.
#pragma once

#include <string>

constexpr int EXIT_DONE = 0;
constexpr int EXIT_IO = 1;
constexpr int EXIT_USAGE = 2;

// --list and --check: the board takes the packet, finds a fault in it, or finds no packet.
constexpr int EXIT_PACKET_GOOD = 0;
constexpr int EXIT_PACKET_FAULT = 1;
constexpr int EXIT_NOT_A_PACKET = 2;

constexpr const char* k_program = "quor_mkpacket";

// "quor_mkpacket: MESSAGE (see quor_mkpacket --help)"; returns EXIT_USAGE.
int usage_error(const std::string& message);
// "OPTION VALUE: what is wrong", the shape of every message about one argument.
int argument_error(const std::string& argument, const std::string& fault);
// A file that cannot be read or written, with the system's reason; returns EXIT_IO.
int io_error(const char* what, const std::string& path);
// "quor_mkpacket: MESSAGE" for a fault that carries its own reason.
void report_error(const std::string& message);

// One word of the command line: "--name=value" carries its value, any other word is a name.
struct option_word {
    std::string name;
    std::string value;
    bool inline_value = false;
};
option_word split_word(const std::string& arg);

// The value of the option at argv[*i]: inline, or the next word, which must not be an option;
// *i then steps over it.
int option_value(int argc, char** argv, int* i, const option_word& word, std::string* value);

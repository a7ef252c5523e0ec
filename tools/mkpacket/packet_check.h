// Reads a packet the way the updater does, without its messages and without touching a
// device or /tmp: what the board would refuse or stumble on, which components a run with
// given options would program, and the exit value that run would end with.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "packet/packet.h"
#include "packet_builder.h"

// The updater's options as a script passes them, taken as the updater takes them.
struct updater_options {
    bool list = false;
    std::optional<std::string> kvt_out;
    std::array<char, TAG_SIZE> exec_id{};  // four zero bytes select nothing
    bool exec_all = false;
    std::optional<std::string> min_version;
    std::optional<std::string> refused;    // an argument that ends the run before any work
};

// Takes the arguments after the packet's name; an argument the updater would refuse is kept
// in refused (the run then ends with ST_USAGE).
updater_options parse_updater_options(const std::vector<std::string>& args);

enum class finding_level { note, warning, error };

struct finding {
    finding_level level;
    std::string text;
};

struct packet_check {
    bool is_packet = true;               // false: shorter than the header, or a wrong magic
    std::vector<finding> findings;       // in the order the updater meets them
    std::vector<std::string> programmed; // what the run programs, one line per component
    int status = 0;                      // the run status that reaches the final stage
    int exit_value = 0;                  // what the updater returns: 0 to 4, or 256 plus the status
};

// Why the flash map holds no area for len bytes at flash; empty when one does.
std::string flash_range_fault(uint32_t flash, uint32_t len);

packet_check check_packet(const bytes& file, const updater_options& options);

// What the calling shell sees of the updater's exit value.
inline int shell_exit_value(const packet_check& check) { return check.exit_value & 0xFF; }

// 0: the board takes the packet; 1: it refuses or fails something; 2: not a packet at all.
int check_verdict(const packet_check& check);

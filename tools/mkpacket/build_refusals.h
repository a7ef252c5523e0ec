// What the builder refuses to write, each rule as the reason why: components the board
// cannot use, a firmware image it refuses, a packet the signed updater refuses, and any
// packet whose check, with the options its contents imply, says that the board refuses it.
// The rules of the packet and the run are the updater's own, reached through the check.
#pragma once

#include <string>
#include <vector>

#include "packet_builder.h"

// Where the runs that the builder models put the firmware image: a file in the board's /tmp,
// which is there, and empty, when a run starts.
constexpr const char* KVT_PROBE_PATH = "/tmp/kvt.img";

// Why the board has no use for a component as given; empty when it has one. A component that
// it takes but that deserves a word goes to *warning.
std::string component_fault(const component_plan& c, std::string* warning);

// Why the board refuses a raw KVT_FS area: no "LZ77" in front, an expansion that fails, or
// (unless allow_bad_sum) an image whose words do not sum to 0. Empty when it takes the area.
std::string kvt_fs_area_fault(const bytes& area, bool allow_bad_sum);

// Why --sign cannot sign the packet of plan; empty when it can.
std::string signing_fault(const packet_plan& plan);

// The updater's options that a start-up script passes for what the packet holds: every
// component programmed, the firmware image extracted, a version gate the packet passes.
std::vector<std::string> implied_updater_args(const packet_plan& plan);
// The same for a packet with a KVT_FS area or none and this first "vers" record (null: none),
// and for a packet that is already built, from its header and directory.
std::vector<std::string> implied_updater_args(bool has_kvt_fs, const bytes* vers_record);
std::vector<std::string> implied_updater_args(const bytes& packet);

// What the check says of the packet in the run that its contents imply.
struct board_verdict {
    bool takes_it = true;
    std::vector<std::string> errors;  // the check's errors, in the order the updater meets them
    int exit_value = 0;               // what the script would see
    std::vector<std::string> updater_args;
};
board_verdict board_verdict_on(const bytes& packet, const packet_plan& plan);
// The same for a packet that is already built, in the run its own contents imply.
board_verdict board_verdict_on(const bytes& packet);
board_verdict board_verdict_on(const bytes& packet, const std::vector<std::string>& updater_args);

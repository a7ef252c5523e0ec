// What the packet check shares between its reading of the packet (packet_check.cpp) and the
// run it follows through it (run_check.cpp): the reading itself and the helpers that both
// use for their findings. Not for use outside the check.
#pragma once

#include <cstdint>
#include <string>

#include "packet_check.h"
#include "status.h"

namespace packet_reading {

struct kvt_outcome {
    int magic_status = ST_OK;  // what the seek and the magic give
    int sum_status = ST_OK;    // what the word sum gives, once the magic is right
};

// What the reader found in the file, shared by every run that the check follows.
struct reading {
    const bytes& file;
    const board_model& board;
    packet_check* out;
    bool header_ok;
    int directory_status;
    kvt_outcome kvt;
};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// The bytes as text, every byte that is not plain ASCII as \xNN.
std::string printable(const void* data, size_t size);
std::string printable(const std::string& text);

void add(reading* r, finding_level level, const std::string& text);
// A finding about the entry c.
void add(reading* r, const checked_entry& c, finding_level level, const std::string& text);
int index_of(const reading* r, const checked_entry& c);
// "mh[INDEX] TAG"
std::string entry_name(const reading* r, const checked_entry& c);
const checked_entry* first_with_tag(const reading* r, const char* tag);
inline bool is_image(const checked_entry& c) { return is_image_tag(c.entry.tag); }
inline bool is_erase(const checked_entry& c) { return is_erase_tag(c.entry.tag); }

// Why the flash map holds no area for the entry's range; empty when one does.
std::string range_fault(const mh_entry& e);
// Why the updater cannot read a payload whole or finds it wrong; empty when it can use it.
std::string payload_fault(const reading* r, const checked_entry& c);
// What staging the packet's updater at /tmp/fwupd gives.
int staging_status(const reading* r, const checked_entry& fwup);
// The version record's text as the gate reads it; false when nothing can be read.
bool version_record(const reading* r, const checked_entry& c, std::string* text);

struct flash_span {
    uint64_t start;
    uint64_t end;  // past the last byte
};
// The bytes that two components' flash ranges share; empty when either range fits no area.
flash_span shared_flash(const mh_entry& a, const mh_entry& b);

// The program that a "fwup" entry carries, as the board's execv sees it.
enum class carried_kind {
    this_updater,    // an executable build of quor_fwupd: the run goes on in it as in this one
    other_program,   // something the board starts, whose doings are its own
    not_executable,  // execv refuses it, and the hand-over returns -1
};
struct carried_program {
    carried_kind kind;
    std::string what;  // what it is, for the findings
};
carried_program classify_carried_program(const uint8_t* data, size_t size, const board_model& board);

// How the run that the check follows ends.
struct run_result {
    int status;      // the run status that reaches the final stage
    int exit_value;  // what the updater returns
    bool known;      // false: a program other than this updater decides
};
// Follows the updater's run with the command line through the packet that r has read.
run_result follow_run(reading* r, const updater_options& line);

}  // namespace packet_reading

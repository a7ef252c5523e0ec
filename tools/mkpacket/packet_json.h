// --list --json and --check --json: what the check makes of a packet as one JSON document,
// field by field, for a pipeline. The fields are described in docs/packet-check.schema.json.
#pragma once

#include <string>

#include "packet_check.h"

// The words that the text form and the document share.
const char* level_text(finding_level level);
const char* verdict_text(const packet_check& check, int verdict);
// The bytes as the listing shows them: plain ASCII as it is, every other byte and the
// backslash as \xNN.
std::string listing_text(const void* data, size_t size);

struct checked_file {
    const char* command;  // "list" or "check"
    const std::string& path;
    const bytes& file;
    const updater_options& options;
    const board_model& board;
    const packet_check& check;
};

// The document, ending with a new line; its "verdict" is what the command exits with.
std::string packet_json(const checked_file& checked);

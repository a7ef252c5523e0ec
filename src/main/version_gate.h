#pragma once

#include <cstdint>
#include <cstring>

#include "packet/packet.h"

// The gate reads at most this many bytes of the record.
constexpr uint32_t VERSION_RECORD_MAX = 31;

// How many bytes of a record of len bytes the gate reads.
inline uint32_t version_read_length(int32_t len) {
    return uint32_t(len) < VERSION_RECORD_MAX ? uint32_t(len) : VERSION_RECORD_MAX;
}

// The gate's comparison: text order over the length of min_version only, so that a record's
// NUL, or its end, sorts below any character of the argument.
inline bool version_is_newer(const char* record, const char* min_version) {
    return strncmp(record, min_version, strlen(min_version)) > 0;
}

// Lets programming go on only when the packet's "vers" record compares greater than
// min_version, as text over the length of min_version.
int check_version_record(const mh_entry* entry, const char* min_version);

#pragma once

#include "packet/packet.h"

// Lets programming go on only when the packet's "vers" record compares greater than
// min_version, as text over the length of min_version.
int check_version_record(const mh_entry* entry, const char* min_version);

// Option values, set while the command line is parsed and read by the later phases.
#pragma once

#include "packet/packet.h"

extern int g_list;
extern const char* g_kvt_out;         // points into the argument itself; may be empty
extern char g_exec_id[TAG_SIZE];      // four bytes, no terminator
extern int g_exec_all;
extern const char* g_min_version;     // points into the argument itself; may be empty

// The updater's options: what each one sets, and the run's own values, set while the command
// line is parsed and read by the later phases.
#pragma once

#include "packet/tags.h"

struct fwupd_options {
    int list;
    const char* kvt_out;       // points into the argument itself; may be empty
    char exec_id[TAG_SIZE];    // four bytes, no terminator; four zero bytes select nothing
    int exec_all;
    const char* min_version;   // points into the argument itself; may be empty
};

// Takes one option, the text after its '-'; false when the updater does not know it, and the
// run then ends with the usage text.
bool parse_option(const char* option, fwupd_options* options);

extern fwupd_options g_options;

// The run's option values by their own names.
inline constexpr int& g_list = g_options.list;
inline constexpr const char*& g_kvt_out = g_options.kvt_out;
inline constexpr char (&g_exec_id)[TAG_SIZE] = g_options.exec_id;
inline constexpr int& g_exec_all = g_options.exec_all;
inline constexpr const char*& g_min_version = g_options.min_version;

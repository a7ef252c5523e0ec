#pragma once

#include <cstring>

#include "check/rules.h"
#include "packet/packet.h"

constexpr const char* FWUPD_STAGING_PATH = "/tmp/fwupd";
constexpr int EXEC_ARGV_SLOTS = 32;
constexpr int EXEC_MAX_PASSED_ARGS = 30;

extern int g_recursive;
extern char* g_exec_argv[EXEC_ARGV_SLOTS];

// A program started under the staging path is the staged copy, by that name alone: it
// stages nothing and does the run itself.
inline bool is_staged_copy(const char* program_name) { return strcmp(program_name, FWUPD_STAGING_PATH) == 0; }

// The updater that a run started as program_name stages: the directory's first "fwup",
// unless this program is the staged copy; null when there is none to stage.
inline const mh_entry* updater_to_stage(const char* program_name) {
    const mh_entry* fwup = find_mh_entry(TAG_FWUP);
    return stages_updater(fwup != nullptr, is_staged_copy(program_name)) ? fwup : nullptr;
}

// Stages the packet's own updater at /tmp/fwupd and prepares the hand-over to it.
int handle_fwup_record(const mh_entry* entry, int argc, char** argv);

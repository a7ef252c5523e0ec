#pragma once

#include "packet/packet.h"

constexpr const char* FWUPD_STAGING_PATH = "/tmp/fwupd";
constexpr int EXEC_ARGV_SLOTS = 32;
constexpr int EXEC_MAX_PASSED_ARGS = 30;

extern int g_recursive;
extern char* g_exec_argv[EXEC_ARGV_SLOTS];

// Stages the packet's own updater at /tmp/fwupd and prepares the hand-over to it.
int handle_fwup_record(const mh_entry* entry, int argc, char** argv);

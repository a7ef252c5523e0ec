// Which components a run programs, and what their outcomes make of the run status: the rules
// of the component loop, kept apart from its flash work so that the packet check follows them.
#pragma once

#include "options.h"
#include "packet/packet.h"
#include "status.h"

// -exec_all picks every entry; -exec= picks the entries whose tag equals its four bytes.
inline bool is_selected(const mh_entry* entry, const fwupd_options* options) {
    return options->exec_all != 0 || tag_equals(entry->tag, options->exec_id);
}

// Every selected component runs, whatever the ones before it did; the first failure decides
// what the script sees.
inline int first_failure(int failure_so_far, int component_status) {
    return failure_so_far == ST_OK ? component_status : failure_so_far;
}

// The run status after the loop: unchanged when every component succeeded.
inline int status_after_components(int run_status, int failure) { return failure == ST_OK ? run_status : failure; }

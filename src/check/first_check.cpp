#include "check/first_check.h"

#include <cerrno>

#include "build_hooks.h"
#include "check/rules.h"
#include "main/self_update.h"
#include "options.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// The payloads that this run writes, as the check read them, by directory index.
heap_bytes g_checked_payloads[MH_MAX_ENTRIES];
bool g_programming_stopped = false;

int check_flash_ranges() {
    for (int i = 0; i < g_mh_count; ++i) {
        const mh_entry& e = g_mh[i];
        if (!flash_written_by_run(&e, &g_options) || flash_range_fits(&e)) continue;
        debug_trace("[fwu] ***E: record '%c%c%c%c' lies outside both flash areas\n", e.tag[0], e.tag[1], e.tag[2],
                    e.tag[3]);
        return ST_BAD_PACKET;
    }
    return ST_OK;
}

// The gate comes before the hand-over, so an older packet's updater never runs.
int check_version_first() {
    if (g_min_version == nullptr) return ST_OK;
    const mh_entry* vers = find_mh_entry(TAG_VERS);
    if (gate_misses_its_record(&g_options, vers)) {
        debug_trace("[fwu] ***E: no version record in packet: execution aborted\n");
        return ST_NOT_NEWER;
    }
    return check_version_record(vers, g_min_version);
}

int check_payloads_not_empty(const char* program_name) {
    const mh_entry* staged = updater_to_stage(program_name);
    for (int i = 0; i < g_mh_count; ++i) {
        if (!written_payload_empty(&g_mh[i], staged, &g_options)) continue;
        errno = 0;
        return payload_unreadable(&g_mh[i]);
    }
    return ST_OK;
}

int run_check_step(check_step step, const char* program_name, int run_status) {
    switch (step) {
        case check_step::header: return run_status;  // the reader has said why
        case check_step::hardware: return check_board_hardware();
        case check_step::signature: return verify_packet_signature(program_name);
        case check_step::area: return check_area_for_expansion();
        case check_step::flash_ranges: return check_flash_ranges();
        case check_step::version: return check_version_first();
        case check_step::empty_payloads: return check_payloads_not_empty(program_name);
        case check_step::written_payloads: return check_written_payloads(program_name);
    }
    return ST_OK;
}

}  // namespace

int check_before_acting(const char* program_name, int run_status) {
    return walk_check_steps(CHECK_STEP_COUNT, [program_name, run_status](check_step step) {
        return run_check_step(step, program_name, run_status);
    });
}

// Only reached when the check has let the gate pass.
int apply_version_gate(const mh_entry*, const char*) { return ST_OK; }

int payload_unreadable(const mh_entry* entry) {
    debug_trace("[fwu] ***E: cannot read record '%c%c%c%c', errno=%d\n", entry->tag[0], entry->tag[1], entry->tag[2],
                entry->tag[3], errno);
    return ST_BAD_PACKET;
}

void keep_checked_payload(const mh_entry* entry, heap_bytes payload) {
    int index = directory_index(entry);
    if (index >= 0) g_checked_payloads[index] = std::move(payload);
}

heap_bytes take_checked_payload(const mh_entry* entry) {
    int index = directory_index(entry);
    return index < 0 ? heap_bytes() : std::move(g_checked_payloads[index]);
}

void stop_programming_after_reread() { g_programming_stopped = true; }

bool programming_stopped() { return g_programming_stopped; }

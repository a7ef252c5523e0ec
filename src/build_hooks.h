// The hooks through which the board maker's builds reach the run: the hardware list
// (QUOR_BOARD_HARDWARE), the check before acting (QUOR_CHECK_FIRST) and the signature
// (QUOR_SIGNED, which implies the check). Each build defines its hooks in src/check or
// src/sign; a build without them has them here as inline no-ops, so that every call site
// reads the same in every build and the default build compiles as if they were not there.
// A hook that returns a status returns ST_OK where it has nothing to say: callers test it
// without overwriting a status that an earlier failure left.
#pragma once

#include <cstdint>
#include <cstdio>

#include "check/rules.h"
#include "heap_buffer.h"
#include "main/version_gate.h"
#include "packet/packet.h"
#include "status.h"

#ifdef QUOR_BOARD_HARDWARE
#include "check/board_hardware.h"
#else
inline int check_board_hardware() { return ST_OK; }
#endif

#ifdef QUOR_SIGNED
#include "sign/kvt_area_stream.h"
#include "sign/packet_signature.h"
// The signature check reads, hashes and keeps the payloads that the run writes.
inline int check_written_payloads(const char*) { return ST_OK; }
#else

inline int verify_packet_signature(const char*) { return ST_OK; }
inline int check_area_for_expansion() { return ST_OK; }
inline int check_signed_payload(const mh_entry*, const uint8_t*) { return ST_OK; }
inline int check_signed_record_start(const mh_entry*, const uint8_t*, uint32_t) { return ST_OK; }

// The unsigned build expands the area straight from the packet stream into the output file.
class hashed_kvt_area {
public:
    int open(const char*, uint32_t) { return ST_OK; }
    FILE* open_output(const char* path) { return fopen(path, "wb"); }
    int finish_and_compare() { return ST_OK; }
    bool place_output(const char*) { return true; }
};

// The unsigned check-first build holds the payloads that the run writes to their MD5
// digests (src/check/digest_check.cpp).
int check_written_payloads(const char* program_name);

#endif

#ifdef QUOR_CHECK_FIRST
#include "check/first_check.h"
#else

#ifdef QUOR_BOARD_HARDWARE
// A build with a hardware list and nothing more checks the hardware bytes alone; a header
// that the reader refused names no hardware, and the packet is refused whole.
inline int check_before_acting(const char*, int run_status) {
    return walk_check_steps(HARDWARE_LIST_STEP_COUNT, [run_status](check_step step) {
        return step == check_step::header ? run_status : check_board_hardware();
    });
}
#else
inline int check_before_acting(const char*, int) { return ST_OK; }
#endif
inline int apply_version_gate(const mh_entry* vers, const char* min_version) {
    return check_version_record(vers, min_version);
}
inline heap_bytes take_checked_payload(const mh_entry*) { return heap_bytes(); }
inline void stop_programming_after_reread() {}
inline bool programming_stopped() { return false; }

#endif

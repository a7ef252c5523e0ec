// The hooks through which the signed build reaches the run. The signed build defines them in
// src/sign; the default build has them here as inline no-ops, so that every call site reads
// the same in both builds and the default build compiles as if they were not there. A hook
// that returns a status returns ST_OK where it has nothing to say: callers test it without
// overwriting a status that an earlier failure left.
#pragma once

#include <cstdint>

#include "heap_buffer.h"
#include "packet/packet.h"
#include "status.h"

#ifdef QUOR_SIGNED
#include "sign/kvt_area_stream.h"
#include "sign/packet_signature.h"
#else

inline int verify_packet_signature(const char*) { return ST_OK; }
inline heap_bytes take_checked_payload(const mh_entry*) { return heap_bytes(); }
inline int check_signed_payload(const mh_entry*, const uint8_t*) { return ST_OK; }
inline int check_signed_record_start(const mh_entry*, const uint8_t*, uint32_t) { return ST_OK; }

// The default build expands the area straight from the packet stream.
class hashed_kvt_area {
public:
    int open(const char*, uint32_t) { return ST_OK; }
    int finish_and_compare() { return ST_OK; }
};

#endif

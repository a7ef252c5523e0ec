// The signed build's check of the "sign" component: right after the directory is read,
// before anything is listed, extracted, staged or programmed, the packet must carry the
// signature of a key compiled into this updater, and every byte it binds must be as signed.
// The payloads that this run will write (the selected images, the updater to be staged)
// are read whole by the check and kept (src/check/first_check.h): they are written from
// the buffer that was hashed, and the medium is never asked for them again. What is read
// again later is checked once more against what the check read.
#pragma once

#include <cstdint>

#include "heap_buffer.h"
#include "packet/packet.h"

// ST_OK when the packet is as a trusted key signed it; otherwise the reason is traced.
// program_name tells whether this run will stage a "fwup" component.
int verify_packet_signature(const char* program_name);

// With -kvt=, an area shorter than its magic would have the expander read bytes that no
// signature binds: ST_OK, or traced and ST_BAD_PACKET.
int check_area_for_expansion();

// Checks a payload that was read again for use against its signed hash; traced when it differs.
int check_signed_payload(const mh_entry* entry, const uint8_t* payload);

// The same for a reader that takes only the first length bytes (at most 32) of a payload.
int check_signed_record_start(const mh_entry* entry, const uint8_t* bytes, uint32_t length);

// The signed BLAKE2b-256 of the KVT_FS area; valid after verify_packet_signature.
const uint8_t* signed_kvt_fs_hash();

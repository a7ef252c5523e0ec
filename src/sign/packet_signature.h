// The signed build's check of the "sign" component: right after the directory is read,
// before anything is listed, extracted, staged or programmed, the packet must carry the
// signature of a key compiled into this updater, and every byte it binds must be as signed.
// The payloads are read again when they are used; each is checked once more, in the buffer
// that is then written, against the hash that the signature covers.
#pragma once

#include <cstdint>

#include "packet/packet.h"

// ST_OK when the packet is as a trusted key signed it; otherwise the reason is traced.
int verify_packet_signature();

// Checks a payload that was read for use against its signed hash; traced when it differs.
int check_signed_payload(const mh_entry* entry, const uint8_t* payload);

// The same for a reader that takes only the first length bytes (at most 32) of a payload.
int check_signed_record_start(const mh_entry* entry, const uint8_t* bytes, uint32_t length);

// The signed BLAKE2b-256 of the KVT_FS area; valid after verify_packet_signature.
const uint8_t* signed_kvt_fs_hash();

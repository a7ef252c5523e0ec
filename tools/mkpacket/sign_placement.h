// Where signing an existing packet puts its "sign" entry and the entry's payload, moving as
// little as it can: a signature bound to the packet's offsets must not make the packet a
// different one. A packet that has a "sign" entry keeps it where it is, and keeps its payload's
// place too when that has the right size and shares no byte with anything else. A packet
// without one gets it last in its directory, in the old terminator's 64 bytes, and the
// terminator moves on by 64; of the new terminator only its tag is written, as the reader looks
// at nothing else of it. What lies in those 68 bytes (as the builder lays packets out, the first
// payloads, when they are not empty; or a KVT_FS area) is copied to the end of the file, each
// area once, and found there by its new offset. The signature's payload then goes last.
// Everything else, each payload's bytes included, stays as it was, and the same packet is
// always laid out alike.
#pragma once

#include <cstdint>
#include <string>

#include "packet_builder.h"

// A packet's directory as the updater reads it.
struct directory_view {
    uint32_t mh_offset = 0;
    uint32_t count = 0;      // entries before the terminator
    int sign_index = -1;     // the first "sign" entry, the one the updater checks; -1 for none
};

// False when the file does not hold the whole header and directory, or the updater refuses
// the directory (not "uart" first, more than 32 entries). A packet without a directory has
// mh_offset 0 and no entries.
bool read_directory(const bytes& file, directory_view* view);

// "entry INDEX (TAG)", for messages; a byte of the tag that is not plain ASCII shows as '?'.
std::string entry_name(const bytes& file, const directory_view& view, uint32_t index);

// The packet laid out for its signature: the "sign" entry's tag, offs and len are set and the
// bytes of its payload are zero, as are its digest and the entry's unread bytes when it is new.
struct sign_placement {
    bytes packet;
    directory_view view;     // of packet
    uint32_t payload_at = 0; // file offset of the "sign" payload
};

// False with the reason when the packet has no room for a "sign" entry that the updater
// would read, or is one that the signed updater refuses: no packet, no directory or one the
// updater refuses, 32 entries already, an area or payload that lies past the end of the file
// or shares bytes with the header or the directory, a KVT_FS area shorter than its magic, a file
// that would outgrow 32-bit offsets.
bool place_sign_entry(const bytes& packet, sign_placement* placement, std::string* error);

// Why the signed updater refuses a packet with this KVT_FS area whatever its signature says:
// one shorter than its "LZ77" magic. Empty when it takes it.
std::string kvt_fs_signing_fault(uint32_t kvt_fs_offset, uint32_t kvt_fs_len);

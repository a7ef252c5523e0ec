// The "sign" component: the maker's Ed25519 signature over everything in the packet that
// the updater uses. The updater of a signed build checks it before it acts; the packet
// builder writes it. Its payload, all integers 32-bit little-endian:
//
//   offset  size   content
//   0       4      the magic "QSG1"
//   4       60     the packet's header, byte for byte
//   64      32     BLAKE2b-256 of the KVT_FS area (kvt_fs_len bytes at kvt_fs_offset);
//                  32 zero bytes when kvt_fs_offset is 0
//   96      4      the number of directory entries, this one included
//   100     64 n   one record per directory entry, in directory order (below)
//   100+64n 64     the Ed25519 signature of bytes 0 to 100+64n
//
// A record binds the fields the updater decodes: tag, offs, len, flash and md5sum at the
// offsets of the directory entry itself (0 to 31), then BLAKE2b-256 of the payload (32 to
// 63). An "eras" entry has no payload, and the "sign" entry cannot cover its own payload:
// their hash bytes are zero, and the "sign" entry's md5sum too; the updater checks the
// signature payload against its own md5sum instead.
#pragma once

#include <cstdint>
#include <cstring>

#include "packet/packet.h"

constexpr char SIGN_MAGIC[4] = {'Q', 'S', 'G', '1'};

constexpr uint32_t SIGN_HASH_SIZE = 32;         // BLAKE2b-256
constexpr uint32_t SIGN_PUBLIC_KEY_SIZE = 32;   // Ed25519
constexpr uint32_t SIGN_SECRET_KEY_SIZE = 64;   // Ed25519 seed and public key
constexpr uint32_t SIGN_SIGNATURE_SIZE = 64;

constexpr uint32_t SIGN_AT_HEADER = 4;
constexpr uint32_t SIGN_AT_KVT_FS_HASH = SIGN_AT_HEADER + KVT_HEADER_SIZE;
constexpr uint32_t SIGN_AT_ENTRY_COUNT = SIGN_AT_KVT_FS_HASH + SIGN_HASH_SIZE;
constexpr uint32_t SIGN_AT_RECORDS = SIGN_AT_ENTRY_COUNT + 4;

constexpr uint32_t SIGN_RECORD_SIZE = 64;
constexpr uint32_t RECORD_AT_HASH = 32;

constexpr uint32_t SIGN_MAX_PAYLOAD = SIGN_AT_RECORDS + MH_MAX_ENTRIES * SIGN_RECORD_SIZE + SIGN_SIGNATURE_SIZE;

// The bytes the signature covers, for a directory of entry_count entries.
constexpr uint32_t signed_message_size(uint32_t entry_count) { return SIGN_AT_RECORDS + entry_count * SIGN_RECORD_SIZE; }
constexpr uint32_t signature_payload_size(uint32_t entry_count) {
    return signed_message_size(entry_count) + SIGN_SIGNATURE_SIZE;
}

// Entries whose payload is hashed: all but "eras" (no payload) and "sign" itself.
inline bool record_has_payload_hash(const char* tag) {
    return !is_erase_tag(tag) && !tag_equals(tag, TAG_SIGN);
}

// One record from the decoded fields; hash may be null for the records that carry none.
inline void put_sign_record(uint8_t* record, const char* tag, uint32_t offs, uint32_t len, uint32_t flash,
                            const uint8_t* md5sum, const uint8_t* hash) {
    memset(record, 0, SIGN_RECORD_SIZE);
    memcpy(record, tag, TAG_SIZE);
    write_le32(record + ENTRY_AT_OFFS, offs);
    write_le32(record + ENTRY_AT_LEN, len);
    write_le32(record + ENTRY_AT_FLASH, flash);
    if (!tag_equals(tag, TAG_SIGN)) memcpy(record + ENTRY_AT_MD5SUM, md5sum, 16);
    if (hash != nullptr) memcpy(record + RECORD_AT_HASH, hash, SIGN_HASH_SIZE);
}

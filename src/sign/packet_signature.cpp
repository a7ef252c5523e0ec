#include "sign/packet_signature.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sodium.h>

#include "check/first_check.h"
#include "check/rules.h"
#include "heap_buffer.h"
#include "main/self_update.h"
#include "main/version_gate.h"
#include "md5/md5.h"
#include "options.h"
#include "sign/signature_layout.h"
#include "status.h"
#include "trace/trace.h"
#include "trusted_keys.h"

namespace {

constexpr size_t HASH_CHUNK = 65536;

// The verified signature payload: the records' hashes are what later reads are held to.
std::array<uint8_t, SIGN_MAX_PAYLOAD> g_signature_payload;
// The first bytes of each payload as the check read them, for readers that take no more.
constexpr uint32_t KEPT_START = 32;
static_assert(VERSION_RECORD_MAX <= KEPT_START, "the version gate reads no byte that the check did not keep");
uint8_t g_payload_start[MH_MAX_ENTRIES][KEPT_START];

const uint8_t* signed_record(int index) { return g_signature_payload.data() + SIGN_AT_RECORDS + index * SIGN_RECORD_SIZE; }

// Reads length bytes at an absolute file position; a packet that simply ends shows errno 0.
bool read_at(uint32_t position, uint8_t* into, size_t length) {
    errno = 0;
    return seek_packet(position) >= 0 && fread(into, length, 1, g_fin) == 1;
}

int cannot_read() {
    debug_trace("[fwu] ***E: cannot read signed data, errno=%d\n", errno);
    return ST_BAD_PACKET;
}

int changed_since_checked() {
    debug_trace("[fwu] ***E: record changed since its signature was checked\n");
    return ST_BAD_PACKET;
}

// BLAKE2b-256 of length bytes at an absolute file position, read once in blocks; the first
// bytes are kept in start when it is given.
int hash_range(uint32_t position, uint32_t length, uint8_t* hash, uint8_t* start = nullptr) {
    heap_bytes block = allocate_bytes(HASH_CHUNK);
    if (!block) {
        debug_trace("***E: out of memory allocating %d bytes\n", int(HASH_CHUNK));
        return ST_NO_MEMORY;
    }
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, SIGN_HASH_SIZE);
    errno = 0;
    if (seek_packet(position) < 0) return cannot_read();
    for (uint32_t remaining = length; remaining > 0;) {
        size_t piece = remaining < HASH_CHUNK ? remaining : HASH_CHUNK;
        if (fread(block.get(), piece, 1, g_fin) != 1) return cannot_read();
        crypto_generichash_blake2b_update(&state, block.get(), piece);
        if (start != nullptr && remaining == length) memcpy(start, block.get(), piece < KEPT_START ? piece : KEPT_START);
        remaining -= uint32_t(piece);
    }
    crypto_generichash_blake2b_final(&state, hash, SIGN_HASH_SIZE);
    return ST_OK;
}

// Reads a payload whole into a buffer that is kept for its use, and hashes it there.
// Without the memory the payload is hashed as it streams by and read again when used; an
// empty one is only hashed here, and refused by the check after the signature's.
int hash_and_keep(int index, uint8_t* hash) {
    const mh_entry& e = g_mh[index];
    size_t length = size_t(uint32_t(e.len));
    heap_bytes payload = length == 0 ? heap_bytes() : allocate_bytes(length);
    if (!payload) return hash_range(payload_position(&e), uint32_t(e.len), hash, g_payload_start[index]);
    if (!read_at(payload_position(&e), payload.get(), length)) return cannot_read();
    crypto_generichash_blake2b(hash, SIGN_HASH_SIZE, payload.get(), length, nullptr, 0);
    keep_checked_payload(&e, std::move(payload));
    return ST_OK;
}

bool signed_by_trusted_key(const uint8_t* payload, uint32_t message_size) {
    for (const auto& key : TRUSTED_KEYS) {
        if (crypto_sign_ed25519_verify_detached(payload + message_size, payload, message_size, key.data()) == 0) return true;
    }
    return false;
}

// The signature record, read whole and checked for its form; the signature is not yet judged.
bool read_signature_payload(const mh_entry* sign) {
    uint32_t size = signature_payload_size(uint32_t(g_mh_count));
    uint8_t* payload = g_signature_payload.data();
    return uint32_t(sign->len) == size && read_at(payload_position(sign), payload, size) &&
           md5_digest_equals(payload, size, sign->md5sum) && memcmp(payload, SIGN_MAGIC, sizeof SIGN_MAGIC) == 0 &&
           read_le32(payload + SIGN_AT_ENTRY_COUNT) == uint32_t(g_mh_count);
}

// The header is read once more, whole; it must be the signed one and decode to the fields
// that this run took from its first read.
bool header_as_signed(const uint8_t* raw) {
    const uint8_t* signed_header = g_signature_payload.data() + SIGN_AT_HEADER;
    const kvt_header& h = g_kvt_header;
    return memcmp(raw, signed_header, KVT_HEADER_SIZE) == 0 &&
           memcmp(raw + HEADER_AT_VERSION, h.version, 4) == 0 &&
           memcmp(raw + HEADER_AT_HARDWARE, h.hardware, 4) == 0 &&
           read_le32(raw + HEADER_AT_KVT_FS_OFFSET) == h.kvt_fs_offset &&
           read_le32(raw + HEADER_AT_KVT_FS_LEN) == uint32_t(h.kvt_fs_len) &&
           read_le32(raw + HEADER_AT_MH_OFFSET) == h.mh_offset && read_le32(raw + HEADER_AT_MH_LEN) == uint32_t(h.mh_len);
}

// The decoded directory, entry by entry, against the signed records' fields.
bool directory_as_signed() {
    for (int i = 0; i < g_mh_count; ++i) {
        const mh_entry& e = g_mh[i];
        uint8_t record[SIGN_RECORD_SIZE];
        put_sign_record(record, e.tag, e.offs, uint32_t(e.len), e.flash, e.md5sum, nullptr);
        if (memcmp(record, signed_record(i), RECORD_AT_HASH) != 0) return false;
    }
    return true;
}

int compare_bound_bytes(const char* program_name) {
    uint8_t raw[KVT_HEADER_SIZE];
    if (!read_at(0, raw, sizeof raw)) return cannot_read();
    if (!header_as_signed(raw)) {
        debug_trace("[fwu] ***E: header differs from its signature\n");
        return ST_BAD_PACKET;
    }
    if (!directory_as_signed()) {
        debug_trace("[fwu] ***E: directory differs from its signature\n");
        return ST_BAD_PACKET;
    }
    uint8_t hash[SIGN_HASH_SIZE];
    if (g_kvt_header.kvt_fs_offset != 0) {
        int status = hash_range(g_kvt_header.kvt_fs_offset, uint32_t(g_kvt_header.kvt_fs_len), hash);
        if (status != ST_OK) return status;
        if (memcmp(hash, signed_kvt_fs_hash(), SIGN_HASH_SIZE) != 0) {
            debug_trace("[fwu] ***E: KVT_FS area differs from its signature\n");
            return ST_BAD_PACKET;
        }
    }
    const mh_entry* staged = updater_to_stage(program_name);
    for (int i = 0; i < g_mh_count; ++i) {
        const mh_entry& e = g_mh[i];
        if (!record_has_payload_hash(e.tag)) continue;
        int status = payload_written_by_run(&e, staged, &g_options)
                         ? hash_and_keep(i, hash)
                         : hash_range(payload_position(&e), uint32_t(e.len), hash, g_payload_start[i]);
        if (status != ST_OK) return status;
        if (memcmp(hash, signed_record(i) + RECORD_AT_HASH, SIGN_HASH_SIZE) != 0) {
            debug_trace("[fwu] ***E: record '%c%c%c%c' differs from its signature\n", e.tag[0], e.tag[1], e.tag[2],
                        e.tag[3]);
            return ST_BAD_PACKET;
        }
    }
    return ST_OK;
}

}  // namespace

const uint8_t* signed_kvt_fs_hash() { return g_signature_payload.data() + SIGN_AT_KVT_FS_HASH; }

int verify_packet_signature(const char* program_name) {
    const mh_entry* sign = find_mh_entry(TAG_SIGN);
    if (sign == nullptr) {
        debug_trace("[fwu] ***E: packet carries no signature\n");
        return ST_BAD_PACKET;
    }
    if (!read_signature_payload(sign)) {
        debug_trace("[fwu] ***E: malformed signature record\n");
        return ST_BAD_PACKET;
    }
    // The signature first: until it holds, nothing in the payload means anything.
    if (!signed_by_trusted_key(g_signature_payload.data(), signed_message_size(uint32_t(g_mh_count)))) {
        debug_trace("[fwu] ***E: packet not signed by a trusted key\n");
        return ST_BAD_PACKET;
    }
    return compare_bound_bytes(program_name);
}

int check_area_for_expansion() {
    // Refused before the output is opened, so that an earlier image stays as it was.
    if (area_refused(g_kvt_out != nullptr, g_kvt_header)) {
        debug_trace("[fwu] ***E: KVT_FS area of %d bytes cannot hold its magic\n", g_kvt_header.kvt_fs_len);
        return ST_BAD_PACKET;
    }
    return ST_OK;
}

int check_signed_payload(const mh_entry* entry, const uint8_t* payload) {
    uint8_t hash[SIGN_HASH_SIZE];
    int index = directory_index(entry);
    if (index < 0) return changed_since_checked();
    crypto_generichash_blake2b(hash, SIGN_HASH_SIZE, payload, uint32_t(entry->len), nullptr, 0);
    if (memcmp(hash, signed_record(index) + RECORD_AT_HASH, SIGN_HASH_SIZE) != 0) return changed_since_checked();
    return ST_OK;
}

int check_signed_record_start(const mh_entry* entry, const uint8_t* bytes, uint32_t length) {
    int index = directory_index(entry);
    if (index < 0 || length > KEPT_START || memcmp(bytes, g_payload_start[index], length) != 0)
        return changed_since_checked();
    return ST_OK;
}

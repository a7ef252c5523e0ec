// The unsigned check-first build's check of the payloads that the run writes: each one read
// whole and held to the MD5 digest of its entry. The signed build holds them to their
// signed hashes instead (src/sign).
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "build_hooks.h"
#include "check/first_check.h"
#include "check/rules.h"
#include "heap_buffer.h"
#include "main/self_update.h"
#include "md5/md5.h"
#include "options.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// A payload that the check cannot keep passes through the digest in blocks of this size,
// which live on the stack: the check needs no memory it might not get.
constexpr uint32_t DIGEST_BLOCK = 65536;

int digest_differs(const mh_entry* e) {
    debug_trace("[fwu] ***E: md5sum mismatch in record '%c%c%c%c'\n", e->tag[0], e->tag[1], e->tag[2], e->tag[3]);
    return ST_BAD_PACKET;
}

// A packet that simply ends shows errno 0.
bool read_at(uint32_t position, uint8_t* into, size_t length) {
    errno = 0;
    return seek_packet(position) >= 0 && fread(into, length, 1, g_fin) == 1;
}

// The check has refused an empty payload before: length is not 0.
int check_in_blocks(const mh_entry* e) {
    uint32_t length = uint32_t(e->len);
    errno = 0;
    if (seek_packet(payload_position(e)) < 0) return payload_unreadable(e);
    md5_context digest;
    md5_init(&digest);
    std::array<uint8_t, DIGEST_BLOCK> block;
    for (uint32_t remaining = length; remaining > 0;) {
        uint32_t piece = remaining < DIGEST_BLOCK ? remaining : DIGEST_BLOCK;
        if (fread(block.data(), piece, 1, g_fin) != 1) return payload_unreadable(e);
        md5_update(&digest, block.data(), piece);
        remaining -= piece;
    }
    md5_final(&digest);
    if (memcmp(digest.digest, e->md5sum, MD5_DIGEST_SIZE) != 0) return digest_differs(e);
    return ST_OK;
}

// Read whole into a buffer that is kept for the handler; without the memory for it, checked
// in blocks and read again by the handler.
int check_and_keep(const mh_entry* e) {
    size_t length = size_t(uint32_t(e->len));
    heap_bytes payload = allocate_bytes(length);
    if (!payload) return check_in_blocks(e);
    if (!read_at(payload_position(e), payload.get(), length)) return payload_unreadable(e);
    if (!md5_digest_equals(payload.get(), uint32_t(e->len), e->md5sum)) return digest_differs(e);
    keep_checked_payload(e, std::move(payload));
    return ST_OK;
}

}  // namespace

int check_written_payloads(const char* program_name) {
    const mh_entry* staged = updater_to_stage(program_name);
    for (int i = 0; i < g_mh_count; ++i) {
        if (!payload_written_by_run(&g_mh[i], staged, &g_options)) continue;
        int status = check_and_keep(&g_mh[i]);
        if (status != ST_OK) return status;
    }
    return ST_OK;
}

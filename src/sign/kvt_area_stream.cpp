#include "sign/kvt_area_stream.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sodium.h>

#include "packet/packet.h"
#include "sign/packet_signature.h"
#include "sign/signature_layout.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// One area per run: the stream's state lives as long as the run.
struct area_cookie {
    FILE* packet;
    uint64_t position;      // file offset of the next byte handed out
    uint64_t end;           // the area's end; nothing past it is ever handed out
    crypto_generichash_blake2b_state hash;
};
area_cookie g_cookie;

ssize_t read_area(void* cookie, char* buffer, size_t size) {
    area_cookie* area = static_cast<area_cookie*>(cookie);
    uint64_t left = area->end - area->position;
    size_t asked = size < left ? size : size_t(left);
    size_t got = asked == 0 ? 0 : fread(buffer, 1, asked, area->packet);
    if (got < asked && ferror(area->packet)) return -1;
    crypto_generichash_blake2b_update(&area->hash, reinterpret_cast<const uint8_t*>(buffer), got);
    area->position += got;
    return ssize_t(got);
}

}  // namespace

int hashed_kvt_area::open(const char* magic, uint32_t magic_size) {
    uint64_t start = uint64_t(g_kvt_header.kvt_fs_offset) + magic_size;
    uint64_t end = uint64_t(g_kvt_header.kvt_fs_offset) + uint32_t(g_kvt_header.kvt_fs_len);
    g_cookie.packet = g_fin;
    g_cookie.position = start;
    g_cookie.end = end > start ? end : start;
    crypto_generichash_blake2b_init(&g_cookie.hash, nullptr, 0, SIGN_HASH_SIZE);
    crypto_generichash_blake2b_update(&g_cookie.hash, reinterpret_cast<const uint8_t*>(magic), magic_size);
    // No seek function: the stream reads forward from where the magic ended, and nowhere else.
    cookie_io_functions_t functions = {read_area, nullptr, nullptr, nullptr};
    area_ = fopencookie(&g_cookie, "rb", functions);
    if (area_ == nullptr) {
        debug_trace("***E: out of memory allocating %d bytes\n", int(sizeof(FILE)));
        return ST_NO_MEMORY;
    }
    packet_ = g_fin;
    g_fin = area_;
    return ST_OK;
}

int hashed_kvt_area::finish_and_compare() {
    std::array<char, 4096> rest;
    while (fread(rest.data(), 1, rest.size(), area_) == rest.size()) {
    }
    uint8_t hash[SIGN_HASH_SIZE];
    crypto_generichash_blake2b_final(&g_cookie.hash, hash, SIGN_HASH_SIZE);
    if (ferror(area_) || g_cookie.position != g_cookie.end || memcmp(hash, signed_kvt_fs_hash(), SIGN_HASH_SIZE) != 0) {
        debug_trace("[fwu] ***E: KVT_FS area changed since its signature was checked\n");
        return ST_BAD_PACKET;
    }
    return ST_OK;
}

hashed_kvt_area::~hashed_kvt_area() {
    if (area_ == nullptr) return;
    g_fin = packet_;
    fclose(area_);
}

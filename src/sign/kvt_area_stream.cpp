#include "sign/kvt_area_stream.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packet/packet.h"
#include "replacing_file.h"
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

constexpr char FRESH_NAME_SUFFIX[] = ".XXXXXX";
constexpr mode_t NEW_IMAGE_MODE = 0666;  // less the file-creation mask, as an open would give
char g_fresh_name[PATH_MAX + sizeof FRESH_NAME_SUFFIX];

// What an open for writing would do to the file at path: replace a regular one's contents
// (true, *existing filled) or make a new one (true, existing->st_mode 0).
bool replaced_whole(const char* path, struct stat* existing) {
    if (path[0] == '\0') return false;  // no name to take: the open fails as it would
    if (lstat(path, existing) == 0) return S_ISREG(existing->st_mode);
    existing->st_mode = 0;
    return errno == ENOENT;
}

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

FILE* hashed_kvt_area::open_output(const char* path) {
    struct stat existing;
    if (!replaced_whole(path, &existing)) return fopen(path, "wb");
    int length = snprintf(g_fresh_name, sizeof g_fresh_name, "%s%s", path, FRESH_NAME_SUFFIX);
    if (length < 0 || size_t(length) >= sizeof g_fresh_name) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd = mkstemp(g_fresh_name);
    if (fd < 0) return nullptr;
    unplaced_ = g_fresh_name;
    // The mode that the file at path has, or that an open would give a new one; mkstemp
    // makes it private to its owner.
    mode_t mode = existing.st_mode != 0 ? existing.st_mode & 07777 : mode_after_umask(NEW_IMAGE_MODE);
    FILE* file = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

bool hashed_kvt_area::place_output(const char* path) {
    if (unplaced_ == nullptr) return true;
    if (rename(unplaced_, path) != 0) return false;
    unplaced_ = nullptr;
    return true;
}

hashed_kvt_area::~hashed_kvt_area() {
    if (unplaced_ != nullptr) unlink(unplaced_);
    if (area_ == nullptr) return;
    g_fin = packet_;
    fclose(area_);
}

/*
 * Opens a packet file, checks and decodes its header, then reads the directory at mh_offset into a
 * fixed table that lookups search. The stream, header, table and count are globals, so one packet
 * is held at a time. open_packet_file must succeed before read_mh_directory, which needs its
 * stream and mh_offset. Call close_packet_file before the next packet, because the directory
 * reader appends from g_mh_count and never resets it.
 */
#include "packet/packet.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>

#include "status.h"
#include "trace/trace.h"

FILE* g_fin = nullptr;
kvt_header g_kvt_header = {};
mh_entry g_mh[MH_MAX_ENTRIES] = {};
int g_mh_count = 0;

namespace {

constexpr char k_kvt_magic[8] = {'Q', 'u', 'o', 'r', ' ', 'K', 'V', 'T'};

bool is_terminator(const uint8_t* raw) { return raw[0] == 0 && raw[1] == 0 && raw[2] == 0 && raw[3] == 0; }

}  // namespace

bool header_magic_matches(const uint8_t* raw) { return memcmp(raw, k_kvt_magic, sizeof k_kvt_magic) == 0; }

// raw must hold KVT_HEADER_SIZE bytes. A stored length with its top bit set comes out negative:
// 0x80000000 becomes INT32_MIN.
void decode_header(const uint8_t* raw, kvt_header* header) {
    memcpy(header->version, raw + HEADER_AT_VERSION, 4);
    header->version[4] = '\0';
    memcpy(header->hardware, raw + HEADER_AT_HARDWARE, 4);
    header->kvt_fs_offset = read_le32(raw + HEADER_AT_KVT_FS_OFFSET);
    header->kvt_fs_len = int32_t(read_le32(raw + HEADER_AT_KVT_FS_LEN));
    header->mh_offset = read_le32(raw + HEADER_AT_MH_OFFSET);
    header->mh_len = int32_t(read_le32(raw + HEADER_AT_MH_LEN));
}

void decode_entry(const uint8_t* raw, mh_entry* entry) {
    memcpy(entry->tag, raw, TAG_SIZE);
    entry->offs = read_le32(raw + ENTRY_AT_OFFS);
    entry->len = int32_t(read_le32(raw + ENTRY_AT_LEN));
    entry->flash = read_le32(raw + ENTRY_AT_FLASH);
    memcpy(entry->md5sum, raw + ENTRY_AT_MD5SUM, sizeof entry->md5sum);
}

directory_step classify_directory_entry(const uint8_t* raw, int index) {
    // The terminator test comes first: a directory that starts with it is empty and valid.
    if (is_terminator(raw)) return directory_step::end;
    if (index == 0 && !tag_equals(reinterpret_cast<const char*>(raw), TAG_UART)) return directory_step::not_uart_first;
    // At index 32 the table is full, and the terminator has already been ruled out, so 32 entries
    // plus a terminator still pass.
    if (index == MH_MAX_ENTRIES) return directory_step::too_many;
    return directory_step::entry;
}

uint32_t payload_position(const mh_entry* entry) { return g_kvt_header.mh_offset + entry->offs; }

int seek_packet(uint32_t position) { return fseeko(g_fin, off_t(position), SEEK_SET); }

int open_packet_file(const char* path) {
    debug_trace("[fwu] using packet file: '%s'\n", path);
    // From here on a refused packet leaves g_fin open; close_packet_file is what releases it.
    g_fin = fopen(path, "rb");
    if (g_fin == nullptr) {
        debug_trace("[fwu] ***E: cannot open packet file '%s', errno=%d\n", path, errno);
        return ST_OPEN_PACKET;
    }

    uint8_t raw[KVT_HEADER_SIZE];
    if (fread(raw, KVT_HEADER_SIZE, 1, g_fin) != 1) {
        debug_trace("[fwu] ***E: cannot read KVT header\n");
        return ST_BAD_PACKET;
    }
    if (!header_magic_matches(raw)) {
        debug_trace("[fwu] ***E: invalid KVT header\n");
        return ST_BAD_PACKET;
    }
    // Decoding waits for the magic test, so a refused file leaves g_kvt_header untouched.
    decode_header(raw, &g_kvt_header);
    return ST_OK;
}

int read_mh_directory() {
    // An offset of zero means that the packet has no directory, which is valid.
    if (g_kvt_header.mh_offset == 0) return ST_OK;
    if (seek_packet(g_kvt_header.mh_offset) < 0) {
        debug_trace("[fwu] ***E: seek to MH packet header: %d\n", errno);
        return ST_BAD_PACKET;
    }

    for (;;) {
        uint8_t raw[MH_ENTRY_SIZE];
        if (fread(raw, MH_ENTRY_SIZE, 1, g_fin) != 1) {
            debug_trace("[fwu] ***E: cannot read MH header\n");
            return ST_BAD_PACKET;
        }
        switch (classify_directory_entry(raw, g_mh_count)) {
            case directory_step::end:
                return ST_OK;
            case directory_step::not_uart_first:
                debug_trace("[fwu] ***E: invalid MH header\n");
                return ST_BAD_PACKET;
            case directory_step::too_many:
                debug_trace("[fwu] ***E: too much MH packets\n");
                return ST_NO_MEMORY;
            case directory_step::entry:
                // The index is below MH_MAX_ENTRIES here, since classify_directory_entry answers
                // too_many at the limit. Entries stored before a later failure stay counted.
                decode_entry(raw, &g_mh[g_mh_count]);
                ++g_mh_count;
                break;
        }
    }
}

void close_packet_file() {
    if (g_fin != nullptr) fclose(g_fin);
    // With the pointer cleared, a second call skips fclose.
    g_fin = nullptr;
    g_kvt_header = kvt_header{};
    memset(g_mh, 0, sizeof g_mh);
    g_mh_count = 0;
}

// Of entries with the same tag the first wins. The result points into g_mh, so close_packet_file
// wipes what it refers to.
const mh_entry* find_mh_entry(const char* tag) {
    for (int i = 0; i < g_mh_count; ++i) {
        if (tag_equals(g_mh[i].tag, tag)) return &g_mh[i];
    }
    return nullptr;
}

// The packet file: its 60-byte header, the MH directory and payload addressing.
#pragma once

#include <cstdint>
#include <cstdio>

#include "le32.h"
#include "packet/tags.h"

constexpr int KVT_HEADER_SIZE = 60;
constexpr int MH_ENTRY_SIZE = 64;
constexpr int MH_MAX_ENTRIES = 32;

// Where the header keeps its fields; integers are 32-bit little-endian.
constexpr int HEADER_AT_KVT_FS_OFFSET = 16;
constexpr int HEADER_AT_KVT_FS_LEN = 20;
constexpr int HEADER_AT_VERSION = 36;
constexpr int HEADER_AT_HARDWARE = 40;
constexpr int HEADER_AT_MH_OFFSET = 44;
constexpr int HEADER_AT_MH_LEN = 48;

// Where a directory entry keeps its fields; the tag comes first.
constexpr int ENTRY_AT_OFFS = 4;
constexpr int ENTRY_AT_LEN = 8;
constexpr int ENTRY_AT_FLASH = 12;
constexpr int ENTRY_AT_MD5SUM = 16;

struct kvt_header {
    char version[5];        // the four header bytes and a NUL after them
    uint8_t hardware[4];
    uint32_t kvt_fs_offset;
    int32_t kvt_fs_len;
    uint32_t mh_offset;
    int32_t mh_len;
};

struct mh_entry {
    char tag[TAG_SIZE];     // not NUL-terminated
    uint32_t offs;
    int32_t len;
    uint32_t flash;
    uint8_t md5sum[16];
};

extern FILE* g_fin;
extern kvt_header g_kvt_header;
extern mh_entry g_mh[MH_MAX_ENTRIES];
extern int g_mh_count;

int open_packet_file(const char* path);
int read_mh_directory();
const mh_entry* find_mh_entry(const char* tag);

// The index of an entry of g_mh; -1 for one that is not of the directory.
inline int directory_index(const mh_entry* entry) {
    return entry >= g_mh && entry < g_mh + g_mh_count ? int(entry - g_mh) : -1;
}

// Closes the packet file and forgets what was read from it, as before the first open.
void close_packet_file();

// The pure steps of the reader, for tools that read a packet the way the updater does
// without its messages: the magic test, the decoders and the rule of the directory.
bool header_magic_matches(const uint8_t* raw);
void decode_header(const uint8_t* raw, kvt_header* header);
void decode_entry(const uint8_t* raw, mh_entry* entry);

// What the directory reader makes of the 64 bytes it reads after `index` entries.
enum class directory_step {
    end,             // a zero tag: the directory is complete (also when index is 0)
    not_uart_first,  // the first entry is not "uart": the packet is refused
    too_many,        // a 33rd entry that is not the terminator
    entry,           // an entry to store
};
directory_step classify_directory_entry(const uint8_t* raw, int index);

// File offset of an entry's payload: mh_offset plus offs, taken in 32 bits.
uint32_t payload_position(const mh_entry* entry);

// Positions g_fin at an absolute file offset; the result follows fseeko.
int seek_packet(uint32_t position);
